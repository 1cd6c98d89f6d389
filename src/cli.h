// The command line: --help, --version and "call NAME [JSON]".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace parloo {

// Returns the exit code: 0 success, 1 the command failed, 2 a usage error
// (unknown command, bad JSON, bad arguments) before anything ran.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// True when the arguments ask for the command line rather than the desktop app.
bool wants_cli(const std::vector<std::string>& args);

}  // namespace parloo
