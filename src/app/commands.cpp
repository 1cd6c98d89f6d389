/*
 * Holds the table of named commands and the functions behind them, which answer with JSON text or
 * an error. A call is looked up by name, its arguments are checked against the table row, and only
 * then does the row's function run; the functions rely on that order when they read required
 * arguments with at(). They work on the shared AppState and reach the desktop through its platform
 * hooks, which may be unset. Results that carry no data are the text null.
 */
#include "app/commands.h"

#include <algorithm>

#include "keys/hotkey.h"
#include "app/kept_dictations.h"
#include "recognition/local_stt.h"
#include "app/finishing.h"
#include "recognition/model_catalogue.h"
#include "recognition/model_downloads.h"
#include "app/recording.h"
#include "core/runtime.h"
#include "storage/settings.h"
#include "storage/usage.h"

namespace parloo {

namespace {

// The wording completes the sentence "must be ..." in check_command_args. The return after the
// switch covers a value outside the enum.
const char* arg_type_text(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::U64: return "an unsigned integer";
    case ArgType::Bool: return "true or false";
    case ArgType::Object: return "an object";
  }
  return "a value";
}

// U64 refuses -1, 1.5 and "7", so get<uint64_t>() in the commands cannot wrap or throw. Object
// admits an array as well, which leaves the verdict on its content to the command.
bool arg_type_matches(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::U64: return value.is_number_unsigned();
    case ArgType::Bool: return value.is_boolean();
    case ArgType::Object: return value.is_object() || value.is_array();
  }
  return false;
}

// Callers parse each answer as JSON, so success without data is the four letters null and not an
// empty string.
Result<std::string> null_or_error(const Status& status) {
  if (!status) return status.error();
  return std::string("null");
}

Result<std::string> cmd_app_info(const AppHandle& app, const Json&) {
  OrderedJson out = OrderedJson::object();
  out["version"] = kAppVersionText;
  out["data_dir"] = app.state().data_dir.string();
  // A path on Linux may hold bytes that are not UTF-8, and dump() throws on those by default. With
  // replace, such a byte comes out as the replacement character and the command still answers.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<std::string> cmd_get_settings(const AppHandle& app, const Json&) {
  return settings_to_json(app.state().settings_copy())
      .dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<std::string> cmd_platform_name(const AppHandle&, const Json&) {
  // The inner quotes are part of the answer: it has to be a JSON string, not a bare word.
  return std::string("\"linux\"");
}

// The file first; only then the hotkey, the model preload and the swap, so a
// failed save changes nothing in memory.
Result<std::string> cmd_save_settings(const AppHandle& app, const Json& args) {
  AppState& state = app.state();
  // The callback runs only after the file was written, and before other threads can read the new
  // record. It works from the settings it is given, since settings_copy would still return the old
  // ones.
  auto saved = state.save_settings_file(args.at("settings"), [&state](const Settings& settings) {
    // Turning the audio off deletes what was kept.
    if (!settings.keep_audio) remove_dictation_audio(state.kept.dir());
    publish_hotkey(settings.hotkey);
    // False in a one-off command line call, where a loaded model would be thrown away at exit.
    if (state.preload_models) apply_preload_rule(settings);
    if (state.platform.settings_saved) state.platform.settings_saved(settings);
  });
  if (!saved) return saved.error();
  return std::string("null");
}

// The file keeps window classes ("Google-chrome"); the pages show the
// applications' names.
Result<std::string> cmd_get_history(const AppHandle& app, const Json&) {
  const auto& app_names = app.state().platform.app_names;
  // Without a name lookup the window classes are listed as stored.
  if (!app_names) return app.state().history.list_json();
  std::vector<Dictation> records = app.state().history.snapshot();
  // Each class is looked up once however many records share it: records from A, B and A ask for A
  // and B. Records without an app are left out of the question.
  std::vector<std::string> classes;
  for (const auto& record : records) {
    if (!record.app.empty() && std::find(classes.begin(), classes.end(), record.app) == classes.end()) {
      classes.push_back(record.app);
    }
  }
  return render_history(records, app_names(classes));
}

Result<std::string> cmd_delete_dictation(const AppHandle& app, const Json& args) {
  const uint64_t at = args.at("at").get<uint64_t>();
  Status removed = app.state().history.remove(at);
  // The audio goes only once the record is gone, so a failed removal leaves the dictation
  // complete.
  if (removed) remove_dictation_audio(app.state().kept.dir(), at);
  return null_or_error(removed);
}

// The kept audio goes with the history it belongs to.
Result<std::string> cmd_clear_history(const AppHandle& app, const Json&) {
  Status cleared = app.state().history.clear();
  remove_dictation_audio(app.state().kept.dir());
  return null_or_error(cleared);
}

Result<std::string> cmd_list_audio(const AppHandle& app, const Json&) {
  Json out = dictation_audio_list(app.state().kept.dir());
  return out.dump();
}

Result<std::string> cmd_get_audio(const AppHandle& app, const Json& args) {
  return dictation_audio_data_url(app.state().kept.dir(), args.at("at").get<uint64_t>());
}

Result<std::string> cmd_retranscribe(const AppHandle& app, const Json& args) {
  std::string provider;
  // The argument may be absent or null, since the check lets null pass for an optional one; both
  // leave provider empty. Testing is_string as well as presence is what keeps a null from
  // throwing.
  if (auto found = args.find("provider"); found != args.end() && found->is_string()) provider = *found;
  return retranscribe_dictation(app, args.at("at").get<uint64_t>(), provider);
}

Result<std::string> cmd_replace_text(const AppHandle& app, const Json& args) {
  const std::string text = args.at("text").get<std::string>();
  const bool save = app.state().settings_copy().save_history;
  // With history saving off the text itself is not written, but its word count is: correcting a
  // dictation to five words stores an empty text and the count 5.
  Status replaced = app.state().history.replace_text(args.at("at").get<uint64_t>(), save ? text : std::string(),
                                                     count_words(text));
  // Makes the main window list the history again; the payload is JSON, so "null" stands for no
  // data.
  if (replaced) app.emit("history-changed", "main", "null");
  return null_or_error(replaced);
}

Result<std::string> cmd_list_kept(const AppHandle& app, const Json&) { return app.state().kept.list_json(); }

Result<std::string> cmd_retry_kept(const AppHandle& app, const Json& args) {
  return retry_kept_dictation(app, args.at("at").get<uint64_t>());
}

Result<std::string> cmd_delete_kept(const AppHandle& app, const Json& args) {
  Status removed = app.state().kept.remove(args.at("at").get<uint64_t>());
  // Kept dictations share the history's event, so one listener in the main window covers both
  // lists.
  if (removed) app.emit("history-changed", "main", "null");
  return null_or_error(removed);
}

// Pastes with the rules of a dictation's paste, into whatever has the focus.
Result<std::string> cmd_paste_last(const AppHandle& app, const Json&) {
  const auto& state = app.state();
  // The hook is set only where the process can paste, which makes a missing one mean that this
  // call is not running inside the started application.
  if (!state.platform.paste_text) return make_error("Parloo is not running: start it, then paste again");
  std::string text = state.last_text();
  if (text.empty()) {
    // An empty text has two causes that need different advice: no records at all, or a newest
    // record that was stored without its text.
    if (state.history.snapshot().empty()) return make_error("Nothing to paste yet: dictate something first");
    return make_error("The last dictation's text was not saved (history saving is off)");
  }
  // Pasting may block, so it runs off the task workers. Capturing by reference is sound because
  // take() waits for the task before text goes out of scope.
  auto pasted = spawn_blocking([&state, &text](const CancelToken&) { return state.platform.paste_text(text); }).take();
  return null_or_error(pasted);
}

Result<std::string> cmd_cloud_usage(const AppHandle&, const Json&) {
  return usage_status_json(usage_status());
}

Result<std::string> cmd_local_models(const AppHandle&, const Json&) {
  return model_infos_json(local_models());
}

Result<std::string> cmd_machine_info(const AppHandle&, const Json&) {
  return machine_info_json(ram_gb());
}

Result<std::string> cmd_download_model(const AppHandle& app, const Json& args) {
  // The handle is captured by value, so the emitter does not depend on the caller's reference
  // while progress is reported.
  EventEmitter emit = [app](std::string_view event, std::string_view window, const std::string& payload) {
    app.emit(event, window, payload);
  };
  return null_or_error(download_model(app.state().http, args.at("id").get<std::string>(), emit));
}

Result<std::string> cmd_cancel_download(const AppHandle&, const Json& args) {
  return null_or_error(cancel_download(args.at("id").get<std::string>()));
}

Result<std::string> cmd_delete_model(const AppHandle&, const Json& args) {
  return null_or_error(delete_model(args.at("id").get<std::string>()));
}

Result<std::string> cmd_start_test_recording(const AppHandle& app, const Json&) {
  return null_or_error(start_test_recording(app.state()));
}

Result<std::string> cmd_stop_test_recording(const AppHandle& app, const Json& args) {
  // An absent or null model stays nullopt, which is distinct from a model named by an empty
  // string.
  std::optional<std::string> model;
  if (auto found = args.find("model"); found != args.end() && found->is_string()) {
    model = found->get<std::string>();
  }
  return stop_test_recording(app.state(), model);
}

Result<std::string> cmd_request_microphone(const AppHandle&, const Json&) {
  // The probe sleeps while it listens: keep it off the task workers.
  auto heard = spawn_blocking([](const CancelToken&) { return probe_microphone(); }).take();
  // Three outcomes are kept apart: the probe failed (an error), it ran and heard sound (true), or
  // it ran and heard nothing (false).
  if (!heard) return heard.error();
  return std::string(*heard ? "true" : "false");
}

Result<std::string> cmd_get_permissions(const AppHandle& app, const Json&) {
  const auto& platform = app.state().platform;
  if (platform.permissions_json) return platform.permissions_json();
  // With no hook to ask, both permissions are reported as not granted, in the shape the caller
  // expects.
  return std::string(R"({"accessibility":false,"input_monitoring":false})");
}

Result<std::string> cmd_request_permission(const AppHandle& app, const Json& args) {
  const auto& platform = app.state().platform;
  const auto kind = args.at("kind").get<std::string>();
  // Only these four kinds reach the platform. Any other kind, or a missing hook, is ignored and
  // still answers null, so the answer does not tell whether a request was made.
  bool known = kind == "accessibility" || kind == "input_monitoring" || kind == "microphone" ||
               kind == "toggle_shortcut";
  if (known && platform.request_permission) platform.request_permission(kind);
  return std::string("null");
}

Result<std::string> cmd_get_launch_at_login(const AppHandle& app, const Json&) {
  const auto& platform = app.state().platform;
  // Reading treats a missing hook as "off", whereas setting it below is an error, because a change
  // that cannot be made must not look done.
  bool enabled = platform.launch_at_login && platform.launch_at_login();
  return std::string(enabled ? "true" : "false");
}

Result<std::string> cmd_set_launch_at_login(const AppHandle& app, const Json& args) {
  const auto& platform = app.state().platform;
  if (!platform.set_launch_at_login) return make_error("Launch at login is not available here");
  return null_or_error(platform.set_launch_at_login(args.at("enabled").get<bool>()));
}

Result<std::string> cmd_reveal_data_folder(const AppHandle& app, const Json&) {
  const auto& state = app.state();
  if (!state.platform.reveal_folder) return make_error("Opening folders is not available here");
  return null_or_error(state.platform.reveal_folder(state.data_dir.string()));
}

}  // namespace

// Built on first use and never changed, so pointers from find_command stay valid for the life of
// the process. The flag before the function is true on rows whose function can wait for long, for
// example on recognition or a download; a new command that blocks needs it too. An argument row
// ending in false is optional, and its function must look it up with find() instead of at().
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"app_info", {}, false, cmd_app_info},
      {"platform_name", {}, false, cmd_platform_name},
      {"get_settings", {}, false, cmd_get_settings},
      {"save_settings", {{"settings", ArgType::Object}}, false, cmd_save_settings},
      {"get_history", {}, false, cmd_get_history},
      {"delete_dictation", {{"at", ArgType::U64}}, false, cmd_delete_dictation},
      {"clear_history", {}, false, cmd_clear_history},
      {"list_kept", {}, false, cmd_list_kept},
      // Recognition waits on the network or the on-device model.
      {"retry_kept", {{"at", ArgType::U64}}, true, cmd_retry_kept},
      {"delete_kept", {{"at", ArgType::U64}}, false, cmd_delete_kept},
      {"paste_last", {}, true, cmd_paste_last},
      {"list_audio", {}, false, cmd_list_audio},
      {"get_audio", {{"at", ArgType::U64}}, false, cmd_get_audio},
      {"retranscribe", {{"at", ArgType::U64}, {"provider", ArgType::String, false}}, true, cmd_retranscribe},
      {"replace_text", {{"at", ArgType::U64}, {"text", ArgType::String}}, false, cmd_replace_text},
      {"cloud_usage", {}, false, cmd_cloud_usage},
      {"local_models", {}, false, cmd_local_models},
      {"machine_info", {}, false, cmd_machine_info},
      {"download_model", {{"id", ArgType::String}}, true, cmd_download_model},
      // Waits up to seconds for a download in another process to stop.
      {"cancel_download", {{"id", ArgType::String}}, true, cmd_cancel_download},
      // Waits on the model cache, which a model load holds for seconds.
      {"delete_model", {{"id", ArgType::String}}, true, cmd_delete_model},
      {"start_test_recording", {}, false, cmd_start_test_recording},
      {"stop_test_recording", {{"model", ArgType::String, false}}, true, cmd_stop_test_recording},
      {"request_microphone", {}, true, cmd_request_microphone},
      {"get_permissions", {}, false, cmd_get_permissions},
      {"request_permission", {{"kind", ArgType::String}}, false, cmd_request_permission},
      {"get_launch_at_login", {}, false, cmd_get_launch_at_login},
      {"set_launch_at_login", {{"enabled", ArgType::Bool}}, false, cmd_set_launch_at_login},
      // Waits a moment for the file manager to start, to report a failure.
      {"reveal_data_folder", {}, true, cmd_reveal_data_folder},
  };
  return table;
}

// Names match exactly, case included. The result is null for an unknown name, which callers must
// test.
const Command* find_command(std::string_view name) {
  for (const auto& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Makes the arguments fit the row before a function sees them. It tests the container first, then
// each given key for being known and of the right type, and last whether a required one is
// missing, so a misspelt name is reported as unknown and not as a missing argument.
Status check_command_args(const Command& command, const Json& args) {
  if (!args.is_object()) {
    return make_error("the arguments of \"" + command.name + "\" must be a JSON object");
  }
  for (const auto& [key, value] : args.items()) {
    const ArgSpec* wanted = nullptr;
    for (const auto& candidate : command.args) {
      if (candidate.name == key) wanted = &candidate;
    }
    // The message lists what would have been accepted: {"id":1} given to app_info ends in "(it
    // takes none)", and given to get_audio in (it takes "at").
    if (!wanted) {
      std::string expected;
      for (const auto& candidate : command.args) {
        expected += (expected.empty() ? "" : ", ") + ("\"" + candidate.name + "\"");
      }
      return make_error("\"" + command.name + "\" has no argument \"" + key + "\"" +
                        (expected.empty() ? " (it takes none)" : " (it takes " + expected + ")"));
    }
    // Null counts as "not given" for an optional argument. For a required one it goes on to the
    // type test and is refused there.
    if (value.is_null() && !wanted->required) continue;
    if (!arg_type_matches(wanted->type, value)) {
      return make_error("argument \"" + key + "\" of \"" + command.name + "\" must be " +
                        arg_type_text(wanted->type) + ", not " + json_type_name(value));
    }
  }
  for (const auto& wanted : command.args) {
    // Presence is enough here, since the loop above has already checked the type of each key that
    // was given.
    if (wanted.required && !args.contains(wanted.name)) {
      return make_error("\"" + command.name + "\" needs the argument \"" + wanted.name + "\"");
    }
  }
  return {};
}

// Repeats the lookup and the check itself, so a caller can pass a name and arguments straight from
// a request. An error from either comes back before the command has done anything.
Result<std::string> run_command(const AppHandle& app, std::string_view name, const Json& args) {
  const Command* command = find_command(name);
  if (!command) return make_error("unknown command \"" + std::string(name) + "\"");
  if (auto status = check_command_args(*command, args); !status) return status.error();
  return command->run(app, args);
}

}  // namespace parloo
