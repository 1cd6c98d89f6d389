// The few small shapes every desktop back end fills, and the pick per session.
// Three folders implement them; app/session.h decides which one a session
// uses (choose_routes) and app.cpp starts it.
//
//   key source       presses reach a HotkeySender (keys/hotkey.h).
//                      x11/x11_keys.h          start_key_listener_or_log: XInput2
//                      portal/global_shortcuts GlobalShortcuts: bind events into a
//                                              HotkeyStateMachine
//                      wayland/                none: the compositor's binds run
//                                              "parloo hotkey ..." (the instance socket)
//                    Not one signature: a listener owns the sender, a bind
//                    source feeds the shared state machine, so app.cpp wires
//                    each as it comes.
//   paste back end   a ClipboardBackend (paste/clipboard.h) installed behind
//                    paste(): install_session_paste below.
//                      x11/x11_paste.h         make_x11_clipboard_backend: XTest
//                      wayland/wayland_paste.h make_wayland_paste_backend:
//                                              data-control + virtual keyboard
//                      portal/portal_paste.h   make_portal_paste_backend: either
//                                              clipboard, the keystroke by RemoteDesktop
//   focused app      FocusedApp: the target application's name for history.
//                      x11/active_window.h     active_window_class
//                      wayland/focused_app.h   focused_app_id: sway IPC, else the
//                                              foreign-toplevel list
//                      portal                  none: GNOME and KWin name it to no client
//   overlay surface  where the overlay window shows (shell.h's Shell picks by
//                    ShellOptions::wayland, on ScreenRect areas).
//                      x11/overlay_shape.h     an override-redirect popup, shaped
//                                              without a compositing manager
//                      wayland/layer_overlay.h a layer surface on the focused output
//                      portal                  whichever GTK runs on
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/session.h"

namespace parloo::desktop {

namespace portal {
class RemoteDesktop;
}

// An area of the screen in the desktop's pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The focused application's name ("" when unknown). Any thread; blocking.
using FocusedApp = std::function<std::string()>;
FocusedApp focused_app_lookup(bool wayland, bool portals);

// Installs the session's paste back end behind paste(), or logs why nothing
// can paste. keyboard: the RemoteDesktop session when the keystroke goes
// through the portal.
void install_session_paste(const SessionRoutes& routes, bool wayland,
                           const std::shared_ptr<portal::RemoteDesktop>& keyboard);

}  // namespace parloo::desktop
