// Set-up the whole-program tests share: Parloo's data directory in a
// session's home, the paste target and the texts it showed, X11's clipboard
// through xclip, the record-stream events of the pipe microphone, and the
// fixtures that start a private desktop (Xvfb) or a headless sway with that
// microphone. Header-only: every test program is one source file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "desktop_harness.h"
#include "storage/history.h"
#include "sway_session.h"

namespace parloo::testing {

inline std::vector<float> silence(size_t samples) { return std::vector<float>(samples, 0.0f); }

inline void append(std::vector<float>& out, const std::vector<float>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Where Parloo keeps its files for a session with this environment.
inline fs::path parloo_data_dir(const std::map<std::string, std::string>& env) {
  return fs::path(env.at("XDG_DATA_HOME")) / "com.parloo.app";
}

// The dictations stored in a data directory (none before the first).
inline size_t stored_history_size(const fs::path& data) {
  if (!fs::exists(data / "history.json")) return 0;
  return load_history(data / "history.json").records.size();
}

// The pipe microphone's server for a program started through /usr/bin/env,
// as NAME=value arguments (PulseServer::start set them in this process).
inline std::vector<std::string> microphone_env_args() {
  return {"PULSE_SERVER=" + std::string(std::getenv("PULSE_SERVER")),
          "PULSE_CLIENTCONFIG=" + std::string(std::getenv("PULSE_CLIENTCONFIG")),
          "ALSA_CONFIG_PATH=" + std::string(std::getenv("ALSA_CONFIG_PATH"))};
}

// The same as an environment for a program started with extra variables.
inline std::map<std::string, std::string> microphone_env() {
  return {{"PULSE_SERVER", std::getenv("PULSE_SERVER")},
          {"PULSE_CLIENTCONFIG", std::getenv("PULSE_CLIENTCONFIG")},
          {"ALSA_CONFIG_PATH", std::getenv("ALSA_CONFIG_PATH")}};
}

// `pactl subscribe` in the session: the sound server reports each new record
// stream, which is when a capture has opened the microphone.
inline Child record_stream_events(DesktopSession& session) {
  return session.start({"/usr/bin/env", "PULSE_SERVER=" + std::string(std::getenv("PULSE_SERVER")),
                        "PULSE_CLIENTCONFIG=" + std::string(std::getenv("PULSE_CLIENTCONFIG")), "pactl",
                        "subscribe"},
                       "pactl.log");
}

// Whether the paste target showed a text containing fragment, reading its
// lines until the timeout passes.
inline bool target_showed(Child& target, const std::string& fragment, std::chrono::milliseconds timeout) {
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

// Every "TEXT ..." line the target printed that is not empty.
inline std::vector<std::string> target_texts(Child& target) {
  while (target.read_line(50ms)) {
  }
  std::vector<std::string> out;
  for (const auto& line : target.lines()) {
    if (line.starts_with("TEXT ") && line != "TEXT \"\"") out.push_back(line);
  }
  return out;
}

// The X11 paste target as the app "Notes" of class NotesApp; its window, or
// 0 when it did not start.
inline unsigned long start_x11_target(DesktopSession& session, Child& target) {
  target = session.start({helper_path("desktop_paste_target"), "Notes", "--class", "NotesApp"}, "target.log");
  auto ready = target.wait_for_line("READY ", 30s);
  return ready ? std::stoul(ready->substr(6)) : 0;
}

// The native GTK entry under a Wayland compositor (sway or a real desktop):
// whether it came up.
template <typename Compositor>
bool start_wayland_target(const Compositor& compositor, Child& target) {
  target = compositor.start({helper_path("desktop_paste_target"), "Notes", "--wayland"}, "target.log",
                            {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}});
  return target.wait_for_line("READY", 30s).has_value();
}

// X11's clipboard text as xclip reads it; nullopt when it has none.
inline std::optional<std::string> x11_clipboard(DesktopSession& session) {
  Child reader = session.start({"xclip", "-selection", "clipboard", "-o"}, "xclip-out.log");
  std::string out = reader.read_all(10s);
  auto code = reader.wait_exit(10s);
  if (!code || *code != 0) return std::nullopt;
  return out;
}

// The user copies: xclip (kept in copier) owns the clipboard until someone
// else takes it.
inline void x11_user_copies(DesktopSession& session, Child& copier, const std::string& text) {
  auto path = session.home() / "copied";
  write_file(path, text);
  copier = session.start({"xclip", "-quiet", "-selection", "clipboard", "-i", path.string()}, "xclip-in.log");
  ASSERT_TRUE(wait_until([&] { return x11_clipboard(session) == text; }, 10s)) << "xclip did not take the clipboard";
}

// The whole program on a private X desktop with the pipe microphone, the
// paste target and a user's clipboard; skips without PulseAudio.
class X11ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.emplace();
    data = parloo_data_dir(session->env());
    pulse.emplace(session->home() / "pulse");
    if (auto why = pulse->start(); !why.empty()) GTEST_SKIP() << why;
  }

  // Lets the microphone's writer go and stops what the test started.
  void stop_programs() {
    if (pulse) pulse->finish_playing();
    app.stop();
    target.stop();
    copier.stop();
  }

  void start_target() { target_window = start_x11_target(*session, target); }

  bool target_shows(const std::string& fragment, std::chrono::seconds timeout) {
    return target_showed(target, fragment, timeout);
  }
  size_t history_size() { return stored_history_size(data); }
  std::string app_log() { return read_file(session->home() / "logs" / "parloo.log"); }
  void user_copies(const std::string& text) { x11_user_copies(*session, copier, text); }
  std::optional<std::string> clipboard() { return x11_clipboard(*session); }

  std::optional<DesktopSession> session;
  std::optional<PulseServer> pulse;
  std::optional<InputSender> input;
  fs::path data;
  Child app;
  Child target;
  Child copier;
  unsigned long target_window = 0;
};

// What Parloo run as root under a headless sway needs besides sway's own
// variables: a home of the test's, and a TMPDIR of the session's.
inline std::map<std::string, std::string> sway_program_env(const fs::path& home, const SwaySession& sway) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"TMPDIR", sway.tmp().string()},
          {"NO_AT_BRIDGE", "1"}};
}

// The whole program natively on Wayland: a headless sway with one 1280x800
// output and the pipe microphone; skips when either cannot run.
class SwayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SwaySession::unavailable()) GTEST_SKIP() << *why;
    sway_.emplace("output HEADLESS-1 resolution 1280x800\n");
    if (!sway_->started()) GTEST_SKIP() << sway_->failure();
    pulse_.emplace(home_.path() / "pulse");
    if (auto why = pulse_->start(); !why.empty()) GTEST_SKIP() << why;
    data_ = home_.path() / "data" / "com.parloo.app";
  }

  std::map<std::string, std::string> program_env() const {
    auto env = sway_program_env(home_.path(), *sway_);
    env.merge(microphone_env());
    return env;
  }

  std::string app_log() const { return sway_ ? read_file(sway_->dir() / "parloo.log") : ""; }
  size_t history_size() const { return stored_history_size(data_); }

  TempDir home_;
  std::optional<SwaySession> sway_;
  std::optional<PulseServer> pulse_;
  fs::path data_;
  Child target_;
  Child app_;
};

}  // namespace parloo::testing
