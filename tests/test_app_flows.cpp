// Dictation flows of the whole program under a private desktop: the cloud
// path against a loopback service, cancel, a short tap, silence, a failing
// service and hands-free mode. Each test starts its own desktop, microphone
// (PulseAudio fed at wall-clock pace) and program, and drives Right Control
// through XTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "audio_fixtures.h"
#include "desktop_harness.h"
#include "history.h"
#include "jsonio.h"
#include "model_fixtures.h"
#include "test_stt_support.h"

using namespace parloo;
using namespace parloo::testing;

namespace {

namespace fs = std::filesystem;

std::vector<float> silence(size_t samples) { return std::vector<float>(samples, 0.0f); }

void append(std::vector<float>& out, const std::vector<float>& more) { out.insert(out.end(), more.begin(), more.end()); }

class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    session.emplace();
    data = fs::path(session->env()["XDG_DATA_HOME"]) / "com.parloo.app";
    pulse.emplace(session->home() / "pulse");
    if (auto why = pulse->start(); !why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override {
    if (HasFailure() && session) {
      std::cerr << "parloo stderr:\n" << app_log().substr(0, 6000) << "\n";
      for (const auto& line : target.lines()) std::cerr << "target: " << line.substr(0, 300) << "\n";
    }
    if (pulse) pulse->finish_playing();
    app.stop();
    target.stop();
    copier.stop();
  }

  // Starts the paste target and the program with these settings; the local
  // model (fixed output " hello") is installed when asked for.
  void start(const std::string& settings, bool model, std::vector<std::string> extra_env = {}) {
    write_file(data / "settings.json", settings);
    if (model) install_model(data / "models", "tiny", kMicroShape);
    target = session->start({helper_path("desktop_paste_target"), "Notes", "--class", "NotesApp"}, "target.log");
    auto ready = target.wait_for_line("READY ", 30s);
    ASSERT_TRUE(ready) << "target did not start";
    target_window = std::stoul(ready->substr(6));

    std::vector<std::string> argv = {"/usr/bin/env",
                                     "PULSE_SERVER=" + std::string(std::getenv("PULSE_SERVER")),
                                     "PULSE_CLIENTCONFIG=" + std::string(std::getenv("PULSE_CLIENTCONFIG")),
                                     "ALSA_CONFIG_PATH=" + std::string(std::getenv("ALSA_CONFIG_PATH"))};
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

  bool target_shows(const std::string& fragment, std::chrono::seconds timeout) {
    auto seen = [&] {
      for (const auto& line : target.lines()) {
        if (line.starts_with("TEXT ") && line.find(fragment) != std::string::npos) return true;
      }
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!seen() && std::chrono::steady_clock::now() < deadline) target.read_line(100ms);
    return seen();
  }

  // Every text the target showed that is not empty.
  std::vector<std::string> texts_shown() {
    while (target.read_line(50ms)) {
    }
    std::vector<std::string> out;
    for (const auto& line : target.lines()) {
      if (line.starts_with("TEXT ") && line != "TEXT \"\"") out.push_back(line);
    }
    return out;
  }

  size_t history_size() {
    if (!fs::exists(data / "history.json")) return 0;
    return load_history(data / "history.json").records.size();
  }

  std::string app_log() { return read_file(session->home() / "logs" / "parloo.log"); }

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

  // The user copies: xclip owns the clipboard until someone else takes it.
  void user_copies(const std::string& text) {
    auto path = session->home() / "copied";
    write_file(path, text);
    copier = session->start({"xclip", "-quiet", "-selection", "clipboard", "-i", path.string()}, "xclip-in.log");
    ASSERT_TRUE(wait_until([&] { return clipboard() == text; }, 10s)) << "xclip did not take the clipboard";
  }

  std::optional<std::string> clipboard() {
    Child reader = session->start({"xclip", "-selection", "clipboard", "-o"}, "xclip-out.log");
    std::string out = reader.read_all(10s);
    auto code = reader.wait_exit(10s);
    if (!code || *code != 0) return std::nullopt;
    return out;
  }

  std::optional<DesktopSession> session;
  std::optional<PulseServer> pulse;
  std::optional<InputSender> input;
  fs::path data;
  Child app;
  Child target;
  Child copier;
  unsigned long target_window = 0;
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

  // Two utterances: a pause of 1.2 s cuts the first before the second starts.
  auto samples = silence(8000);
  append(samples, speech("the quick brown fox jumps over the lazy dog"));
  append(samples, silence(19200));
  append(samples, speech("pack my box with five dozen jugs"));
  append(samples, silence(8000));
  dictate(samples);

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
  Child events = session->start({"/usr/bin/env", "PULSE_SERVER=" + std::string(std::getenv("PULSE_SERVER")),
                                 "PULSE_CLIENTCONFIG=" + std::string(std::getenv("PULSE_CLIENTCONFIG")),
                                 "pactl", "subscribe"},
                                "pactl.log");
  std::this_thread::sleep_for(1s);
  // The capture opens the microphone twice (the device is probed, closed and
  // opened again): the second stream is the one that records.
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
      auto line = events.read_line(100ms);
      if (line && line->find("'new'") != std::string::npos && line->find("source-output") != std::string::npos) {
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
  std::cout << "press to first (probe) stream open (ms): median " << first_stream[first_stream.size() / 2] << "\n";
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
