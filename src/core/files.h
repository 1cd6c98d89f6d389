// File access for the stored files: whole-file reads, atomic replacement,
// the lock that serialises their read-change-write across processes, and the
// rules for a file that exists but cannot be used.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace parloo {

// Larger stored files are refused rather than read into memory.
inline constexpr uint64_t kMaxStoredFileBytes = 256ull << 20;

// What identifies a file's content without reading it: every save makes a new
// inode, and an edit in place changes the size or the times.
struct FileStamp {
  enum class State : uint8_t { Missing, Present, Unknown };
  State state = State::Missing;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  // An Unknown stamp (the file could not be examined) equals nothing.
  bool operator==(const FileStamp& other) const;
};

// The stamp of what the path names now (symbolic links followed).
FileStamp file_stamp(const std::filesystem::path& path);

enum class ReadOutcome { Read, Missing, Unreadable };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string content;
  std::string error;  // why the file is Unreadable
  FileStamp stamp;    // of the file whose content was read
};

// Reads a regular file (a symbolic link to one is fine). A directory, device,
// FIFO or socket in its place, a file over max_bytes, or any failure other
// than "does not exist" is Unreadable; nothing here waits on the file.
FileRead read_whole_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxStoredFileBytes);

// True when the text holds only white space (an empty stored file).
bool is_blank(std::string_view text);

// Exclusive advisory lock (flock) on "<path>.lock", held for one
// read-change-write of the stored file at path so that processes never undo
// each other's changes. Released on destruction or when the process dies.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits for the lock; creates the lock file (mode 0600) and, when asked,
  // its directory.
  static Result<FileLock> acquire(const std::filesystem::path& path, bool create_parent_dirs);
  // Does not wait: nullopt while another process holds the lock.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct SaveOptions {
  bool create_parent_dirs = true;
  // Flush the data to disk before the rename (the user's files must survive
  // a crash); benchmarks measure the cost of this separately.
  bool sync = true;
};

// Replaces the file's whole content: writes a temporary file in the same
// directory (mode 0600 from its creation), flushes it and renames it over the
// old one, so readers see either the old or the new content and a failed save
// leaves the old file whole. A symbolic link stays a link: its target is
// replaced. Errors carry the operating system's message.
Status save_file_atomically(const std::filesystem::path& path, std::string_view content,
                            const SaveOptions& options = {});

// How many kept copies of one stored file stay; older ones are removed.
inline constexpr size_t kKeptUnreadableCopies = 3;

// Guards a stored file that exists but could not be read or parsed: before a
// save replaces it, it is renamed aside to "<name>.unreadable-<unix ms>" and
// one line names the kept copy. Only the newest kKeptUnreadableCopies copies
// stay (a copy that is a directory is left alone): one more line names the
// older ones removed.
class UnreadableKeeper {
 public:
  UnreadableKeeper() = default;
  UnreadableKeeper(std::string tag, std::filesystem::path path, std::string reason = {})
      : tag_(std::move(tag)), path_(std::move(path)), reason_(std::move(reason)) {}

  bool pending() const { return !path_.empty(); }

  // Called right before a save (under the file's lock); does nothing once
  // done or when nothing is pending. When the file cannot be renamed the
  // save must not go ahead: the error says so and the keeper stays pending.
  Status set_aside_before_save();

 private:
  std::string tag_;
  std::filesystem::path path_;
  std::string reason_;
};

// A stored file read by the common rules: "does not exist" and a blank file
// give no text (the empty value); a file that cannot be read gives a keeper.
struct StoredRead {
  std::optional<std::string> text;  // set when there is content to parse
  UnreadableKeeper keeper;          // pending when the file is unreadable
  FileStamp stamp;
};
StoredRead read_stored_file(const std::string& tag, const std::filesystem::path& path);

// Removes the temporary files of saves that were interrupted
// (".<name>.tmp-<pid>-<hex>" in dir) whose writer is gone or which are older
// than a minute.
void remove_stale_temporaries(const std::filesystem::path& dir);

// The time now in milliseconds and in whole seconds since 1970 (0 before).
uint64_t unix_millis_now();
uint64_t unix_seconds_now();

}  // namespace parloo
