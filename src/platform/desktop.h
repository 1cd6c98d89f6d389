// The platform layer: what Parloo needs from a Linux desktop, and where it is.
// Start-up (app.h) includes this map; each piece has its own header.
//
// Shared pieces, every session:
//   app.h            run_app: start-up, the session's back ends, the loop
//   backends.h       the shapes each back end fills (key source, paste back
//                    end, focused app, overlay surface) and the per-session pick
//   main_thread.h    init_gtk (on X11 or Wayland), post_to_main, call_on_main
//   shell.h          Shell: windows "main" and "overlay" with the embedded
//                    pages (shell.cpp, overlay_window.cpp), the command/event
//                    bridge (web_bridge.cpp), run/quit
//   tray.h           Tray with "Settings…" and "Quit"; set_default_window_icon
//   assets.h         the embedded page files
//   linux_system.h   permissions, launch at login, open_with_system (Xlib and
//                    no GTK: the command line links it)
//   desktop_apps.h   applications' names from their desktop entries
//   gnome_shortcut.h GNOME's custom shortcut running "parloo hotkey toggle"
//
// Back ends, one folder each (app/session.h picks the routes):
//   x11/       XInput2 key listener (x11_keys.h), XTest paste on the X
//              clipboard (x11_paste.h), the active window's class
//              (active_window.h), the overlay's shape (overlay_shape.h),
//              X error handling (x11_errors.h)
//   wayland/   data-control clipboard and virtual keyboard paste
//              (wayland_paste.h), the focused app by sway's IPC or the
//              foreign-toplevel list (focused_app.h), the layer-shell overlay
//              (layer_overlay.h); keys come from compositor binds
//   portal/    xdg-desktop-portal over GDBus (portal_bus.h): the key by
//              GlobalShortcuts, the paste keystroke by RemoteDesktop
//              (portal_paste.h)
#pragma once

#include "platform/backends.h"
#include "platform/linux_system.h"
#include "platform/main_thread.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/x11/active_window.h"
#include "platform/x11/x11_keys.h"
#include "platform/x11/x11_paste.h"
