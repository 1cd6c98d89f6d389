// The controller's decisions with scripted capture, live result, recogniser
// and paste; the real parts meet in the application's end-to-end test.
// Long on purpose: the cases share one scripted set of ports.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "storage/app_state.h"
#include "app/controller.h"
#include "app/start_up.h"
#include "storage/kept.h"
#include "storage/history.h"
#include "recognition/local_stt.h"
#include "recognition/model_files.h"
#include "model_fixtures.h"
#include "recognition/stream.h"
#include "support.h"
#include "test_stt_support.h"
#include "storage/usage.h"

using namespace parloo;
using namespace std::chrono_literals;
using parloo::testing::TempDir;

namespace {

struct Emitted {
  std::string event, window, payload;
};

// Runs the real controller on its own thread with scripted ports. A test sets the script, calls
// start(), sends hotkey events and audio, waits for an emitted event and then reads what was
// recorded. The ports and the emitter capture this, so the thread must be joined before the
// fixture goes.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loaded = load_app_state(dir.path());
    app = AppHandle(loaded.state, [this](std::string_view event, std::string_view window,
                                         const std::string& payload) {
      // Emissions come from threads other than the test's, so what they record is guarded.
      std::lock_guard lock(mutex);
      // Levels are counted instead of stored. Their number depends on timing, and they wake no
      // waiting test.
      if (event == "level") {
        ++levels;
        return;
      }
      emitted.push_back({std::string(event), std::string(window), payload});
      changed.notify_all();
    });
    ports.start_capture = [this](ChunkSink sink) -> Result<RunningCapture> {
      // Returns before the counter goes up, so captures holds the number of captures that really
      // began.
      if (capture_error) return make_error(*capture_error);
      std::lock_guard lock(mutex);
      current_sink = std::move(sink);
      ++captures;
      RunningCapture capture;
      capture.level = std::make_shared<std::atomic<float>>(0.25f);
      // Clearing the sink marks the capture as stopped for deliver() and the tests. The level
      // count is taken under the same lock, so a level that arrives later shows up as a
      // difference.
      capture.stop = [this] {
        std::lock_guard lock(mutex);
        current_sink = nullptr;
        levels_at_stop = levels;
      };
      return capture;
    };
    ports.start_live = [this](const Settings&) {
      // Shared by the session and its task, since either may outlive the other.
      auto closed = std::make_shared<std::atomic<bool>>(false);
      LiveSession session;
      session.feed = [](std::vector<float>) {};
      session.close = [closed] { closed->store(true); };
      // Copied when the session starts, so a test may script the next result without touching a
      // running task.
      auto result = live_result;
      auto delay = live_delay;
      session.task = spawn([closed, result, delay](const CancelToken& token) -> Result<std::string> {
        while (!closed->load() && !token.cancelled()) std::this_thread::sleep_for(1ms);
        // The delay counts from the close, not from the start of the recording, and so acts as a
        // recogniser that is late after the key is released.
        auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until && !token.cancelled()) std::this_thread::sleep_for(1ms);
        return result;
      });
      return session;
    };
    ports.cloud_usable = [](const Settings& s) { return s.stt_provider == Provider::Sarvam; };
    ports.warm_up = [this] { ++warm_ups; };
    ports.recognize = [this](const Settings&, std::vector<float> samples) {
      ++batch_runs;
      auto result = batch_result;
      return spawn([result, samples = std::move(samples)](const CancelToken&) { return result; });
    };
    ports.paste = [this](const std::string& text) -> Status {
      std::lock_guard lock(mutex);
      // Recorded before the scripted status is returned, so a text whose paste failed is in the
      // list as well.
      pasted.push_back(text);
      return paste_status;
    };
    ports.target_app_name = [] { return std::string("Gedit"); };
    ports.place_overlay = [] {};
  }

  // The thread gets its own copy of ports, so replacing a port after start() has no effect on it.
  // Scripted values such as live_result are read through this and can still change between
  // dictations. Each start makes a new channel, because the receiver is moved away.
  void start() {
    channel = make_hotkey_channel();
    thread = std::thread(run_controller, app, std::move(channel.receiver), ports);
  }
  void stop() {
    // Assigning an empty sender drops the old one, which closes the channel and makes
    // run_controller return. The joinable check lets TearDown call this again after a test already
    // did.
    channel.sender = HotkeySender();
    if (thread.joinable()) thread.join();
  }
  void TearDown() override { stop(); }

  void send(HotkeyEvent event) { channel.sender.send(event); }
  // Pressed is handled on the controller's thread, so the capture may not be running yet: this
  // retries for about a second (200 times 5 ms).
  void deliver(std::vector<float> samples) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (current_sink) {
          // Called with the mutex held, so the capture cannot be stopped midway. The sink must not
          // emit or stop the capture itself, as both would lock the same mutex again.
          current_sink(samples);
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    // FAIL returns from this helper alone; the calling test goes on with its next line.
    FAIL() << "no capture running";
  }
  bool wait_event(const std::string& event, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mutex);
    // Looks through all that was recorded, so an event that came before the call counts. Tests
    // with several rounds must clear emitted between them, or an old event ends the wait at once.
    return changed.wait_for(lock, timeout, [&] {
      for (const auto& e : emitted) {
        if (e.event == event) return true;
      }
      return false;
    });
  }
  // Waits until a "hud" with this state was emitted.
  bool wait_hud(const std::string& state, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      for (const auto& e : emitted) {
        if (e.event == "hud" && e.payload.find("\"state\":\"" + state + "\"") != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> huds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : emitted) {
      if (e.event == "hud") out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> payloads(const std::string& event) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : emitted) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  void save_settings_value(const std::string& json) {
    auto saved = loaded.state->save_settings_file(Json::parse(json));
    ASSERT_TRUE(saved.ok());
    loaded.state->replace_settings(*saved);
  }
  // Samples arrive as one chunk, so their length and the hold are independent: 16000 samples make
  // one second of audio with the key down for 350 ms. The default hold lies above the 300 ms below
  // which a recording is hidden.
  void dictate(std::vector<float> samples, std::chrono::milliseconds hold = 350ms) {
    send(HotkeyEvent::Pressed);
    deliver(std::move(samples));
    std::this_thread::sleep_for(hold);
    send(HotkeyEvent::Released);
  }

  // Declared first and so destroyed last, after the state whose files lie in it.
  TempDir dir;
  LoadedApp loaded;
  AppHandle app;
  ControllerPorts ports;
  HotkeyChannel channel;
  std::thread thread;

  // Guards emitted, levels, levels_at_stop, current_sink, captures and pasted. Tests that read
  // these without it do so after a wait has shown the dictation to be over.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Emitted> emitted;
  int levels = 0;
  int levels_at_stop = -1;  // levels sent when the capture was last stopped
  ChunkSink current_sink;
  int captures = 0;
  std::atomic<int> warm_ups{0}, batch_runs{0};
  std::vector<std::string> pasted;

  // From here on, the script for the next dictation. Change these values while no dictation is
  // using them, since most reads take no lock.
  std::optional<std::string> capture_error;
  Result<std::string> live_result = std::string(" hello world ");
  std::chrono::milliseconds live_delay{0};
  Result<std::string> batch_result = std::string("from batch");
  Status paste_status;
};

// A constant amplitude is enough for the loudness check: 0.3 passes as sound, while the 0.02 used
// further down passes as silence.
std::vector<float> speech(size_t n, float amplitude = 0.3f) { return std::vector<float>(n, amplitude); }

}  // namespace

TEST(ControllerRules, LimitsWaitsAndPayloads) {
  struct Case {
    uint32_t mins, secs;
  };
  // Minutes are held between 1 and 60 before they become seconds: 0 gives 60 and 120 gives 3600.
  // The largest uint32_t must end at 3600 too, not at a wrapped product.
  for (auto c : {Case{0, 60}, Case{1, 60}, Case{5, 300}, Case{60, 3600}, Case{120, 3600},
                 Case{4294967295u, 3600}}) {
    EXPECT_EQ(recording_limit_secs(c.mins), c.secs) << c.mins;
  }
  EXPECT_EQ(live_result_wait(0), 8s);
  EXPECT_EQ(live_result_wait(319999), 8s);
  // The values fit 8 s plus one for each full 320000 samples, which is 20 s of audio. One sample
  // less adds nothing, and ten minutes (9600000 samples) add 30.
  EXPECT_EQ(live_result_wait(320000), 9s);
  EXPECT_EQ(live_result_wait(16000 * 600), 38s);
  EXPECT_EQ(hud_payload("error", "Say \"hi\""), R"({"state":"error","message":"Say \"hi\""})");
  EXPECT_EQ(level_payload(0.5f), "0.5");
  // JSON has no number for NaN, so it is sent as null.
  EXPECT_EQ(level_payload(std::nanf("")), "null");
}

// What a failed or late live transcription leaves to recognise again: the
// utterances without text and the audio the segmenter had not gone through;
// the silence it left out between utterances is not sent.
TEST(ControllerRules, LiveLeftovers) {
  struct Case {
    const char* name;
    std::vector<LiveUtterance> utterances;
    size_t settled;
    size_t total;
    // Whether live_leftovers returns a value at all. Without one non-blank text there is nothing
    // to keep, and known and rest are not compared.
    bool any;
    std::vector<std::pair<Piece, std::string>> known;
    std::vector<Piece> rest;
  };
  // In the late case the segmenter got to 160 of 400. The range 110-150 has no text and goes to
  // rest, 150-160 is skipped as silence, and 160-400 is added as the tail. In the last case
  // 100-500 is cut to 100-300, and a settled point past the end adds no tail.
  const Case cases[] = {
      {"nothing recognised", {{0, 100, std::nullopt}}, 200, 200, false, {}, {}},
      {"only blank texts", {{0, 100, " "}, {150, 200, std::nullopt}}, 200, 200, false, {}, {}},
      {"no utterance at all", {}, 50, 200, false, {}, {}},
      {"a failed utterance between two known ones",
       {{10, 100, "one"}, {120, 180, std::nullopt}, {200, 260, "three"}},
       300,
       300,
       true,
       {{{10, 100}, "one"}, {{200, 260}, "three"}},
       {{120, 180}}},
      {"late: one running, the tail not reached",
       {{0, 100, "one"}, {110, 150, std::nullopt}},
       160,
       400,
       true,
       {{{0, 100}, "one"}},
       {{110, 150}, {160, 400}}},
      {"ranges past the recording are cut to it", {{0, 100, "one"}, {100, 500, std::nullopt}}, 500, 300, true,
       {{{0, 100}, "one"}}, {{100, 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveProgress progress;
    progress.utterances = c.utterances;
    progress.settled = c.settled;
    auto leftovers = live_leftovers(progress, c.total);
    ASSERT_EQ(leftovers.has_value(), c.any);
    if (!leftovers) continue;
    std::vector<std::pair<Piece, std::string>> known;
    for (const auto& k : leftovers->known) known.emplace_back(k.piece, k.text);
    EXPECT_EQ(known, c.known);
    EXPECT_EQ(leftovers->rest, c.rest);
  }
}

TEST_F(ControllerTest, LiveResultIsFinishedPastedAndRecorded) {
  save_settings_value(R"({"replacements":[["world","there"]],"stt_provider":"local"})");
  start();
  dictate(speech(16000));
  // This event follows the paste and the "done" state, so the checks below see a finished
  // dictation.
  ASSERT_TRUE(wait_event("history-changed"));
  ASSERT_EQ(pasted.size(), 1u);
  // " hello world " loses its outer blanks, then the replacement turns "world" into "there". That
  // is the one fix counted below, and the two words are counted in the result.
  EXPECT_EQ(pasted[0], "hello there");
  EXPECT_EQ(batch_runs.load(), 0);
  EXPECT_EQ(warm_ups.load(), 0);
  auto history = loaded.state->history.snapshot();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "hello there");
  EXPECT_EQ(history[0].words, 2u);
  EXPECT_EQ(history[0].dictionary_fixes, 1u);
  // Taken from the 16000 samples, not from the 350 ms the key was held.
  EXPECT_EQ(history[0].audio_secs, 1.0f);
  EXPECT_EQ(history[0].app, "Gedit");
  EXPECT_EQ(history[0].provider, "local");
  // The live transcript was ready at the release: still a measured time, so
  // never the 0 that stands for "not measured".
  EXPECT_GE(history[0].latency_ms, 1u);
  EXPECT_EQ(payloads("hotkey-state"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(huds(), (std::vector<std::string>{hud_payload("listening"), hud_payload("thinking"),
                                               hud_payload("done")}));
  EXPECT_EQ(payloads("history-changed"), (std::vector<std::string>{"null"}));
  // The audio is kept only when the user asks for it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "recordings"));
}

TEST_F(ControllerTest, AudioKeptWhenAskedNamedByItsHistoryRecord) {
  save_settings_value(R"({"stt_provider":"local","keep_audio":true})");
  start();
  dictate(speech(16000));
  ASSERT_TRUE(wait_event("history-changed"));
  auto history = loaded.state->history.snapshot();
  ASSERT_EQ(history.size(), 1u);
  // The file's number equals the record's at, which is what links a history entry to its audio.
  EXPECT_EQ(dictation_audio_list(dir.path() / "recordings"), std::vector<uint64_t>{history[0].at});
}

TEST_F(ControllerTest, CloudSettingsWarmUpAndLabelSarvam) {
  // No provider is named, so this also relies on Sarvam being the default: the scripted
  // cloud_usable says yes to that one alone.
  save_settings_value(R"({"save_history":false})");
  start();
  dictate(speech(8000));
  ASSERT_TRUE(wait_event("history-changed"));
  EXPECT_EQ(warm_ups.load(), 1);
  auto history = loaded.state->history.snapshot();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].provider, "sarvam");
  // With history saving off a record is still added, with its provider and latency, but its text
  // is left empty.
  EXPECT_EQ(history[0].text, "");
  EXPECT_GE(history[0].latency_ms, 1u);
}

TEST_F(ControllerTest, FallsBackToBatch) {
  struct Case {
    const char* name;
    Result<std::string> live;
    std::vector<float> samples;
    const char* expected_hud;
    int batch_runs;
  };
  // Live text that is blank does not settle it alone. At amplitude 0.3 something was said, so the
  // batch recogniser gets a try; at 0.02 the dictation ends without one.
  const Case cases[] = {
      {"live error", make_error("socket closed"), speech(8000), "done", 1},
      {"blank live text with sound", std::string("  "), speech(8000), "done", 1},
      {"blank live text in silence: nothing heard, no batch", std::string(" "), speech(8000, 0.02f),
       "error", 0},
  };
  for (const auto& c : cases) {
    live_result = c.live;
    batch_runs = 0;
    {
      std::lock_guard lock(mutex);
      // Without this the "done" of the previous case would satisfy wait_hud straight away.
      emitted.clear();
      pasted.clear();
    }
    start();
    dictate(c.samples);
    ASSERT_TRUE(wait_hud(c.expected_hud)) << c.name;
    stop();
    EXPECT_EQ(batch_runs.load(), c.batch_runs) << c.name;
    if (std::string(c.expected_hud) == "error") {
      EXPECT_EQ(huds().back(), hud_payload("error", "Didn't catch that")) << c.name;
      EXPECT_TRUE(pasted.empty()) << c.name;
    } else {
      EXPECT_EQ(pasted, (std::vector<std::string>{"from batch"})) << c.name;
    }
  }
}

// A live dictation whose last utterance the cloud cannot recognise, with the
// real live transcription and dispatch against the loopback service: the
// utterances already recognised (and paid for) are kept and never sent
// again, only the failed one is recognised again (on the device when a
// model is there), and what stays missing is noted in its place.
TEST_F(ControllerTest, ALiveDictationThatFailsPartwayKeepsItsRecognisedText) {
  using parloo::testing::CloudAnswer;
  using parloo::testing::FakeSarvam;
  using parloo::testing::ReceivedRequest;
  const std::string key = "controller-live-rest-key";
  FakeSarvam& fake = FakeSarvam::instance();
  fake.accept_only_key(key);
  // Undone however the test ends: the later tests of this program see no
  // service key filter, model folder or usage of this one.
  struct Restore {
    FakeSarvam& fake;
    ~Restore() {
      fake.sync();
      fake.accept_only_key("");
      unload();
      reset_usage_for_test();
      reset_models_dir_for_test();
    }
  } restore{fake};
  silence_library_logs();
  reset_models_dir_for_test();
  // The folder has no model in it until the last case installs one.
  ASSERT_TRUE(set_models_dir(dir.path() / "models"));
  ports.start_live = [this](const Settings& settings) { return start_live_session(app, settings); };
  ports.cloud_usable = [](const Settings& settings) { return cloud_usable(settings); };
  // Still counted, so the test can prove that the whole recording was not sent through here again.
  // The port for the remaining pieces, below, is deliberately left out of that count.
  ports.recognize = [this](const Settings& settings, std::vector<float> samples) {
    ++batch_runs;
    return recognize(app.state().http, settings, std::move(samples));
  };
  ports.recognize_rest = [this](const Settings& settings, std::vector<float> samples,
                                std::vector<RecognisedPiece> known, std::vector<Piece> rest) {
    return recognize_rest(app.state().http, settings, std::move(samples), std::move(known), std::move(rest));
  };
  save_settings_value(R"({"stt_provider":"sarvam","sarvam_api_key":")" + key + R"(","local_model":"tiny"})");

  // Three utterances (utterance k spoken at amplitude k/100, the service's
  // marker), each cut at the pause after it; the third lies in 0:03-0:04.
  const size_t frame = 480;
  std::vector<float> samples(10 * frame, 0.0f);
  for (int k = 1; k <= 3; ++k) {
    samples.insert(samples.end(), 40 * frame, k / 100.0f);
    samples.insert(samples.end(), 13 * frame, 0.0f);
  }
  // Builds a service that recognises utterances 1 and 2 and gives the passed status and body for
  // the third. Both are captured by value, because the returned function outlives this call.
  auto answer_two = [](int failing_status, std::string body) {
    return [failing_status, body](const ReceivedRequest& request) {
      const int utterance = parloo::testing::marker_piece(request.marker);
      if (utterance == 3) return CloudAnswer{failing_status, body};
      return CloudAnswer{200, "{\"transcript\": \"cloud " + std::to_string(utterance) + "\"}"};
    };
  };
  struct Case {
    const char* name;
    std::function<CloudAnswer(const ReceivedRequest&)> service;
    double seconds_left;  // of the usage window
    bool model;
    std::string text;
  };
  // In the second case the service would accept the third utterance, so its note can only come
  // from the usage limit. The case with a model must stay last: the installed files remain, and a
  // later case would then be recognised on the device instead of noted.
  const Case cases[] = {
      {"the service refuses the third", answer_two(429, "quota used up"), kUsageWindowLimit, false,
       "cloud 1 cloud 2 [0:03\u20130:04 not recognised: Sarvam error (429 Too Many Requests): quota used up]"},
      {"the live utterances use up the limit", answer_two(200, "{\"transcript\": \"cloud 3\"}"), 4.0, false,
       "cloud 1 cloud 2 [0:03\u20130:04 not recognised: " + std::string(kLimitReachedMessage) + "]"},
      {"the service fails the third, a model on the device", answer_two(500, "down"), kUsageWindowLimit, true,
       "cloud 1 cloud 2 local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.model) {
#if defined(__SANITIZE_THREAD__)
      continue;  // whisper.cpp inference is not instrumented for ThreadSanitizer
#endif
      parloo::testing::install_model(dir.path() / "models", "tiny", parloo::testing::kMicroShape, {" local", false});
    }
    reset_usage_for_test();
    // Fills the window in advance so that just seconds_left remain: 4.0 leaves room for two of the
    // utterances but not the third. The cases with the full window record nothing.
    if (c.seconds_left < kUsageWindowLimit) record_usage(kUsageWindowLimit - c.seconds_left);
    fake.reset(c.service);
    batch_runs = 0;
    {
      std::lock_guard lock(mutex);
      emitted.clear();
      pasted.clear();
    }
    start();
    dictate(samples);
    ASSERT_TRUE(wait_event("history-changed", 60s)) << "huds: " << ::testing::PrintToString(huds());
    stop();
    EXPECT_EQ(pasted, std::vector<std::string>{c.text});
    EXPECT_EQ(loaded.state->history.snapshot().back().text, c.text);
    EXPECT_EQ(huds().back(), hud_payload("done"));
    EXPECT_EQ(batch_runs.load(), 0) << "the whole recording is not recognised again";
    // Requests are counted per utterance by their marker. The first two must have gone out exactly
    // once; the third is left open, because how often it is sent depends on the case.
    std::map<int, int> sent;
    for (const auto& request : fake.requests()) ++sent[parloo::testing::marker_piece(request.marker)];
    EXPECT_EQ(sent[1], 1);
    EXPECT_EQ(sent[2], 1);
    EXPECT_LE(usage_status().window_used_secs, kUsageWindowLimit);
  }
}

TEST_F(ControllerTest, ShortRecordingsAndCancelAreHidden) {
  start();
  // Released at once: under 300 ms.
  send(HotkeyEvent::Pressed);
  // A full second of audio, so it is the short hold that hides this one and not too few samples.
  deliver(speech(16000));
  send(HotkeyEvent::Released);
  ASSERT_TRUE(wait_hud("hidden"));
  // Long enough but under 5333 samples: hidden by the finishing task.
  {
    std::lock_guard lock(mutex);
    emitted.clear();
  }
  // One sample under the minimum, about a third of a second, while the 350 ms hold passes the
  // first check. This reaches the second rule on its own.
  dictate(speech(5332));
  ASSERT_TRUE(wait_hud("hidden"));
  // The finishing task clears the busy flag right after "hidden"; a press
  // before that would rightly be ignored.
  std::this_thread::sleep_for(500ms);
  // A struck key while holding: hidden.
  {
    std::lock_guard lock(mutex);
    emitted.clear();
  }
  send(HotkeyEvent::Pressed);
  deliver(speech(16000));
  send(HotkeyEvent::Cancelled);
  ASSERT_TRUE(wait_hud("hidden"));
  // Covers all three rounds, since pasted is not cleared between them.
  EXPECT_TRUE(pasted.empty());
  EXPECT_EQ(batch_runs.load(), 0);
  EXPECT_TRUE(loaded.state->history.snapshot().empty());
}

// The meter's thread is joined before the capture stops: no level reaches
// the overlay (or an emitter about to go) once a recording has ended.
TEST_F(ControllerTest, NoLevelAfterTheRecordingStops) {
  start();
  // Released also has to end in "hidden", so the two levels awaited below must arrive within the
  // 300 ms that make a recording too short.
  for (HotkeyEvent end : {HotkeyEvent::Cancelled, HotkeyEvent::Released, HotkeyEvent::Cancelled}) {
    {
      std::lock_guard lock(mutex);
      emitted.clear();
      levels = 0;
    }
    send(HotkeyEvent::Pressed);
    deliver(speech(16000));
    // Waits up to two seconds for two levels, so the meter is known to be running. The inner
    // lambda holds the lock just for the comparison and lets the emitter count in between.
    for (int i = 0; i < 400 && [&] { std::lock_guard lock(mutex); return levels < 2; }(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    send(end);
    ASSERT_TRUE(wait_hud("hidden"));
    // Long enough for a meter thread that was still alive to send again, which would make levels
    // differ from the count taken at the stop.
    std::this_thread::sleep_for(3 * kLevelPeriod);
    std::lock_guard lock(mutex);
    EXPECT_GE(levels, 2);
    EXPECT_EQ(levels, levels_at_stop);
  }
}

TEST_F(ControllerTest, LockShowsTheLimitAndPressWhileBusyStartsNothing) {
  // Zero is raised to the one-minute minimum, which is the "1" shown in the "locked" payload.
  save_settings_value(R"({"max_recording_mins":0})");
  // Keeps the first dictation unfinished while the second press is sent.
  live_delay = 1500ms;
  start();
  send(HotkeyEvent::Locked);  // nothing active: ignored
  send(HotkeyEvent::Pressed);
  deliver(speech(16000));
  send(HotkeyEvent::Locked);
  std::this_thread::sleep_for(350ms);
  send(HotkeyEvent::Released);
  ASSERT_TRUE(wait_hud("thinking"));
  send(HotkeyEvent::Pressed);  // busy: only the key state
  send(HotkeyEvent::Released);
  ASSERT_TRUE(wait_hud("done"));
  // The task's last emission: nothing may reach the fixture after it ends.
  ASSERT_TRUE(wait_event("history-changed"));
  EXPECT_EQ(captures, 1);
  // The early Locked and the second press leave no trace here, while the key states below still
  // report both presses.
  EXPECT_EQ(huds(), (std::vector<std::string>{hud_payload("listening"), hud_payload("locked", "1"),
                                               hud_payload("thinking"), hud_payload("done")}));
  EXPECT_EQ(payloads("hotkey-state"), (std::vector<std::string>{"true", "false", "true", "false"}));
}

TEST_F(ControllerTest, FailuresReachTheOverlayAndLeaveHistoryAlone) {
  capture_error = "Microphone error: no microphone found";
  start();
  send(HotkeyEvent::Pressed);
  ASSERT_TRUE(wait_hud("error"));
  EXPECT_EQ(huds().back(), hud_payload("error", "Microphone error: no microphone found"));
  // The failed press is never released, so the dictation below also shows that a new Pressed is
  // accepted after a capture that did not start.
  capture_error.reset();

  {
    std::lock_guard lock(mutex);
    emitted.clear();
  }
  paste_status = make_error("Unknown error while interacting with the clipboard: gone");
  ::testing::internal::CaptureStderr();
  dictate(speech(16000));
  ASSERT_TRUE(wait_hud("error"));
  // Joins the controller's thread before the captured stderr is collected.
  stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The overlay gets the wording of kept_error_message, while the log and the kept entry below
  // hold the plain error.
  EXPECT_EQ(huds().back(),
            hud_payload("error", kept_error_message("Unknown error while interacting with the clipboard: gone")));
  EXPECT_NE(err.find("[controller] dictation failed: Unknown error while interacting with the clipboard: gone\n"),
            std::string::npos);
  EXPECT_TRUE(loaded.state->history.snapshot().empty());
  // What was said is kept with its audio, on disk since history saving is on.
  auto kept = loaded.state->kept.list();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].error, "Unknown error while interacting with the clipboard: gone");
  EXPECT_EQ(kept[0].audio_secs, 1.0f);
  EXPECT_TRUE(std::filesystem::exists(kept_audio_path(dir.path() / "recordings", kept[0].at)));
}

// With history saving off a failed dictation is kept in memory only.
TEST_F(ControllerTest, AFailureWithHistorySavingOffWritesNoAudio) {
  save_settings_value(R"({"save_history":false})");
  live_result = make_error("socket closed");
  // Both recognisers fail, and the batch error is the one reported, not "socket closed".
  batch_result = make_error("Could not reach the service");
  start();
  dictate(speech(16000));
  ASSERT_TRUE(wait_hud("error"));
  stop();
  EXPECT_EQ(huds().back(), hud_payload("error", kept_error_message("Could not reach the service")));
  ASSERT_EQ(loaded.state->kept.list().size(), 1u);
  // The samples can still be fetched, so the dictation is not lost although no file was written.
  EXPECT_TRUE(loaded.state->kept.samples(loaded.state->kept.list()[0].at));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "recordings"));
}

TEST_F(ControllerTest, ChannelClosingStopsCaptureSilently) {
  start();
  send(HotkeyEvent::Pressed);
  deliver(speech(100));
  // Closes the channel with the key still down and no Released sent.
  stop();
  std::lock_guard lock(mutex);
  // The sink is cleared by the capture's stop function alone, so an empty one proves that it was
  // called.
  EXPECT_FALSE(current_sink);
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().event, "hud");  // "listening" was the last thing sent
}

TEST_F(ControllerTest, AFinishingTaskThatCouldNotFinishLeavesTheNextPressFree) {
  // Not derived from std::exception, so a handler for that type does not catch it and there is no
  // message to show.
  struct NotAnException {};
  auto late_run = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    const char* name;
    std::function<void(ControllerPorts&)> break_it;
    std::string error_message;
  };
  const Case cases[] = {
      {"the recogniser throws something that is not an exception",
       [](ControllerPorts& p) {
         p.recognize = [](const Settings&, std::vector<float>) -> Task<Result<std::string>> {
           throw NotAnException{};
         };
       },
       "unknown error"},
      {"the task cannot be started",
       [](ControllerPorts& p) {
         p.run_finishing = [](std::function<void()>) { throw std::runtime_error("no threads left"); };
       },
       "could not start the finishing task"},
      {"the start throws after queueing the task, which runs later and does nothing",
       [late_run](ControllerPorts& p) {
         // Hands the task to a detached thread and then throws an int. The controller reports a
         // failed start while the task is still to come, so the task has to notice that it has
         // been given up.
         p.run_finishing = [late_run](std::function<void()> task) {
           std::thread([task, late_run] {
             std::this_thread::sleep_for(100ms);
             task();
             late_run->store(true);
           }).detach();
           throw 7;
         };
       },
       "could not start the finishing task"},
  };
  // Each case starts from this copy, so the fault of one does not stay for the next.
  ControllerPorts working = ports;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports = working;
    live_result = make_error("socket closed");  // the batch recogniser runs
    c.break_it(ports);
    {
      std::lock_guard lock(mutex);
      emitted.clear();
      pasted.clear();
      captures = 0;
    }
    ::testing::internal::CaptureStderr();
    start();
    dictate(speech(8000));
    ASSERT_TRUE(wait_hud("error"));
    EXPECT_EQ(huds().back(), hud_payload("error", c.error_message));
    // A press after the failed dictation starts the next one. The task
    // clears the busy flag right after its last event, so a press may come
    // too early once; under the fault no press ever starts one.
    bool started = false;
    // Up to 50 presses, each given about 100 ms for a capture to appear. A press that started
    // nothing is released before the next; the one that works stays held, and stop() ends it.
    for (int attempt = 0; attempt < 50 && !started; ++attempt) {
      send(HotkeyEvent::Pressed);
      for (int i = 0; i < 20 && !started; ++i) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mutex);
        started = static_cast<bool>(current_sink);
      }
      if (!started) send(HotkeyEvent::Released);
    }
    EXPECT_TRUE(started);
    stop();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[controller] dictation failed: " + c.error_message + "\n"), std::string::npos) << err;
    std::lock_guard lock(mutex);
    // The failed dictation and the one after it. Presses that came too early started no capture.
    EXPECT_EQ(captures, 2);
  }
  // The queued task ran after the failed start had reported, and changed nothing.
  for (int i = 0; i < 500 && !late_run->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(late_run->load());
  // The last state is still the "listening" of the second dictation in the last case, so the late
  // task emitted no state of its own.
  EXPECT_EQ(huds().back(), hud_payload("listening"));
}
