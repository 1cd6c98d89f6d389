#include "platform/linux_system.h"
#include "core/files.h"
#include "keys/hyprland_config.h"
#include "app/programs.h"
#include "core/jsonio.h"
#include "app/permissions.h"
#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/wayland_paste.h"
#include "platform/x11/x11_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

// Xlib defines Status and Bool as macros; this code means its own.
#undef Status
#undef Bool

namespace parloo::desktop {

namespace fs = std::filesystem;

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

namespace {
std::atomic<bool> bind_seen{false};
}

void note_compositor_bind() { bind_seen.store(true, std::memory_order_relaxed); }
bool compositor_bind_seen() { return bind_seen.load(std::memory_order_relaxed); }

namespace {

// A bind written into sway's or Hyprland's configuration counts before its
// first press: until then nothing else shows that the key will reach Parloo.
bool compositor_bind_configured() {
  const char* hyprland = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  const char* home = std::getenv("HOME");
  if (hyprland && *hyprland && home && *home) {
    auto config = read_whole_file(hyprland_config_path(home, std::getenv("XDG_CONFIG_HOME")), kMaxHyprlandConfigBytes);
    if (config.outcome == ReadOutcome::Read && hyprland_config_binds_hotkey(config.content)) return true;
  }
  const char* sock = std::getenv("SWAYSOCK");
  if (!sock || !*sock) return false;
  auto config = wayland::sway_request(sock, wayland::kSwayGetConfig, "", std::chrono::milliseconds(300));
  return config && wayland::sway_config_binds_hotkey(*config);
}

}  // namespace

PermissionStatus get_permissions() {
  PermissionStatus status;
  if (wayland_session()) {
    status.wayland = true;
    status.input_monitoring = compositor_bind_seen() || compositor_bind_configured();
    status.accessibility = wayland_paste_protocols_offered();
    return status;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return status;
  keep_x_errors(display);
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    int major = 2, minor = 0;
    status.input_monitoring = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
  }
  int major = 0, minor = 0;
  status.accessibility = XTestQueryExtension(display, &event, &error, &major, &minor) == True;
  XCloseDisplay(display);
  return status;
}

std::string permissions_json(const PermissionStatus& status) {
  return std::string("{\"accessibility\":") + (status.accessibility ? "true" : "false") +
         ",\"input_monitoring\":" + (status.input_monitoring ? "true" : "false") +
         (status.wayland ? ",\"session\":\"wayland\"}" : "}");
}

bool launch_at_login_enabled() {
  const char* home = std::getenv("HOME");
  // An empty HOME would put the entry under the working directory.
  if (!home || !*home) return false;
  std::error_code ec;
  auto path = autostart_entry_path(home, std::getenv("XDG_CONFIG_HOME"));
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Result<std::string> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return path.string();
}

Status set_launch_at_login(bool enabled) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return make_error("HOME is not set");
  auto path = autostart_entry_path(home, std::getenv("XDG_CONFIG_HOME"));
  std::error_code ec;
  if (!enabled) {
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
    if (!fs::remove(path, ec) && ec) return make_error(ec.message());
    return {};
  }
  // The user-facing program, also when the desktop program asks.
  auto program = command_program_path();
  if (!program) return program.error();
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error(ec.message());
  SaveOptions options;
  options.sync = false;
  return save_file_atomically(path, autostart_desktop_entry(*program), options);
}

namespace {

// Starts `xdg-open target` with its output discarded; 0 or the errno. No
// shell: the target is one argument whatever it holds. posix_spawn rather
// than GLib's spawn, so the command line needs no GLib.
int spawn_xdg_open(const std::string& target, pid_t& pid) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int failed = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed;
}

}  // namespace

void open_with_system(const std::string& target) {
  pid_t pid = 0;
  if (spawn_xdg_open(target, pid) != 0) return;
  // Reaped in the background so a long-running program keeps no zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

namespace {

constexpr const char* kDesktopProgram = "parloo-desktop";
constexpr const char* kCommandProgram = "parloo";

}  // namespace

std::vector<fs::path> desktop_program_candidates(const fs::path& command_program) {
  const fs::path dir = command_program.parent_path();
  return {dir / kDesktopProgram, (dir / ".." / "libexec" / "parloo" / kDesktopProgram).lexically_normal()};
}

fs::path command_program_for(const fs::path& desktop_program) {
  const fs::path dir = desktop_program.parent_path();
  if (dir.filename() == "parloo" && dir.parent_path().filename() == "libexec") {
    return (dir / ".." / ".." / "bin" / kCommandProgram).lexically_normal();
  }
  return dir / kCommandProgram;
}

Result<std::string> command_program_path() {
  auto self = executable_path();
  if (!self) return self;
  const fs::path name = fs::path(*self).filename();
  if (name != kDesktopProgram && name != kCommandLineProgram) return self;
  return command_program_for(*self).string();
}

int exec_desktop_program(char** argv, std::ostream& err) {
  // Found from parloo's place, which parloo-cli shares in a build directory
  // but not in an installation.
  auto self = command_program_path();
  if (!self) {
    err << "parloo: cannot find the desktop program: " << self.error().message << "\n";
    return 1;
  }
  const auto candidates = desktop_program_candidates(*self);
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    ::execv(candidate.c_str(), argv);
    err << "parloo: cannot start the desktop program " << candidate.string() << ": " << std::strerror(errno)
        << "\n";
    return 1;
  }
  err << "parloo: the desktop program is missing (looked for " << candidates[0].string() << " and "
      << candidates[1].string() << "); reinstall Parloo. parloo call, transcribe and hotkey work without it\n";
  return 1;
}

PlatformServices linux_services() {
  PlatformServices services;
  services.permissions_json = [] { return permissions_json(get_permissions()); };
  services.request_permission = [](const std::string&) {};  // nothing to ask for on X11
  services.launch_at_login = [] { return launch_at_login_enabled(); };
  services.set_launch_at_login = [](bool enabled) { return set_launch_at_login(enabled); };
  services.reveal_folder = [](const std::string& path) { return open_with_system_checked(path); };
  return services;
}

Status open_with_system_checked(const std::string& target, std::chrono::milliseconds wait) {
  pid_t pid = 0;
  if (int failed = spawn_xdg_open(target, pid)) {
    // posix_spawnp's ENOENT is about the program, not the target.
    if (failed == ENOENT) {
      return make_error("Could not open " + target + ": xdg-open is not installed (it comes with xdg-utils)");
    }
    return make_error("Could not open " + target + ": could not start xdg-open: " + std::strerror(failed));
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    // Some desktops keep xdg-open running as long as the file manager: reap it later.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
  if (done < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return {};
  // xdg-open's documented exit codes.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string reason = code == 2   ? "it does not exist"
                       : code == 3 ? "no program to open it with was found"
                       : code == 4 ? "the program to open it with failed"
                                   : "xdg-open failed" + (code >= 0 ? " (exit " + std::to_string(code) + ")" : "");
  return make_error("Could not open " + target + ": " + reason);
}

bool gpu_rendering_available(void* connection) {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && std::string_view(software) != "0") return false;
  bool render_node = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) render_node = true;
  }
  if (!render_node) return false;
  auto* display = static_cast<Display*>(connection);
  if (!display) return true;
  // NVIDIA's own X driver renders on the GPU without offering DRI.
  int opcode, event, error;
  return XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
         XQueryExtension(display, "DRI2", &opcode, &event, &error) ||
         XQueryExtension(display, "NV-GLX", &opcode, &event, &error);
}

}  // namespace parloo::desktop
