// File access for the stored files: whole-file reads and atomic replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error.h"

namespace parloo {

enum class ReadOutcome { Read, Missing, Unreadable };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string content;
};

FileRead read_whole_file(const std::filesystem::path& path);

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

// Guards a stored file that existed at start-up but could not be read or
// parsed: before the first save replaces it, it is renamed aside to
// "<name>.unreadable-<unix ms>" and one line names the kept copy.
class UnreadableKeeper {
 public:
  UnreadableKeeper() = default;
  UnreadableKeeper(std::string tag, std::filesystem::path path)
      : tag_(std::move(tag)), path_(std::move(path)) {}

  bool pending() const { return !path_.empty(); }

  // Called right before a save; does nothing once done or when nothing is
  // pending. A failure to rename leaves the save to go ahead.
  void set_aside_before_save();

 private:
  std::string tag_;
  std::filesystem::path path_;
};

// The time now in milliseconds and in whole seconds since 1970 (0 before).
uint64_t unix_millis_now();
uint64_t unix_seconds_now();

}  // namespace parloo
