// Linux system services, on Xlib alone (no GTK) so that the command line can
// offer them: permissions as the display reports them, launch at login
// through the XDG autostart entry, opening addresses with xdg-open, and
// starting the desktop program.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "storage/app_state.h"
#include "core/error.h"

namespace parloo::desktop {

struct PermissionStatus {
  // X11: the display offers XTest (the paste keystroke). Wayland: the
  // compositor offers a virtual keyboard and data control.
  bool accessibility = false;
  // X11: the display offers XInput2 raw key events. Wayland: a compositor
  // bind has reached this instance ("parloo hotkey ..." since start-up).
  bool input_monitoring = false;
  bool wayland = false;
};

// Asks the display or compositor afresh.
PermissionStatus get_permissions();
// {"accessibility": bool, "input_monitoring": bool}, plus
// "session": "wayland" in a Wayland session.
std::string permissions_json(const PermissionStatus& status);

// A compositor bind reached the instance; kept in memory for this run only
// (nothing else says whether the compositor has the binds).
void note_compositor_bind();
bool compositor_bind_seen();

// True for a Wayland session (XDG_SESSION_TYPE "wayland" or WAYLAND_DISPLAY set).
bool wayland_session();

// Whether ~/.config/autostart/com.parloo.app.desktop exists (false without HOME).
bool launch_at_login_enabled();
// Writes or removes the autostart entry for the running program; errors:
// "HOME is not set" or the file system's message.
Status set_launch_at_login(bool enabled);

// The running program's full path.
Result<std::string> executable_path();

// Where the desktop program (parloo-desktop) may sit for the command program
// at command_program: beside it (a build directory), then
// ../libexec/parloo/ (an installation). Fixed places only, never PATH.
std::vector<std::filesystem::path> desktop_program_candidates(const std::filesystem::path& command_program);
// The reverse: the command program (parloo) for the path of a program beside
// it or in its ../libexec/parloo (parloo-desktop, parloo-cli).
std::filesystem::path command_program_for(const std::filesystem::path& desktop_program);
// The user-facing program's full path: the running program's, or the
// command program's when parloo-desktop or parloo-cli runs.
Result<std::string> command_program_path();
// Replaces this process with the desktop program found for the command
// program (desktop_program_candidates), with the same arguments. Returns only on
// failure, with exit code 1 after one line on err.
int exec_desktop_program(char** argv, std::ostream& err);

// Permissions, launch at login and the file manager on Linux; what the
// command line and the desktop application both offer their commands.
PlatformServices linux_services();

// Starts `xdg-open target` without a shell and without waiting; a failure to
// start is ignored.
void open_with_system(const std::string& target);

// Opens target with `xdg-open` and waits up to `wait` for it to answer: a
// program that cannot start or xdg-open's failure is an error with the
// reason; still running after `wait` counts as opened (it is reaped later).
// Blocks: for worker threads.
Status open_with_system_checked(const std::string& target,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

// Whether OpenGL on this display would run on a GPU. It cannot without a DRM
// render node (/dev/dri/renderD*), on an X server that offers neither DRI3 nor
// DRI2 (Xvfb, Xvnc, a remote display: GLX falls back to Mesa's software
// rasteriser) unless it is NVIDIA's, or with LIBGL_ALWAYS_SOFTWARE set. display: an X Display*, or
// nullptr for a display that is not X11 (only the render node counts then).
bool gpu_rendering_available(void* display);

}  // namespace parloo::desktop
