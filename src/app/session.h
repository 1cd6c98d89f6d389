// Which desktop session Parloo runs in, decided from the environment at
// start-up, and the back ends that choice brings.
#pragma once

#include <string>

#include "storage/datadir.h"

namespace parloo {

enum class SessionKind { X11, Wayland };

struct SessionChoice {
  SessionKind kind = SessionKind::X11;
  // The variable that decided, as NAME=value; empty when none did.
  std::string because;
};

// Wayland when WAYLAND_DISPLAY is set (not empty) or XDG_SESSION_TYPE is
// "wayland"; X11 otherwise, which is also what an unknown session gets.
SessionChoice choose_session(const EnvLookup& env = process_env);

// The one start-up line, without its "[platform]" tag, saying which key
// source the session gets and why.
std::string describe_session(const SessionChoice& choice);

// What a Wayland session's compositor and desktop portals were found to
// offer at start-up.
struct SessionOffers {
  bool wayland_display = false;   // WAYLAND_DISPLAY set and reachable
  bool x_display = false;         // DISPLAY set (Xwayland)
  bool data_control = false;      // a data-control protocol
  bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1
  bool portals_probed = false;    // the portal front end was asked
  bool global_shortcuts = false;  // org.freedesktop.portal.GlobalShortcuts
  bool remote_desktop = false;    // org.freedesktop.portal.RemoteDesktop
};

enum class ClipboardRoute { X11, DataControl, None };
enum class KeystrokeRoute { XTest, VirtualKeyboard, RemoteDesktop, None };

// The back ends one session gets.
struct SessionRoutes {
  bool gtk_on_x11 = true;          // GTK (windows, overlay) on X11 / Xwayland
  bool x11_key_listener = true;    // XInput2 raw keys
  bool global_shortcuts = false;   // the key through the GlobalShortcuts portal
  ClipboardRoute clipboard = ClipboardRoute::X11;
  KeystrokeRoute keystroke = KeystrokeRoute::XTest;
  // The wlroots route of today: data-control + virtual keyboard together.
  bool wlroots_paste() const {
    return clipboard == ClipboardRoute::DataControl && keystroke == KeystrokeRoute::VirtualKeyboard;
  }
  bool uses_portals() const { return global_shortcuts || keystroke == KeystrokeRoute::RemoteDesktop; }
};

// Whether start-up must ask the portal front end: only a Wayland session
// whose compositor lacks the wlroots paste protocols (sway keeps its route
// untouched).
bool portals_needed(const SessionChoice& choice, const SessionOffers& offers);

// X11 sessions: X11 everything. Wayland with data-control and a virtual
// keyboard: the wlroots route. Otherwise the portals where offered: the key
// through GlobalShortcuts, the keystroke through RemoteDesktop; the clipboard
// through data-control (KDE), else X11 with GTK on Xwayland (GNOME, which
// has neither data-control nor layer-shell). Compositor binds work in every
// session.
SessionRoutes choose_routes(const SessionChoice& choice, const SessionOffers& offers);

// The start-up line for a Wayland session whose routes were chosen with
// offers (without the "[platform]" tag).
std::string describe_routes(const SessionChoice& choice, const SessionOffers& offers, const SessionRoutes& routes);

}  // namespace parloo
