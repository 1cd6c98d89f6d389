// The whole program in a GNOME-like session: XDG_SESSION_TYPE=wayland with no
// Wayland display (no wlroots protocols) and GTK on X (as on Xwayland), the
// real xdg-desktop-portal front end on the session bus with a test back end
// (tests/support/helpers/portal_backend.py). The key comes as the
// GlobalShortcuts portal's Activated / Deactivated signals, the paste
// keystroke goes out through the RemoteDesktop portal (the back end types
// what it is asked for with XTest, as a compositor would), the clipboard is
// X11's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <thread>

#include "storage/history.h"
#include "portal_services.h"
#include "core/jsonio.h"
#include "program_fixtures.h"
#include "test_stt_support.h"

using namespace parloo;
using namespace parloo::testing;

namespace {

namespace fs = std::filesystem;

constexpr const char* kDesktop = kPortalDesktop;
constexpr const char* kApiKey = "portal-cloud-key";

class PortalSession : public X11ProgramTest {
 protected:
  void SetUp() override {
    if (!portal_front_end_installed()) GTEST_SKIP() << "xdg-desktop-portal is not installed (scripts/deps.sh installs it)";
    X11ProgramTest::SetUp();
    if (IsSkipped()) return;
    FakeSarvam::instance().reset([](const ReceivedRequest&) {
      CloudAnswer answer;
      answer.body = R"({"transcript":"hello from the portal"})";
      return answer;
    });
    FakeSarvam::instance().accept_only_key(kApiKey);
    start_portals();
  }

  void TearDown() override {
    if (HasFailure() && session) {
      std::cerr << "parloo stderr:\n" << app_log().substr(0, 6000) << "\n";
      for (const auto& line : backend.lines()) std::cerr << "backend: " << line << "\n";
      std::cerr << "front end:\n" << read_file(session->home() / "logs" / "portal.log").substr(0, 3000) << "\n";
    }
    stop_programs();
    portals.reset();
  }

  void start_portals() {
    auto why = portals->start(*session);
    ASSERT_TRUE(why.empty()) << why;
  }

  // Starts the paste target and the program; waits until the program bound
  // its shortcut and asked for keyboard control.
  void start_app(bool expect_keyboard = true) {
    write_file(data / "settings.json", std::string(R"({"stt_provider":"sarvam","sarvam_api_key":")") + kApiKey +
                                           R"(","hotkey":"right_control","onboarded":true})");
    if (!target.running()) {
      start_target();
      ASSERT_NE(target_window, 0u) << "target did not start";
    }
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "XDG_SESSION_TYPE=wayland",
                                     std::string("XDG_CURRENT_DESKTOP=") + kDesktop,
                                     "PARLOO_SARVAM_URL=" + FakeSarvam::instance().url()};
    for (const auto& variable : microphone_env_args()) argv.push_back(variable);
    argv.push_back(PARLOO_BINARY);
    app = session->start(argv, "parloo.log");
    ASSERT_TRUE(wait_until([] { return find_window("Parloo Overlay").has_value(); }, 60s))
        << "the overlay never appeared";
    ASSERT_TRUE(backend_said("SHORTCUTS-BIND dictate CTRL+ALT+space", 30s)) << "no shortcut was bound";
    if (expect_keyboard) {
      ASSERT_TRUE(backend_said("REMOTE-START", 30s)) << "no keyboard control was asked for";
    }
    input.emplace();
    ASSERT_TRUE(input->focus(target_window)) << "the target did not get the focus";
  }

  // Reads the back end's lines until one starts with prefix (lines read
  // before stay in backend.lines()).
  bool backend_said(const std::string& prefix, std::chrono::milliseconds timeout) {
    for (size_t i = seen_; i < backend.lines().size(); ++i) {
      if (backend.lines()[i].starts_with(prefix)) {
        seen_ = i + 1;
        return true;
      }
    }
    seen_ = backend.lines().size();
    if (!backend.wait_for_line(prefix, timeout)) return false;
    seen_ = backend.lines().size();
    return true;
  }

  void send(const std::string& command) {
    backend.write_line(command);
    ASSERT_TRUE(backend_said(command.starts_with("refuse") || command.starts_with("grant") ? "OK" : "SENT", 10s))
        << command;
  }

  // The shortcut's signals at the back end's (compositor's) millisecond clock.
  uint64_t clock_ms = 1'000'000;
  void activate(uint64_t at_ms) { send("activate dictate " + std::to_string(at_ms)); }
  void deactivate(uint64_t at_ms) { send("deactivate dictate " + std::to_string(at_ms)); }

  // One dictation: the shortcut held for the whole speech (spoken while it is
  // held) and a little after, by the compositor's clock; how long it was held.
  std::chrono::milliseconds dictate_by_shortcut() {
    activate(clock_ms);
    const auto pressed = std::chrono::steady_clock::now();
    play(padded_speech());
    std::this_thread::sleep_for(300ms);
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    deactivate(clock_ms + held.count());
    return held;
  }

  std::vector<float> padded_speech() {
    std::string why;
    auto samples = speak(session->home(), "hello there, this is a dictation test", why);
    if (samples.empty()) ADD_FAILURE() << why;
    auto out = silence(8000);
    out.insert(out.end(), samples.begin(), samples.end());
    out.insert(out.end(), 8000, 0.0f);
    return out;
  }

  void play(const std::vector<float>& samples) {
    if (!app.running()) {
      ADD_FAILURE() << "the program ended";
      return;
    }
    pulse->play(samples);
    pulse->finish_playing();
  }

  size_t texts_shown() { return target_texts(target).size(); }

  // The keysyms the back end was asked to press, as "keysym state" strings.
  // The back end runs a program per key, so under load the last one can come
  // well after the others: wait for at_least of them (up to 10 s).
  std::vector<std::string> keysyms(size_t at_least = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      while (backend.read_line(50ms)) {
      }
      std::vector<std::string> out;
      for (const auto& line : backend.lines()) {
        if (line.starts_with("KEYSYM ")) out.push_back(line.substr(7));
      }
      if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
    }
  }


  // A command run by the running program (through its single-instance socket).
  Json call(const std::string& name, const std::string& args) {
    auto result = run_process({PARLOO_BINARY, "call", name, args}, session->env());
    EXPECT_EQ(result.exit_code, 0) << name << ": " << result.err;
    auto parsed = Json::parse(result.out, nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
  }

  std::optional<PortalServices> portals{std::in_place};
  Child& backend = portals->backend;
  size_t seen_ = 0;
};

const std::vector<std::string> kCtrlV = {"65507 1", "118 1", "118 0", "65507 0"};

}  // namespace

TEST_F(PortalSession, ShortcutSignalsDictateAndTheKeystrokeGoesThroughTheRemoteDesktopPortal) {
  start_app();
  const std::string log = app_log();
  EXPECT_NE(log.find("[platform] Wayland session (XDG_SESSION_TYPE=wayland) without the wlroots paste protocols"),
            std::string::npos);
  EXPECT_NE(log.find("keys from the GlobalShortcuts portal"), std::string::npos);
  EXPECT_NE(log.find("paste keystroke through the RemoteDesktop portal"), std::string::npos);
  EXPECT_NE(log.find("clipboard through X11 (GTK on Xwayland)"), std::string::npos);
  user_copies("X");

  // Held for the whole speech by the compositor's clock.
  const auto held = dictate_by_shortcut();
  clock_ms += held.count() + 5000;
  ASSERT_TRUE(target_shows("hello from the portal", 60s)) << "nothing was pasted";
  EXPECT_EQ(keysyms(kCtrlV.size()), kCtrlV);
  ASSERT_TRUE(wait_until([&] { return history_size() == 1; }, 30s));
  auto record = load_history(data / "history.json").records.at(0);
  EXPECT_EQ(record.text, "hello from the portal");
  // No protocol names the focused application here.
  EXPECT_EQ(record.app, "");
  // The user's clipboard came back once the paste was done.
  EXPECT_TRUE(wait_until([&] { return clipboard() == "X"; }, 15s)) << "clipboard: " << clipboard().value_or("(empty)");

}

// Hold, tap and double tap are decided by the signals' timestamps, not by
// when the signals arrive.
TEST_F(PortalSession, TimestampsDecideHoldTapAndDoubleTap) {
  start_app();
  // Held 1.5 s in real time, but 200 ms by the compositor's clock: a tap
  // shorter than 300 ms, so nothing is dictated.
  activate(clock_ms);
  std::this_thread::sleep_for(1500ms);
  deactivate(clock_ms + 200);
  clock_ms += 10'000;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(texts_shown(), 0u);
  EXPECT_EQ(history_size(), 0u);

  // Two taps 140 ms apart by the compositor's clock: hands-free until the
  // next tap.
  std::this_thread::sleep_for(1s);
  activate(clock_ms);
  std::this_thread::sleep_for(60ms);
  deactivate(clock_ms + 60);
  std::this_thread::sleep_for(80ms);
  activate(clock_ms + 140);
  std::this_thread::sleep_for(60ms);
  deactivate(clock_ms + 200);
  play(padded_speech());
  std::this_thread::sleep_for(300ms);
  clock_ms += 20'000;
  activate(clock_ms);
  std::this_thread::sleep_for(60ms);
  deactivate(clock_ms + 60);
  ASSERT_TRUE(target_shows("hello from the portal", 60s)) << "the hands-free dictation was not pasted";
  ASSERT_TRUE(wait_until([&] { return history_size() == 1; }, 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(texts_shown(), 1u);
}

// A front end that keeps grants (RemoteDesktop version 2) turns the
// back end's restore data into a token, kept with mode 0600 and passed back
// at the next start; Debian 12's 1.16 drops persist_mode, and the program
// says the grant lasts this run only.
TEST_F(PortalSession, TheGrantIsKeptAndPassedBackWhereTheFrontEndKeepsGrants) {
  start_app();
  const std::string first_select = [&] {
    for (const auto& line : backend.lines())
      if (line.starts_with("REMOTE-SELECT")) return line;
    return std::string();
  }();
  EXPECT_NE(first_select.find("types=1"), std::string::npos) << first_select;
  EXPECT_NE(first_select.find("restore=none"), std::string::npos) << first_select;
  const fs::path token = data / "portal-restore-token";
  if (first_select.find("persist=2") == std::string::npos) {
    EXPECT_NE(first_select.find("persist=none"), std::string::npos) << first_select;
    EXPECT_TRUE(wait_until([&] { return app_log().find("[portal] keyboard control granted for this run only") !=
                                        std::string::npos; },
                           20s));
    EXPECT_FALSE(fs::exists(token));
    return;
  }
  ASSERT_TRUE(wait_until([&] { return fs::exists(token); }, 20s));
  struct stat info{};
  ASSERT_EQ(::stat(token.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  app.stop();
  ASSERT_TRUE(wait_until([] { return !find_window("Parloo Overlay").has_value(); }, 30s));
  start_app();
  std::string second_select;
  for (const auto& line : backend.lines())
    if (line.starts_with("REMOTE-SELECT")) second_select = line;
  // The front end turned the kept token back into the grant the back end
  // gave the first time.
  EXPECT_NE(second_select.find("restore=('parloo-test', 1, <'granted'>)"), std::string::npos) << second_select;
}

// The shortcut chosen in Settings is the one asked for, at start-up and
// again when the setting changes.
TEST_F(PortalSession, TheShortcutSettingIsAskedForAndRebindsWhenChanged) {
  start_app();
  Json settings = call("get_settings", "{}");
  ASSERT_TRUE(settings.is_object()) << settings.dump();
  settings["portal_shortcut"] = "F9";
  call("save_settings", Json{{"settings", settings}}.dump());
  EXPECT_TRUE(backend_said("SHORTCUTS-BIND dictate F9", 30s));
  EXPECT_TRUE(wait_until([&] { return call("get_permissions", "{}")["portal"]["shortcut_detail"] == "Press F9"; }, 20s));
  // A press on the new binding dictates as before.
  dictate_by_shortcut();
  EXPECT_TRUE(target_shows("hello from the portal", 60s));
  EXPECT_NE(read_file(data / "settings.json").find("\"portal_shortcut\": \"F9\""), std::string::npos);
}

TEST_F(PortalSession, ARefusedKeyboardGrantIsReportedAndNothingCrashes) {
  send("refuse remote");
  start_app();
  ASSERT_TRUE(wait_until(
      [&] { return app_log().find("[portal] keyboard control: the user did not allow keyboard control") !=
                   std::string::npos; },
      30s));
  EXPECT_FALSE(fs::exists(data / "portal-restore-token"));
  // The key still records and the text still reaches the clipboard; only
  // the keystroke is missing, and said so.
  dictate_by_shortcut();
  ASSERT_TRUE(wait_until([&] { return history_size() == 1; }, 60s));
  EXPECT_TRUE(wait_until([&] { return app_log().find("[paste] the paste shortcut did not go through") != std::string::npos; },
                         20s));
  EXPECT_TRUE(keysyms().empty());
  ASSERT_TRUE(app.running());

  // The permissions reply says what is missing (Settings and the status
  // card read it); its older fields keep their meaning.
  Json permissions = call("get_permissions", "{}");
  EXPECT_EQ(permissions["session"], "wayland");
  EXPECT_EQ(permissions["accessibility"], false);
  EXPECT_EQ(permissions["input_monitoring"], true);
  EXPECT_EQ(permissions["portal"]["shortcut"], "granted");
  EXPECT_EQ(permissions["portal"]["shortcut_detail"], "Press CTRL+ALT+space");
  EXPECT_EQ(permissions["portal"]["keyboard"], "refused");
  EXPECT_EQ(permissions["portal"]["keyboard_detail"], "the user did not allow keyboard control");

  // Settings' "Ask again", and this time the user allows it.
  send("grant remote");
  call("request_permission", R"({"kind":"accessibility"})");
  ASSERT_TRUE(backend_said("REMOTE-START", 30s));
  ASSERT_TRUE(wait_until([&] { return call("get_permissions", "{}")["portal"]["keyboard"] == "granted"; }, 20s));
  EXPECT_EQ(call("get_permissions", "{}")["accessibility"], true);
}

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void print_figure(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return;
  std::cout << what << " (ms, " << values.size() << " rounds): min " << values.front() << " median "
            << median(values) << " max " << values.back() << "\n";
}

}  // namespace

// Figures, not checks: the shortcut portal's Activated to the record stream
// opening, and Deactivated to the Ctrl+V keysym reaching the portal back end
// (cloud recogniser on loopback). Run with
//   build-portal/tests/test_app_portal --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Figures*'
TEST_F(PortalSession, DISABLED_FiguresActivatedToRecordingAndDeactivatedToPasteKeys) {
  start_app();
  // The sound server reports each new record stream; the capture probes the
  // device first, so the second stream is the one that records.
  Child events = record_stream_events(*session);
  std::this_thread::sleep_for(1s);
  std::vector<double> to_stream;
  for (int round = 0; round < 8; ++round) {
    while (events.read_line(300ms)) {
    }
    const auto sent = std::chrono::steady_clock::now();
    activate(clock_ms);
    std::vector<double> opened;
    while (opened.size() < 2 && std::chrono::steady_clock::now() < sent + 3s) {
      auto line = events.read_line(100ms);
      if (line && line->find("'new'") != std::string::npos && line->find("source-output") != std::string::npos) {
        opened.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      }
    }
    ASSERT_FALSE(opened.empty()) << "no record stream opened";
    to_stream.push_back(opened.back());
    // A tap by the compositor's clock: nothing is dictated.
    std::this_thread::sleep_for(400ms);
    deactivate(clock_ms + 100);
    clock_ms += 60'000;
    std::this_thread::sleep_for(1500ms);
  }
  events.stop();
  print_figure("Activated to record stream open", to_stream);

  const auto speech = padded_speech();
  std::vector<double> to_keys;
  for (int round = 0; round < 5; ++round) {
    activate(clock_ms);
    const auto pressed = std::chrono::steady_clock::now();
    play(speech);
    std::this_thread::sleep_for(300ms);
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    keysyms();  // drains the lines so far
    const auto sent = std::chrono::steady_clock::now();
    backend.write_line("deactivate dictate " + std::to_string(clock_ms + held.count()));
    clock_ms += 60'000;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < sent + 30s) {
      auto line = backend.read_line(100ms);
      if (line && line->starts_with("KEYSYM 65507 1")) {
        to_keys.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        seen = true;
      }
    }
    ASSERT_TRUE(seen) << "no Ctrl+V reached the portal back end";
    std::this_thread::sleep_for(1500ms);
  }
  print_figure("Deactivated to Ctrl+V at the portal back end", to_keys);
}
