// Failed dictations kept with their audio, so that nothing said is lost: the
// store ("recordings/" in the data directory: "failed.json" and one 16 kHz
// mono WAV file per dictation) and its file form; also the audio of recent
// delivered dictations. What the application does with them (keeping a
// failure, the retry) is in app/kept_dictations.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace parloo {

inline constexpr size_t kKeptCap = 20;
inline constexpr const char* kKeptDirName = "recordings";
inline constexpr const char* kKeptIndexName = "failed.json";
inline constexpr const char* kKeptGoneMessage = "That kept dictation was already deleted";

// One failed dictation; its audio is in the WAV file or, when history saving
// is off, in memory only.
struct KeptDictation {
  uint64_t at = 0;  // ms since 1970 when it failed; also its identifier
  float audio_secs = 0;
  std::string app;    // window class of the target application; may be empty
  std::string error;  // what failed, as the overlay showed it
  bool operator==(const KeptDictation&) const = default;
};

// The index file: a JSON array of {"at","audio_secs","app","error"}.
Result<std::vector<KeptDictation>> parse_kept_index(std::string_view text);
std::string render_kept_index(const std::vector<KeptDictation>& kept);

// The WAV file of one kept dictation.
std::filesystem::path kept_audio_path(const std::filesystem::path& dir, uint64_t at);

class KeptStore {
 public:
  explicit KeptStore(std::filesystem::path dir);

  // Keeps a failure; on disk unless in_memory. The oldest beyond 20 are
  // dropped with one line each. Answers the record as kept (its "at" may
  // have moved on by a millisecond to stay unique), or why it could not be
  // written; the dictation is then kept in memory.
  Result<KeptDictation> keep(KeptDictation info, std::vector<float> samples, bool in_memory);

  // Oldest first: those on disk, then those held in memory.
  std::vector<KeptDictation> list() const;
  std::string list_json() const;

  // The audio of one, 16 kHz mono.
  Result<std::vector<float>> samples(uint64_t at) const;
  Result<KeptDictation> find(uint64_t at) const;

  // Removes the record and its audio; kKeptGoneMessage when there is none.
  Status remove(uint64_t at);

  // One retry at a time per dictation (in this process): a second click
  // while the first is recognising must not add the text twice.
  bool claim_retry(uint64_t at);
  void release_retry(uint64_t at);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct InMemory {
    KeptDictation info;
    std::vector<float> samples;
  };

  std::filesystem::path index_path() const { return dir_ / kKeptIndexName; }

  const std::filesystem::path dir_;
  mutable std::mutex mutex_;  // memory_, and this process's changes of the files
  std::vector<InMemory> memory_;
  std::set<uint64_t> retrying_;
};

// The overlay's error for a dictation that failed and was kept.
std::string kept_error_message(std::string_view error);

// The audio of recent delivered dictations, kept when the user asks for it
// ("keep_audio"): "recordings/dictation-<at>.wav", named by the history
// record's "at"; the newest 50 within 200 MB.
inline constexpr size_t kAudioKeptCount = 50;
inline constexpr uint64_t kAudioKeptBytes = 200ull << 20;
inline constexpr const char* kNoAudioMessage = "The audio of that dictation is not kept";

std::filesystem::path dictation_audio_path(const std::filesystem::path& dir, uint64_t at);
struct AudioBounds {
  size_t count = kAudioKeptCount;
  uint64_t bytes = kAudioKeptBytes;
};
// Writes it and drops the oldest beyond the bounds (the newest always stays).
Status keep_dictation_audio(const std::filesystem::path& dir, uint64_t at, std::span<const float> samples,
                            AudioBounds bounds = {});
// The "at" of every dictation whose audio is kept, oldest first.
std::vector<uint64_t> dictation_audio_list(const std::filesystem::path& dir);
// One dictation's audio, or every one (at unset).
void remove_dictation_audio(const std::filesystem::path& dir, std::optional<uint64_t> at = std::nullopt);

// The WAV file as a data: URL the page can play.
Result<std::string> dictation_audio_data_url(const std::filesystem::path& dir, uint64_t at);

}  // namespace parloo
