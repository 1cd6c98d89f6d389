// Linux desktop services: permissions as the display reports them, launch at
// login through the XDG autostart entry, opening addresses with xdg-open, and
// the focused application's window class.
#pragma once

#include <chrono>
#include <string>

#include "error.h"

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

// Opens target with `xdg-open` and waits up to `wait` for it to answer: a
// program that cannot start or xdg-open's failure is an error with the
// reason; still running after `wait` counts as opened (it is reaped later).
// Blocks: for worker threads.
Status open_with_system_checked(const std::string& target,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

// The class name (second WM_CLASS string) of the active window
// (_NET_ACTIVE_WINDOW, else the input focus); "" when none is found. Uses its
// own display connection, so any thread may call it.
std::string active_window_class();
// The same on an open connection (a Display*) that the caller owns.
std::string active_window_class_on(void* display);

}  // namespace parloo::desktop
