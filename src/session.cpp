#include "session.h"

namespace parloo {

SessionChoice choose_session(const EnvLookup& env) {
  if (auto display = env("WAYLAND_DISPLAY"); display && !display->empty()) {
    return {SessionKind::Wayland, "WAYLAND_DISPLAY=" + *display};
  }
  if (auto type = env("XDG_SESSION_TYPE"); type && *type == "wayland") {
    return {SessionKind::Wayland, "XDG_SESSION_TYPE=wayland"};
  }
  if (auto display = env("DISPLAY"); display && !display->empty()) {
    return {SessionKind::X11, "DISPLAY=" + *display};
  }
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

}  // namespace parloo
