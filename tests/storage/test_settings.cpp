/*
 * Checks settings on their way between JSON text, the Settings value and the file on disk. Reading
 * is all or nothing: a single bad field rejects the record, and load_settings then answers with
 * defaults. Saving checks the JSON it is given, renders it in one fixed layout and replaces the
 * file. The two are linked by the keeper that a load returns: passed to the next save, it has an
 * unreadable file set aside before the new one takes its place.
 */
#include <gtest/gtest.h>

#include "storage/settings.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::read_file;
using parloo::testing::write_file;

namespace {

// Compared byte for byte, so key order, the two-space indent and the absence of a final line break
// all count. A save of an empty object must give this same text.
const char* kDefaultFile =
    "{\n"
    "  \"stt_provider\": \"sarvam\",\n"
    "  \"sarvam_api_key\": \"\",\n"
    "  \"stt_language\": \"\",\n"
    "  \"local_model\": \"auto\",\n"
    "  \"hotkey\": \"fn\",\n"
    "  \"max_recording_mins\": 20,\n"
    "  \"dictionary\": [],\n"
    "  \"replacements\": [],\n"
    "  \"save_history\": true,\n"
    "  \"user_name\": \"\",\n"
    "  \"onboarded\": false\n"
    "}";

// Runs the same two stages for every reader test. A syntax error and a bad field both come back as
// a failed result, so the tests below do not tell them apart.
Result<Settings> read_text(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  return settings_from_json(*parsed);
}

}  // namespace

TEST(Settings, DefaultRecordRendersExactly) {
  EXPECT_EQ(render_settings_file(Settings{}), kDefaultFile);
}

TEST(Settings, FullRecordRendersListsOneLevelDeeperAndKeepsUtf8) {
  Settings s;
  s.stt_provider = Provider::Local;
  // The quotes inside the key must come out escaped, or the file could not be read back.
  s.sarvam_api_key = "sk \"quoted\"";
  s.hotkey = Hotkey::RightOption;
  s.dictionary = {{"Kubernetes", "cuber netes", "tech"}};
  s.replacements = {{"full stop", "."}};
  s.user_name = "Zoë 日本";
  EXPECT_EQ(render_settings_file(s),
            "{\n"
            "  \"stt_provider\": \"local\",\n"
            "  \"sarvam_api_key\": \"sk \\\"quoted\\\"\",\n"
            "  \"stt_language\": \"\",\n"
            "  \"local_model\": \"auto\",\n"
            "  \"hotkey\": \"right_option\",\n"
            "  \"max_recording_mins\": 20,\n"
            "  \"dictionary\": [\n"
            "    {\n"
            "      \"word\": \"Kubernetes\",\n"
            "      \"hint\": \"cuber netes\",\n"
            "      \"category\": \"tech\"\n"
            "    }\n"
            "  ],\n"
            "  \"replacements\": [\n"
            "    {\n"
            "      \"from\": \"full stop\",\n"
            "      \"to\": \".\"\n"
            "    }\n"
            "  ],\n"
            "  \"save_history\": true,\n"
            "  \"user_name\": \"Zoë 日本\",\n"
            "  \"onboarded\": false\n"
            "}");
}

TEST(Settings, ReaderAcceptsAliasesAndOldForms) {
  struct Case {
    const char* json;
    Settings expected;
  };
  // Left at its defaults on purpose: the three old provider names below all read as Sarvam, which
  // is the default provider.
  Settings sarvam;
  Settings vocabulary;
  // The older vocabulary list holds bare words, which become dictionary entries with an empty hint
  // and category.
  vocabulary.dictionary = {{"Kubernetes", "", ""}};
  Settings pair;
  pair.replacements = {{"a", "b"}};
  Settings partial_entry;
  partial_entry.dictionary = {{"word", "hint", ""}};
  // A record may also be an array in field order. With only two elements given, the remaining
  // fields take their defaults.
  Settings from_array;
  from_array.stt_provider = Provider::Local;
  from_array.sarvam_api_key = "k";
  Settings missing;
  missing.user_name = "x";
  const Case cases[] = {
      {R"({"stt_provider":"deepgram"})", sarvam},
      {R"({"stt_provider":"openai"})", sarvam},
      {R"({"stt_provider":"smallest"})", sarvam},
      {R"({"vocabulary":["Kubernetes"]})", vocabulary},
      {R"({"replacements":[["a","b"]]})", pair},
      {R"({"dictionary":[{"word":"word","hint":"hint","extra":1}]})", partial_entry},
      {R"(["local","k"])", from_array},
      {R"({"user_name":"x","unknown_key":{"deep":[1,2]}})", missing},
  };
  for (const auto& c : cases) {
    auto read = read_text(c.json);
    ASSERT_TRUE(read.ok()) << c.json << ": " << read.error().message;
    // Compares whole records, so a field that an old form changes by accident shows up too.
    EXPECT_EQ(*read, c.expected) << c.json;
  }
  // Missing keys take their defaults.
  auto read = read_text(R"({"onboarded":true})");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->save_history);
  EXPECT_EQ(read->max_recording_mins, 20u);
}

TEST(Settings, ReaderRejectsWholeRecordOnAnyError) {
  // Some cases are less plain than others. dictionary and vocabulary name the same field, so
  // giving both counts as a repeat. 4294967296 is one more than 32 bits hold. null does not mean
  // the default. The last array has twelve elements where the record has eleven.
  const char* rejected[] = {
      R"({"stt_provider":"whisper"})",
      R"({"hotkey":"left_shift"})",
      R"({"dictionary":[],"vocabulary":[]})",
      R"({"user_name":"a","user_name":"b"})",
      R"({"max_recording_mins":-1})",
      R"({"max_recording_mins":4294967296})",
      R"({"max_recording_mins":1.5})",
      R"({"max_recording_mins":"20"})",
      R"({"dictionary":[{"hint":"no word"}]})",
      R"({"dictionary":[42]})",
      R"({"dictionary":[{"word":7}]})",
      R"({"replacements":[{"from":"a"}]})",
      R"({"replacements":[["only one"]]})",
      R"({"save_history":"yes"})",
      R"({"sarvam_api_key":null})",
      R"("just a string")",
      R"(["local","k","","auto","fn",20,[],[],true,"",false,"extra"])",
  };
  for (const char* json : rejected) EXPECT_FALSE(read_text(json).ok()) << json;
  // The largest 32-bit value is accepted, so the reader sets no tighter limit on the minutes.
  EXPECT_TRUE(read_text(R"({"max_recording_mins":4294967295})").ok());
}

TEST(Settings, StartUpLoad) {
  TempDir dir;
  auto path = dir.path() / "settings.json";

  // No file: defaults, and the file stays absent.
  auto loaded = load_settings(path);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(loaded.from_file);
  EXPECT_FALSE(std::filesystem::exists(path));

  struct Case {
    const char* content;
    bool from_file;
    std::string local_model;
  };
  // An unknown local_model, or one in the wrong case, falls back to auto while the rest of the
  // file still counts. White space after the record is fine, but other text, an empty file or
  // bytes that are not UTF-8 reject it all.
  const Case cases[] = {
      {R"({"local_model":"small"})", true, "small"},
      {R"({"local_model":"huge"})", true, "auto"},
      {R"({"local_model":"Small"})", true, "auto"},
      {R"({"local_model":"large-v3-turbo-q5_0"} )" "\n", true, "large-v3-turbo-q5_0"},
      {R"({"local_model":"small"} trailing)", false, "auto"},
      {R"({"stt_provider":"nope","sarvam_api_key":"secret"})", false, "auto"},
      {"", false, "auto"},
      {"\xff\xfe{", false, "auto"},
      {"{\"user_name\":\"\xc3\x28\"}", false, "auto"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto result = load_settings(path);
    EXPECT_EQ(result.from_file, c.from_file) << c.content;
    EXPECT_EQ(result.settings.local_model, c.local_model) << c.content;
    if (!c.from_file) {
      // A rejected file must not leave parts behind: the key beside the bad provider may not turn
      // up among the defaults.
      EXPECT_EQ(result.settings.sarvam_api_key, "") << c.content;
    }
  }
}

TEST(Settings, ReadersSurviveHostileInput) {
  // A reader that recursed once per bracket without a limit could run out of stack here; the
  // nesting has to end in an ordinary error.
  std::string deep(100000, '[');
  std::string deep_objects;
  for (int i = 0; i < 50000; ++i) deep_objects += "{\"a\":";
  // The other inputs are a number beyond double range, an integer too long for any field, a raw
  // NUL inside a string, half of a surrogate pair and a list that never ends. The NUL is added
  // through std::string because a C string would stop at it.
  const std::string inputs[] = {
      deep,
      deep_objects,
      R"({"max_recording_mins":1e400})",
      R"({"max_recording_mins":123456789012345678901234567890})",
      std::string("{\"user_name\":\"") + std::string(1, '\0') + "\"}",
      R"({"user_name":"\ud800"})",
      R"({"dictionary":[)",
  };
  for (const auto& input : inputs) {
    EXPECT_FALSE(read_text(input).ok());
  }
  TempDir dir;
  write_file(dir.path() / "settings.json", deep);
  EXPECT_FALSE(load_settings(dir.path() / "settings.json").from_file);
}

TEST(Settings, SaveWritesElevenKeysWithMode0600AndDropsOldNames) {
  TempDir dir;
  auto path = dir.path() / "nested" / "dir" / "settings.json";
  write_file(path, R"({"stt_provider":"deepgram","vocabulary":["Kubernetes"],"extra":1,"local_model":"custom"})");
  auto loaded = load_settings(path);
  ASSERT_TRUE(loaded.from_file);
  // The load replaces the unknown model with auto, but only in memory.
  EXPECT_EQ(loaded.settings.local_model, "auto");

  // The save stores what it is given (no local_model check) and nothing else.
  Json value = settings_to_json(loaded.settings);
  // Set after the load, so that the unknown id reaches the save unchanged.
  value["local_model"] = "custom-id";
  auto saved = save_settings(path, value);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  std::string written = read_file(path);
  // The mode is checked on a file that existed before the save, so replacing a file must set it
  // too.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_NE(written.find("\"stt_provider\": \"sarvam\""), std::string::npos);
  EXPECT_NE(written.find("\"local_model\": \"custom-id\""), std::string::npos);
  EXPECT_EQ(written.find("vocabulary"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  // The old vocabulary word is written in the current form, with its empty fields spelled out.
  EXPECT_NE(written.find("\"word\": \"Kubernetes\",\n      \"hint\": \"\",\n      \"category\": \"\""),
            std::string::npos);
  auto parsed = parse_json_strict(written);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->size(), 11u);
  EXPECT_NE(written.back(), '\n');
  // The file holds custom-id, yet reading it gives auto: the model is checked at load, not at
  // save.
  EXPECT_EQ(load_settings(path).settings.local_model, "auto");

  // An invalid record writes nothing.
  auto rejected = save_settings(path, Json::parse(R"({"hotkey":"caps_lock"})"));
  EXPECT_FALSE(rejected.ok());
  // The record is checked before anything is written, so a refused save leaves the earlier file
  // intact.
  EXPECT_EQ(read_file(path), written);
}

TEST(Settings, UnreadableFileIsKeptAsideAtTheNextSave) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  // The comma before the closing bracket makes this invalid JSON, as a slip in editing by hand
  // might.
  const std::string broken = R"({"sarvam_api_key":"sk-123","dictionary":["a",})";
  write_file(path, broken);
  auto loaded = load_settings(path);
  EXPECT_FALSE(loaded.from_file);
  // Untouched until the save.
  EXPECT_EQ(read_file(path), broken);

  ::testing::internal::CaptureStderr();
  // The empty object stands for a record of defaults. The keeper is passed by pointer and carries
  // over from the load the fact that this file could not be read.
  auto saved = save_settings(path, Json::object(), &loaded.keeper);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(read_file(path), kDefaultFile);
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The copy set aside holds the exact old bytes, so the user can still recover the key from it.
  EXPECT_EQ(read_file(kept[0]), broken);
  EXPECT_TRUE(err.starts_with("[settings] ")) << err;
  EXPECT_NE(err.find(kept[0].filename().string()), std::string::npos);

  // Only once: the next save just replaces the file.
  ASSERT_TRUE(save_settings(path, Json::object(), &loaded.keeper).ok());
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // The comparison adds 0 or 1 for each entry in the directory.
    count += entry.path().filename().string().starts_with("settings.json.unreadable-");
  }
  EXPECT_EQ(count, 1u);
}

TEST(Settings, SymlinkedFileStaysALink) {
  TempDir dir;
  auto real = dir.path() / "dotfiles" / "parloo-settings.json";
  write_file(real, "{}");
  auto link = dir.path() / "data" / "settings.json";
  std::filesystem::create_directories(link.parent_path());
  // A relative target is resolved from the directory of the link, so from data/ it leads to the
  // file in dotfiles/.
  std::filesystem::create_symlink("../dotfiles/parloo-settings.json", link);
  ASSERT_TRUE(save_settings(link, Json::parse(R"({"user_name":"Ana"})")).ok());
  // Renaming a new file onto the link would put a regular file in its place, so the save has to
  // reach the target behind it.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(read_file(real).find("\"user_name\": \"Ana\""), std::string::npos);
  // The owner-only mode must be on the target, since that is where the contents are.
  EXPECT_EQ(file_mode(real), 0600u);
}
