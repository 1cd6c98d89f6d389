/*
 * Decides which back ends a desktop session gets and words that decision for the log. The
 * environment first yields a session kind with the variable that settled it. For Wayland, the
 * offers found at start-up then say whether the portals must be asked, and the routes are chosen
 * from the complete offers. The functions keep no state, so the caller passes the same choice and
 * offers along from step to step.
 */
#include "app/session.h"

namespace parloo {

SessionChoice choose_session(const EnvLookup& env) {
  // Looked at before DISPLAY because a Wayland session with Xwayland usually sets both, and would
  // otherwise be taken for X11.
  if (auto display = env("WAYLAND_DISPLAY"); display && !display->empty()) {
    return {SessionKind::Wayland, "WAYLAND_DISPLAY=" + *display};
  }
  if (auto type = env("XDG_SESSION_TYPE"); type && *type == "wayland") {
    return {SessionKind::Wayland, "XDG_SESSION_TYPE=wayland"};
  }
  if (auto display = env("DISPLAY"); display && !display->empty()) {
    return {SessionKind::X11, "DISPLAY=" + *display};
  }
  // An empty reason marks the fallback, which the description below words differently from a real
  // X11 session.
  return {SessionKind::X11, ""};
}

std::string describe_session(const SessionChoice& choice) {
  std::string why = choice.because.empty() ? "" : " (" + choice.because + ")";
  if (choice.kind == SessionKind::Wayland) {
    return "Wayland session" + why +
           ": keys from compositor binds (parloo hotkey press/release/cancel); the X11 key listener is "
           "not started";
  }
  if (choice.because.empty()) {
    return "no Wayland session and no DISPLAY: keys from the X11 key listener (XInput2 raw events)";
  }
  return "X11 session" + why + ": keys from the X11 key listener (XInput2 raw events)";
}

bool portals_needed(const SessionChoice& choice, const SessionOffers& offers) {
  // One protocol is not enough: data-control without a virtual keyboard still needs a portal for
  // the keystroke.
  return choice.kind == SessionKind::Wayland && !(offers.data_control && offers.virtual_keyboard);
}

SessionRoutes choose_routes(const SessionChoice& choice, const SessionOffers& offers) {
  SessionRoutes routes;
  // The defaults of the struct are the complete X11 set, so nothing needs changing.
  if (choice.kind == SessionKind::X11) return routes;
  routes.x11_key_listener = false;
  // With both protocols present the portals are left out, even where they are offered.
  if (offers.data_control && offers.virtual_keyboard) {
    routes.gtk_on_x11 = false;
    routes.clipboard = ClipboardRoute::DataControl;
    routes.keystroke = KeystrokeRoute::VirtualKeyboard;
    return routes;
  }
  routes.global_shortcuts = offers.global_shortcuts;
  // The virtual keyboard is preferred and RemoteDesktop is used only without it. Keystroke and
  // clipboard are chosen separately, so one can be None while the other works.
  if (offers.virtual_keyboard) routes.keystroke = KeystrokeRoute::VirtualKeyboard;
  else if (offers.remote_desktop) routes.keystroke = KeystrokeRoute::RemoteDesktop;
  else routes.keystroke = KeystrokeRoute::None;
  if (offers.data_control) {
    routes.clipboard = ClipboardRoute::DataControl;
    routes.gtk_on_x11 = false;
  } else if (offers.x_display) {
    // The X11 clipboard goes through GTK, so the two are set together. With only DISPLAY and
    // RemoteDesktop offered, the result is an X11 clipboard, a portal keystroke and GTK on
    // Xwayland.
    routes.clipboard = ClipboardRoute::X11;
    routes.gtk_on_x11 = true;
  } else {
    routes.clipboard = ClipboardRoute::None;
    routes.gtk_on_x11 = false;
  }
  return routes;
}

std::string describe_routes(const SessionChoice& choice, const SessionOffers& offers, const SessionRoutes& routes) {
  // Unless the portals were asked, there is nothing to add to the plain session line.
  if (choice.kind == SessionKind::X11 || !offers.portals_probed) return describe_session(choice);
  std::string why = choice.because.empty() ? "" : " (" + choice.because + ")";
  // The bracket names what was found: with data-control alone it reads "data-control offered, no
  // virtual keyboard". If the display was not reachable, neither protocol is mentioned.
  std::string out = "Wayland session" + why + " without the wlroots paste protocols (" +
                    (offers.wayland_display ? std::string(offers.data_control ? "data-control offered, " : "no data-control, ") +
                                                  (offers.virtual_keyboard ? "virtual keyboard offered" : "no virtual keyboard")
                                            : std::string("no Wayland display reachable")) +
                    "): keys from ";
  out += routes.global_shortcuts ? "the GlobalShortcuts portal and compositor binds"
                                 : "compositor binds (the portal front end offers no GlobalShortcuts)";
  out += "; paste keystroke through ";
  switch (routes.keystroke) {
    case KeystrokeRoute::RemoteDesktop: out += "the RemoteDesktop portal"; break;
    case KeystrokeRoute::VirtualKeyboard: out += "the virtual keyboard"; break;
    case KeystrokeRoute::XTest: out += "XTest"; break;
    case KeystrokeRoute::None: out += "nothing (no virtual keyboard and no RemoteDesktop portal)"; break;
  }
  out += "; clipboard through ";
  switch (routes.clipboard) {
    case ClipboardRoute::DataControl: out += "data-control"; break;
    case ClipboardRoute::X11: out += "X11 (GTK on Xwayland)"; break;
    case ClipboardRoute::None: out += "nothing (no data-control and no DISPLAY)"; break;
  }
  out += "; the portals' Clipboard interface is not used (Debian 12's front end has none)";
  return out;
}

}  // namespace parloo
