/*
 * Finds the command-line program from the running executable's own location and replaces the
 * process with it. The first executable candidate is the only one tried, and reaching the end
 * means none was found.
 */
#include "app/programs.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <system_error>

namespace parloo {

namespace fs = std::filesystem;

std::vector<fs::path> command_line_candidates(const fs::path& program) {
  const fs::path dir = program.parent_path();
  // Normalising removes the "..": for /usr/bin/parloo the second candidate is
  // /usr/libexec/parloo/parloo-cli.
  return {dir / kCommandLineProgram, (dir / ".." / "libexec" / "parloo" / kCommandLineProgram).lexically_normal()};
}

int exec_command_line(char** argv, std::ostream& err) {
  std::error_code ec;
  // The link gives the real location of the running binary, whatever name or symlink it was
  // started by.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    err << "parloo: cannot find the command-line program: " << ec.message() << "\n";
    return 1;
  }
  const auto candidates = command_line_candidates(self);
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    ::execv(candidate.c_str(), argv);
    // Reached only when execv failed, since on success it does not return; errno still holds its
    // reason.
    err << "parloo: cannot start the command-line program " << candidate.string() << ": "
        << std::strerror(errno) << "\n";
    return 1;
  }
  err << "parloo: the command-line program is missing (looked for " << candidates[0].string() << " and "
      << candidates[1].string() << "); reinstall Parloo. parloo hotkey works without it\n";
  return 1;
}

}  // namespace parloo
