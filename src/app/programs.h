// Where the installed `parloo` finds the full command line it hands every
// command but `hotkey` to. Like instance_client.h, nothing here may need a
// library beyond the C++ runtime.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <vector>

namespace parloo {

inline constexpr const char* kCommandLineProgram = "parloo-cli";

// Where the command-line program may sit for `parloo` at program: beside it
// (a build directory), then ../libexec/parloo/ (an installation). Fixed
// places only, never PATH.
std::vector<std::filesystem::path> command_line_candidates(const std::filesystem::path& program);

// Replaces this process with the command-line program found for the running
// one, with the same arguments and environment. Returns only on failure,
// with exit code 1 after one line on err.
int exec_command_line(char** argv, std::ostream& err);

}  // namespace parloo
