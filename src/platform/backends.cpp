// The per-session pick of the focused-app look-up and the paste back end
// among the x11/, wayland/ and portal/ folders (backends.h).
#include "platform/backends.h"

#include "core/error.h"
#include "paste/clipboard.h"
#include "platform/portal/portal_paste.h"
#include "platform/portal/remote_desktop.h"
#include "platform/wayland/focused_app.h"
#include "platform/wayland/wayland_paste.h"
#include "platform/x11/active_window.h"
#include "platform/x11/x11_paste.h"

namespace parloo::desktop {

FocusedApp focused_app_lookup(bool wayland, bool portals) {
  if (portals) {
    // GNOME names the focused window to no client, and KWin offers no
    // foreign-toplevel list: recorded as unknown rather than guessed.
    return [] { return std::string(); };
  }
  if (wayland) return [] { return wayland::focused_app_id(); };
  return [] { return active_window_class(); };
}

void install_session_paste(const SessionRoutes& routes, bool wayland,
                           const std::shared_ptr<portal::RemoteDesktop>& keyboard) {
  // Under Wayland the paste goes through the compositor's data-control and
  // virtual-keyboard protocols, which reach native and Xwayland windows alike.
  // In portal sessions the keystroke goes through RemoteDesktop and the
  // clipboard through data-control (KDE) or X11 on Xwayland (GNOME).
  if (routes.keystroke == KeystrokeRoute::RemoteDesktop) {
    if (routes.clipboard == ClipboardRoute::X11) {
      install_paste_backend(portal::make_portal_paste_backend(make_x11_clipboard_backend(), keyboard));
    } else if (routes.clipboard == ClipboardRoute::DataControl) {
      WaylandPasteOptions paste_options;
      paste_options.keystroke = [keyboard] {
        if (auto sent = keyboard->press(portal::paste_keysyms(false)); !sent) {
          log_line("[paste]", "the paste shortcut did not go through the desktop portal: " + sent.error().message);
        }
      };
      if (auto backend = make_wayland_paste_backend(std::move(paste_options))) {
        install_paste_backend(std::move(*backend));
      } else {
        log_line("[paste]", backend.error().message);
      }
    } else {
      log_line("[paste]", "no clipboard is reachable: the compositor offers no data-control and no X display is set");
    }
  } else if (wayland && routes.gtk_on_x11 && routes.keystroke == KeystrokeRoute::None) {
    log_line("[paste]", "the compositor offers no virtual keyboard and the desktop portals no RemoteDesktop, "
                        "so Parloo cannot paste here");
  } else if (wayland) {
    install_wayland_paste([] { return wayland::focused_app_id(); });
  } else {
    install_x11_paste();
  }
}

}  // namespace parloo::desktop
