// The whole program under a private desktop: a real microphone (PulseAudio
// fed with speech at wall-clock pace), the real key listener driven by XTest,
// whisper.cpp with a model made for the test, and the paste into a focused
// window of another program.
#include <gtest/gtest.h>

#include <iostream>

#include "audio_fixtures.h"
#include "desktop_harness.h"
#include "storage/history.h"
#include "core/jsonio.h"
#include "model_fixtures.h"
#include "program_fixtures.h"

// Last: Xlib's macros (Status, None, ...) clash with the project's names.
#include <X11/Xlib.h>

using namespace parloo;
using namespace parloo::testing;

namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : app.lines()) std::cerr << "parloo: " << line.substr(0, 300) << "\n";
      for (const auto& line : target.lines()) std::cerr << "target: " << line.substr(0, 300) << "\n";
    }
    app.stop();
    target.stop();
  }

  bool target_shows(const std::string& fragment, std::chrono::seconds timeout) {
    return target_showed(target, fragment, timeout);
  }

  Child app;
  Child target;
};

// Whether a top-level window with this title is on screen (the tray also
// makes a small window titled "Parloo", which never shows).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

bool window_shown(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // A listed window can be gone by the time it is asked about (start-up
  // makes and drops windows): that BadWindow is an answer, not a failure.
  auto previous = XSetErrorHandler(ignore_x_errors);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  bool shown = false;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !shown; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      if (XFetchName(display, children[i], &name) && name && title == name &&
          XGetWindowAttributes(display, children[i], &attributes)) {
        shown = attributes.map_state == IsViewable && attributes.width > 100;
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return shown;
}

}  // namespace

TEST_F(EndToEnd, MainWindowShowsAtLaunchOnlyWhenNeeded) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no file (first run)
    bool model;
    bool shown;
  };
  const Case cases[] = {
      {"first run", nullptr, false, true},
      {"guide not finished", R"({"stt_provider":"local","local_model":"tiny","onboarded":false})", true, true},
      {"no recogniser ready", R"({"stt_provider":"sarvam","onboarded":true})", false, true},
      {"ready", R"({"stt_provider":"local","local_model":"tiny","onboarded":true})", true, false},
  };
  for (const auto& c : cases) {
    DesktopSession session;
    auto env = session.env();
    std::filesystem::path data = parloo_data_dir(env);
    if (c.settings) write_file(data / "settings.json", c.settings);
    if (c.model) install_model(data / "models", "tiny", kMicroShape);
    app = session.start({PARLOO_BINARY}, "parloo.log");
    ASSERT_TRUE(wait_until([] { return find_window("Parloo Overlay").has_value(); }, 60s)) << c.name;
    // A window never shown may not exist on the display at all.
    auto main_shown = [] { return window_shown("Parloo"); };
    if (c.shown) {
      EXPECT_TRUE(wait_until(main_shown, 20s)) << c.name;
    } else {
      std::this_thread::sleep_for(2s);
      EXPECT_FALSE(main_shown()) << c.name;

      // "parloo call" is answered by the running instance: a call made
      // with another data directory still gets the instance's history, not
      // the one a local run would read there.
      auto call_env = env;
      std::filesystem::path other = session.home() / "other-data";
      call_env["XDG_DATA_HOME"] = other.string();
      write_file(other / "com.parloo.app" / "history.json", R"([[1,1,1.0,1,"","local",false,0,"x"]])");
      Child call({PARLOO_BINARY, "call", "get_history"}, call_env, session.home() / "logs" / "call.log");
      EXPECT_EQ(call.read_all(30s), "[]\n");
      EXPECT_EQ(call.wait_exit(30s), 0);

      // A second start shows the first one's window and ends.
      Child second = session.start({PARLOO_BINARY}, "second.log");
      EXPECT_EQ(second.wait_exit(30s), 0) << c.name;
      EXPECT_TRUE(wait_until(main_shown, 20s)) << c.name;
    }
    app.stop();
  }
}

TEST_F(EndToEnd, HoldSpeakReleasePastesAndRecords) {
  DesktopSession session;
  PulseServer pulse(session.home() / "pulse");
  if (auto why = pulse.start(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  auto speech = speak(session.home(), "hello there, this is a dictation test", why);
  if (speech.empty()) GTEST_SKIP() << why;

  std::filesystem::path data = parloo_data_dir(session.env());
  write_file(data / "settings.json",
             R"({"stt_provider":"local","local_model":"tiny","hotkey":"right_control","onboarded":true})");
  install_model(data / "models", "tiny", kMicroShape);

  unsigned long target_window = start_x11_target(session, target);
  ASSERT_NE(target_window, 0u) << "target did not start";

  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const auto& variable : microphone_env_args()) argv.push_back(variable);
  argv.push_back(PARLOO_BINARY);
  app = session.start(argv, "parloo.log");
  ASSERT_TRUE(wait_until([] { return find_window("Parloo Overlay").has_value(); }, 60s))
      << "the overlay never appeared";

  InputSender input;
  ASSERT_TRUE(input.focus(target_window)) << "the target did not get the focus";
  // Give the key listener a moment after the windows came up.
  std::this_thread::sleep_for(1s);

  input.key("Control_R", true);
  std::vector<float> padded(8000, 0.0f);
  padded.insert(padded.end(), speech.begin(), speech.end());
  padded.insert(padded.end(), 8000, 0.0f);
  pulse.play(padded);
  pulse.finish_playing();
  std::this_thread::sleep_for(300ms);
  input.key("Control_R", false);

  ASSERT_TRUE(target_shows("hello", 120s)) << "nothing was pasted";
  ASSERT_TRUE(wait_until(
      [&] {
        auto loaded = load_history(data / "history.json");
        return loaded.records.size() == 1;
      },
      30s));
  auto record = load_history(data / "history.json").records.at(0);
  EXPECT_EQ(record.provider, "local");
  EXPECT_EQ(record.app, "NotesApp");
  EXPECT_NE(record.text.find("hello"), std::string::npos);
  EXPECT_GT(record.audio_secs, 1.0f);
  EXPECT_GE(record.words, 1u);
}
