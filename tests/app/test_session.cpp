// The session choice at start-up, from the environment alone.
#include <gtest/gtest.h>

#include <map>

#include "app/session.h"

using namespace parloo;

namespace {

// The lookup keeps its own copy of the map, so it stays valid after the argument is gone. A
// variable set to "" comes back as an empty string, not as nullopt, which lets the cases tell
// empty from unset.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    if (auto found = vars.find(name); found != vars.end()) return found->second;
    return std::nullopt;
  };
}

}  // namespace

TEST(Session, ChoiceFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    SessionKind kind;
    std::string because;
  };
  // A non-empty WAYLAND_DISPLAY decides first, then XDG_SESSION_TYPE=wayland, and everything else
  // is X11. An empty WAYLAND_DISPLAY counts as unset, so with DISPLAY=:0 the choice is X11. With
  // no display named, X11 is still chosen but the reason is empty.
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, SessionKind::X11, "DISPLAY=:0"},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, SessionKind::X11, "DISPLAY=:0"},
      {{{"WAYLAND_DISPLAY", "wayland-1"}}, SessionKind::Wayland, "WAYLAND_DISPLAY=wayland-1"},
      // Xwayland sets DISPLAY too: WAYLAND_DISPLAY wins.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, SessionKind::Wayland, "WAYLAND_DISPLAY=wayland-0"},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, SessionKind::Wayland, "XDG_SESSION_TYPE=wayland"},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, SessionKind::X11, "DISPLAY=:0"},
      {{{"XDG_SESSION_TYPE", "tty"}}, SessionKind::X11, ""},
      {{}, SessionKind::X11, ""},
  };
  for (const auto& c : cases) {
    SessionChoice choice = choose_session(env_of(c.env));
    EXPECT_EQ(choice.kind, c.kind) << c.because;
    EXPECT_EQ(choice.because, c.because);
  }
}

TEST(Session, StartUpLineSaysWhichKeySourceAndWhy) {
  struct Case {
    SessionChoice choice;
    std::string line;
  };
  // The reason appears in brackets. An empty one selects a separate wording, so the line does not
  // show empty brackets.
  const Case cases[] = {
      {{SessionKind::Wayland, "WAYLAND_DISPLAY=wayland-1"},
       "Wayland session (WAYLAND_DISPLAY=wayland-1): keys from compositor binds (parloo hotkey "
       "press/release/cancel); the X11 key listener is not started"},
      {{SessionKind::X11, "DISPLAY=:0"}, "X11 session (DISPLAY=:0): keys from the X11 key listener (XInput2 raw events)"},
      {{SessionKind::X11, ""},
       "no Wayland session and no DISPLAY: keys from the X11 key listener (XInput2 raw events)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_session(c.choice), c.line);
}
