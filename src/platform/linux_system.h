// Linux desktop services: permissions as the display reports them, launch at
// login through the XDG autostart entry, opening addresses with xdg-open, and
// the focused application's window class.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "error.h"
#include "history.h"

namespace parloo::desktop {

struct PermissionStatus {
  bool accessibility = false;     // the display offers XTest (the paste keystroke)
  bool input_monitoring = false;  // the display offers XInput2 raw key events
};

// Asks the display afresh. Both false on a Wayland session, where an X client
// sees only other X clients' keys (one line on standard error says so).
PermissionStatus get_permissions();
// {"accessibility": bool, "input_monitoring": bool}
std::string permissions_json(const PermissionStatus& status);

// True for a Wayland session (XDG_SESSION_TYPE "wayland" or WAYLAND_DISPLAY set).
bool wayland_session();

// Whether ~/.config/autostart/com.parloo.app.desktop exists (false without HOME).
bool launch_at_login_enabled();
// Writes or removes the autostart entry for the running program; errors:
// "HOME is not set" or the file system's message.
Status set_launch_at_login(bool enabled);

// The running program's full path.
Result<std::string> executable_path();

// Starts `xdg-open target` without a shell and without waiting; a failure to
// start is ignored.
void open_with_system(const std::string& target);

// Whether OpenGL on this display would run on a GPU. It cannot without a DRM
// render node (/dev/dri/renderD*), on an X server that offers neither DRI3 nor
// DRI2 (Xvfb, Xvnc, a remote display: GLX falls back to Mesa's software
// rasteriser) unless it is NVIDIA's, or with LIBGL_ALWAYS_SOFTWARE set. display: an X Display*, or
// nullptr for a display that is not X11 (only the render node counts then).
bool gpu_rendering_available(void* display);

// An installed application as its desktop entry describes it.
struct DesktopEntry {
  std::string id;                // "google-chrome.desktop"
  std::string startup_wm_class;  // StartupWMClass, "" when absent
  std::string name;              // Name, in the user's language
};

// The name of the application a window class belongs to: the entry whose
// StartupWMClass is the class (exactly, else ignoring case), else the entry
// whose file id without ".desktop" is the class ignoring case, else whose
// id's last dotted part is ("org.mozilla.firefox" for "firefox"); "" when
// none matches.
std::string application_name_for_class(const std::vector<DesktopEntry>& entries, std::string_view wm_class);

// The installed applications (GIO's view of the XDG data directories).
std::vector<DesktopEntry> installed_applications();

// Names for many classes at once; classes without an application are left out.
parloo::AppNames application_names(const std::vector<std::string>& wm_classes);

// The class name (second WM_CLASS string) of the active window
// (_NET_ACTIVE_WINDOW, else the input focus); "" when none is found. Uses its
// own display connection, so any thread may call it.
std::string active_window_class();
// The same on an open connection (a Display*) that the caller owns.
std::string active_window_class_on(void* display);

}  // namespace parloo::desktop
