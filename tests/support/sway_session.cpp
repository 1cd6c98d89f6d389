/*
 * Runs a headless sway as nobody from a test that is root, and lets root clients reach it. The
 * constructor prepares the directories, starts sway and waits for its two sockets; it reports
 * trouble through started() and failure(). The IPC socket's path is known only after a successful
 * start, and env() passes it to swaymsg(), start() and run(), so those need started() to be true.
 */
#include "sway_session.h"

#include <sys/stat.h>
#include <unistd.h>

namespace parloo::testing {

namespace fs = std::filesystem;

bool installed(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    if (::access((dir + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::optional<std::string> SwaySession::unavailable() {
  if (!installed("sway") || !installed("setpriv") || !installed("swaymsg")) {
    return "sway, swaymsg or setpriv is not installed (scripts/deps.sh installs them)";
  }
  // Giving files to another user and switching to that user both need root.
  if (::geteuid() != 0) return "sway runs as nobody, which needs root to set up";
  return std::nullopt;
}

SwaySession::SwaySession(const std::string& config) {
  runtime_ = temp_.path() / "runtime";
  fs::create_directory(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  // sway creates its sockets here as nobody, so the directory must be nobody's. An early return
  // leaves started_ false.
  if (::chown(runtime_.c_str(), kNobody, kNobody) != 0) return;
  // Stays root's, unlike the runtime directory, because the program that uses it as TMPDIR runs as
  // root.
  fs::create_directory(temp_.path() / "tmp");
  fs::permissions(temp_.path() / "tmp", fs::perms::owner_all, fs::perm_options::replace);
  // Nobody passes through to its runtime directory and the program copies.
  ::chmod(temp_.path().c_str(), 0711);
  const fs::path config_file = runtime_ / "sway.conf";
  write_file(config_file, config);
  if (::chown(config_file.c_str(), kNobody, kNobody) != 0) return;
  // setpriv replaces itself with sway, so sway_ refers to sway and stop() reaches it. The ids must
  // match kNobody, and --clear-groups drops root's extra groups. The headless backend and the
  // pixman renderer need neither a screen nor a GPU.
  sway_ = Child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/sway", "-c",
                 config_file.string()},
                {{"XDG_RUNTIME_DIR", runtime_.string()},
                 {"HOME", runtime_.string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"WLR_BACKENDS", "headless"},
                 {"WLR_RENDERER", "pixman"},
                 {"WLR_LIBINPUT_NO_DEVICES", "1"}},
                temp_.path() / "sway.log");
  // Both sockets must exist: wayland-1 for clients and the IPC socket for swaymsg. The fresh
  // runtime directory holds no older display, so env() can use the fixed name wayland-1.
  started_ = wait_until(
      [&] {
        if (!fs::exists(runtime_ / "wayland-1")) return false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(runtime_, ec)) {
          // The name contains the user and process ids, as in sway-ipc.65534.4321.sock, so it is
          // found by its prefix.
          if (entry.path().filename().string().starts_with("sway-ipc.")) {
            ipc_socket_ = entry.path();
            return true;
          }
        }
        return false;
      },
      10s);
}

// Stopped before temp_ removes the directory with sway's sockets and log.
SwaySession::~SwaySession() { sway_.stop(); }

std::string SwaySession::failure() const {
  return "sway did not start here (no wayland-1 and IPC socket after 10 s); its log: " +
         read_file(temp_.path() / "sway.log").substr(0, 2000);
}

std::map<std::string, std::string> SwaySession::env() const {
  return {{"XDG_RUNTIME_DIR", runtime_.string()},
          {"WAYLAND_DISPLAY", "wayland-1"},
          {"SWAYSOCK", ipc_socket_.string()},
          {"PATH", "/usr/bin:/bin"},
          {"HOME", runtime_.string()}};
}

// swaymsg finds this sway through SWAYSOCK, not through an argument.
ProcessResult SwaySession::swaymsg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/swaymsg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env());
}

// Logs share the directory with sway's own, so log_name must not be "sway.log", which failure()
// reads.
Child SwaySession::start(const std::vector<std::string>& argv, const std::string& log_name,
                         const std::map<std::string, std::string>& extra) const {
  auto environment = env();
  for (const auto& [key, value] : extra) environment[key] = value;
  return Child(argv, environment, temp_.path() / log_name);
}

// Waits for the program and returns its output in the result instead of a log file; extra wins
// over env() here too.
ProcessResult SwaySession::run(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& extra) const {
  auto environment = env();
  for (const auto& [key, value] : extra) environment[key] = value;
  return run_process(argv, environment);
}

}  // namespace parloo::testing
