// The command line: --help, --version, "call NAME [JSON]", "transcribe FILE"
// and "hotkey EVENT".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "storage/app_state.h"
#include "app/instance_client.h"  // run_hotkey_command

namespace parloo {

// Returns the exit code: 0 success, 1 the command failed, 2 a usage error
// (unknown command, bad JSON, bad arguments) before anything ran.
// The commands reach the desktop through services (permissions, launch at
// login, the file manager).
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const PlatformServices& services = {});

}  // namespace parloo
