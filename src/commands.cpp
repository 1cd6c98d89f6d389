/*
 * Holds the table of named commands and the route to them: a name is looked up, the JSON arguments
 * are checked against the entry's specs, and the handler runs on the shared application state.
 * run_command does all three, while run_cli takes the same steps itself to tell a usage error from
 * a failed command. Handlers rely on check_command_args having passed. Success is JSON text,
 * failure an Error.
 */
#include "commands.h"

#include "hotkey.h"
#include "settings.h"
#include "usage.h"

namespace parloo {

namespace {

const char* arg_type_text(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::U64: return "an unsigned integer";
    case ArgType::Bool: return "true or false";
    case ArgType::Object: return "an object";
  }
  return "a value";
}

// U64 goes by how the number is stored: parsed 5 matches, while -5 and 5.0 do not, so
// get<uint64_t> cannot wrap or truncate. An array also passes for Object.
bool arg_type_matches(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::U64: return value.is_number_unsigned();
    case ArgType::Bool: return value.is_boolean();
    case ArgType::Object: return value.is_object() || value.is_array();
  }
  return false;
}

Result<std::string> null_or_error(const Status& status) {
  if (!status) return status.error();
  return std::string("null");
}

Result<std::string> cmd_app_info(const AppHandle& app, const Json&) {
  OrderedJson out = OrderedJson::object();
  out["version"] = kAppVersionText;
  out["data_dir"] = app.state().data_dir.string();
  // The replace handler substitutes bytes that are not valid UTF-8, which a Linux path may
  // contain; the default handler would throw.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<std::string> cmd_get_settings(const AppHandle& app, const Json&) {
  return settings_to_json(app.state().settings_copy())
      .dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Saving comes first, so a failure leaves the published hotkey and the settings in memory
// untouched. The hotkey is read before the move empties saved.
Result<std::string> cmd_save_settings(const AppHandle& app, const Json& args) {
  AppState& state = app.state();
  auto saved = state.save_settings_file(args.at("settings"));
  if (!saved) return saved.error();
  publish_hotkey(saved->hotkey);
  state.replace_settings(std::move(*saved));
  return std::string("null");
}

Result<std::string> cmd_get_history(const AppHandle& app, const Json&) {
  return app.state().history.list_json();
}

Result<std::string> cmd_delete_dictation(const AppHandle& app, const Json& args) {
  return null_or_error(app.state().history.remove(args.at("at").get<uint64_t>()));
}

Result<std::string> cmd_clear_history(const AppHandle& app, const Json&) {
  return null_or_error(app.state().history.clear());
}

Result<std::string> cmd_cloud_usage(const AppHandle&, const Json&) {
  return usage_status_json(usage_status());
}

}  // namespace

// Built on first use and never changed, so pointers from find_command stay valid until the program
// exits.
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"app_info", {}, false, cmd_app_info},
      {"get_settings", {}, false, cmd_get_settings},
      {"save_settings", {{"settings", ArgType::Object}}, false, cmd_save_settings},
      {"get_history", {}, false, cmd_get_history},
      {"delete_dictation", {{"at", ArgType::U64}}, false, cmd_delete_dictation},
      {"clear_history", {}, false, cmd_clear_history},
      {"cloud_usage", {}, false, cmd_cloud_usage},
  };
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

Status check_command_args(const Command& command, const Json& args) {
  if (!args.is_object()) {
    return make_error("the arguments of \"" + command.name + "\" must be a JSON object");
  }
  // Unknown names are reported before missing ones: {"att": 5} for delete_dictation is told that
  // "att" does not exist and "at" does.
  for (const auto& [key, value] : args.items()) {
    const ArgSpec* spec = nullptr;
    for (const auto& candidate : command.args) {
      if (candidate.name == key) spec = &candidate;
    }
    if (!spec) {
      std::string expected;
      for (const auto& candidate : command.args) {
        expected += (expected.empty() ? "" : ", ") + ("\"" + candidate.name + "\"");
      }
      return make_error("\"" + command.name + "\" has no argument \"" + key + "\"" +
                        (expected.empty() ? " (it takes none)" : " (it takes " + expected + ")"));
    }
    // Null counts as leaving out an optional argument; for a required one it fails the type check
    // below, since no ArgType matches null.
    if (value.is_null() && !spec->required) continue;
    if (!arg_type_matches(spec->type, value)) {
      return make_error("argument \"" + key + "\" of \"" + command.name + "\" must be " +
                        arg_type_text(spec->type) + ", not " + json_type_name(value));
    }
  }
  for (const auto& spec : command.args) {
    if (spec.required && !args.contains(spec.name)) {
      return make_error("\"" + command.name + "\" needs the argument \"" + spec.name + "\"");
    }
  }
  return {};
}

Result<std::string> run_command(const AppHandle& app, std::string_view name, const Json& args) {
  const Command* command = find_command(name);
  if (!command) return make_error("unknown command \"" + std::string(name) + "\"");
  if (auto status = check_command_args(*command, args); !status) return status.error();
  return command->run(app, args);
}

}  // namespace parloo
