#include "storage/kept.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "core/files.h"
#include "core/jsonio.h"
#include "core/wav.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kKeys = {"at", "audio_secs", "app", "error"};

Result<KeptDictation> read_kept(const Json& value) {
  if (!value.is_object()) return make_error("a kept dictation must be an object");
  KeptDictation kept;
  for (auto key : kKeys) {
    if (value.find(key) == value.end()) {
      return make_error("a kept dictation is missing \"" + std::string(key) + "\"");
    }
  }
  auto at = read_u64(value.at("at"), "at");
  if (!at) return at.error();
  kept.at = *at;
  auto secs = read_number(value.at("audio_secs"), "audio_secs");
  if (!secs) return secs.error();
  if (!std::isfinite(*secs) || std::fabs(*secs) > std::numeric_limits<float>::max()) {
    return make_error("\"audio_secs\" is out of range");
  }
  kept.audio_secs = static_cast<float>(*secs);
  auto app = read_string(value.at("app"), "app");
  if (!app) return app.error();
  kept.app = std::move(*app);
  auto error = read_string(value.at("error"), "error");
  if (!error) return error.error();
  kept.error = std::move(*error);
  return kept;
}

void append_kept_json(std::string& out, const KeptDictation& kept) {
  out += "{\"at\":";
  out += std::to_string(kept.at);
  out += ",\"audio_secs\":";
  out += format_float32(kept.audio_secs);
  out += ",\"app\":";
  append_json_quoted(out, kept.app);
  out += ",\"error\":";
  append_json_quoted(out, kept.error);
  out += '}';
}

// The index as stored; unreadable: a keeper that sets it aside before the
// next save, and no records.
struct IndexRead {
  std::vector<KeptDictation> kept;
  UnreadableKeeper keeper;
  bool usable = true;
};

IndexRead read_index(const fs::path& path) {
  IndexRead read;
  StoredRead file = read_stored_file("[kept]", path);
  read.keeper = std::move(file.keeper);
  if (read.keeper.pending()) read.usable = false;
  if (file.text) {
    auto parsed = parse_kept_index(*file.text);
    if (parsed) {
      read.kept = std::move(*parsed);
    } else {
      read.keeper = UnreadableKeeper("[kept]", path, parsed.error().message);
      read.usable = false;
    }
  }
  return read;
}

// The <at> of "<prefix><at>.wav"; nothing for any other name.
std::optional<uint64_t> wav_file_at(const std::string& name, std::string_view prefix) {
  constexpr std::string_view suffix = ".wav";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  uint64_t at = 0;
  const char* begin = name.data() + prefix.size();
  const char* end = name.data() + name.size() - suffix.size();
  auto [stop, error] = std::from_chars(begin, end, at);
  if (error != std::errc() || stop != end) return std::nullopt;
  return at;
}

// Audio files no index entry names: left by a save that was cut short.
void remove_orphans(const fs::path& dir, const std::vector<KeptDictation>& kept) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto at = wav_file_at(it->path().filename().string(), "failed-");
    if (!at) continue;
    bool named = std::any_of(kept.begin(), kept.end(), [&](const KeptDictation& k) { return k.at == *at; });
    if (!named) fs::remove(it->path(), ec);
  }
}

std::string describe(const KeptDictation& kept) {
  std::string out = format_float32(kept.audio_secs) + " s";
  if (!kept.app.empty()) out += " in " + kept.app;
  return out + ", kept at " + std::to_string(kept.at);
}

Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("Could not create " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

}  // namespace

Result<std::vector<KeptDictation>> parse_kept_index(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return make_error("the kept dictations must be a JSON array");
  std::vector<KeptDictation> kept;
  for (const auto& item : *parsed) {
    auto record = read_kept(item);
    if (!record) return record.error();
    kept.push_back(std::move(*record));
  }
  return kept;
}

std::string render_kept_index(const std::vector<KeptDictation>& kept) {
  std::string out = "[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ',';
    append_kept_json(out, kept[i]);
  }
  return out + "]";
}

fs::path kept_audio_path(const fs::path& dir, uint64_t at) {
  return dir / ("failed-" + std::to_string(at) + ".wav");
}

KeptStore::KeptStore(fs::path dir) : dir_(std::move(dir)) { remove_stale_temporaries(dir_); }

Result<KeptDictation> KeptStore::keep(KeptDictation info, std::vector<float> samples, bool in_memory) {
  std::lock_guard lock(mutex_);
  auto taken = [this](uint64_t at, const std::vector<KeptDictation>& on_disk) {
    auto same = [at](const KeptDictation& k) { return k.at == at; };
    return std::any_of(on_disk.begin(), on_disk.end(), same) ||
           std::any_of(memory_.begin(), memory_.end(), [at](const InMemory& m) { return m.info.at == at; });
  };
  auto keep_in_memory = [&](std::vector<KeptDictation> on_disk) {
    while (taken(info.at, on_disk)) ++info.at;
    memory_.push_back({info, std::move(samples)});
    while (memory_.size() > kKeptCap) {
      log_line("[kept]", "dropped the oldest kept dictation (" + describe(memory_.front().info) + ") to keep " +
                             std::to_string(kKeptCap));
      memory_.erase(memory_.begin());
    }
    return info;
  };
  if (in_memory) return keep_in_memory(read_index(index_path()).kept);

  auto written = [&]() -> Status {
    if (auto made = make_private_dir(dir_); !made) return made;
    auto file_lock = FileLock::acquire(index_path(), /*create_parent_dirs=*/false);
    if (!file_lock) return file_lock.error();
    IndexRead index = read_index(index_path());
    while (taken(info.at, index.kept)) ++info.at;
    const fs::path audio = kept_audio_path(dir_, info.at);
    // The audio first: an index entry always names a whole file.
    if (auto saved = save_file_atomically(audio, encode_wav(samples)); !saved) return saved;
    std::vector<KeptDictation> kept = index.kept;
    kept.push_back(info);
    std::vector<KeptDictation> dropped;
    while (kept.size() > kKeptCap) {
      dropped.push_back(kept.front());
      kept.erase(kept.begin());
    }
    Status saved = index.keeper.set_aside_before_save();
    if (saved) saved = save_file_atomically(index_path(), render_kept_index(kept));
    std::error_code ec;
    if (!saved) {
      fs::remove(audio, ec);
      return saved;
    }
    for (const auto& old : dropped) {
      log_line("[kept]", "dropped the oldest kept dictation (" + describe(old) + ") to keep " +
                             std::to_string(kKeptCap));
      fs::remove(kept_audio_path(dir_, old.at), ec);
    }
    remove_orphans(dir_, kept);
    return {};
  }();
  if (!written) {
    log_line("[kept]", "could not write the failed dictation, keeping it until Parloo quits: " +
                           written.error().message);
    keep_in_memory({});
    return written.error();
  }
  return info;
}

std::vector<KeptDictation> KeptStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<KeptDictation> out = read_index(index_path()).kept;
  for (const auto& m : memory_) out.push_back(m.info);
  std::stable_sort(out.begin(), out.end(),
                   [](const KeptDictation& a, const KeptDictation& b) { return a.at < b.at; });
  return out;
}

std::string KeptStore::list_json() const { return render_kept_index(list()); }

Result<KeptDictation> KeptStore::find(uint64_t at) const {
  for (auto& kept : list()) {
    if (kept.at == at) return kept;
  }
  return make_error(kKeptGoneMessage);
}

Result<std::vector<float>> KeptStore::samples(uint64_t at) const {
  {
    std::lock_guard lock(mutex_);
    for (const auto& m : memory_) {
      if (m.info.at == at) return m.samples;
    }
  }
  if (!find(at)) return make_error(kKeptGoneMessage);
  auto audio = read_wav_file(kept_audio_path(dir_, at));
  if (!audio) return audio.error();
  if (audio->sample_rate != kSampleRate || audio->channels != 1) {
    return make_error("the kept recording is not 16 kHz mono");
  }
  return std::move(audio->interleaved);
}

Status KeptStore::remove(uint64_t at) {
  std::lock_guard lock(mutex_);
  auto erased = std::erase_if(memory_, [at](const InMemory& m) { return m.info.at == at; });
  if (erased) return {};
  if (!fs::exists(index_path())) return make_error(kKeptGoneMessage);
  auto file_lock = FileLock::acquire(index_path(), /*create_parent_dirs=*/false);
  if (!file_lock) return file_lock.error();
  IndexRead index = read_index(index_path());
  if (!index.usable) return make_error(kKeptGoneMessage);
  auto removed = std::erase_if(index.kept, [at](const KeptDictation& k) { return k.at == at; });
  if (removed == 0) return make_error(kKeptGoneMessage);
  if (auto saved = save_file_atomically(index_path(), render_kept_index(index.kept)); !saved) return saved;
  std::error_code ec;
  fs::remove(kept_audio_path(dir_, at), ec);
  return {};
}

// The note comes first: the pill cuts a long message at its end.
bool KeptStore::claim_retry(uint64_t at) {
  std::lock_guard lock(mutex_);
  return retrying_.insert(at).second;
}

void KeptStore::release_retry(uint64_t at) {
  std::lock_guard lock(mutex_);
  retrying_.erase(at);
}

std::string kept_error_message(std::string_view error) {
  return "Recording kept for retry: " + std::string(error);
}

// ---------------------------------------------------------------- audio of recent dictations

namespace {

struct AudioFile {
  uint64_t at = 0;
  uint64_t bytes = 0;
};

std::vector<AudioFile> audio_files(const fs::path& dir) {
  std::vector<AudioFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto at = wav_file_at(it->path().filename().string(), "dictation-");
    if (!at) continue;
    std::error_code size_error;
    uint64_t bytes = it->file_size(size_error);
    out.push_back({*at, size_error ? 0 : bytes});
  }
  std::sort(out.begin(), out.end(), [](const AudioFile& a, const AudioFile& b) { return a.at < b.at; });
  return out;
}

// Serialises this process's and other processes' changes of the audio files.
fs::path audio_lock_path(const fs::path& dir) { return dir / "dictation-audio"; }

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

fs::path dictation_audio_path(const fs::path& dir, uint64_t at) {
  return dir / ("dictation-" + std::to_string(at) + ".wav");
}

Status keep_dictation_audio(const fs::path& dir, uint64_t at, std::span<const float> samples, AudioBounds bounds) {
  if (auto made = make_private_dir(dir); !made) return made;
  auto file_lock = FileLock::acquire(audio_lock_path(dir), /*create_parent_dirs=*/false);
  if (!file_lock) return file_lock.error();
  if (auto saved = save_file_atomically(dictation_audio_path(dir, at), encode_wav(samples)); !saved) return saved;
  std::vector<AudioFile> files = audio_files(dir);
  uint64_t total = 0;
  for (const auto& f : files) total += f.bytes;
  std::error_code ec;
  size_t i = 0;
  while (i + 1 < files.size() && (files.size() - i > bounds.count || total > bounds.bytes)) {
    fs::remove(dictation_audio_path(dir, files[i].at), ec);
    total -= files[i].bytes;
    ++i;
  }
  return {};
}

std::vector<uint64_t> dictation_audio_list(const fs::path& dir) {
  std::vector<uint64_t> out;
  for (const auto& f : audio_files(dir)) out.push_back(f.at);
  return out;
}

void remove_dictation_audio(const fs::path& dir, std::optional<uint64_t> at) {
  if (!fs::exists(dir)) return;
  auto file_lock = FileLock::acquire(audio_lock_path(dir), /*create_parent_dirs=*/false);
  std::error_code ec;
  if (at) {
    fs::remove(dictation_audio_path(dir, *at), ec);
    return;
  }
  for (const auto& f : audio_files(dir)) fs::remove(dictation_audio_path(dir, f.at), ec);
}

Result<std::string> dictation_audio_data_url(const fs::path& dir, uint64_t at) {
  FileRead file = read_whole_file(dictation_audio_path(dir, at));
  if (file.outcome == ReadOutcome::Missing) return make_error(kNoAudioMessage);
  if (file.outcome != ReadOutcome::Read) return make_error(file.error);
  return json_quote("data:audio/wav;base64," + base64(file.content));
}

}  // namespace parloo
