// The portal route's pure parts: which back ends a session gets, the
// shortcut signals' timestamps on the steady clock, trigger notation, the
// request handle path and the kept grant's file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "keys/hotkey.h"
#include "platform/gnome_shortcut.h"
#include "platform/portal/global_shortcuts.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_paste.h"
#include "platform/portal/remote_desktop.h"
#include "app/session.h"
#include "storage/settings.h"
#include "core/jsonio.h"
#include "support.h"

using namespace parloo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PortalRoutes, ChosenFromWhatTheSessionOffers) {
  // The first four members after the name are the session kind, its offers and the first two
  // expectations; the rest is what choose_routes() must return.
  struct Case {
    const char* name;
    SessionKind kind;
    SessionOffers offers;
    bool needs_portals;
    bool gtk_on_x11;
    bool x11_keys;
    bool shortcuts;
    ClipboardRoute clipboard;
    KeystrokeRoute keystroke;
  };
  // Offers not named in an initializer keep their defaults, so each variable spells out only what
  // that desktop adds.
  SessionOffers sway{.wayland_display = true, .data_control = true, .virtual_keyboard = true};
  SessionOffers sway_with_x = sway;
  sway_with_x.x_display = true;
  SessionOffers gnome{.x_display = true, .portals_probed = true, .global_shortcuts = true, .remote_desktop = true};
  // Differs from gnome only in the reachable display. The expected routes are the same, because a
  // display without data-control adds no clipboard route.
  SessionOffers gnome_native = gnome;
  gnome_native.wayland_display = true;
  SessionOffers gnome_old = gnome;
  gnome_old.global_shortcuts = false;
  // Has data-control but no virtual keyboard, so the clipboard goes the native way while the
  // keystroke still needs the portal. X being available does not change that choice.
  SessionOffers kde{.wayland_display = true, .x_display = true, .data_control = true, .portals_probed = true,
                    .global_shortcuts = true, .remote_desktop = true};
  SessionOffers bare{.wayland_display = true, .portals_probed = true};
  // The rows fix an order of preference on Wayland: data-control, then X11, then none for the
  // clipboard; virtual keyboard, then RemoteDesktop, then none for the keystroke. Portals are
  // needed as soon as data-control or the virtual keyboard is missing. An X11 session ignores the
  // offers, as its second row shows.
  const Case cases[] = {
      {"X11", SessionKind::X11, {}, false, true, true, false, ClipboardRoute::X11, KeystrokeRoute::XTest},
      {"X11 with portals", SessionKind::X11, gnome, false, true, true, false, ClipboardRoute::X11,
       KeystrokeRoute::XTest},
      {"sway", SessionKind::Wayland, sway, false, false, false, false, ClipboardRoute::DataControl,
       KeystrokeRoute::VirtualKeyboard},
      {"sway with Xwayland", SessionKind::Wayland, sway_with_x, false, false, false, false,
       ClipboardRoute::DataControl, KeystrokeRoute::VirtualKeyboard},
      {"GNOME", SessionKind::Wayland, gnome, true, true, false, true, ClipboardRoute::X11,
       KeystrokeRoute::RemoteDesktop},
      {"GNOME with its display reachable", SessionKind::Wayland, gnome_native, true, true, false, true,
       ClipboardRoute::X11, KeystrokeRoute::RemoteDesktop},
      {"GNOME before 48", SessionKind::Wayland, gnome_old, true, true, false, false, ClipboardRoute::X11,
       KeystrokeRoute::RemoteDesktop},
      {"KDE", SessionKind::Wayland, kde, true, false, false, true, ClipboardRoute::DataControl,
       KeystrokeRoute::RemoteDesktop},
      {"nothing offered", SessionKind::Wayland, bare, true, false, false, false, ClipboardRoute::None,
       KeystrokeRoute::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionChoice choice{c.kind, c.kind == SessionKind::X11 ? "DISPLAY=:1" : "XDG_SESSION_TYPE=wayland"};
    // Asked apart from the routes, since the answer decides whether the portals are to be probed
    // at all.
    EXPECT_EQ(portals_needed(choice, c.offers), c.needs_portals);
    SessionRoutes routes = choose_routes(choice, c.offers);
    EXPECT_EQ(routes.gtk_on_x11, c.gtk_on_x11);
    EXPECT_EQ(routes.x11_key_listener, c.x11_keys);
    EXPECT_EQ(routes.global_shortcuts, c.shortcuts);
    EXPECT_EQ(routes.clipboard, c.clipboard);
    EXPECT_EQ(routes.keystroke, c.keystroke);
  }
}

TEST(PortalRoutes, TheStartUpLineSaysWhatWasChosenAndWhy) {
  SessionChoice wayland{SessionKind::Wayland, "XDG_SESSION_TYPE=wayland"};
  // Without the portals asked, the line is today's.
  SessionOffers sway{.wayland_display = true, .data_control = true, .virtual_keyboard = true};
  // Compared with describe_session() itself rather than with a fixed text, so rewording the plain
  // line does not break this test.
  EXPECT_EQ(describe_routes(wayland, sway, choose_routes(wayland, sway)), describe_session(wayland));
  SessionOffers gnome{.x_display = true, .portals_probed = true, .global_shortcuts = true, .remote_desktop = true};
  std::string line = describe_routes(wayland, gnome, choose_routes(wayland, gnome));
  // The parts are looked up one by one, so their order and the words between them are free to
  // change. Adding the line to the message shows which part is missing.
  for (const char* part : {"(XDG_SESSION_TYPE=wayland)", "no Wayland display reachable", "GlobalShortcuts portal",
                           "RemoteDesktop portal", "X11 (GTK on Xwayland)", "Clipboard interface is not used"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
  }
  // The portals were asked and offered nothing, which must read differently from not having asked:
  // each absent route is named.
  SessionOffers none{.wayland_display = true, .portals_probed = true};
  line = describe_routes(wayland, none, choose_routes(wayland, none));
  for (const char* part : {"no data-control", "no virtual keyboard", "offers no GlobalShortcuts",
                           "nothing (no virtual keyboard and no RemoteDesktop portal)"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
  }
}

TEST(PortalClockTest, KeepsTheCompositorsIntervalsAndReanchorsOnJumps) {
  using steady = std::chrono::steady_clock;
  // A fixed base keeps the results independent of the real clock; steady_from_portal() gets its
  // notion of now from the arrival passed in.
  const steady::time_point base{std::chrono::seconds(1000)};
  struct Step {
    const char* name;
    uint64_t stamp_ms;
    std::chrono::milliseconds arrived;  // after base
    std::chrono::milliseconds expected;  // after base
  };
  // One sequence: each step sees the clock the steps before left.
  const Step steps[] = {
      {"first signal anchors at arrival", 50'000, 10ms, 10ms},
      {"late arrival keeps the compositor's interval", 50'200, 900ms, 210ms},
      {"early arrival (future) re-anchors at arrival", 50'400, 300ms, 300ms},
      {"next signal uses the new anchor", 50'500, 420ms, 400ms},
      {"a stamp far in the past re-anchors", 50'600, 420ms + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 kPortalClockSlack) + 200ms,
       420ms + std::chrono::duration_cast<std::chrono::milliseconds>(kPortalClockSlack) + 200ms},
      {"the clock going backwards re-anchors", 10, 7000ms, 7000ms},
  };
  // One clock for all steps, so their order matters. The anchor 50'000 = 10 ms puts 50'200 at 210
  // ms. By it 50'400 would be 410 ms, later than its arrival at 300 ms, so 300 ms is the new
  // anchor, and 50'500 becomes 400 ms.
  PortalClock clock;
  // The fifth step is just past the limit: the anchor puts 50'600 at 500 ms, and it arrives at 620
  // ms plus the slack, 120 ms more than the slack allows. The 690 ms delay of the second step must
  // stay within it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto at = steady_from_portal(clock, step.stamp_ms, base + step.arrived);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at - base).count(), step.expected.count());
  }
}

TEST(PortalClockTest, AZeroOrImpossibleStampIsTheArrival) {
  using steady = std::chrono::steady_clock;
  const steady::time_point base{std::chrono::seconds(1000)};
  struct Step {
    const char* name;
    uint64_t stamp_ms;
    std::chrono::milliseconds arrived;
    std::chrono::milliseconds expected;
  };
  // With 80'000 anchored at 3100 ms, 80'100 gives 3200 ms although a zero stamp came between.
  // 80'050 would give 3150 ms, but it lies before the previous stamp, so its arrival counts.
  // UINT64_MAX does not fit the signed count of std::chrono::milliseconds and must be caught
  // before any conversion.
  const Step steps[] = {
      {"0 is no stamp (KDE)", 0, 10ms, 10ms},
      {"0 again, later: its own arrival, not the first one's", 0, 3000ms, 3000ms},
      {"a real stamp anchors", 80'000, 3100ms, 3100ms},
      {"0 between real stamps changes no anchor", 0, 3150ms, 3150ms},
      {"the next real stamp keeps the interval", 80'100, 3400ms, 3200ms},
      {"a stamp before the previous one re-anchors", 80'050, 3500ms, 3500ms},
      {"past any clock since boot", UINT64_MAX, 3600ms, 3600ms},
  };
  PortalClock clock;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto at = steady_from_portal(clock, step.stamp_ms, base + step.arrived);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at - base).count(), step.expected.count());
  }
}

// Signal sequences as the desktops send them, through what the shortcut
// portal's handler does (the clock, the repeat filter) into the real state
// machine: the events must be those the same key gives on X11.
TEST(PortalSignals, RecordedKdeAndGnomeSequencesBehaveAsOnX11) {
  // For 'C' the stamp is unused, as a cancel comes from the command line and not from the portal.
  struct Step {
    char signal;        // 'A' Activated, 'D' Deactivated, 'C' `parloo hotkey cancel`
    uint64_t stamp_ms;  // the signal's timestamp
    int arrived_ms;     // when it reached Parloo
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string events;
  };
  // KDE Plasma 5.27: every stamp 0; a held key repeats Activated after
  // ~600 ms, then ~25 a second.
  auto kde_hold = [](int from, int until) {
    // kde_hold(0, 2000) gives one press at 0, repeats at 600, 640 and so on up to 1960, and the
    // release at 2000. A hold of 600 ms or less gets no repeats.
    std::vector<Step> steps{{'A', 0, from}};
    for (int at = from + 600; at < until; at += 40) steps.push_back({'A', 0, at});
    steps.push_back({'D', 0, until});
    return steps;
  };
  // Takes the first sequence by value and appends to that copy. The caller has to give the second
  // one later times, since nothing is sorted here.
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the double-tap rows the second press comes 150 ms after the first release and locks; in the
  // last row the gap is 500 ms and it does not. In the cancel row the key is still down after the
  // cancel, so its repeats from 720 ms on must not start a new dictation.
  const Case cases[] = {
      {"KDE: hold with auto-repeat", kde_hold(0, 2000), "Pressed Released"},
      {"KDE: tap", {{'A', 0, 0}, {'D', 0, 120}}, "Pressed Released"},
      {"KDE: two holds 1 s apart are two dictations", join(kde_hold(0, 1500), kde_hold(2500, 4000)),
       "Pressed Released Pressed Released"},
      {"KDE: a hold 3 s after a tap", join({{'A', 0, 0}, {'D', 0, 120}}, kde_hold(3120, 5000)),
       "Pressed Released Pressed Released"},
      {"KDE: double tap locks, the next press finishes",
       {{'A', 0, 0}, {'D', 0, 100}, {'A', 0, 250}, {'D', 0, 350}, {'A', 0, 4000}, {'D', 0, 4100}},
       "Pressed Released Pressed Locked Released"},
      {"KDE: finishing hands-free with a held, repeating key",
       join({{'A', 0, 0}, {'D', 0, 100}, {'A', 0, 250}, {'D', 0, 350}}, kde_hold(4000, 5500)),
       "Pressed Released Pressed Locked Released"},
      {"KDE: cancel while held", join({{'A', 0, 0}, {'A', 0, 600}, {'C', 0, 700}}, kde_hold(720, 1500)),
       "Pressed Cancelled"},
      {"KDE: a Deactivated alone", {{'D', 0, 0}}, ""},
      // GNOME 48 stamps with its millisecond clock; arrivals may bunch.
      {"GNOME: a hold whose signals arrived together", {{'A', 500'000, 0}, {'D', 500'700, 30}}, "Pressed Released"},
      {"GNOME: a double tap that arrived late",
       {{'A', 600'000, 0}, {'D', 600'100, 350}, {'A', 600'250, 360}, {'D', 600'350, 400}, {'A', 603'000, 3000},
        {'D', 603'100, 3100}},
       "Pressed Released Pressed Locked Released"},
      {"GNOME: tap, then a press past the double-tap window",
       {{'A', 700'000, 0}, {'D', 700'100, 100}, {'A', 700'600, 600}, {'D', 701'500, 1500}},
       "Pressed Released Pressed Released"},
  };
  // The late GNOME double tap shows why stamps matter: the first release arrives at 350 ms, but
  // its stamp puts it 100 ms after the press, and the second press at 250 ms. Timed by arrival,
  // the first tap would look like a 350 ms hold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hotkey and the unlock flag outlive a case, so both are set again each time; the channel,
    // machine, clock and key state are new for each case.
    publish_hotkey(Hotkey::Fn);
    unlock_requested().store(false);
    auto channel = make_hotkey_channel();
    HotkeyStateMachine machine(std::move(channel.sender), x11_hotkey_table());
    PortalClock clock;
    PortalKeyState key;
    // Arrivals are computed from this point and never slept for, so sequences lasting seconds run
    // at once.
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& step : c.steps) {
      const auto arrived = t0 + std::chrono::milliseconds(step.arrived_ms);
      if (step.signal == 'C') {
        // Goes straight to the machine with the arrival time. Neither the clock nor the key state
        // hears of it, so the key still counts as held afterwards.
        machine.handle_bind(BindEvent::Cancel, arrived);
        continue;
      }
      const auto at = steady_from_portal(clock, step.stamp_ms, arrived);
      // No event means the signal is dropped, such as an Activated that only repeats a held key.
      // The others carry the converted time, not the arrival.
      if (auto event = portal_key_event(key, step.signal == 'A')) machine.handle_bind(*event, at);
    }
    // The machine ran on this thread, so whatever it sent is already in the channel and try_recv()
    // need not wait. The names are joined by single spaces to match the table.
    std::string events;
    while (auto event = channel.receiver.try_recv()) events += (events.empty() ? "" : " ") + std::string(hotkey_event_name(*event));
    EXPECT_EQ(events, c.events);
  }
}

TEST(PortalShortcutGrant, FromWhatCreateSessionAndBindShortcutsListed) {
  using Kind = desktop::portal::GrantState::Kind;
  using desktop::portal::ListedShortcut;
  // Two kinds of absence: none means the call returned no list at all, while empty_list means it
  // returned one without our shortcut. The last two rows turn on that difference.
  const ListedShortcut none{};
  const ListedShortcut empty_list{true, std::nullopt};
  auto listed = [](const char* trigger) { return ListedShortcut{true, std::string(trigger)}; };
  struct Case {
    const char* name;
    ListedShortcut created, bound;
    const char* asked;
    Kind kind;
    std::string detail;
    bool other;
  };
  // A list from either call is enough. Triggers are compared by meaning, so "Press
  // <Control><Alt>space" equals "CTRL+ALT+space", while detail keeps the desktop's own spelling.
  // Listed with an empty trigger is Unbound, lists without ours are Refused, and no list at all
  // counts as Granted with the asked trigger as detail.
  const Case cases[] = {
      {"GNOME 48: BindShortcuts lists it", none, listed("Press <Control><Alt>space"), "CTRL+ALT+space", Kind::Granted,
       "Press <Control><Alt>space", false},
      {"Plasma 5.27: only CreateSession lists it", listed("Ctrl+Alt+Space"), empty_list, "CTRL+ALT+space",
       Kind::Granted, "Ctrl+Alt+Space", false},
      {"Plasma: the user's own key", listed("Meta+D"), empty_list, "CTRL+ALT+space", Kind::Granted, "Meta+D", true},
      {"another trigger than the one asked", none, listed("Ctrl+Alt+D"), "CTRL+ALT+space", Kind::Granted,
       "Ctrl+Alt+D", true},
      {"the same trigger in another case", none, listed("ctrl+alt+SPACE"), "CTRL+ALT+space", Kind::Granted,
       "ctrl+alt+SPACE", false},
      {"kept without a key", listed(""), empty_list, "CTRL+ALT+space", Kind::Unbound,
       "the desktop keeps the dictation shortcut without a key", false},
      {"lists without ours", empty_list, empty_list, "F9", Kind::Refused, "the desktop bound no dictation shortcut",
       false},
      {"no lists at all: taken at its word", none, none, "F9", Kind::Granted, "F9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = desktop::portal::shortcut_grant(c.created, c.bound, c.asked);
    EXPECT_EQ(grant.kind, c.kind);
    EXPECT_EQ(grant.detail, c.detail);
    EXPECT_EQ(grant.other_trigger, c.other);
  }
}

TEST(GnomeShortcut, PortalTriggersAsGnomeAccelerators) {
  // Modifiers are matched in any case and the key is passed on as written. A trigger that names no
  // key after its modifiers gives no accelerator.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CTRL+ALT+space", "<Control><Alt>space"},
      {"ctrl+shift+space", "<Control><Shift>space"},
      {"F9", "F9"},
      {"CTRL+ALT+d", "<Control><Alt>d"},
      {"Super+F8", "<Super>F8"},
      {"CTRL+", std::nullopt},
      {"CTRL", std::nullopt},
  };
  for (const auto& [trigger, accelerator] : cases) EXPECT_EQ(desktop::gnome_accelerator(trigger), accelerator) << trigger;
}

TEST(PortalTrigger, ChoicesInThePortalsNotation) {
  // Modifiers come out in a fixed order whatever the input order, so "Super+Shift+D" becomes
  // "SHIFT+LOGO+d". Blanks around the plus signs are dropped, letters become lower case and
  // function keys upper case. There must be exactly one key: "ctrl+alt" has none, "a+b" has two,
  // and "ctrl++a" has an empty part.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CTRL+ALT+space", "CTRL+ALT+space"},
      {"ctrl+alt+space", "CTRL+ALT+space"},
      {"Alt + Control + Space", "CTRL+ALT+space"},
      {"Super+Shift+D", "SHIFT+LOGO+d"},
      {"F8", "F8"},
      {"ctrl+f12", "CTRL+F12"},
      {"Ctrl+Shift+F9", "CTRL+SHIFT+F9"},
      {"Ctrl", std::nullopt},
      {"ctrl+alt", std::nullopt},
      {"a+b", std::nullopt},
      {"", std::nullopt},
      {"ctrl++a", std::nullopt},
  };
  for (const auto& [choice, expected] : cases) {
    SCOPED_TRACE(choice);
    EXPECT_EQ(portal_trigger(choice), expected);
  }
  // The default must already be in the form portal_trigger() produces, or the same shortcut would
  // exist in two spellings.
  EXPECT_EQ(portal_trigger(kDefaultPortalTrigger), std::optional<std::string>(kDefaultPortalTrigger));
}

TEST(PortalRequest, HandlePathFromTheUniqueNameAndToken) {
  // The leading colon of the bus name is dropped and its dots become underscores, so ":1.42" turns
  // into "1_42"; the token is appended unchanged.
  EXPECT_EQ(desktop::portal::request_path(":1.42", "parloo_request_7"),
            "/org/freedesktop/portal/desktop/request/1_42/parloo_request_7");
}

// A desktop without the portals drops the bus right after connecting; the
// quit must not be lost when it comes before the bus thread runs its loop.
TEST(PortalBusTest, DroppedRightAfterConnectingNeverHangs) {
  GTestDBus* session = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(session);  // a private bus; sets DBUS_SESSION_BUS_ADDRESS
  // Runs on a second thread so that the test thread can limit the wait; a hang in here could not
  // be interrupted from within.
  auto rounds = std::async(std::launch::async, [] {
    // Each bus is destroyed at the end of its round, right after connecting. Whether the quit
    // beats the loop depends on timing, hence many rounds.
    for (int i = 0; i < 200; ++i) {
      auto bus = desktop::portal::PortalBus::connect();
      if (!bus) return bus.error().message;
    }
    return std::string();
  });
  if (rounds.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "a dropped bus did not finish within 60 s";
    // Returning would not help: the destructor of a future from std::async waits for its task.
    // _Exit ends the process without running destructors.
    std::_Exit(1);  // the stuck join cannot be undone
  }
  // An empty string means all rounds connected; otherwise it is the message of the first connect
  // that failed.
  EXPECT_EQ(rounds.get(), "");
  g_test_dbus_down(session);
  g_object_unref(session);
}

TEST(PortalPaste, KeysymsOfThePasteShortcut) {
  // The order counts, as whole vectors are compared: passing true adds one keysym between the two
  // that are otherwise sent.
  EXPECT_EQ(desktop::portal::paste_keysyms(false), (std::vector<int>{0xffe3, 0x76}));
  EXPECT_EQ(desktop::portal::paste_keysyms(true), (std::vector<int>{0xffe3, 0xffe1, 0x76}));
}

TEST(PortalRestoreToken, KeptWithModeSixHundredAndReadBack) {
  parloo::testing::TempDir temp;
  const fs::path data = temp.path() / "data";
  const fs::path path = restore_token_path(data);
  EXPECT_EQ(path, data / "portal-restore-token");
  // Neither the file nor its directory exists yet; that is the normal first start and reads as an
  // empty token, not as an error.
  EXPECT_EQ(read_restore_token(path), "");
  // A file left readable by others is replaced by a private one.
  fs::create_directories(data);
  { std::ofstream(path) << "old\n"; }
  // Opened up on purpose, since a file that started out private would prove nothing about the mode
  // after the write.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(write_restore_token(path, "5f0c7c34-1f1c-4b6e-9d0e-3f1f2e4d5a6b").ok());
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(read_restore_token(path), "5f0c7c34-1f1c-4b6e-9d0e-3f1f2e4d5a6b");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // A directory that cannot be written: an error with the path, no crash.
  auto refused = write_restore_token("/proc/parloo-none/portal-restore-token", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("/proc/parloo-none"), std::string::npos);
}

// Whatever takes the token file's place is ignored with one line and never
// waits (a FIFO), grows (/dev/zero) or reaches the desktop as bytes GLib
// refuses; the next grant is then written through a new temporary file.
TEST(PortalRestoreToken, ReadLikeAStoredFile) {
  parloo::testing::TempDir temp;
  const fs::path dir = temp.path();
  // Returns the path as well, so a row of the table below can create its file and name it in one
  // expression.
  auto write = [&](const char* name, const std::string& content) {
    parloo::testing::write_file(dir / name, content);
    return dir / name;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here: a
  // reader that fails to check the file type hangs.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir / "zero";
  // Reading it never reaches an end, and it sits behind a link, so the check has to look at the
  // target rather than at the link.
  fs::create_symlink("/dev/zero", zero);
  const fs::path folder = dir / "folder";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    fs::path path;
    std::string token;
    const char* logged;  // part of the one "[portal]" line; "" for none
  };
  // Missing and blank files are ordinary and log nothing. "cut" ends after two bytes of a
  // three-byte sequence. The C1 row is valid UTF-8 and is refused only as a control character, and
  // the NUL row needs its explicit length of 5 to keep the bytes after the NUL.
  const Case cases[] = {
      {"token", write("token", "5f0c7c34-1f1c\n"), "5f0c7c34-1f1c", ""},
      {"token without its newline", write("bare", "abc"), "abc", ""},
      {"only the first line counts", write("two", "abc\ndef\n"), "abc", ""},
      {"UTF-8 beyond ASCII", write("utf8", "gr\xc3\xbc\xc3\x9f\n"), "gr\xc3\xbc\xc3\x9f", ""},
      {"missing", dir / "missing", "", ""},
      {"blank", write("blank", " \n"), "", ""},
      {"FIFO", fifo, "", "pipe"},
      {"link to /dev/zero", zero, "", "device"},
      {"directory", folder, "", "directory"},
      {"larger than the cap", write("large", std::string(kMaxRestoreTokenBytes + 1, 'a')), "", "4 KiB"},
      {"not UTF-8", write("latin1", "gr\xfc\xdf\n"), "", "UTF-8"},
      {"truncated sequence", write("cut", "ab\xe2\x82\n"), "", "UTF-8"},
      {"escape sequence", write("escape", "\x1b[31mred\n"), "", "control"},
      {"NUL", write("nul", std::string("ab\0c\n", 5)), "", "control"},
      {"C1 control", write("c1", "ab\xc2\x9b\n"), "", "control"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_restore_token(c.path), c.token);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (*c.logged == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      // Searching backwards from position 0 can match only at the start, so this is a test for the
      // prefix.
      EXPECT_EQ(err.rfind("[portal] ", 0), 0u) << err;
      EXPECT_NE(err.find(c.path.string()), std::string::npos) << err;
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
  }

  // A link where a temporary name could be is never written through: the
  // temporary is a new file, and the token lands in the token file alone.
  const fs::path path = dir / "portal-restore-token";
  // Stands for a file of the user's that the link points to; writing through the link would
  // replace "mine" with the token.
  const fs::path victim = dir / "victim";
  parloo::testing::write_file(victim, "mine");
  fs::create_symlink(victim, dir / "portal-restore-token.tmp");
  ASSERT_TRUE(write_restore_token(path, "next-token").ok());
  EXPECT_EQ(parloo::testing::read_file(victim), "mine");
  EXPECT_EQ(read_restore_token(path), "next-token");
  // Had the planted link been renamed into place, the token would still read back correctly, so
  // the file type is checked as well.
  EXPECT_FALSE(fs::is_symlink(path));
  // Looks for leftovers under the dotted temporary name; a successful write must leave none
  // behind.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".portal-restore-token.tmp")) << entry.path();
  }
  // A token that would not read back as itself is refused, not kept.
  EXPECT_FALSE(write_restore_token(path, "two\nlines").ok());
  EXPECT_FALSE(write_restore_token(path, "bad\xff").ok());
  EXPECT_EQ(read_restore_token(path), "next-token");
}

TEST(PortalShortcutSetting, OptionalAndKeptInThePortalsNotation) {
  struct Case {
    const char* json;
    std::optional<std::string> stored;  // nullopt: the file is refused
  };
  // A missing key and an empty string both mean no choice. Other strings are stored as
  // portal_trigger() spells them. A trigger without a key, or a value that is not a string,
  // refuses the whole file instead of falling back to the default.
  const Case cases[] = {
      {R"({"hotkey":"right_control"})", ""},
      {R"({"portal_shortcut":""})", ""},
      {R"({"portal_shortcut":"ctrl+alt+space"})", "CTRL+ALT+space"},
      {R"({"portal_shortcut":"F8"})", "F8"},
      {R"({"portal_shortcut":"ctrl"})", std::nullopt},
      {R"({"portal_shortcut":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = settings_from_json(Json::parse(c.json));
    // Stops the test on a mismatch, so below a parsed result guarantees that c.stored has a value
    // to dereference.
    ASSERT_EQ(parsed.ok(), c.stored.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->portal_shortcut, *c.stored);
    }
  }
  // Without the setting the file renders as before; with it, the key is added.
  Settings settings;
  EXPECT_EQ(render_settings_file(settings).find("portal_shortcut"), std::string::npos);
  settings.portal_shortcut = "F8";
  // Goes through the rendered text and back, which proves that the writer's key and spelling are
  // ones the parser accepts.
  auto again = settings_from_json(Json::parse(render_settings_file(settings)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->portal_shortcut, "F8");
}
