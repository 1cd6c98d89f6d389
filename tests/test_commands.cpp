#include <gtest/gtest.h>

#include <set>

#include "commands.h"
#include "hotkey.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;

TEST(Commands, TheTwentyCommandsWithTheirArgumentsAndModes) {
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
      {"cloud_usage", {}, false},
      {"local_models", {}, false},
      {"machine_info", {}, false},
      {"download_model", {"id"}, true},
      {"cancel_download", {"id"}, false},
      {"delete_model", {"id"}, true},
      {"start_test_recording", {}, false},
      {"stop_test_recording", {"model"}, true},
      {"request_microphone", {}, true},
      {"get_permissions", {}, false},
      {"request_permission", {"kind"}, false},
      {"get_launch_at_login", {}, false},
      {"set_launch_at_login", {"enabled"}, false},
      {"reveal_data_folder", {}, false},
  };
  EXPECT_EQ(command_table().size(), std::size(expected));
  for (const auto& e : expected) {
    const Command* command = find_command(e.name);
    ASSERT_NE(command, nullptr) << e.name;
    std::vector<std::string> names;
    for (const auto& arg : command->args) names.push_back(arg.name);
    EXPECT_EQ(names, e.args) << e.name;
    EXPECT_EQ(command->asynchronous, e.asynchronous) << e.name;
  }
  // The model of stop_test_recording may be absent or null.
  const Command* stop = find_command("stop_test_recording");
  EXPECT_TRUE(check_command_args(*stop, Json::object()).ok());
  EXPECT_TRUE(check_command_args(*stop, Json::parse(R"({"model":null})")).ok());
  EXPECT_FALSE(check_command_args(*stop, Json::parse(R"({"model":3})")).ok());
  EXPECT_FALSE(check_command_args(*find_command("download_model"), Json::parse(R"({"ID":"tiny"})")).ok());
}

TEST(Commands, SmallCommandsAnswerWithoutSideEffects) {
  TempDir dir;
  auto data = dir.path() / "never-created";
  LoadedApp loaded = load_app_state(data);
  std::vector<std::string> revealed, requested;
  loaded.state->platform.reveal_folder = [&](const std::string& path) { revealed.push_back(path); };
  loaded.state->platform.request_permission = [&](const std::string& kind) { requested.push_back(kind); };
  AppHandle app(loaded.state, nullptr);

  EXPECT_EQ(*run_command(app, "platform_name", Json::object()), "\"linux\"");
  EXPECT_EQ(*run_command(app, "app_info", Json::object()),
            "{\"version\":\"0.1.0\",\"data_dir\":" + json_quote(data.string()) + "}");
  // Answers null even when the folder does not exist.
  EXPECT_EQ(*run_command(app, "reveal_data_folder", Json::object()), "null");
  EXPECT_EQ(revealed, (std::vector<std::string>{data.string()}));
  EXPECT_EQ(*run_command(app, "request_permission", Json::parse(R"({"kind":"camera"})")), "null");
  EXPECT_EQ(*run_command(app, "request_permission", Json::parse(R"({"kind":"microphone"})")), "null");
  EXPECT_EQ(requested, (std::vector<std::string>{"microphone"}));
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
  parloo::testing::write_file(dir.path().parent_path() / dir.path().filename(), "");
  auto failed = run_command(app, "save_settings", Json::parse(R"({"settings":{"hotkey":"fn"}})"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(current_hotkey().load(), static_cast<uint8_t>(Hotkey::RightOption));
  EXPECT_EQ(loaded.state->settings_copy().hotkey, Hotkey::RightOption);
  std::filesystem::remove(dir.path());
  std::filesystem::create_directories(dir.path());
}
