// Dictation flows of the whole program under a private desktop: the cloud
// path against a loopback service, cancel, a short tap, silence, a failing
// service and hands-free mode. Each test starts its own desktop, microphone
// (PulseAudio fed at wall-clock pace) and program, and drives Right Control
// through XTest.
// Long on purpose: one program, so the flows share one fixture and the
// two-utterance recording instead of repeating them per file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "storage/history.h"
#include "core/jsonio.h"
#include "recognition/cpu_load.h"
#include "recognition/local_stt.h"
#include "recognition/model_files.h"
#include "model_fixtures.h"
#include "recognition/stream.h"
#include "program_fixtures.h"
#include "test_stt_support.h"

using namespace parloo;
using namespace parloo::testing;

namespace {

namespace fs = std::filesystem;

class Flows : public X11ProgramTest {
 protected:
  void TearDown() override {
    if (HasFailure() && session) {
      std::cerr << "parloo stderr:\n" << app_log().substr(0, 6000) << "\n";
      for (const auto& line : target.lines()) std::cerr << "target: " << line.substr(0, 300) << "\n";
    }
    stop_programs();
  }

  // Starts the paste target and the program with these settings; the local
  // model (fixed output " hello") is installed when asked for.
  void start(const std::string& settings, bool model, std::vector<std::string> extra_env = {}) {
    write_file(data / "settings.json", settings);
    if (model) install_model(data / "models", "tiny", kMicroShape);
    start_target();
    ASSERT_NE(target_window, 0u) << "target did not start";

    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& variable : microphone_env_args()) argv.push_back(variable);
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    argv.push_back(PARLOO_BINARY);
    app = session->start(argv, "parloo.log");
    ASSERT_TRUE(wait_until([] { return find_window("Parloo Overlay").has_value(); }, 60s))
        << "the overlay never appeared";
    input.emplace();
    ASSERT_TRUE(input->focus(target_window)) << "the target did not get the focus";
    // Give the key listener a moment after the windows came up.
    std::this_thread::sleep_for(1s);
  }

  void start_local() {
    start(R"({"stt_provider":"local","local_model":"tiny","hotkey":"right_control","onboarded":true})", true);
  }

  void start_cloud(const std::string& key) {
    start(R"({"stt_provider":"sarvam","sarvam_api_key":")" + key + R"(","hotkey":"right_control","onboarded":true})",
          false, {"PARLOO_SARVAM_URL=" + FakeSarvam::instance().url()});
  }

  // Two utterances: a pause of 1.2 s cuts the first before the second starts.
  std::vector<float> two_utterances() {
    auto samples = silence(8000);
    append(samples, speech("the quick brown fox jumps over the lazy dog"));
    append(samples, silence(19200));
    append(samples, speech("pack my box with five dozen jugs"));
    append(samples, silence(8000));
    return samples;
  }

  std::vector<float> speech(const std::string& text) {
    std::string why;
    auto samples = speak(session->home(), text, why);
    if (samples.empty()) ADD_FAILURE() << why;
    return samples;
  }

  // Nothing drains the microphone pipe once the program has ended, and its
  // writer would wait for ever: a program that ended fails the test instead.
  void play(const std::vector<float>& samples) {
    if (!app.running()) {
      ADD_FAILURE() << "the program ended";
      return;
    }
    pulse->play(samples);
  }

  // Plays the samples with the key held, and releases after they are out.
  void dictate(const std::vector<float>& samples) {
    input->key("Control_R", true);
    play(samples);
    pulse->finish_playing();
    std::this_thread::sleep_for(300ms);
    input->key("Control_R", false);
  }

  // Half a second of silence around speech.
  std::vector<float> padded(const std::vector<float>& speech_samples) {
    auto out = silence(8000);
    append(out, speech_samples);
    append(out, silence(8000));
    return out;
  }

  // Every text the target showed that is not empty.
  std::vector<std::string> texts_shown() { return target_texts(target); }

  // A normal dictation after a flow that must leave nothing behind: proves the
  // keys reached the program, and that the flow before left it ready. Only
  // this one is pasted and recorded.
  void dictation_still_works() {
    std::this_thread::sleep_for(1s);  // past the double-tap window
    dictate(padded(speech("hello there, this is a dictation test")));
    ASSERT_TRUE(target_shows("hello", 90s)) << "the next dictation was not pasted";
    EXPECT_TRUE(wait_until([&] { return history_size() == 1; }, 30s));
    std::this_thread::sleep_for(500ms);
    auto texts = texts_shown();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.size(), 1u) << "something else was pasted before: " << texts.front();
    EXPECT_EQ(history_size(), 1u);
    EXPECT_EQ(app_log().find("[controller] dictation failed"), std::string::npos);
  }
};

}  // namespace

TEST_F(Flows, CloudPathJoinsUtterancesPastesRecordsAndRestoresTheClipboard) {
  const std::string key = "flows-cloud-key";
  auto order = std::make_shared<std::atomic<int>>(0);
  FakeSarvam::instance().reset([order](const ReceivedRequest&) {
    CloudAnswer answer;
    answer.body = (order->fetch_add(1) == 0) ? R"({"transcript":"alpha bravo"})" : R"({"transcript":"charlie delta"})";
    return answer;
  });
  FakeSarvam::instance().accept_only_key(key);
  start_cloud(key);
  user_copies("X");

  dictate(two_utterances());

  EXPECT_TRUE(target_shows("alpha bravo charlie delta", 60s))
      << "requests: " << FakeSarvam::instance().requests().size();
  ASSERT_TRUE(wait_until([&] { return history_size() == 1; }, 30s));
  auto record = load_history(data / "history.json").records.at(0);
  EXPECT_EQ(record.text, "alpha bravo charlie delta");
  EXPECT_EQ(record.provider, "sarvam");
  EXPECT_EQ(record.app, "NotesApp");
  EXPECT_EQ(record.words, 4u);
  EXPECT_GT(record.audio_secs, 4.0f);
  EXPECT_EQ(record.dictionary_fixes, 0u);
  EXPECT_FALSE(record.polished);
  // Every live utterance went to the service with the key; no batch retry.
  auto requests = FakeSarvam::instance().requests();
  EXPECT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.key, key);
  EXPECT_TRUE(wait_until([&] { return clipboard() == "X"; }, 15s))
      << "clipboard: " << clipboard().value_or("(empty)");
  EXPECT_EQ(app_log().find("[stream]"), std::string::npos);
}

TEST_F(Flows, ALetterWhileHeldCancels) {
  start_local();
  input->key("Control_R", true);
  play(padded(speech("hello there, this is a dictation test")));
  std::this_thread::sleep_for(1500ms);
  input->tap("a", 50ms);
  pulse->finish_playing();
  input->key("Control_R", false);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(texts_shown().empty());
  EXPECT_EQ(history_size(), 0u);
  dictation_still_works();
}

// The compositor binds' commands, from real `parloo hotkey` processes, drive
// the running program as the key does: a hold dictates, and cancel drops a
// dictation being held.
TEST_F(Flows, HotkeyCommandsDictateAndCancelLikeTheKey) {
  start_local();
  auto hotkey = [&](const std::string& event) {
    auto result = run_process({PARLOO_BINARY, "hotkey", event}, session->env());
    EXPECT_EQ(result.exit_code, 0) << event << ": " << result.err;
  };
  hotkey("press");
  play(padded(speech("hello there, this is a dictation test")));
  std::this_thread::sleep_for(1500ms);
  hotkey("cancel");
  pulse->finish_playing();
  hotkey("release");
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(texts_shown().empty());
  EXPECT_EQ(history_size(), 0u);

  std::this_thread::sleep_for(1s);  // past the double-tap window
  hotkey("press");
  play(padded(speech("hello there, this is a dictation test")));
  pulse->finish_playing();
  std::this_thread::sleep_for(300ms);
  hotkey("release");
  ASSERT_TRUE(target_shows("hello", 90s)) << "the dictation was not pasted";
  EXPECT_TRUE(wait_until([&] { return history_size() == 1; }, 30s));
  EXPECT_EQ(app_log().find("[controller] dictation failed"), std::string::npos);
  EXPECT_NE(app_log().find("[platform] X11 session (DISPLAY="), std::string::npos);
}

TEST_F(Flows, ATapShorterThan300MsDoesNothing) {
  start_local();
  // Nothing plays: the sound server reads its microphone pipe only while
  // something records, and a tap records too briefly to drain it.
  input->tap("Control_R", 60ms);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(texts_shown().empty());
  EXPECT_EQ(history_size(), 0u);
  dictation_still_works();
}

TEST_F(Flows, SilenceIsNotDictated) {
  start_local();
  // Held well over a second while the microphone hears nothing: the fixed
  // model would say "hello" if the recording reached it.
  dictate(silence(32000));
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(texts_shown().empty());
  EXPECT_EQ(history_size(), 0u);
  EXPECT_EQ(app_log().find("[controller] dictation failed"), std::string::npos);
  dictation_still_works();
}

TEST_F(Flows, AFailingServiceShowsTheErrorAndRecordsNothing) {
  const std::string key = "flows-failing-key";
  FakeSarvam::instance().reset([](const ReceivedRequest&) {
    CloudAnswer answer;
    answer.status = 500;
    answer.body = R"({"error":{"message":"internal trouble"}})";
    return answer;
  });
  FakeSarvam::instance().accept_only_key(key);
  start_cloud(key);
  dictate(padded(speech("hello there, this is a dictation test")));
  ASSERT_TRUE(wait_until([&] { return app_log().find("[controller] dictation failed:") != std::string::npos; }, 60s))
      << "requests: " << FakeSarvam::instance().requests().size();
  auto log = app_log();
  auto at = log.find("[controller] dictation failed:");
  auto line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("500"), std::string::npos) << line;
  EXPECT_NE(line.find("internal trouble"), std::string::npos) << line;
  // The live attempt failed first, then the batch retry.
  EXPECT_NE(log.find("[stream] falling back to batch transcription"), std::string::npos);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(texts_shown().empty());
  EXPECT_EQ(history_size(), 0u);
}

// The service answers the first sentence and refuses the second (its limit):
// the first sentence's text, already paid for, is pasted with a note for the
// second, and is not sent again.
TEST_F(Flows, ALiveDictationRefusedPartwayPastesWhatWasRecognised) {
  const std::string key = "flows-partway-key";
  auto order = std::make_shared<std::atomic<int>>(0);
  FakeSarvam::instance().reset([order](const ReceivedRequest&) {
    CloudAnswer answer;
    if (order->fetch_add(1) == 0) {
      answer.body = R"({"transcript":"alpha bravo"})";
    } else {
      answer.status = 429;
      answer.body = "limit reached";
    }
    return answer;
  });
  FakeSarvam::instance().accept_only_key(key);
  start_cloud(key);

  dictate(two_utterances());

  ASSERT_TRUE(target_shows("alpha bravo [0:", 60s)) << "requests: " << FakeSarvam::instance().requests().size();
  ASSERT_TRUE(wait_until([&] { return history_size() == 1; }, 30s));
  auto record = load_history(data / "history.json").records.at(0);
  EXPECT_EQ(record.text.rfind("alpha bravo [0:", 0), 0u) << record.text;
  EXPECT_NE(record.text.find(" not recognised: Sarvam error (429 Too Many Requests): limit reached]"),
            std::string::npos)
      << record.text;
  // The first sentence once, the second live and once more.
  EXPECT_EQ(FakeSarvam::instance().requests().size(), 3u);
  EXPECT_EQ(app_log().find("[controller] dictation failed"), std::string::npos);
}

// Nothing said is lost: a dictation spoken while the service is unreachable
// is kept with its audio, survives a restart, and one retry (what the page's
// Retry runs) turns it into a history record with the right text, pasting
// nothing by itself; the kept audio is gone afterwards.
TEST_F(Flows, ADictationWhileTheServiceIsDownIsKeptAndRecoveredAfterARestart) {
  const std::string key = "flows-down-key";
  // Nothing listens on port 1 of the loopback address: the connection is refused.
  start(R"({"stt_provider":"sarvam","sarvam_api_key":")" + key + R"(","hotkey":"right_control","onboarded":true})",
        false, {"PARLOO_SARVAM_URL=http://127.0.0.1:1"});
  dictate(padded(speech("hello there, this is a dictation test")));
  ASSERT_TRUE(wait_until([&] { return app_log().find("[controller] dictation failed:") != std::string::npos; }, 90s));
  const fs::path recordings = data / "recordings";
  ASSERT_TRUE(wait_until([&] { return fs::exists(recordings / "failed.json"); }, 10s));
  auto kept = Json::parse(read_file(recordings / "failed.json"));
  ASSERT_EQ(kept.size(), 1u);
  const uint64_t at = kept[0]["at"].get<uint64_t>();
  EXPECT_EQ(kept[0]["app"], "NotesApp");
  EXPECT_GT(kept[0]["audio_secs"].get<double>(), 2.0);
  EXPECT_TRUE(fs::exists(recordings / ("failed-" + std::to_string(at) + ".wav")));
  EXPECT_EQ(file_mode(recordings / ("failed-" + std::to_string(at) + ".wav")), 0600u);
  EXPECT_EQ(history_size(), 0u);

  // Restart with the service back.
  app.stop();
  FakeSarvam::instance().reset(
      [](const ReceivedRequest&) { return CloudAnswer{200, R"({"transcript": "hello there, recovered"})"}; });
  FakeSarvam::instance().accept_only_key(key);
  std::vector<std::string> argv = {"/usr/bin/env", "PARLOO_SARVAM_URL=" + FakeSarvam::instance().url(), PARLOO_BINARY};
  app = session->start(argv, "parloo2.log");
  ASSERT_TRUE(wait_until([] { return find_window("Parloo Overlay").has_value(); }, 60s));
  auto listed = run_process({PARLOO_BINARY, "call", "list_kept"}, session->env());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"at\":" + std::to_string(at)), std::string::npos) << listed.out;

  auto retried = run_process({PARLOO_BINARY, "call", "retry_kept", R"({"at":)" + std::to_string(at) + "}"},
                             session->env());
  ASSERT_EQ(retried.exit_code, 0) << retried.err << "\n" << read_file(session->home() / "logs" / "parloo2.log");
  auto answer = Json::parse(retried.out);
  EXPECT_EQ(answer["text"], "hello there, recovered");
  ASSERT_EQ(FakeSarvam::instance().requests().size(), 1u);
  auto history = load_history(data / "history.json").records;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "hello there, recovered");
  EXPECT_EQ(history[0].app, "NotesApp");
  EXPECT_FALSE(fs::exists(recordings / ("failed-" + std::to_string(at) + ".wav")));
  EXPECT_EQ(read_file(recordings / "failed.json"), "[]");
  EXPECT_TRUE(texts_shown().empty()) << "a retry must not type into the focused window";
}

TEST_F(Flows, DoubleTapDictatesHandsFree) {
  start_local();
  input->tap("Control_R", 60ms);
  std::this_thread::sleep_for(80ms);
  input->tap("Control_R", 60ms);
  // Hands free: the key is up while the speech plays.
  play(padded(speech("hello there, this is a dictation test")));
  pulse->finish_playing();
  std::this_thread::sleep_for(300ms);
  input->tap("Control_R", 60ms);
  ASSERT_TRUE(target_shows("hello", 90s)) << "nothing was pasted";
  ASSERT_TRUE(wait_until([&] { return history_size() == 1; }, 30s));
  auto record = load_history(data / "history.json").records.at(0);
  EXPECT_EQ(record.provider, "local");
  EXPECT_GT(record.audio_secs, 1.0f);
  // The last tap's release ended nothing else.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(texts_shown().size(), 1u);
  EXPECT_EQ(history_size(), 1u);
}

namespace {

// Processes of the tree under pid (itself included).
std::vector<int> process_tree(int pid) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<int> out = {pid};
  for (size_t i = 0; i < out.size(); ++i) {
    for (int child : children[out[i]]) out.push_back(child);
  }
  return out;
}

// User plus system CPU time of the tree, in clock ticks.
long cpu_ticks_of_tree(int pid) {
  long total = 0;
  for (int member : process_tree(pid)) {
    std::string stat = read_file("/proc/" + std::to_string(member) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += utime + stime;
  }
  return total;
}

}  // namespace

// Figures, not checks: run with
//   build-flows/tests/test_app_flows --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Figures*'
TEST_F(Flows, DISABLED_FiguresPressToCaptureAndAtRest) {
  start_local();
  // The sound server reports each new record stream: the capture has opened
  // the microphone and the server starts delivering samples to it.
  Child events = record_stream_events(*session);
  std::this_thread::sleep_for(1s);
  // When the capture reads the device list afresh (the first press, or the
  // sound setup changed) the device is probed, closed and opened again, and
  // the second stream is the one that records; a kept list gives one stream.
  std::vector<double> first_stream, press_to_stream;
  for (int round = 0; round < 10; ++round) {
    // The last round's events are not this round's.
    while (events.read_line(300ms)) {
    }
    auto pressed = std::chrono::steady_clock::now();
    input->key("Control_R", true);
    std::vector<double> opened;
    auto deadline = pressed + 3s;
    while (opened.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      auto line = events.read_line(20ms);
      if (line && line->find("'new'") != std::string::npos && line->find("source-output") != std::string::npos) {
        if (opened.empty()) deadline = std::min(deadline, std::chrono::steady_clock::now() + 300ms);
        opened.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count());
      }
    }
    ASSERT_FALSE(opened.empty()) << "no record stream opened";
    first_stream.push_back(opened.front());
    press_to_stream.push_back(opened.back());
    std::this_thread::sleep_for(400ms);
    input->tap("a", 30ms);  // cancel: nothing is dictated
    input->key("Control_R", false);
    std::this_thread::sleep_for(1500ms);
  }
  std::sort(first_stream.begin(), first_stream.end());
  std::cout << "press to first stream open (ms): median " << first_stream[first_stream.size() / 2] << "\n";
  std::sort(press_to_stream.begin(), press_to_stream.end());
  std::cout << "press to record stream open (ms): min " << press_to_stream.front() << " median "
            << press_to_stream[press_to_stream.size() / 2] << " max " << press_to_stream.back() << "\n";
  events.stop();

  std::this_thread::sleep_for(10s);
  const long ticks_per_sec = ::sysconf(_SC_CLK_TCK);
  long before = cpu_ticks_of_tree(app.pid());
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(60s);
  long after = cpu_ticks_of_tree(app.pid());
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double cpu = static_cast<double>(after - before) / static_cast<double>(ticks_per_sec);
  std::cout << "at rest over " << wall << " s: CPU " << cpu << " s (" << 100.0 * cpu / wall << " % of one core), "
            << process_tree(app.pid()).size() << " processes, PSS " << pss_kb_of_tree(app.pid()) / 1024.0
            << " MB\n";
}

// Figures, not checks: key press to the overlay's pill on screen, with the
// main window closed and then open (both windows share one web process, so
// a busy main page would delay the pill). Run with
//   build/tests/test_app_flows --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_FiguresPressToPill*'
TEST_F(Flows, DISABLED_FiguresPressToPillWithAndWithoutTheMainWindow) {
  start_local();
  std::this_thread::sleep_for(3s);
  // The pill shows at the top centre of the screen.
  auto band = [](const Screenshot& shot) {
    std::vector<uint32_t> out;
    for (int y = 0; y < std::min(shot.height, 160); y += 3) {
      for (int x = std::max(0, shot.width / 2 - 260); x < std::min(shot.width, shot.width / 2 + 260); x += 3) {
        out.push_back(shot.at(x, y));
      }
    }
    return out;
  };
  auto press_to_pill = [&]() -> std::optional<double> {
    const auto quiet = band(take_screenshot());
    const auto pressed = std::chrono::steady_clock::now();
    input->key("Control_R", true);
    std::optional<double> drawn;
    while (!drawn && std::chrono::steady_clock::now() < pressed + 5s) {
      if (band(take_screenshot()) != quiet) {
        drawn = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
      }
    }
    std::this_thread::sleep_for(400ms);
    input->tap("a", 30ms);  // cancel: nothing is dictated
    input->key("Control_R", false);
    std::this_thread::sleep_for(2s);
    return drawn;
  };
  for (bool main_open : {false, true}) {
    if (main_open) {
      ASSERT_EQ(run_process({PARLOO_BINARY}, session->env()).exit_code, 0) << "the window was not shown";
      ASSERT_TRUE(wait_until([] {
        auto window = find_window("Parloo");
        return window && window_geometry(*window).mapped;
      }, 10s));
      std::this_thread::sleep_for(3s);
    }
    std::vector<double> times;
    for (int round = 0; round < 10; ++round) {
      if (auto ms = press_to_pill()) times.push_back(*ms);
    }
    ASSERT_FALSE(times.empty()) << "the pill never showed";
    std::sort(times.begin(), times.end());
    std::cout << "press to pill on screen, main window " << (main_open ? "open" : "closed") << " (ms, n=" << times.size()
              << "): min " << times.front() << " median " << times[times.size() / 2] << " max " << times.back()
              << "\n";
  }
}

// Figures, not checks: release of the key to the text in the target on the
// cloud path (loopback service). Each round's transcript is its own, so the
// target's line shows that round's paste. Run with
//   build-f/tests/test_app_flows --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_FiguresReleaseToText*'
TEST_F(Flows, DISABLED_FiguresReleaseToTextOnTheCloudPath) {
  const std::string key = "flows-figures-key";
  FakeSarvam::instance().reset();
  FakeSarvam::instance().accept_only_key(key);
  start_cloud(key);
  auto samples = padded(speech("hello there, this is a dictation test"));
  std::vector<double> release_to_text;
  for (int round = 0; round < 10; ++round) {
    const std::string word = "figure" + std::to_string(round) + "x";
    FakeSarvam::instance().reset([word](const ReceivedRequest&) {
      return CloudAnswer{200, "{\"transcript\": \"" + word + "\"}", {}};
    });
    while (target.read_line(100ms)) {
    }
    input->key("Control_R", true);
    play(samples);
    pulse->finish_playing();
    std::this_thread::sleep_for(300ms);
    const auto released = std::chrono::steady_clock::now();
    input->key("Control_R", false);
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < released + 30s) {
      auto line = target.read_line(50ms);
      shown = line && line->starts_with("TEXT ") && line->find(word) != std::string::npos;
    }
    ASSERT_TRUE(shown) << "round " << round << ": nothing was pasted";
    release_to_text.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count());
    std::this_thread::sleep_for(1500ms);
  }
  std::sort(release_to_text.begin(), release_to_text.end());
  std::cout << "x11: key release to text in the target (cloud, loopback) (ms, n=" << release_to_text.size()
            << "): min " << release_to_text.front() << " median " << release_to_text[release_to_text.size() / 2]
            << " max " << release_to_text.back() << "\n";
}

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values.front(), values.back()};
}

std::string describe(const Spread& s) {
  std::ostringstream out;
  out << "median " << s.median << " min " << s.min << " max " << s.max;
  return out.str();
}

// The program's log carries no times: each line it appends is stamped with
// the moment this process saw it (polled every 2 ms).
class LogTimes {
 public:
  explicit LogTimes(fs::path path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~LogTimes() {
    stop_ = true;
    thread_.join();
  }
  LogTimes(const LogTimes&) = delete;
  LogTimes& operator=(const LogTimes&) = delete;

  // The first line at or after `since` holding text, waiting up to timeout.
  std::optional<std::pair<Clock::time_point, std::string>> find(const std::string& text, Clock::time_point since,
                                                                std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& [at, line] : lines_) {
          if (at >= since && line.find(text) != std::string::npos) return std::make_pair(at, line);
        }
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  void run() {
    std::streamoff offset = 0;
    std::string partial;
    while (!stop_) {
      std::ifstream in(path_, std::ios::binary);
      if (in) {
        in.seekg(offset);
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += static_cast<std::streamoff>(more.size());
        partial += more;
        const auto now = Clock::now();
        for (auto newline = partial.find('\n'); newline != std::string::npos; newline = partial.find('\n')) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(now, partial.substr(0, newline));
          partial.erase(0, newline + 1);
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  fs::path path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::thread thread_;  // last: starts once the rest is made
};

class ReleaseFigures : public Flows {
 protected:
  // Two utterances, the second still being spoken when the key goes up; per
  // round the dictation, then (the program idle) the last utterance alone
  // through the recogniser in this process: the floor.
  void measure(const std::string& language) {
    PARLOO_SKIP_INFERENCE_UNDER_TSAN();
    install_model(data / "models", "base", kBaseShape);
    std::string settings = R"({"stt_provider":"local","local_model":"base",)";
    if (!language.empty()) settings += R"("stt_language":")" + language + R"(",)";
    settings += R"("hotkey":"right_control","onboarded":true})";
    start(settings, false);
    if (HasFatalFailure()) return;

    auto samples = silence(8000);
    append(samples, speech("the quick brown fox jumps over the lazy dog"));
    append(samples, silence(19200));
    append(samples, speech("pack my box with five dozen jugs"));
    // What the program's segmenter will hold at the release: the last
    // utterance, from the middle of the pause to the end of the speech.
    std::vector<std::vector<float>> utterances;
    Segmenter segmenter;
    auto collect = [&](std::vector<float>&& utterance) { utterances.push_back(std::move(utterance)); };
    segmenter.push(samples, collect);
    segmenter.finish(collect);
    ASSERT_EQ(utterances.size(), 2u);
    const std::vector<float> last = utterances.back();

    silence_library_logs();
    // Each figure test has its own data directory.
    unload();
    reset_models_dir_for_test();
    ASSERT_TRUE(set_models_dir(data / "models"));
    auto floor_pass = [&]() -> std::optional<std::pair<double, PassTimes>> {
      auto begun = Clock::now();
      auto outcome = run_pass("base", last, language, {}, PassOptions{true, 0});
      auto ended = Clock::now();
      if (!outcome) {
        ADD_FAILURE() << outcome.error().message;
        return std::nullopt;
      }
      return std::make_pair(ms_between(begun, ended), outcome->times);
    };
    ASSERT_TRUE(floor_pass());  // loads the model here

    LogTimes log(session->home() / "logs" / "parloo.log");
    const char* env_rounds = std::getenv("PARLOO_FIGURE_ROUNDS");
    const int rounds = env_rounds ? std::max(1, std::atoi(env_rounds)) : 8;
    std::vector<double> to_text, to_ready, to_finishing, ready_to_key, key_to_text, floors, ratios;
    std::vector<double> floor_mel, floor_encode, floor_decode, floor_state;
    std::string pasted;
    // Round 0 warms the program up and is not counted.
    for (int round = 0; round <= rounds; ++round) {
      std::this_thread::sleep_for(1500ms);  // past the double-tap window
      while (target.read_line(50ms)) {
      }
      input->key("Control_R", true);
      play(samples);
      pulse->finish_playing();
      input->key("Control_R", false);
      const auto released = Clock::now();
      std::optional<Clock::time_point> keyed, shown;
      while (!shown && Clock::now() < released + 60s) {
        auto line = target.read_line(100ms);
        if (!line) continue;
        const auto at = Clock::now();
        if (!keyed && line->starts_with("KEY ctrl v")) keyed = at;
        if (line->starts_with("TEXT ")) {
          shown = at;
          pasted = *line;
        }
      }
      ASSERT_TRUE(shown) << "round " << round << ": nothing was pasted";
      auto ready = log.find("[controller] text ready ", released, 10s);
      ASSERT_TRUE(ready) << "no text-ready line";
      const double ready_ms = std::stod(ready->second.substr(ready->second.find("ready ") + 6));

      sample_cpu_load();  // as the program's segmenter does
      std::this_thread::sleep_for(1s);  // the program goes idle: history, clipboard restored
      auto alone = floor_pass();
      ASSERT_TRUE(alone);
      if (round == 0) continue;
      const double text_ms = ms_between(released, *shown);
      const double floor_ms = alone->first + 25.0;
      to_text.push_back(text_ms);
      floors.push_back(floor_ms);
      ratios.push_back(text_ms / floor_ms);
      to_ready.push_back(ms_between(released, ready->first));
      to_finishing.push_back(ms_between(released, ready->first) - ready_ms);
      if (keyed) {
        ready_to_key.push_back(ms_between(ready->first, *keyed));
        key_to_text.push_back(ms_between(*keyed, *shown));
      }
      floor_state.push_back(alone->second.state_ms);
      floor_mel.push_back(alone->second.mel_ms);
      floor_encode.push_back(alone->second.encode_ms);
      floor_decode.push_back(alone->second.decode_ms);
    }

    const auto text = spread(to_text);
    const auto floor_spread = spread(floors);
    std::cout << "language " << (language.empty() ? "detected" : language) << ", n " << to_text.size()
              << ", last utterance " << static_cast<double>(last.size()) / 16000.0 << " s of "
              << static_cast<double>(samples.size()) / 16000.0 << " s, inference threads " << inference_threads()
              << ", pasted " << pasted << "\n";
    std::cout << "release to text in the target (ms): " << describe(text) << "\n";
    std::cout << "floor, the last utterance's pass + 25 ms (ms): " << describe(floor_spread) << "\n";
    std::cout << "ratio of the medians " << text.median / floor_spread.median << ", per round "
              << describe(spread(ratios)) << "\n";
    std::cout << "release to finishing started (ms): " << describe(spread(to_finishing)) << "\n";
    std::cout << "release to the text-ready log line (ms): " << describe(spread(to_ready)) << "\n";
    std::cout << "text-ready line to Ctrl+V at the target (ms): " << describe(spread(ready_to_key)) << "\n";
    std::cout << "Ctrl+V to text in the target (ms): " << describe(spread(key_to_text)) << "\n";
    std::cout << "floor pass: state " << spread(floor_state).median << " mel " << spread(floor_mel).median
              << " encode " << spread(floor_encode).median << " decode " << spread(floor_decode).median
              << " (medians, ms)\n";
    unload();
  }

  // Unbroken speech of the given seconds: sentences said over and over with
  // every pause shortened to 150 ms, so the segmenter never cuts it.
  std::vector<float> unbroken_speech(size_t seconds) {
    if (said_.empty()) {
      auto words = speech("the quick brown fox jumps over the lazy dog, pack my box with five dozen jugs");
      // Quiet runs of more than five frames (150 ms) lose their excess.
      size_t quiet = 0;
      for (size_t at = 0; at + kSegmentFrame <= words.size(); at += kSegmentFrame) {
        double sum = 0;
        for (size_t i = at; i < at + kSegmentFrame; ++i) sum += double(words[i]) * words[i];
        quiet = std::sqrt(sum / kSegmentFrame) < 0.02 ? quiet + 1 : 0;
        if (quiet <= 5) said_.insert(said_.end(), words.begin() + long(at), words.begin() + long(at + kSegmentFrame));
      }
    }
    std::vector<float> out;
    while (out.size() < seconds * 16000) append(out, said_);
    out.resize(seconds * 16000);
    return out;
  }

  // CPU seconds the process has used, and its children (the web processes).
  static double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14 || index == 15) ticks += std::stod(field);
      if (index == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  static double children_cpu_seconds(int parent) {
    double total = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream in(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      int ppid = 0;
      if (fields >> state >> ppid && ppid == parent) total += cpu_seconds(std::stoi(name));
    }
    return total;
  }
  static double own_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  // Per round and per length, in turn: a dictation of unbroken speech
  // released as it ends (the whole of it is the open utterance), then, the
  // program idle, that utterance's pass alone in this process.
  void measure_lengths() {
    PARLOO_SKIP_INFERENCE_UNDER_TSAN();
    install_model(data / "models", "base", kBaseShape);
    start(R"({"stt_provider":"local","local_model":"base","stt_language":"en","hotkey":"right_control","onboarded":true})",
          false);
    if (HasFatalFailure()) return;
    silence_library_logs();
    unload();
    reset_models_dir_for_test();
    ASSERT_TRUE(set_models_dir(data / "models"));

    std::vector<size_t> lengths = {1, 3, 10, 25};
    if (const char* only = std::getenv("PARLOO_FIGURE_LENGTHS")) {  // e.g. "3,10" for a quicker look
      lengths.clear();
      std::stringstream list(only);
      for (std::string item; std::getline(list, item, ',');) {
        if (int seconds = std::atoi(item.c_str()); seconds > 0) lengths.push_back(static_cast<size_t>(seconds));
      }
      ASSERT_FALSE(lengths.empty()) << "PARLOO_FIGURE_LENGTHS lists no length";
    }
    struct Clip {
      std::vector<float> samples;
      std::vector<float> last;
      std::vector<double> text, floor, ratio, cpu, pass_cpu, web_cpu, threads;
      // Where the time goes: release to the finishing task's start, its
      // recognition to "text ready", then the paste's Ctrl+V and the text.
      std::vector<double> to_finishing, finishing_to_ready, ready_to_key, key_to_text;
    };
    std::vector<Clip> clips;
    for (size_t seconds : lengths) {
      Clip clip;
      clip.samples = silence(8000);
      append(clip.samples, unbroken_speech(seconds));
      std::vector<std::vector<float>> utterances;
      Segmenter segmenter;
      auto collect = [&](std::vector<float>&& utterance) { utterances.push_back(std::move(utterance)); };
      segmenter.push(clip.samples, collect);
      segmenter.finish(collect);
      ASSERT_EQ(utterances.size(), 1u) << seconds << " s is not one utterance";
      clip.last = utterances.back();
      clips.push_back(std::move(clip));
    }
    ASSERT_TRUE(run_pass("base", clips[0].last, "en", {}, PassOptions{true, 0}));  // loads the model here

    const int pid = app.pid();
    LogTimes log(session->home() / "logs" / "parloo.log");
    const char* env_rounds = std::getenv("PARLOO_FIGURE_ROUNDS");
    const int rounds = env_rounds ? std::max(1, std::atoi(env_rounds)) : 5;
    // Past the double-tap window, the last paste restored; longer for the
    // first dictation after a pause.
    const char* env_idle = std::getenv("PARLOO_FIGURE_IDLE_S");
    const auto idle = env_idle ? std::chrono::milliseconds(std::max(2, std::atoi(env_idle)) * 1000) : 1500ms;
    // Round 0 warms the program up and is not counted.
    for (int round = 0; round <= rounds; ++round) {
      for (Clip& clip : clips) {
        std::this_thread::sleep_for(idle);
        while (target.read_line(50ms)) {
        }
        input->key("Control_R", true);
        play(clip.samples);
        pulse->finish_playing();
        input->key("Control_R", false);
        const auto released = Clock::now();
        const double cpu_before = cpu_seconds(pid), web_before = children_cpu_seconds(pid);
        std::optional<Clock::time_point> keyed, shown;
        while (!shown && Clock::now() < released + 60s) {
          auto line = target.read_line(100ms);
          if (!line) continue;
          if (!keyed && line->starts_with("KEY ctrl v")) keyed = Clock::now();
          if (line->starts_with("TEXT ")) shown = Clock::now();
        }
        const double cpu_after = cpu_seconds(pid), web_after = children_cpu_seconds(pid);
        ASSERT_TRUE(shown) << "round " << round << ": nothing was pasted";
        auto ready = log.find("[controller] text ready ", released, 10s);
        ASSERT_TRUE(ready) << "no text-ready line";
        const double ready_ms = std::stod(ready->second.substr(ready->second.find("ready ") + 6));

        // The program goes idle (history, clipboard restored) while the load
        // is sampled as a dictation's audio would, so the pass alone sizes its
        // threads the way the program's does.
        sample_cpu_load();
        std::this_thread::sleep_for(1s);
        const double own_before = own_cpu_seconds();
        const auto begun = Clock::now();
        auto alone = run_pass("base", clip.last, "en", {}, PassOptions{true, 0});
        const auto ended = Clock::now();
        const double own_after = own_cpu_seconds();
        ASSERT_TRUE(alone) << alone.error().message;
        if (round == 0) continue;
        const double text_ms = ms_between(released, *shown);
        const double floor_ms = ms_between(begun, ended) + 25.0;
        clip.text.push_back(text_ms);
        clip.floor.push_back(floor_ms);
        clip.ratio.push_back(text_ms / floor_ms);
        clip.cpu.push_back((cpu_after - cpu_before) * 1000);
        clip.web_cpu.push_back((web_after - web_before) * 1000);
        clip.pass_cpu.push_back((own_after - own_before) * 1000);
        clip.threads.push_back(alone->threads);
        clip.to_finishing.push_back(ms_between(released, ready->first) - ready_ms);
        clip.finishing_to_ready.push_back(ready_ms);
        if (keyed) {
          clip.ready_to_key.push_back(ms_between(ready->first, *keyed));
          clip.key_to_text.push_back(ms_between(*keyed, *shown));
        }
      }
    }
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::cout << "unbroken speech, language en, base shape, " << rounds << " rounds, "
              << std::chrono::duration<double>(idle).count() << " s idle before each, /proc/loadavg at the end: " << load
              << "\n";
    for (size_t i = 0; i < clips.size(); ++i) {
      const Clip& clip = clips[i];
      const auto text = spread(clip.text), floor = spread(clip.floor), cpu = spread(clip.cpu),
                 pass_cpu = spread(clip.pass_cpu);
      std::cout << lengths[i] << " s (utterance " << static_cast<double>(clip.last.size()) / 16000.0 << " s):\n"
                << "  release to text (ms): " << describe(text) << "\n"
                << "  floor, the pass alone + 25 ms (ms): " << describe(floor) << "\n"
                << "  ratio of the medians " << text.median / floor.median << ", per round "
                << describe(spread(clip.ratio)) << "\n"
                << "  program CPU release to text (ms): " << describe(cpu) << "; the pass alone: " << describe(pass_cpu)
                << "; ratio of the medians " << cpu.median / pass_cpu.median << "\n"
                << "  web processes' CPU release to text (ms): " << describe(spread(clip.web_cpu))
                << "; threads of the lone pass: " << describe(spread(clip.threads)) << "\n"
                << "  medians (ms): release to finishing " << spread(clip.to_finishing).median
                << ", finishing to text ready " << spread(clip.finishing_to_ready).median << ", ready to Ctrl+V "
                << spread(clip.ready_to_key).median << ", Ctrl+V to text " << spread(clip.key_to_text).median << "\n";
    }
    unload();
  }

  std::vector<float> said_;
};

}  // namespace

// Release to text after 1, 3, 10 and 25 s of unbroken speech against the
// pass alone, with the program's CPU: run with
//   build/tests/test_app_flows --gtest_also_run_disabled_tests --gtest_filter='ReleaseFigures.*Unbroken*'
// (PARLOO_FIGURE_ROUNDS sets the rounds, 5 by default; PARLOO_FIGURE_LENGTHS the
// seconds, "1,3,10,25" by default; PARLOO_FIGURE_IDLE_S the seconds the program
// stays idle before each dictation, 1.5 by default).
TEST_F(ReleaseFigures, DISABLED_FiguresReleaseToTextUnbrokenSpeech) { measure_lengths(); }

// Release to pasted text while the last utterance is still open, on a
// base-shaped model, against that utterance's recognition alone plus the
// paste's 25 ms settle. Figures, not checks: run with
//   build-l/tests/test_app_flows --gtest_also_run_disabled_tests --gtest_filter='ReleaseFigures.*'
// (PARLOO_FIGURE_ROUNDS sets the rounds, 8 by default).
TEST_F(ReleaseFigures, DISABLED_FiguresReleaseToTextLanguageSet) { measure("en"); }

TEST_F(ReleaseFigures, DISABLED_FiguresReleaseToTextLanguageDetected) { measure(""); }
