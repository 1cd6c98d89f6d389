// Figures, not checks, of the whole program natively on Wayland: a real
// headless sway (no Xwayland), a PulseAudio pipe microphone, the cloud
// recogniser served on loopback and a native GTK entry as the target; the key
// through real `parloo hotkey press/release` processes, as a compositor bind
// runs them. Run with
//   build-f/tests/test_app_wayland_figures --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Figures*'
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "program_fixtures.h"
#include "test_stt_support.h"

using namespace parloo;
using namespace parloo::testing;
namespace fs = std::filesystem;

namespace {

using Ms = std::chrono::duration<double, std::milli>;


void print_figure(const std::string& what, std::vector<double> values) {
  if (values.empty()) {
    std::cout << what << ": no samples\n";
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("%s (ms, n=%zu): min %.1f median %.1f max %.1f\n", what.c_str(), values.size(), values.front(),
              values[values.size() / 2], values.back());
  std::fflush(stdout);
}

// A `parloo hotkey` process started vfork-style (posix_spawn), as light as a
// compositor's bind can start it. With fork() the figures carried the copy of
// this large test process: the command's main() ran 18 ms (median) after the
// start, against 8 ms this way.
class Launched {
 public:
  Launched(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto& [k, v] : env) pairs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& pair : pairs) envp.push_back(pair.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launched() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (code_ || pid_ <= 0) return pid_ <= 0 ? std::optional<int>(-1) : code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

class WaylandFigures : public SwayProgramTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "parloo stderr:\n" << app_log().substr(0, 6000) << "\n";
    if (pulse_) pulse_->finish_playing();
    events_.stop();
    app_.stop();
    target_.stop();
  }

  std::map<std::string, std::string> program_env() const {
    auto env = SwayProgramTest::program_env();
    env["PARLOO_SARVAM_URL"] = FakeSarvam::instance().url();
    return env;
  }

  // A `parloo hotkey` process, not waited for: the figures run from the
  // instant it is started.
  std::unique_ptr<Launched> hotkey(const std::string& event) const {
    return std::make_unique<Launched>(std::vector<std::string>{PARLOO_BINARY, "hotkey", event}, program_env(),
                                      home_.path() / "hotkey.log");
  }

  void hotkey_and_wait(const std::string& event) {
    auto command = hotkey(event);
    auto code = command->wait_exit(10s);
    EXPECT_EQ(code, std::optional<int>(0)) << "parloo hotkey " << event;
  }

  Child events_;
};

}  // namespace

TEST_F(WaylandFigures, DISABLED_FiguresPressToCaptureAndReleaseToText) {
  const std::string key = "wayland-figures-key";
  FakeSarvam::instance().reset();
  FakeSarvam::instance().accept_only_key(key);
  write_file(data_ / "settings.json", R"({"stt_provider":"sarvam","sarvam_api_key":")" + key +
                                          R"(","hotkey":"right_control","onboarded":true})");
  std::string why;
  auto speech = speak(home_.path(), "hello there, this is a dictation test", why);
  ASSERT_FALSE(speech.empty()) << why;

  // The target: a native GTK entry, focused as sway's only window.
  ASSERT_TRUE(start_wayland_target(*sway_, target_)) << "the target did not start";
  app_ = sway_->start({PARLOO_BINARY}, "parloo.log", program_env());
  ASSERT_TRUE(wait_until([&] { return app_log().find("[platform] Wayland session") != std::string::npos; }, 60s))
      << "the program did not come up";
  // The paste connection and the instance socket come up after that line.
  std::this_thread::sleep_for(3s);

  // 1. Press to capture. The sound server reports each new record stream:
  // the capture has opened the microphone and samples flow to it. When the
  // capture reads the device list afresh (the first press, or the sound setup
  // changed) the device is probed, closed and opened again, and the second
  // stream is the one that records; a kept list gives one stream.
  events_ = sway_->start({"/usr/bin/pactl", "subscribe"}, "pactl.log", program_env());
  std::this_thread::sleep_for(1s);
  std::vector<double> first_stream, press_to_stream, command_exit;
  for (int round = 0; round < 20; ++round) {
    // The last round's events are not this round's.
    while (events_.read_line(300ms)) {
    }
    const auto pressed = std::chrono::steady_clock::now();
    auto command = hotkey("press");
    std::vector<double> opened;
    const auto deadline = pressed + 3s;
    std::chrono::steady_clock::time_point first_seen;
    std::optional<int> code;
    auto until = deadline;
    while (opened.size() < 2 && std::chrono::steady_clock::now() < until) {
      if (!opened.empty()) until = std::min(deadline, first_seen + 300ms);
      if (!code && (code = command->wait_exit(0ms))) {
        command_exit.push_back(Ms(std::chrono::steady_clock::now() - pressed).count());
      }
      auto line = events_.read_line(code ? 100ms : 1ms);
      if (line && line->find("'new'") != std::string::npos && line->find("source-output") != std::string::npos) {
        if (opened.empty()) first_seen = std::chrono::steady_clock::now();
        opened.push_back(Ms(std::chrono::steady_clock::now() - pressed).count());
      }
    }
    if (!code && (code = command->wait_exit(10s))) {
      command_exit.push_back(Ms(std::chrono::steady_clock::now() - pressed).count());
    }
    ASSERT_EQ(code, std::optional<int>(0)) << "parloo hotkey press";
    ASSERT_FALSE(opened.empty()) << "no record stream opened";
    first_stream.push_back(opened.front());
    press_to_stream.push_back(opened.back());
    std::this_thread::sleep_for(400ms);
    hotkey_and_wait("cancel");  // nothing is dictated
    hotkey_and_wait("release");
    std::this_thread::sleep_for(1500ms);
  }
  events_.stop();
  print_figure("wayland: `parloo hotkey press` started to first stream open", first_stream);
  print_figure("wayland: `parloo hotkey press` started to record stream open", press_to_stream);
  print_figure("wayland: `parloo hotkey press` started to its exit", command_exit);

  // 2. Release to text in the target on the cloud path: each round's
  // transcript is its own, so the target's line shows that round's paste.
  std::vector<double> release_to_text, release_command_exit;
  auto samples = silence(8000);
  samples.insert(samples.end(), speech.begin(), speech.end());
  samples.insert(samples.end(), 8000, 0.0f);
  for (int round = 0; round < 10; ++round) {
    const std::string word = "figure" + std::to_string(round) + "x";
    FakeSarvam::instance().reset([word](const ReceivedRequest&) {
      return CloudAnswer{200, "{\"transcript\": \"" + word + "\"}", {}};
    });
    while (target_.read_line(100ms)) {
    }
    hotkey_and_wait("press");
    pulse_->play(samples);
    pulse_->finish_playing();
    std::this_thread::sleep_for(300ms);
    const auto released = std::chrono::steady_clock::now();
    auto command = hotkey("release");
    // The command's exit is polled between the target's lines: it ends once
    // the program took the event, which splits process start and delivery
    // from recognition and paste.
    bool shown = false;
    std::optional<double> exited;
    while (!shown && std::chrono::steady_clock::now() < released + 30s) {
      if (!exited && command->wait_exit(0ms)) exited = Ms(std::chrono::steady_clock::now() - released).count();
      auto line = target_.read_line(exited ? 50ms : 1ms);
      shown = line && line->starts_with("TEXT ") && line->find(word) != std::string::npos;
    }
    if (!exited && command->wait_exit(10s)) exited = Ms(std::chrono::steady_clock::now() - released).count();
    if (exited) release_command_exit.push_back(*exited);
    ASSERT_TRUE(shown) << "round " << round << ": nothing was pasted; requests "
                       << FakeSarvam::instance().requests().size();
    release_to_text.push_back(Ms(std::chrono::steady_clock::now() - released).count());
    std::this_thread::sleep_for(1500ms);
  }
  print_figure("wayland: `parloo hotkey release` started to text in the target (cloud, loopback)", release_to_text);
  print_figure("wayland: `parloo hotkey release` started to its exit", release_command_exit);

  // The program's own measure, from the release command's start to the text
  // being ready (before the paste).
  std::vector<double> ready;
  std::istringstream log(app_log());
  std::string line;
  const std::string tag = "[controller] text ready ";
  while (std::getline(log, line)) {
    if (auto at = line.find(tag); at != std::string::npos) ready.push_back(std::stod(line.substr(at + tag.size())));
  }
  print_figure("wayland: program's own \"text ready after release\"", ready);
}
