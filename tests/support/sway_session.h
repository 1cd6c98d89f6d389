// A real headless sway for the Wayland tests. sway refuses to run as root,
// so it runs as nobody in its own runtime directory; root clients reach it
// through env().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "support.h"

namespace parloo::testing {

constexpr uid_t kNobody = 65534;

// True when the program is in /usr/bin or /usr/local/bin.
bool installed(const std::string& program);

class SwaySession {
 public:
  // Why a sway session cannot run here (sway or setpriv missing, not root),
  // or nullopt when it can. Tests skip with this message.
  static std::optional<std::string> unavailable();

  // Writes `config` and starts sway; started() tells whether its socket came.
  explicit SwaySession(const std::string& config = "");
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  bool started() const { return started_; }
  // The start failure with the beginning of sway's log.
  std::string failure() const;

  // A directory nobody may enter (for copies of programs the binds run).
  const std::filesystem::path& dir() const { return temp_.path(); }
  // sway's XDG_RUNTIME_DIR, owned by nobody, mode 0700.
  const std::filesystem::path& runtime() const { return runtime_; }
  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY and SWAYSOCK for clients run as root.
  std::map<std::string, std::string> env() const;
  // The TMPDIR for a Parloo run as root: the runtime directory is nobody's,
  // so Parloo keeps its instance socket under TMPDIR, which must not be the
  // /tmp/parloo-0 that every other test program on the machine shares.
  std::filesystem::path tmp() const { return temp_.path() / "tmp"; }

  // swaymsg with these arguments ("-t", "get_tree"); its output.
  ProcessResult swaymsg(const std::vector<std::string>& args) const;

  // A program started as a client of this sway; extra adds to env().
  Child start(const std::vector<std::string>& argv, const std::string& log_name,
              const std::map<std::string, std::string>& extra = {}) const;
  // A program run to its end as a client of this sway.
  ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {}) const;

 private:
  TempDir temp_;
  std::filesystem::path runtime_;
  std::filesystem::path ipc_socket_;
  Child sway_;
  bool started_ = false;
};

}  // namespace parloo::testing
