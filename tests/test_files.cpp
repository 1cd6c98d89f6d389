#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "datadir.h"
#include "files.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::read_file;
using parloo::testing::write_file;

TEST(AtomicSave, ReplacesContentWithMode0600AndLeavesNoTemporaries) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "file.json";
  ::mode_t old_mask = ::umask(077);
  ASSERT_TRUE(save_file_atomically(path, "first").ok());
  ::umask(0);
  ASSERT_TRUE(save_file_atomically(path, "second").ok());
  ::umask(old_mask);
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(file_mode(path), 0600u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(AtomicSave, FailureLeavesTheOldFileWhole) {
  TempDir dir;
  auto path = dir.path() / "file.json";
  write_file(path, "old content");
  // The target is a directory where the file should be: the rename fails.
  auto blocked = dir.path() / "blocked.json";
  std::filesystem::create_directories(blocked / "inside");
  auto status = save_file_atomically(blocked, "new");
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(status.error().message.empty());
  EXPECT_TRUE(std::filesystem::is_directory(blocked));

  // No directory creation allowed and the directory is missing.
  SaveOptions no_dirs;
  no_dirs.create_parent_dirs = false;
  EXPECT_FALSE(save_file_atomically(dir.path() / "nope" / "x.json", "x", no_dirs).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nope"));

  // A write that runs out of room (a file size limit stands in for a full
  // disk) fails with the system's message and keeps the old file.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto full = save_file_atomically(path, "new content that does not fit");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().message.find("large"), std::string::npos) << full.error().message;
  EXPECT_EQ(read_file(path), "old content");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST(AtomicSave, ReadOutcomes) {
  TempDir dir;
  EXPECT_EQ(read_whole_file(dir.path() / "missing").outcome, ReadOutcome::Missing);
  EXPECT_EQ(read_whole_file(dir.path()).outcome, ReadOutcome::Unreadable);
  write_file(dir.path() / "x", std::string("a\0b", 3));
  auto read = read_whole_file(dir.path() / "x");
  EXPECT_EQ(read.outcome, ReadOutcome::Read);
  EXPECT_EQ(read.content, std::string("a\0b", 3));
}

TEST(DataDir, LinuxLocationAndMissingHome) {
  auto env = [](std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
      auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  };
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ana"}}, "/home/ana/.local/share/com.parloo.app"},
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/data"}}, "/data/com.parloo.app"},
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "relative/dir"}}, "/home/ana/.local/share/com.parloo.app"},
      {{{"XDG_DATA_HOME", "/data"}}, "/data/com.parloo.app"},
  };
  for (const auto& c : cases) {
    auto dir = app_data_dir(env(c.vars));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->string(), c.expected);
  }
  auto none = app_data_dir(env({}));
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message.find("HOME"), std::string::npos);
  auto mac = macos_app_data_dir(env({{"HOME", "/Users/ana"}}));
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac->string(), "/Users/ana/Library/Application Support/com.parloo.app");
}
