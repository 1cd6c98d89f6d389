/*
 * Runs one command-line request and turns its outcome into an exit code and text on one of two
 * streams. A call passes through lookup, JSON parsing and argument checking before the data
 * directory is located, so a mistyped request ends without loading any state. Results go to out
 * and errors to err, so the standard output of a call holds nothing but its result.
 */
#include "cli.h"

#include <ostream>

#include "app_state.h"
#include "commands.h"
#include "datadir.h"

namespace parloo {

namespace {

const char* kUsage =
    "Parloo: hold a key, speak, and your words are typed into any app.\n"
    "\n"
    "Usage:\n"
    "  parloo                  start the desktop application\n"
    "  parloo --allow-automation\n"
    "                          start it so that WebKit's WebDriver can drive the main\n"
    "                          window (for page tests only)\n"
    "  parloo call NAME [JSON] run one command against the data directory and print\n"
    "                          its JSON result (arguments as one JSON object)\n"
    "  parloo --version        print the version\n"
    "  parloo --help           print this help\n";

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const PlatformServices& services) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    out << kUsage;
    return 0;
  }
  if (args[0] == "--version" || args[0] == "-V") {
    out << kAppVersionText << "\n";
    return 0;
  }
  if (args[0] != "call") {
    err << "parloo: unknown option \"" << args[0] << "\"\n" << kUsage;
    return 2;
  }
  // The JSON has to arrive as one shell word: unquoted, {"at": 5} splits in two, which makes four
  // arguments and is refused.
  if (args.size() < 2 || args.size() > 3) {
    err << "parloo: usage: parloo call NAME [JSON]\n";
    return 2;
  }
  const Command* command = find_command(args[1]);
  if (!command) {
    std::string names;
    for (const auto& known : command_table()) names += (names.empty() ? "" : ", ") + known.name;
    err << "parloo: unknown command \"" << args[1] << "\" (commands: " << names << ")\n";
    return 2;
  }
  // A call without JSON gets an empty object, which check_command_args accepts for a command with
  // no required argument, such as get_history.
  Json call_args = Json::object();
  if (args.size() == 3) {
    auto parsed = parse_json_strict(args[2]);
    if (!parsed) {
      err << "parloo: the arguments are not valid JSON: " << parsed.error().message << "\n";
      return 2;
    }
    call_args = std::move(*parsed);
  }
  if (auto status = check_command_args(*command, call_args); !status) {
    err << "parloo: " << status.error().message << "\n";
    return 2;
  }
  auto dir = app_data_dir();
  if (!dir) {
    err << "parloo: " << dir.error().message << "\n";
    return 1;
  }
  LoadedApp loaded = load_app_state(*dir);
  loaded.state->platform = services;
  AppHandle app(loaded.state, nullptr);
  auto result = command->run(app, call_args);
  if (!result) {
    err << result.error().message << "\n";
    return 1;
  }
  out << *result << "\n";
  return 0;
}

}  // namespace parloo
