// The command surface: every command the pages (and "parloo call") can run,
// with its argument names and types, checked before any command code runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_state.h"
#include "storage/datadir.h"
#include "core/error.h"
#include "core/jsonio.h"

namespace parloo {

enum class ArgType { String, U64, Bool, Object };

struct ArgSpec {
  std::string name;
  ArgType type;
  bool required = true;
};

// A command answers JSON text, or an error text shown to the user as is.
using CommandFn = std::function<Result<std::string>(const AppHandle& app, const Json& args)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  bool asynchronous = false;  // waits on the network, recognition or the microphone
  CommandFn run;
};

const std::vector<Command>& command_table();
const Command* find_command(std::string_view name);

// Checks the argument object against the command's arguments: unknown keys (a
// misspelled "ID"), missing required ones and wrong types are rejected with
// a message naming the argument. Absent arguments may be given as null.
Status check_command_args(const Command& command, const Json& args);

// Finds, checks and runs; the error text of any step is the answer.
Result<std::string> run_command(const AppHandle& app, std::string_view name, const Json& args);

}  // namespace parloo
