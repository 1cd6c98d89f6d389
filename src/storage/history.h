// The dictation history "history.json": the store behind one mutex, the file
// form, and the bodies of the history commands.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/jsonio.h"
#include "core/types.h"

namespace parloo {

inline constexpr size_t kHistoryCap = 5000;

Result<std::vector<Dictation>> parse_history(std::string_view text);
// Display names of window classes, e.g. {"Google-chrome": "Google Chrome"}.
using AppNames = std::map<std::string, std::string, std::less<>>;

std::string render_history(const std::vector<Dictation>& records);
// With names, for the pages: "app" is the display name (the class when it
// has none) and "app_class" the class the record keeps in the file.
std::string render_history(const std::vector<Dictation>& records, const AppNames& names);
void append_dictation_json(std::string& out, const Dictation& record, const AppNames* names = nullptr);

struct LoadedHistory {
  std::vector<Dictation> records;
  UnreadableKeeper keeper;
  // The file as read; unset: the records are taken to match the file as it
  // is when the store is made.
  std::optional<FileStamp> stamp;
};

// Start-up load: never fails; any problem gives an empty list.
LoadedHistory load_history(const std::filesystem::path& path);

Status save_history_file(const std::filesystem::path& path, const std::vector<Dictation>& records,
                         const SaveOptions& options = {});

// The process's history: the list, oldest first, and its file. Each change
// holds the file's lock and starts from the file's content when another
// process changed it, so processes never undo each other's changes.
class HistoryStore {
 public:
  HistoryStore(std::filesystem::path path, LoadedHistory loaded);

  // "get_history": copies under the lock (after taking in a file changed by
  // another process), renders outside it.
  std::string list_json() const;
  std::vector<Dictation> snapshot() const;

  // "clear_history" and "delete_dictation"; errors are the texts shown.
  Status clear();
  Status remove(uint64_t at);
  // A re-transcription accepted by the user: the record's text and word
  // count (words counted by the caller).
  Status replace_text(uint64_t at, const std::string& text, uint32_t words);

  // Appends, keeps the newest 5000 and saves; a failed save keeps the record.
  Status append(Dictation record);

  const std::filesystem::path& path() const { return path_; }

 private:
  // With the mutex held: takes in the file when it changed since seen_.
  void reload_if_changed_locked() const;
  // With the mutex held: the file lock, the reload, the change, the save.
  template <class Change>
  Status change_locked(Change change);

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::vector<Dictation> records_;
  mutable UnreadableKeeper keeper_;
  mutable FileStamp seen_;
};

}  // namespace parloo
