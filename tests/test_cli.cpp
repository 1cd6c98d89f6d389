// The command line end to end: the real program in a temporary HOME.
#include <gtest/gtest.h>

#include "jsonio.h"
#include "support.h"

using parloo::testing::ProcessResult;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::read_file;
using parloo::testing::run_process;
using parloo::testing::write_file;

namespace {

class Cli : public ::testing::Test {
 protected:
  ProcessResult call(std::vector<std::string> args) {
    args.insert(args.begin(), PARLOO_BINARY);
    return run_process(args, {{"HOME", home.path().string()},
                              {"XDG_RUNTIME_DIR", runtime.path().string()},
                              {"PATH", "/usr/bin:/bin"}});
  }
  std::filesystem::path data() const { return home.path() / ".local/share/com.parloo.app"; }

  TempDir home;
  TempDir runtime;  // private: no running instance answers calls here
};

}  // namespace

TEST_F(Cli, HelpAndVersion) {
  auto version = call({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
  auto help = call({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("parloo call NAME [JSON]"), std::string::npos);
}

TEST_F(Cli, SettingsRoundTrip) {
  auto fresh = call({"call", "get_settings"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out,
            "{\"stt_provider\":\"sarvam\",\"sarvam_api_key\":\"\",\"stt_language\":\"\","
            "\"local_model\":\"auto\",\"hotkey\":\"fn\",\"max_recording_mins\":20,\"dictionary\":[],"
            "\"replacements\":[],\"save_history\":true,\"user_name\":\"\",\"onboarded\":false}\n");
  EXPECT_FALSE(std::filesystem::exists(data() / "settings.json"));

  auto saved = call({"call", "save_settings",
                     R"({"settings":{"stt_provider":"local","user_name":"Zoë","vocabulary":["K8s"]}})"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, "null\n");
  EXPECT_EQ(file_mode(data() / "settings.json"), 0600u);
  auto again = call({"call", "get_settings"});
  EXPECT_NE(again.out.find("\"stt_provider\":\"local\""), std::string::npos);
  EXPECT_NE(again.out.find("\"user_name\":\"Zoë\""), std::string::npos);
  EXPECT_NE(again.out.find("{\"word\":\"K8s\",\"hint\":\"\",\"category\":\"\"}"), std::string::npos);

  auto rejected = call({"call", "save_settings", R"({"settings":{"hotkey":"caps"}})"});
  EXPECT_EQ(rejected.exit_code, 1);
  EXPECT_NE(rejected.err.find("caps"), std::string::npos);
  EXPECT_NE(read_file(data() / "settings.json").find("\"stt_provider\": \"local\""), std::string::npos);
}

TEST_F(Cli, HistoryCommands) {
  write_file(data() / "history.json",
             R"([[1,2,1.5,300,"Code","local",false,0,"one two"],)"
             R"({"at":2,"words":1,"audio_secs":2,"latency_ms":9,"app":"","provider":"sarvam","polished":false,"text":"x"}])");
  auto list = call({"call", "get_history"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "[{\"at\":1,\"words\":2,\"audio_secs\":1.5,\"latency_ms\":300,\"app\":\"Code\","
            "\"provider\":\"local\",\"polished\":false,\"dictionary_fixes\":0,\"text\":\"one two\"},"
            "{\"at\":2,\"words\":1,\"audio_secs\":2.0,\"latency_ms\":9,\"app\":\"\",\"provider\":\"sarvam\","
            "\"polished\":false,\"dictionary_fixes\":0,\"text\":\"x\"}]\n");

  auto deleted = call({"call", "delete_dictation", R"({"at":1})"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(file_mode(data() / "history.json"), 0600u);
  auto gone = call({"call", "delete_dictation", R"({"at":1})"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "That dictation was already deleted\n");

  ASSERT_EQ(call({"call", "clear_history"}).exit_code, 0);
  EXPECT_EQ(read_file(data() / "history.json"), "[]");
}

TEST_F(Cli, CloudUsage) {
  auto usage = call({"call", "cloud_usage"});
  ASSERT_EQ(usage.exit_code, 0) << usage.err;
  EXPECT_EQ(usage.out,
            "{\"window_used_secs\":0.0,\"window_limit_secs\":1800.0,\"period_used_secs\":0.0,"
            "\"period_limit_secs\":36000.0,\"available\":true,\"available_at\":null}\n");
}

TEST_F(Cli, BadCallsExitTwoWithoutRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  };
  const Case cases[] = {
      {{"call", "no_such_command"}, "unknown command \"no_such_command\""},
      {{"call", "delete_dictation", R"({"AT":1})"}, "\"AT\""},
      {{"call", "delete_dictation", R"({"at":"1"})"}, "must be an unsigned integer"},
      {{"call", "delete_dictation", R"({"at":-1})"}, "must be an unsigned integer"},
      {{"call", "delete_dictation"}, "needs the argument \"at\""},
      {{"call", "delete_dictation", R"({"at":1)"}, "not valid JSON"},
      {{"call", "delete_dictation", R"([1])"}, "must be a JSON object"},
      {{"call", "get_history", R"({"at":1})"}, "takes none"},
      {{"call", "save_settings", R"({"settings":"x"})"}, "must be an object"},
      {{"call"}, "usage"},
      {{"--frobnicate"}, "unknown option"},
  };
  for (const auto& c : cases) {
    auto result = call(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.args.back();
    EXPECT_NE(result.err.find(c.message_part), std::string::npos) << c.args.back() << ": " << result.err;
  }
  // Nothing ran: no data directory was created.
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(Cli, NoHomeIsAClearError) {
  auto result = run_process({PARLOO_BINARY, "call", "get_settings"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("HOME is not set"), std::string::npos) << result.err;
}
