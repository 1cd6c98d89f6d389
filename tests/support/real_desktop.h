// A session for the real desktops' own pieces (KWin, mutter, weston and
// their portal back ends): a temporary HOME with XDG directories and a 0700
// runtime directory, logs, and a private session bus that starts nothing on
// demand (each test starts what it needs). Header-only.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "support.h"

namespace parloo::testing {

// A test checks bus_up() first, then starts services with start() or keep() and short commands
// with run(). These copy env at the moment of the call, so a later change to env reaches only
// programs started after it.
class RealDesktop {
 public:
  RealDesktop() {
    namespace fs = std::filesystem;
    const fs::path home = temp_.path();
    fs::create_directories(home / "runtime");
    // replace sets exactly 0700 whatever the umask was; the XDG rules want a runtime directory
    // that only its owner can enter.
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(home / "logs");
    for (const char* dir : {".config", ".local/share/applications", ".cache"}) fs::create_directories(home / dir);
    env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", (home / "runtime").string()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"NO_AT_BRIDGE", "1"},
        {"LANG", "C.UTF-8"},
    };
    // env is built from nothing, so the sanitizer options of the test process are carried over by
    // hand. An unset one is left out, not passed as an empty value.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(keep)) env[keep] = value;
    }
    // The configuration names no service directory, which is why the bus starts nothing on demand.
    // Its policy lets a client own whatever name it asks for, so a portal back end can claim its
    // own. unix:dir= leaves the socket's file name to the daemon.
    write_file(home / "session-bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                   (home / "runtime").string() +
                   "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    // With --nofork the daemon stays the direct child, so stopping bus_ ends the bus itself.
    // --print-address=1 puts the chosen address on standard output, where the next step reads it.
    bus_ = start({"dbus-daemon", "--config-file=" + (home / "session-bus.conf").string(), "--nofork", "--nopidfile",
                  "--print-address=1"},
                 "dbus.log");
    // Without an address in ten seconds the variable stays absent and the constructor still
    // returns; bus_up() looks for exactly this variable.
    if (auto address = bus_.read_line(std::chrono::seconds(10))) env["DBUS_SESSION_BUS_ADDRESS"] = *address;
  }
  ~RealDesktop() {
    // The last started ends first.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->stop();
    // The bus goes after the kept services because they are its clients.
    bus_.stop();
  }
  RealDesktop(const RealDesktop&) = delete;
  RealDesktop& operator=(const RealDesktop&) = delete;

  bool bus_up() const { return env.count("DBUS_SESSION_BUS_ADDRESS") > 0; }
  const std::filesystem::path& home() const { return temp_.path(); }
  std::string log(const std::string& name) const { return read_file(home() / "logs" / name); }

  // An entry in extra wins over the session's variable of the same name, for this program only.
  // The caller owns the returned Child: the destructor stops it only if it was handed to keep().
  Child start(const std::vector<std::string>& argv, const std::string& log_name,
              const std::map<std::string, std::string>& extra = {}) const {
    auto all = env;
    for (const auto& [key, value] : extra) all[key] = value;
    return Child(argv, all, home() / "logs" / log_name);
  }
  // A service kept until the session ends.
  Child& keep(Child child) { return children_.emplace_back(std::move(child)); }
  // Blocks until the program ends, with no time limit. argv[0] must be a path, because
  // run_process() does not search PATH.
  ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {}) const {
    auto all = env;
    for (const auto& [key, value] : extra) all[key] = value;
    return run_process(argv, all);
  }

  bool name_owned(const std::string& name) const {
    auto result = run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
    // gdbus prints "(true,)" or "(false,)". A call that fails, for example with no bus, counts as
    // not owned.
    return result.exit_code == 0 && result.out.find("true") != std::string::npos;
  }

  // The portal front end, the permission store and one back end (already on
  // the bus), with only that back end's portal file visible. "" once the
  // front end answers, else why not.
  std::string start_portals(const std::string& portal_file, const std::map<std::string, std::string>& extra) {
    namespace fs = std::filesystem;
    const fs::path dir = home() / "portals";
    fs::create_directories(dir);
    std::error_code error;
    // The error_code form turns a missing portal file into a message for the caller instead of an
    // exception, and overwrite_existing lets a second call with the same file succeed.
    fs::copy_file(fs::path("/usr/share/xdg-desktop-portal/portals") / portal_file, dir / portal_file,
                  fs::copy_options::overwrite_existing, error);
    if (error) return "no " + portal_file + ": " + error.message();
    keep(start({"/usr/libexec/xdg-permission-store", "--replace"}, "permission-store.log", extra));
    auto front = extra;
    // Only the front end gets this variable; it then reads portal files from this directory, which
    // holds just the copied one.
    front["XDG_DESKTOP_PORTAL_DIR"] = dir.string();
    keep(start({"/usr/libexec/xdg-desktop-portal", "--verbose"}, "portal.log", front));
    bool up = wait_until(
        [&] {
          auto result = run({"/usr/bin/gdbus", "introspect", "--session", "--dest", "org.freedesktop.portal.Desktop",
                             "--object-path", "/org/freedesktop/portal/desktop"});
          // Owning the name is not enough: the front end offers RemoteDesktop only when it found a
          // back end for it. A failed introspection just means another try until the 30 seconds
          // are over.
          return result.exit_code == 0 && result.out.find("org.freedesktop.portal.RemoteDesktop") != std::string::npos;
        },
        std::chrono::seconds(30));
    return up ? "" : "the portal front end did not come up: " + log("portal.log").substr(0, 2000);
  }

 private:
  // Declared before the Child members so that it is destroyed after them: their logs and the bus
  // socket lie in this directory.
  TempDir temp_;
  Child bus_;
  std::deque<Child> children_;  // keep() hands out references that stay valid

 public:
  std::map<std::string, std::string> env;
};

}  // namespace parloo::testing
