/*
 * Tests saving files atomically, reading them with a size cap, stamping them to notice change,
 * clearing leftover temporaries, and choosing the data directory. The filesystem tests work inside
 * a TempDir of their own and check saved content from outside with read_file, so a fault in
 * read_whole_file can't hide one in save_file_atomically. The stamp test joins the two sides: a
 * stamp taken alone must match the one that comes with a read. The umask, the file size limit and
 * the SIGXFSZ handler belong to the whole process, so tests that change them also put them back.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "storage/datadir.h"
#include "core/files.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::read_file;
using parloo::testing::write_file;

TEST(AtomicSave, ReplacesContentWithMode0600AndLeavesNoTemporaries) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the first save must create both parent directories.
  auto path = dir.path() / "a" / "b" / "file.json";
  ::mode_t old_mask = ::umask(077);
  ASSERT_TRUE(save_file_atomically(path, "first").ok());
  ::umask(0);
  // With the umask at 0 nothing masks the mode bits, so the 0600 checked below has to come from
  // the save itself and not from a strict umask.
  ASSERT_TRUE(save_file_atomically(path, "second").ok());
  ::umask(old_mask);
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(file_mode(path), 0600u);
  // A temporary left beside the target would raise this count to 2.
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
  // The inner directory makes the target non-empty, so it can't give way even to a
  // remove-then-rename.
  std::filesystem::create_directories(blocked / "inside");
  auto status = save_file_atomically(blocked, "new");
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(status.error().message.empty());
  EXPECT_TRUE(std::filesystem::is_directory(blocked));

  // No directory creation allowed and the directory is missing.
  SaveOptions no_dirs;
  no_dirs.create_parent_dirs = false;
  EXPECT_FALSE(save_file_atomically(dir.path() / "nope" / "x.json", "x", no_dirs).ok());
  // A refused save must not leave the parent directory behind as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nope"));

  // A write that runs out of room (a file size limit stands in for a full
  // disk) fails with the system's message and keeps the old file.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Once it is
  // ignored, the write fails with EFBIG and the test can look at the error.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops, to 4 bytes against a text of 29. The hard limit stays as it was, so
  // the old value can be set again without privileges.
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto full = save_file_atomically(path, "new content that does not fit");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are back before the first assertion on the result: a failing ASSERT returns
  // at once and would leave later tests with a 4-byte limit.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(full.ok());
  // The system's text for EFBIG is "File too large".
  EXPECT_NE(full.error().message.find("large"), std::string::npos) << full.error().message;
  EXPECT_EQ(read_file(path), "old content");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // The save's temporaries are dot files next to the target, so a hidden name here means the
    // failed write was not cleaned up.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST(AtomicSave, ReadOutcomes) {
  TempDir dir;
  EXPECT_EQ(read_whole_file(dir.path() / "missing").outcome, ReadOutcome::Missing);
  EXPECT_EQ(read_whole_file(dir.path()).outcome, ReadOutcome::Unreadable);
  // The explicit length keeps the NUL and the "b" after it; built from a bare C string the content
  // would end at "a".
  write_file(dir.path() / "x", std::string("a\0b", 3));
  auto read = read_whole_file(dir.path() / "x");
  EXPECT_EQ(read.outcome, ReadOutcome::Read);
  EXPECT_EQ(read.content, std::string("a\0b", 3));
}

// Only regular files are read, and none past the size cap; nothing here may
// block (a FIFO without a writer) or exhaust memory (/dev/zero).
TEST(AtomicSave, OnlyRegularFilesUpToTheCapAreRead) {
  TempDir dir;
  auto p = [&](const char* name) { return dir.path() / name; };
  write_file(p("plain"), "[1]");
  // A relative link target is resolved from the directory that holds the link, so this reaches the
  // "plain" file above.
  std::filesystem::create_symlink("plain", p("link"));
  std::filesystem::create_directories(p("dir"));
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", p("zero"));
  std::filesystem::create_symlink("missing-target", p("dangling"));
  // The link names itself, so following it ends in ELOOP, "Too many levels of symbolic links".
  // That differs from the dangling link, which counts as Missing.
  std::filesystem::create_symlink("loop", p("loop"));
  write_file(p("huge"), "x");
  // truncate extends the file with a hole, so a file one byte over the cap takes hardly any disk
  // space. The "at-cap" file below sits exactly on the cap and must still be read.
  ASSERT_EQ(::truncate(p("huge").c_str(), static_cast<off_t>(kMaxStoredFileBytes + 1)), 0);
  write_file(p("at-cap"), "");
  ASSERT_EQ(::truncate(p("at-cap").c_str(), static_cast<off_t>(kMaxStoredFileBytes)), 0);
  struct Case {
    const char* name;
    ReadOutcome outcome;
    const char* error_part;
  };
  const Case cases[] = {
      {"plain", ReadOutcome::Read, ""},
      {"link", ReadOutcome::Read, ""},
      {"at-cap", ReadOutcome::Read, ""},
      {"dangling", ReadOutcome::Missing, ""},
      {"dir", ReadOutcome::Unreadable, "directory"},
      {"fifo", ReadOutcome::Unreadable, "pipe"},
      {"zero", ReadOutcome::Unreadable, "device"},
      {"huge", ReadOutcome::Unreadable, "256 MiB"},
      {"loop", ReadOutcome::Unreadable, "links"},
  };
  for (const auto& c : cases) {
    auto read = read_whole_file(p(c.name));
    EXPECT_EQ(read.outcome, c.outcome) << c.name;
    EXPECT_NE(read.error.find(c.error_part), std::string::npos) << c.name << ": " << read.error;
    if (c.outcome != ReadOutcome::Read) {
      EXPECT_TRUE(read.content.empty()) << c.name;
    }
  }
  EXPECT_EQ(read_whole_file(p("link")).content, "[1]");
  EXPECT_EQ(read_whole_file(p("at-cap")).content.size(), kMaxStoredFileBytes);
}

TEST(AtomicSave, StampsFollowEveryReplacement) {
  TempDir dir;
  auto path = dir.path() / "f.json";
  FileStamp missing = file_stamp(path);
  EXPECT_EQ(missing.state, FileStamp::State::Missing);
  // Both ways of getting a stamp must agree for the same state, a missing file included; otherwise
  // comparing a stored read with a fresh file_stamp would report a change that never happened.
  EXPECT_EQ(missing, read_whole_file(path).stamp);
  ASSERT_TRUE(save_file_atomically(path, "one").ok());
  FileStamp first = file_stamp(path);
  EXPECT_NE(first, missing);
  EXPECT_EQ(first, read_whole_file(path).stamp);
  // Same size, at once: a new inode all the same.
  ASSERT_TRUE(save_file_atomically(path, "two").ok());
  EXPECT_NE(file_stamp(path), first);
  FileStamp unknown;
  // Unknown differs even from itself, much like NaN, so two failed lookups can't pass for an
  // unchanged file.
  unknown.state = FileStamp::State::Unknown;
  EXPECT_NE(unknown, unknown);
}

TEST(AtomicSave, StaleTemporariesOfInterruptedSavesAreRemoved) {
  TempDir dir;
  // The child exits at once and is reaped below, which gives a process id that was real but no
  // longer runs. Without the waitpid it would remain as a zombie that still holds its id. _exit
  // keeps the child from running the parent's exit handlers.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  std::string own = std::to_string(::getpid());
  std::string dead = std::to_string(gone);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // A temporary of a dead process goes even when fresh; one with the running process's id goes
  // only when old, so "-9c" stays and "-9d" is removed. Names that don't fit the pattern stay at
  // whatever age: no leading dot, an "x" before the process id, or an ending that isn't
  // hexadecimal.
  const Case cases[] = {
      {".history.json.tmp-" + dead + "-1f3a", false, true},
      {".settings.json.tmp-" + own + "-9c", false, false},
      {".settings.json.tmp-" + own + "-9d", true, true},
      {".cloud_usage.json.tmp-" + own + "-ab12", false, false},
      {"history.json", true, false},
      {".hidden", true, false},
      {".history.json.tmp-x" + dead + "-1f", true, false},
      {".history.json.tmp-" + dead + "-nothex", true, false},
      {"history.json.lock", true, false},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / c.name, "partial");
    if (c.old) {
      std::filesystem::last_write_time(dir.path() / c.name,
                                       std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
    }
  }
  remove_stale_temporaries(dir.path());
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed) << c.name;
  }
  // No result to check: the call passes if a directory that doesn't exist makes it neither throw
  // nor crash.
  remove_stale_temporaries(dir.path() / "missing");
}

TEST(DataDir, LinuxLocationAndMissingHome) {
  // Turns a map into a variable lookup. The closure holds its own copy of the map, so it stays
  // valid after the argument is gone, and the real environment plays no part.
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
  // An absolute XDG_DATA_HOME wins and is enough without HOME. A relative one is ignored in favour
  // of HOME.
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
  for (const auto& vars : {std::map<std::string, std::string>{},
                           std::map<std::string, std::string>{{"HOME", ""}},
                           std::map<std::string, std::string>{{"HOME", ""}, {"XDG_DATA_HOME", "rel"}}}) {
    auto none = app_data_dir(env(vars));
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().message.find("HOME"), std::string::npos);
  }
  // The macOS rule is a function of its own with the same kind of lookup, so it can be checked on
  // Linux too.
  auto mac = macos_app_data_dir(env({{"HOME", "/Users/ana"}}));
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac->string(), "/Users/ana/Library/Application Support/com.parloo.app");
}
