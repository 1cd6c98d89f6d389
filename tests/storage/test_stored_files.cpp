// Stored files that exist but cannot be used: every one of the three files is
// kept aside with its original content before a save replaces it, and a file
// that cannot be kept aside is never replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "storage/history.h"
#include "storage/settings.h"
#include "support.h"
#include "storage/usage.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::read_file;
using parloo::testing::write_file;
namespace fs = std::filesystem;

namespace {

Dictation record(uint64_t at) {
  Dictation d;
  d.at = at;
  d.words = 1;
  d.audio_secs = 1.0f;
  d.provider = "local";
  d.text = "new";
  return d;
}

// One stored file: its start-up load followed by one change saved the way the
// program saves it, and a check that the file now holds that change.
struct StoreCase {
  std::string tag;
  std::function<Status(const fs::path&)> load_and_change;
  std::function<bool(const fs::path&)> holds_change;
  // The ledger reports a failed save on standard error only.
  bool returns_errors = true;
};

std::vector<StoreCase> store_cases() {
  return {
      {"[settings]",
       [](const fs::path& path) -> Status {
         LoadedSettings loaded = load_settings(path);
         FileStamp seen = loaded.stamp;
         auto saved = save_settings(path, Json::parse(R"({"user_name":"Ana"})"), &loaded.keeper, &seen);
         if (!saved) return saved.error();
         return {};
       },
       [](const fs::path& path) { return load_settings(path).settings.user_name == "Ana"; }},
      {"[history]",
       [](const fs::path& path) {
         HistoryStore store(path, load_history(path));
         return store.append(record(77));
       },
       [](const fs::path& path) {
         auto records = load_history(path).records;
         return records.size() == 1 && records[0].at == 77;
       }},
      {"[usage]",
       [](const fs::path& path) -> Status {
         reset_usage_for_test();
         load_usage(path);
         record_usage(4.5);
         reset_usage_for_test();
         auto entries = parse_ledger(read_file(path));
         if (entries && entries->size() == 1 && (*entries)[0].secs == 4.5) return {};
         return make_error("the ledger was not saved");
       },
       [](const fs::path& path) {
         auto entries = parse_ledger(read_file(path));
         return entries && entries->size() == 1 && (*entries)[0].secs == 4.5;
       },
       false},
  };
}

std::vector<fs::path> kept_copies(const fs::path& path) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().starts_with(path.filename().string() + ".unreadable-")) {
      kept.push_back(entry.path());
    }
  }
  return kept;
}

// Something in the file's place that cannot be used, and how to recognise it
// once kept aside.
struct Obstacle {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::function<bool(const fs::path&)> is_original;
};

const std::string kGarbled = "{\"sarvam_api_key\":\"sk-secret\",[";

std::vector<Obstacle> obstacles() {
  return {
      {"unparsable content",
       [](const fs::path& p) { write_file(p, kGarbled); },
       [](const fs::path& p) { return read_file(p) == kGarbled; }},
      {"a directory",
       [](const fs::path& p) { write_file(p / "inside", kGarbled); },
       [](const fs::path& p) { return fs::is_directory(p) && read_file(p / "inside") == kGarbled; }},
      {"a FIFO",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"a link to /dev/zero",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; }},
      {"a sparse file over the size cap",
       [](const fs::path& p) {
         write_file(p, "[");
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxStoredFileBytes + 1)), 0);
       },
       [](const fs::path& p) {
         return fs::is_regular_file(p) && fs::file_size(p) == kMaxStoredFileBytes + 1;
       }},
  };
}

}  // namespace

TEST(StoredFiles, UnusableFileIsKeptAsideAndReplaced) {
  for (const auto& store : store_cases()) {
    for (const auto& obstacle : obstacles()) {
      SCOPED_TRACE(store.tag + " with " + obstacle.name);
      TempDir dir;
      auto path = dir.path() / "stored.json";
      obstacle.make(path);
      ::testing::internal::CaptureStderr();
      Status changed = store.load_and_change(path);
      std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(changed.ok()) << changed.error().message;
      EXPECT_TRUE(store.holds_change(path));
      auto kept = kept_copies(path);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(obstacle.is_original(kept[0]));
      EXPECT_NE(err.find(store.tag + " kept the unreadable stored.json"), std::string::npos) << err;
      EXPECT_NE(err.find(kept[0].string()), std::string::npos) << err;
    }
  }
}

// Damage after damage keeps only the newest few copies: the oldest go with
// one line each time, and what is not a numbered copy of this file (another
// file's copy, a folder kept aside) is never removed.
TEST(StoredFiles, KeptCopiesAreBoundedToTheNewestFew) {
  for (const auto& store : store_cases()) {
    SCOPED_TRACE(store.tag);
    TempDir dir;
    auto path = dir.path() / "stored.json";
    const fs::path folder = dir.path() / "stored.json.unreadable-5";
    write_file(folder / "inside", kGarbled);
    write_file(dir.path() / "stored.json.unreadable-notes", "mine");
    write_file(dir.path() / "other.json.unreadable-7", "other");
    const int damages = static_cast<int>(kKeptUnreadableCopies) + 3;
    for (int i = 0; i < damages; ++i) {
      SCOPED_TRACE("damage " + std::to_string(i));
      write_file(path, kGarbled + std::to_string(i));
      ::testing::internal::CaptureStderr();
      Status changed = store.load_and_change(path);
      std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(changed.ok()) << changed.error().message;
      const bool pruned = i >= static_cast<int>(kKeptUnreadableCopies);
      EXPECT_EQ(err.find(store.tag + " removed the older kept copies of stored.json") != std::string::npos, pruned)
          << err;
      if (pruned) {
        EXPECT_EQ(err.find("removed the older"), err.rfind("removed the older")) << err;
      }
    }
    std::vector<std::string> contents;
    for (const auto& kept : kept_copies(path)) {
      if (kept == folder || kept.filename() == "stored.json.unreadable-notes") continue;
      contents.push_back(read_file(kept));
    }
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> newest;
    for (int i = damages - static_cast<int>(kKeptUnreadableCopies); i < damages; ++i) {
      newest.push_back(kGarbled + std::to_string(i));
    }
    EXPECT_EQ(contents, newest);
    EXPECT_EQ(read_file(folder / "inside"), kGarbled);
    EXPECT_EQ(read_file(dir.path() / "stored.json.unreadable-notes"), "mine");
    EXPECT_EQ(read_file(dir.path() / "other.json.unreadable-7"), "other");
  }
}

// The kept name is longer than a file name may be while the temporary file
// of the save still fits, so only the rename aside fails (for root too).
TEST(StoredFiles, FileThatCannotBeKeptAsideIsNotReplaced) {
  const std::string name = std::string(233 - 5, 'n') + ".json";
  for (const auto& store : store_cases()) {
    SCOPED_TRACE(store.tag);
    TempDir dir;
    auto path = dir.path() / name;
    write_file(path, kGarbled);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ::testing::internal::CaptureStderr();
      Status changed = store.load_and_change(path);
      std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(changed.ok());
      if (store.returns_errors) {
        EXPECT_NE(changed.error().message.find("could not keep the unreadable"), std::string::npos)
            << changed.error().message;
      }
      EXPECT_NE(err.find(store.tag + " could not keep the unreadable"), std::string::npos) << err;
      EXPECT_EQ(read_file(path), kGarbled);
    }
    EXPECT_TRUE(kept_copies(path).empty());
  }
}

// A file its owner may not read. Root reads any file, so the load and the
// save run in a child that gives up root first.
TEST(StoredFiles, FileWithoutReadPermissionIsKeptAside) {
  for (const auto& store : store_cases()) {
    SCOPED_TRACE(store.tag);
    TempDir dir;
    auto data = dir.path() / "data";
    auto path = data / "stored.json";
    const std::string original = "[{\"at\":1,\"secs\":2.0}]";
    write_file(path, original);
    const uid_t nobody = 65534;
    if (::geteuid() == 0) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      ASSERT_EQ(::chown(data.c_str(), nobody, nobody), 0);
      ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    ::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
      if (::access(path.c_str(), R_OK) == 0) ::_exit(4);
      Status changed = store.load_and_change(path);
      if (!changed) ::_exit(1);
      ::_exit(store.holds_change(path) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto kept = kept_copies(path);
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(::chmod(kept[0].c_str(), 0600), 0);
    EXPECT_EQ(read_file(kept[0]), original);
  }
}

TEST(StoredFiles, OnlyAMissingOrBlankFileCountsAsEmpty) {
  for (const auto& store : store_cases()) {
    SCOPED_TRACE(store.tag);
    for (const char* content : {static_cast<const char*>(nullptr), "", " \n\t"}) {
      TempDir dir;
      auto path = dir.path() / "stored.json";
      if (content) write_file(path, content);
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(store.load_and_change(path).ok());
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      EXPECT_TRUE(store.holds_change(path));
      EXPECT_TRUE(kept_copies(path).empty());
    }
  }
}
