/*
 * Checks the command layer from the outside. The first test walks the command table by name and
 * feeds sample JSON to the argument check. The next two load a state on a temporary directory,
 * wrap it in an AppHandle with a null emitter and compare what run_command returns, after
 * replacing platform hooks with recording lambdas or breaking the directory. The last one goes
 * below the commands and opens a folder while PATH points at a scripted opener, so PATH has to be
 * put back after each call.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/start_up.h"
#include "app/commands.h"
#include "keys/hotkey.h"
#include "platform/linux_system.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::write_file;

TEST(Commands, TheCommandsWithTheirArgumentsAndModes) {
  struct Expected {
    const char* name;
    std::vector<std::string> args;
    bool asynchronous;
  };
  const Expected expected[] = {
      {"app_info", {}, false},
      {"platform_name", {}, false},
      {"get_settings", {}, false},
      {"save_settings", {"settings"}, false},
      {"get_history", {}, false},
      {"delete_dictation", {"at"}, false},
      {"clear_history", {}, false},
      {"list_kept", {}, false},
      {"retry_kept", {"at"}, true},
      {"delete_kept", {"at"}, false},
      {"paste_last", {}, true},
      {"list_audio", {}, false},
      {"get_audio", {"at"}, false},
      {"retranscribe", {"at", "provider"}, true},
      {"replace_text", {"at", "text"}, false},
      {"cloud_usage", {}, false},
      {"local_models", {}, false},
      {"machine_info", {}, false},
      {"download_model", {"id"}, true},
      {"cancel_download", {"id"}, true},
      {"delete_model", {"id"}, true},
      {"start_test_recording", {}, false},
      {"stop_test_recording", {"model"}, true},
      {"request_microphone", {}, true},
      {"get_permissions", {}, false},
      {"request_permission", {"kind"}, false},
      {"get_launch_at_login", {}, false},
      {"set_launch_at_login", {"enabled"}, false},
      {"reveal_data_folder", {}, true},
  };
  // The loop below goes from this list to the table, so a command added to the table alone would
  // pass it. Comparing the sizes catches that.
  EXPECT_EQ(command_table().size(), std::size(expected));
  for (const auto& e : expected) {
    const Command* command = find_command(e.name);
    ASSERT_NE(command, nullptr) << e.name;
    std::vector<std::string> names;
    for (const auto& arg : command->args) names.push_back(arg.name);
    // Compared as vectors, so the order counts too: "at" then "provider" is not the same as the
    // reverse.
    EXPECT_EQ(names, e.args) << e.name;
    EXPECT_EQ(command->asynchronous, e.asynchronous) << e.name;
  }
  // The model of stop_test_recording may be absent or null.
  const Command* stop = find_command("stop_test_recording");
  EXPECT_TRUE(check_command_args(*stop, Json::object()).ok());
  EXPECT_TRUE(check_command_args(*stop, Json::parse(R"({"model":null})")).ok());
  // Absent and null are accepted, but a value of another type is still refused.
  EXPECT_FALSE(check_command_args(*stop, Json::parse(R"({"model":3})")).ok());
  // Argument names are case-sensitive: "ID" does not fill the required "id".
  EXPECT_FALSE(check_command_args(*find_command("download_model"), Json::parse(R"({"ID":"tiny"})")).ok());
  EXPECT_FALSE(check_command_args(*find_command("retry_kept"), Json::parse(R"({"at":-1})")).ok());
  EXPECT_FALSE(check_command_args(*find_command("delete_kept"), Json::object()).ok());
  // An undeclared argument is an error, even for a command that takes none.
  EXPECT_FALSE(check_command_args(*find_command("paste_last"), Json::parse(R"({"text":"x"})")).ok());
}

TEST(Commands, SmallCommandsAnswerWithoutSideEffects) {
  TempDir dir;
  // A path below the temporary directory that nothing here creates. The last assertion shows that
  // neither loading the state nor running these commands made it.
  auto data = dir.path() / "never-created";
  LoadedApp loaded = load_app_state(data);
  std::vector<std::string> revealed, requested;
  loaded.state->platform.reveal_folder = [&](const std::string& path) -> Status {
    revealed.push_back(path);
    // The first call succeeds and later ones fail, so the two reveal_data_folder runs below cover
    // both outcomes in that order.
    if (revealed.size() > 1) return make_error("Could not open " + path + ": no program to open it with was found");
    return {};
  };
  loaded.state->platform.request_permission = [&](const std::string& kind) { requested.push_back(kind); };
  AppHandle app(loaded.state, nullptr);

  // Results are JSON text, which is why a plain string comes back with its quotes.
  EXPECT_EQ(*run_command(app, "platform_name", Json::object()), "\"linux\"");
  EXPECT_EQ(*run_command(app, "app_info", Json::object()),
            "{\"version\":\"0.1.0\",\"data_dir\":" + json_quote(data.string()) + "}");
  // Answers null even when the folder does not exist.
  EXPECT_EQ(*run_command(app, "reveal_data_folder", Json::object()), "null");
  EXPECT_EQ(revealed, (std::vector<std::string>{data.string()}));
  // A failure to open it is the command's error, with its reason.
  EXPECT_EQ(run_command(app, "reveal_data_folder", Json::object()).error().message,
            "Could not open " + data.string() + ": no program to open it with was found");
  // An unknown kind still answers null but does not reach the platform hook: after both calls the
  // list holds just "microphone".
  EXPECT_EQ(*run_command(app, "request_permission", Json::parse(R"({"kind":"camera"})")), "null");
  EXPECT_EQ(*run_command(app, "request_permission", Json::parse(R"({"kind":"microphone"})")), "null");
  EXPECT_EQ(requested, (std::vector<std::string>{"microphone"}));
  // Leaving out the model passes the argument check, so this error comes from there being no
  // recording.
  EXPECT_EQ(run_command(app, "stop_test_recording", Json::object()).error().message, "Not recording");
  EXPECT_EQ(run_command(app, "nope", Json::object()).error().message, "unknown command \"nope\"");
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Commands, FailedSettingsSaveKeepsMemoryAndHotkey) {
  TempDir dir;
  LoadedApp loaded = load_app_state(dir.path());
  AppHandle app(loaded.state, nullptr);
  ASSERT_TRUE(run_command(app, "save_settings", Json::parse(R"({"settings":{"hotkey":"right_option"}})")).ok());
  EXPECT_EQ(current_hotkey().load(), static_cast<uint8_t>(Hotkey::RightOption));
  // The directory becomes a file: the next save fails and changes nothing.
  std::filesystem::remove_all(dir.path());
  // This is the same path as the directory just removed, now an empty file, so nothing can be
  // created beneath it.
  parloo::testing::write_file(dir.path().parent_path() / dir.path().filename(), "");
  auto failed = run_command(app, "save_settings", Json::parse(R"({"settings":{"hotkey":"fn"}})"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(current_hotkey().load(), static_cast<uint8_t>(Hotkey::RightOption));
  // The hotkey lives in two places, the process-wide atomic and the settings in memory. Applying
  // the new value before the write succeeded would leave Fn in one of them.
  EXPECT_EQ(loaded.state->settings_copy().hotkey, Hotkey::RightOption);
  std::filesystem::remove(dir.path());
  std::filesystem::create_directories(dir.path());
}

// Opening a folder with a stand-in xdg-open on the PATH: its answers become
// the result, as the real one's exit codes would.
TEST(OpenWithSystem, ReportsWhyItCouldNotOpen) {
  TempDir dir;
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    std::string script;  // empty: no xdg-open at all
    std::string error;   // empty: opened
  };
  // "sleep 5" outlasts the 1000 ms given below and still counts as opened: an opener that has not
  // exited by the deadline is no failure.
  const Case cases[] = {
      {"exit 0", ""},
      {"sleep 5", ""},
      {"exit 3", "Could not open /some/folder: no program to open it with was found"},
      {"exit 2", "Could not open /some/folder: it does not exist"},
      {"exit 9", "Could not open /some/folder: xdg-open failed (exit 9)"},
      // Said as the opener's absence, not as if the folder were missing.
      {"", "Could not open /some/folder: xdg-open is not installed (it comes with xdg-utils)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The pointer difference is the case's index, giving each case its own folder. The last one
    // therefore finds no script left by an earlier case.
    auto bin = dir.path() / ("bin-" + std::to_string(&c - cases));
    std::filesystem::create_directories(bin);
    if (!c.script.empty()) {
      write_file(bin / "xdg-open", "#!/bin/sh\n" + c.script + "\n");
      std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", (bin.string() + (c.script.empty() ? "" : ":/usr/bin:/bin")).c_str(), 1);
    // PATH is restored before the checks, since a failing ASSERT leaves the test at once. Without
    // a script it held just the empty folder, so an xdg-open installed on the machine could not be
    // found.
    Status opened = desktop::open_with_system_checked("/some/folder", std::chrono::milliseconds(1000));
    ::setenv("PATH", old_path.c_str(), 1);
    if (c.error.empty()) {
      EXPECT_TRUE(opened.ok()) << opened.error().message;
    } else {
      ASSERT_FALSE(opened.ok());
      // Just the start is compared, so the message may go on with further detail.
      EXPECT_EQ(opened.error().message.substr(0, c.error.size()), c.error);
    }
  }
}
