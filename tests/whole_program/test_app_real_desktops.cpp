// The whole program on the real desktops' own pieces, each test with its own
// session: KDE Plasma (a copy of kwin_wayland, virtual with Xwayland, whose
// kglobalaccel and xdg-desktop-portal-kde deliver the key pressed on KWin's
// fake-input keyboard), GNOME (mutter headless with xdg-desktop-portal-gnome,
// one mutter remote-desktop session kept open as the machine's keyboard, the
// key through `parloo hotkey toggle` as a GNOME shortcut runs it) and weston
// (nothing to paste with). Speech comes from a PulseAudio pipe microphone and
// the cloud recogniser is served on loopback; the target is a native GTK
// entry. Figures: the DISABLED_Figures tests, run with
//   build/tests/test_app_real_desktops --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Figures*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "storage/history.h"
#include "core/jsonio.h"
#include "program_fixtures.h"
#include "real_desktop.h"
#include "test_stt_support.h"

using namespace parloo;
using namespace parloo::testing;
namespace fs = std::filesystem;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

constexpr const char* kApiKey = "real-desktop-key";
constexpr const char* kKwin = "/usr/bin/kwin_wayland";
constexpr const char* kKdePortal = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr const char* kMutter = "/usr/bin/mutter";
constexpr const char* kGnomePortal = "/usr/libexec/xdg-desktop-portal-gnome";
constexpr const char* kWeston = "/usr/bin/weston";

// evdev key codes for the fake-input keyboard.
constexpr int kLeftCtrl = 29, kLeftAlt = 56, kSpace = 57, kLeftShift = 42;

std::optional<std::string> missing(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (!fs::exists(path)) return path + " is not installed (scripts/deps.sh installs it)";
  }
  return std::nullopt;
}

void print_figure(const std::string& what, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("%s (ms, n=%zu): min %.1f median %.1f max %.1f\n", what.c_str(), values.size(), values.front(),
              values[values.size() / 2], values.back());
  std::fflush(stdout);
}

std::vector<float> padded(const std::vector<float>& speech) {
  std::vector<float> out(8000, 0.0f);
  out.insert(out.end(), speech.begin(), speech.end());
  out.insert(out.end(), 8000, 0.0f);
  return out;
}

// What every desktop test shares: the session, the microphone, the cloud
// stand-in, the program, the target and their checks.
class RealDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the real desktops run as root here";
    desktop.emplace();
    if (!desktop->bus_up()) GTEST_SKIP() << "dbus-daemon did not start";
    pulse.emplace(desktop->home() / "pulse");
    if (auto why = pulse->start(); !why.empty()) GTEST_SKIP() << why;
    data = parloo_data_dir(desktop->env);
    answer("hello from the desktop");
    FakeSarvam::instance().accept_only_key(kApiKey);
    write_file(data / "settings.json", std::string(R"({"stt_provider":"sarvam","sarvam_api_key":")") + kApiKey +
                                           R"(","hotkey":"right_control","onboarded":true})");
    std::string why;
    speech = speak(desktop->home(), "hello there, this is a dictation test", why);
    if (speech.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override {
    if (HasFailure() && desktop) {
      for (const char* log : {"parloo.log", "kwin.log", "mutter.log", "portal.log", "backend.log", "weston.log"}) {
        std::cerr << "---- " << log << ":\n" << desktop->log(log).substr(0, 4000) << "\n";
      }
    }
    if (pulse) pulse->finish_playing();
    app.stop();
    target.stop();
    copier.stop();
  }

  void answer(const std::string& text) {
    FakeSarvam::instance().reset([text](const ReceivedRequest&) {
      return CloudAnswer{200, "{\"transcript\": \"" + text + "\"}", {}};
    });
  }

  std::map<std::string, std::string> program_env() const {
    auto env = microphone_env();
    env["PARLOO_SARVAM_URL"] = FakeSarvam::instance().url();
    return env;
  }

  // Starts the program; waits for its start-up line.
  void start_app() {
    app = desktop->start({PARLOO_BINARY}, "parloo.log", program_env());
    ASSERT_TRUE(wait_until([&] { return app_log().find("[platform]") != std::string::npos; }, 60s))
        << "the program did not come up; its threads:\n"
        << thread_stacks(app.pid());
  }

  std::string app_log() const { return desktop->log("parloo.log"); }

  // The program's portal grants as `parloo call get_permissions` reports them.
  Json portal_state() const {
    auto result = desktop->run({PARLOO_BINARY, "call", "get_permissions"}, program_env());
    auto parsed = parse_json_strict(result.out);
    if (!parsed || !parsed->is_object() || !parsed->contains("portal")) return Json::object();
    return (*parsed)["portal"];
  }

  bool granted(const char* what, std::chrono::seconds timeout) const {
    return wait_until(
        [&] {
          auto state = portal_state();
          return state.contains(what) && state[what] == "granted";
        },
        timeout);
  }

  void start_target(const std::map<std::string, std::string>& extra) {
    target = desktop->start({helper_path("desktop_paste_target"), "Notes", "--wayland"}, "target.log", extra);
    ASSERT_TRUE(target.wait_for_line("READY", 30s)) << "the target did not start";
  }

  bool target_shows(const std::string& fragment, std::chrono::milliseconds timeout) {
    return target_showed(target, fragment, timeout);
  }

  size_t history_size() const { return stored_history_size(data); }

  std::optional<RealDesktop> desktop;
  std::optional<PulseServer> pulse;
  fs::path data;
  std::vector<float> speech;
  Child app, target, copier;
};

// ---- KDE Plasma

class KdePlasma : public RealDesktopTest {
 protected:
  void SetUp() override {
    if (auto why = missing({kKwin, kKdePortal, "/usr/libexec/xdg-desktop-portal", "/usr/bin/wl-copy",
                            helper_path("kwin_fake_keys")})) {
      GTEST_SKIP() << *why;
    }
    RealDesktopTest::SetUp();
    if (IsSkipped()) return;
    auto& env = desktop->env;
    env["XDG_CURRENT_DESKTOP"] = "KDE";
    env["KDE_FULL_SESSION"] = "true";
    env["KDE_SESSION_VERSION"] = "5";
    // KWin gives its fake-input keyboard only to the program a desktop file
    // names with this interface.
    write_file(fs::path(env["XDG_DATA_HOME"]) / "applications" / "parloo-test-keys.desktop",
               "[Desktop Entry]\nType=Application\nName=Parloo test keys\nNoDisplay=true\nExec=" +
                   helper_path("kwin_fake_keys") + "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n");
    // The installed kwin_wayland carries a file capability these machines do
    // not grant; a copy has none.
    const fs::path kwin = desktop->home() / "kwin_wayland";
    fs::copy_file(kKwin, kwin);
    const fs::path display_file = desktop->home() / "kwin-display";
    desktop->keep(desktop->start({kwin.string(), "--virtual", "--xwayland", "--socket", "wayland-kde", "--width",
                                  "1280", "--height", "720",
                                  "/bin/sh -c 'echo \"$DISPLAY\" > " + display_file.string() + "'"},
                                 "kwin.log", {{"KWIN_COMPOSE", "Q"}}));
    const fs::path socket = fs::path(env["XDG_RUNTIME_DIR"]) / "wayland-kde";
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket) && fs::exists(display_file); }, 60s))
        << "KWin did not come up: " << desktop->log("kwin.log").substr(0, 3000);
    ASSERT_TRUE(wait_until([&] { return desktop->name_owned("org.kde.kglobalaccel"); }, 30s))
        << "KWin's kglobalaccel is not on the bus";
    env["WAYLAND_DISPLAY"] = "wayland-kde";
    std::string display = read_file(display_file);
    while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
    if (!display.empty()) env["DISPLAY"] = display;
    desktop->keep(desktop->start({kKdePortal}, "backend.log", {{"QT_QPA_PLATFORM", "wayland"}}));
    ASSERT_TRUE(wait_until([&] { return desktop->name_owned("org.freedesktop.impl.portal.desktop.kde"); }, 30s))
        << "xdg-desktop-portal-kde did not come up: " << desktop->log("backend.log").substr(0, 3000);
    auto why = desktop->start_portals("kde.portal", {});
    ASSERT_TRUE(why.empty()) << why;
    keys = &desktop->keep(desktop->start({helper_path("kwin_fake_keys")}, "keys.log"));
    auto ready = keys->read_line(20s);
    ASSERT_EQ(ready, std::optional<std::string>("READY")) << "the fake-input keyboard: " << ready.value_or("nothing");
    // The first key after KWin starts can be lost: a Shift tap first.
    key(kLeftShift, true);
    key(kLeftShift, false);
  }

  void key(int code, bool down) {
    keys->write_line("key " + std::to_string(code) + (down ? " 1" : " 0"));
    ASSERT_EQ(keys->read_line(10s), std::optional<std::string>("OK"));
  }
  void shortcut_down() {
    key(kLeftCtrl, true);
    key(kLeftAlt, true);
    key(kSpace, true);
  }
  void shortcut_up() {
    key(kSpace, false);
    key(kLeftAlt, false);
    key(kLeftCtrl, false);
  }

  // The program with its shortcut bound and its keyboard granted, then the
  // target, which KWin focuses as the newest window.
  void start_dictation_app() {
    ASSERT_NO_FATAL_FAILURE(start_app());
    EXPECT_NE(app_log().find("keys from the GlobalShortcuts portal"), std::string::npos);
    EXPECT_NE(app_log().find("clipboard through data-control"), std::string::npos);
    ASSERT_TRUE(granted("shortcut", 60s)) << "no shortcut: " << portal_state().dump();
    ASSERT_TRUE(granted("keyboard", 60s)) << "no keyboard control: " << portal_state().dump();
    if (!target.running()) {
      ASSERT_NO_FATAL_FAILURE(start_target({{"GDK_BACKEND", "wayland"}}));
    }
  }

  void hold_and_speak() {
    shortcut_down();
    pulse->play(padded(speech));
    pulse->finish_playing();
    std::this_thread::sleep_for(300ms);
    shortcut_up();
  }

  std::optional<std::string> clipboard() const {
    auto result = desktop->run({"/usr/bin/wl-paste", "--no-newline"});
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
  }

  Child* keys = nullptr;
};

}  // namespace

// Hold, tap and two holds a second apart through KWin's own key path
// (kglobalaccel, xdg-desktop-portal-kde): KWin stamps every signal 0 and
// repeats Activated while the key is held.
TEST_F(KdePlasma, HoldTapAndTwoHoldsThroughKWinsKeyPathAndTheClipboardComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_dictation_app());
  EXPECT_EQ(portal_state()["shortcut_detail"], "Ctrl+Alt+Space");
  copier = desktop->start({"/usr/bin/wl-copy", "--foreground", "the user's own words"}, "wl-copy.log");
  ASSERT_TRUE(wait_until([&] { return clipboard() == "the user's own words"; }, 10s)) << "wl-copy did not copy";

  // 1. A hold: the text in the entry, the user's clipboard back after.
  answer("first dictation");
  hold_and_speak();
  ASSERT_TRUE(target_shows("first dictation", 30s)) << "nothing was pasted";
  EXPECT_TRUE(wait_until([&] { return clipboard() == "the user's own words"; }, 15s))
      << "clipboard: " << clipboard().value_or("(none)");
  ASSERT_TRUE(wait_until([&] { return history_size() == 1; }, 15s));

  // 2. A tap: nothing.
  std::this_thread::sleep_for(600ms);
  answer("tapped");
  shortcut_down();
  std::this_thread::sleep_for(100ms);
  shortcut_up();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(target_shows("tapped", 0ms));
  EXPECT_EQ(history_size(), 1u);

  // 3. Two holds a second apart (within 5 s of the tap): two dictations.
  answer("second dictation");
  hold_and_speak();
  ASSERT_TRUE(target_shows("second dictation", 30s)) << "the hold after a tap was not dictated";
  std::this_thread::sleep_for(1s);
  answer("third dictation");
  hold_and_speak();
  ASSERT_TRUE(target_shows("third dictation", 30s)) << "the second of two holds was not dictated";
  EXPECT_TRUE(wait_until([&] { return history_size() == 3; }, 15s)) << history_size();
}

// kglobalaccel keeps the key with the session token, which stays the same:
// a restarted program's key still works.
TEST_F(KdePlasma, TheKeyStillWorksAfterTheProgramRestarts) {
  ASSERT_NO_FATAL_FAILURE(start_dictation_app());
  app.stop();
  ASSERT_NO_FATAL_FAILURE(start_dictation_app());
  EXPECT_EQ(portal_state()["shortcut_detail"], "Ctrl+Alt+Space");
  answer("after the restart");
  hold_and_speak();
  EXPECT_TRUE(target_shows("after the restart", 30s)) << "the key died with the restart";
  const std::string config = read_file(fs::path(desktop->env["XDG_CONFIG_HOME"]) / "kglobalshortcutsrc");
  EXPECT_NE(config.find("[parloo]"), std::string::npos) << config;
  EXPECT_EQ(app_log().find("gtk_widget_get_scale_factor"), std::string::npos) << "a GTK assertion at start";
}

TEST_F(KdePlasma, DISABLED_FiguresKeyDownToRecordStreamAndKeyUpToText) {
  ASSERT_NO_FATAL_FAILURE(start_dictation_app());
  Child events = desktop->start({"/usr/bin/pactl", "subscribe"}, "pactl.log", program_env());
  std::this_thread::sleep_for(1s);
  std::vector<double> down_to_stream, up_to_text;
  for (int round = 0; round < 10; ++round) {
    const std::string word = "figure" + std::to_string(round) + "x";
    answer(word);
    while (events.read_line(200ms)) {
    }
    key(kLeftCtrl, true);
    key(kLeftAlt, true);
    const auto down = std::chrono::steady_clock::now();
    key(kSpace, true);
    std::optional<double> opened;
    const auto deadline = down + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = events.read_line(50ms);
      if (line && line->find("'new'") != std::string::npos && line->find("source-output") != std::string::npos) {
        // The last new stream within 300 ms of the first is the recording one.
        opened = Ms(std::chrono::steady_clock::now() - down).count();
        const auto settle = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < settle) {
          auto more = events.read_line(20ms);
          if (more && more->find("'new'") != std::string::npos && more->find("source-output") != std::string::npos) {
            opened = Ms(std::chrono::steady_clock::now() - down).count();
          }
        }
        break;
      }
    }
    ASSERT_TRUE(opened) << "no record stream opened";
    down_to_stream.push_back(*opened);
    pulse->play(padded(speech));
    pulse->finish_playing();
    std::this_thread::sleep_for(300ms);
    // The user lets go of the whole shortcut: Ctrl still held would turn
    // the pasted Ctrl+V into Ctrl+Alt+V.
    const auto up = std::chrono::steady_clock::now();
    key(kSpace, false);
    key(kLeftAlt, false);
    key(kLeftCtrl, false);
    ASSERT_TRUE(target_shows(word, 30s)) << "round " << round;
    up_to_text.push_back(Ms(std::chrono::steady_clock::now() - up).count());
    std::this_thread::sleep_for(1500ms);
  }
  events.stop();
  print_figure("KWin: fake_input key down to record stream open", down_to_stream);
  print_figure("KWin: fake_input key up to text in the entry (cloud, loopback)", up_to_text);
}

// ---- GNOME 43 (mutter)

namespace {

// The X display a log line names after `marker` (":1"), or "".
std::string display_after(const std::string& log, const std::string& marker) {
  auto at = log.find(marker);
  if (at == std::string::npos) return "";
  at = log.find(':', at + marker.size());
  if (at == std::string::npos) return "";
  size_t end = at + 1;
  while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
  return end > at + 1 ? log.substr(at, end - at) : "";
}

class Gnome : public RealDesktopTest {
 protected:
  void SetUp() override {
    if (auto why = missing({kMutter, kGnomePortal, "/usr/libexec/xdg-desktop-portal", "/usr/bin/xclip"})) {
      GTEST_SKIP() << *why;
    }
    RealDesktopTest::SetUp();
    if (IsSkipped()) return;
    auto& env = desktop->env;
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    desktop->keep(desktop->start({kMutter, "--headless", "--wayland", "--virtual-monitor", "1280x720",
                                  "--wayland-display", "wayland-gnome"},
                                 "mutter.log", {{"GSETTINGS_BACKEND", "memory"}}));
    const fs::path runtime = env["XDG_RUNTIME_DIR"];
    std::string display;
    ASSERT_TRUE(wait_until(
        [&] {
          display = display_after(desktop->log("mutter.log"), "Using public X11 display");
          return fs::exists(runtime / "wayland-gnome") && !display.empty() &&
                 desktop->name_owned("org.gnome.Mutter.RemoteDesktop");
        },
        60s))
        << "mutter did not come up: " << desktop->log("mutter.log").substr(0, 3000);
    env["WAYLAND_DISPLAY"] = "wayland-gnome";
    env["DISPLAY"] = display;
    for (const auto& entry : fs::directory_iterator(runtime)) {
      if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth")) env["XAUTHORITY"] = entry.path().string();
    }
    keyboard = &desktop->keep(desktop->start(
        {"/usr/bin/python3", std::string(PARLOO_TEST_SOURCE_DIR) + "/support/helpers/mutter_keyboard.py"},
        "keyboard.log"));
    ASSERT_TRUE(keyboard->wait_for_line("READY", 20s)) << "no remote-desktop keyboard: " << desktop->log("keyboard.log");
    tap("Shift_L");
    desktop->keep(desktop->start({kGnomePortal}, "backend.log", {{"GSETTINGS_BACKEND", "memory"}}));
    ASSERT_TRUE(wait_until([&] { return desktop->name_owned("org.freedesktop.impl.portal.desktop.gnome"); }, 30s))
        << "xdg-desktop-portal-gnome did not come up: " << desktop->log("backend.log").substr(0, 3000);
    auto why = desktop->start_portals("gnome.portal", {});
    ASSERT_TRUE(why.empty()) << why;
  }

  void keysym(const std::string& name, bool down) {
    keyboard->write_line("keysym " + name + (down ? " 1" : " 0"));
    ASSERT_EQ(keyboard->read_line(10s), std::optional<std::string>("OK"));
  }
  void tap(const std::string& name) {
    keysym(name, true);
    keysym(name, false);
  }

  // The program, its RemoteDesktop dialog accepted through the machine's
  // keyboard: a Shift tap, Return ticks the keyboard, Alt+S shares.
  void start_dictation_app() {
    ASSERT_NO_FATAL_FAILURE(start_app());
    EXPECT_NE(app_log().find("the portal front end offers no GlobalShortcuts"), std::string::npos);
    EXPECT_NE(app_log().find("clipboard through X11"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return portal_state().value("keyboard", "") == "pending"; }, 60s))
        << portal_state().dump();
    bool accepted = false;
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
      std::this_thread::sleep_for(1s);
      tap("Shift_L");
      std::this_thread::sleep_for(200ms);
      tap("Return");
      std::this_thread::sleep_for(300ms);
      keysym("Alt_L", true);
      tap("s");
      keysym("Alt_L", false);
      accepted = granted("keyboard", 5s);
    }
    ASSERT_TRUE(accepted) << "the RemoteDesktop dialog was not accepted: " << portal_state().dump();
  }

  void toggle() {
    auto result = desktop->run({PARLOO_BINARY, "hotkey", "toggle"}, program_env());
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  std::optional<std::string> clipboard() const {
    auto result = desktop->run({"/usr/bin/xclip", "-selection", "clipboard", "-o"});
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
  }

  Child* keyboard = nullptr;
};

}  // namespace

// GNOME 43 offers no shortcut portal: the key is `parloo hotkey toggle`, as
// GNOME's own keyboard shortcut runs it. The first two dictations after the
// start are both pasted, and the user's clipboard comes back.
TEST_F(Gnome, TwoToggledDictationsAfterStartAreBothPastedAndTheClipboardComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_target({{"GDK_BACKEND", "wayland"}}));
  ASSERT_NO_FATAL_FAILURE(start_dictation_app());
  EXPECT_EQ(portal_state().value("shortcut", ""), "unavailable");
  EXPECT_EQ(portal_state().value("desktop", ""), "gnome");
  const fs::path copied = desktop->home() / "copied";
  write_file(copied, "the user's own words");
  copier = desktop->start({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", copied.string()}, "xclip.log");
  ASSERT_TRUE(wait_until([&] { return clipboard() == "the user's own words"; }, 10s)) << "xclip did not copy";

  for (const char* text : {"first after the start", "second after the start"}) {
    SCOPED_TRACE(text);
    answer(text);
    toggle();
    pulse->play(padded(speech));
    pulse->finish_playing();
    std::this_thread::sleep_for(300ms);
    toggle();
    EXPECT_TRUE(target_shows(text, 30s)) << "not pasted";
    EXPECT_TRUE(wait_until([&] { return clipboard() == "the user's own words"; }, 15s))
        << "clipboard: " << clipboard().value_or("(none)");
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(wait_until([&] { return history_size() == 2; }, 15s)) << history_size();
}

// Settings' "Add the shortcut" writes GNOME's own custom-shortcut settings.
TEST_F(Gnome, TheToggleShortcutIsAddedToGnomesSettingsOnlyWhenAsked) {
  if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.settings-daemon.plugins.media-keys.gschema.xml")) {
    GTEST_SKIP() << "GNOME's custom-shortcut schema is not installed (gnome-settings-daemon-common)";
  }
  desktop->env["GSETTINGS_BACKEND"] = "keyfile";
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_TRUE(wait_until([&] { return portal_state().contains("toggle_shortcut"); }, 30s)) << portal_state().dump();
  EXPECT_EQ(portal_state().value("toggle_shortcut", ""), "absent");
  EXPECT_EQ(portal_state().value("toggle_binding", ""), "<Control><Alt>space");
  const fs::path keyfile = fs::path(desktop->env["XDG_CONFIG_HOME"]) / "glib-2.0" / "settings" / "keyfile";
  EXPECT_FALSE(fs::exists(keyfile) && read_file(keyfile).find("hotkey toggle") != std::string::npos);

  auto asked = desktop->run({PARLOO_BINARY, "call", "request_permission", R"({"kind":"toggle_shortcut"})"},
                            program_env());
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_EQ(portal_state().value("toggle_shortcut", ""), "added") << portal_state().dump();
  EXPECT_EQ(portal_state().value("toggle_error", "?"), "");
  const std::string written = read_file(keyfile);
  EXPECT_NE(written.find("command='parloo hotkey toggle'"), std::string::npos) << written;
  EXPECT_NE(written.find("binding='<Control><Alt>space'"), std::string::npos) << written;
  EXPECT_NE(written.find("custom-keybindings=['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/parloo/']"),
            std::string::npos)
      << written;
}

TEST_F(Gnome, DISABLED_FiguresSecondToggleToText) {
  ASSERT_NO_FATAL_FAILURE(start_target({{"GDK_BACKEND", "wayland"}}));
  ASSERT_NO_FATAL_FAILURE(start_dictation_app());
  std::vector<double> toggle_to_text;
  int lost = 0;
  for (int round = 0; round < 10; ++round) {
    const std::string word = "figure" + std::to_string(round) + "x";
    answer(word);
    toggle();
    pulse->play(padded(speech));
    pulse->finish_playing();
    std::this_thread::sleep_for(300ms);
    const auto second = std::chrono::steady_clock::now();
    Child command = desktop->start({PARLOO_BINARY, "hotkey", "toggle"}, "hotkey.log", program_env());
    // A paste lost to headless mutter's focus is counted, not timed.
    if (target_shows(word, 15s)) {
      toggle_to_text.push_back(Ms(std::chrono::steady_clock::now() - second).count());
    } else {
      ++lost;
    }
    command.wait_exit(10s);
    std::this_thread::sleep_for(1500ms);
  }
  print_figure("mutter: `parloo hotkey toggle` second press started to text in the entry (cloud, loopback)",
               toggle_to_text);
  std::printf("mutter: %d of 10 pastes not seen in the entry\n", lost);
}

// ---- weston

// No data-control, no virtual keyboard and no portals: Parloo says so at
// start, and a dictation there fails with that reason rather than crashing
// anything. (Writing the X11 clipboard on headless weston 10 ends weston at
// the selection change, so nothing is written there.)
TEST_F(RealDesktopTest, WestonSaysItCannotPasteAndNothingCrashes) {
  if (auto why = missing({kWeston})) GTEST_SKIP() << *why;
  desktop->keep(desktop->start({kWeston, "--backend=headless-backend.so", "--socket=wayland-w", "--xwayland",
                                "--width=1280", "--height=720"},
                               "weston.log"));
  const fs::path runtime = desktop->env["XDG_RUNTIME_DIR"];
  std::string display;
  ASSERT_TRUE(wait_until(
      [&] {
        display = display_after(desktop->log("weston.log"), "listening on display");
        return fs::exists(runtime / "wayland-w") && !display.empty();
      },
      30s))
      << "weston did not come up: " << desktop->log("weston.log").substr(0, 3000);
  desktop->env["WAYLAND_DISPLAY"] = "wayland-w";
  desktop->env["DISPLAY"] = display;
  ASSERT_NO_FATAL_FAILURE(start_app());
  EXPECT_TRUE(wait_until([&] { return app_log().find("so Parloo cannot paste here") != std::string::npos; }, 30s))
      << app_log();
  answer("dictated on weston");
  ASSERT_EQ(desktop->run({PARLOO_BINARY, "hotkey", "press"}, program_env()).exit_code, 0);
  pulse->play(padded(speech));
  pulse->finish_playing();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(desktop->run({PARLOO_BINARY, "hotkey", "release"}, program_env()).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return app_log().find("[controller] dictation failed") != std::string::npos; }, 30s))
      << app_log();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.running()) << "the program ended";
  EXPECT_EQ(desktop->log("weston.log").find("failed to read Wayland events"), std::string::npos) << "weston ended";
  // WebKit's web process complains of the seat without a keyboard; the
  // program itself must not.
  EXPECT_EQ(app_log().find("(com.parloo.app:"), std::string::npos) << app_log();
}
