#include "storage/history.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace parloo {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kKeys = {"at",       "words",    "audio_secs",
                                                   "latency_ms", "app",    "provider",
                                                   "polished", "dictionary_fixes", "text"};
constexpr size_t kFixesIndex = 7;

Status read_field(Dictation& d, size_t index, const Json& value) {
  auto assign = [](auto& field, auto result) -> Status {
    if (!result) return result.error();
    field = std::move(*result);
    return {};
  };
  switch (index) {
    case 0: return assign(d.at, read_u64(value, kKeys[0]));
    case 1: return assign(d.words, read_u32(value, kKeys[1]));
    case 2: {
      auto number = read_number(value, kKeys[2]);
      if (!number) return number.error();
      // A value beyond the float range would be written back as null and
      // make the whole file unreadable.
      if (std::fabs(*number) > std::numeric_limits<float>::max()) {
        return make_error("\"audio_secs\" is out of range");
      }
      d.audio_secs = static_cast<float>(*number);
      return {};
    }
    case 3: return assign(d.latency_ms, read_u32(value, kKeys[3]));
    case 4: return assign(d.app, read_string(value, kKeys[4]));
    case 5: return assign(d.provider, read_string(value, kKeys[5]));
    case 6: return assign(d.polished, read_bool(value, kKeys[6]));
    case 7: return assign(d.dictionary_fixes, read_u32(value, kKeys[7]));
    case 8: return assign(d.text, read_string(value, kKeys[8]));
  }
  return {};
}

Result<Dictation> read_record(const Json& value) {
  Dictation record;
  if (value.is_array()) {
    if (value.size() != kKeys.size()) return make_error("a history record array must hold 9 values");
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (auto status = read_field(record, i, value[i]); !status) return status.error();
    }
    return record;
  }
  if (!value.is_object()) return make_error("a history record must be an object");
  for (size_t i = 0; i < kKeys.size(); ++i) {
    auto found = value.find(kKeys[i]);
    if (found == value.end()) {
      if (i == kFixesIndex) continue;
      return make_error("a history record is missing \"" + std::string(kKeys[i]) + "\"");
    }
    if (auto status = read_field(record, i, *found); !status) return status.error();
  }
  return record;
}

}  // namespace

Result<std::vector<Dictation>> parse_history(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return make_error("the history must be a JSON array");
  std::vector<Dictation> records;
  records.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto record = read_record(item);
    if (!record) return record.error();
    records.push_back(std::move(*record));
  }
  return records;
}

void append_dictation_json(std::string& out, const Dictation& d, const AppNames* names) {
  out += "{\"at\":";
  out += std::to_string(d.at);
  out += ",\"words\":";
  out += std::to_string(d.words);
  out += ",\"audio_secs\":";
  out += format_float32(d.audio_secs);
  out += ",\"latency_ms\":";
  out += std::to_string(d.latency_ms);
  out += ",\"app\":";
  if (names) {
    auto found = names->find(d.app);
    append_json_quoted(out, found != names->end() && !found->second.empty() ? found->second : d.app);
    out += ",\"app_class\":";
  }
  append_json_quoted(out, d.app);
  out += ",\"provider\":";
  append_json_quoted(out, d.provider);
  out += ",\"polished\":";
  out += d.polished ? "true" : "false";
  out += ",\"dictionary_fixes\":";
  out += std::to_string(d.dictionary_fixes);
  out += ",\"text\":";
  append_json_quoted(out, d.text);
  out += '}';
}

namespace {

std::string render_records(const std::vector<Dictation>& records, const AppNames* names) {
  std::string out;
  size_t text_bytes = 0;
  for (const auto& record : records) text_bytes += record.text.size() + record.app.size();
  out.reserve(records.size() * 160 + text_bytes + 2);
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    append_dictation_json(out, records[i], names);
  }
  out += ']';
  return out;
}

}  // namespace

std::string render_history(const std::vector<Dictation>& records) { return render_records(records, nullptr); }

std::string render_history(const std::vector<Dictation>& records, const AppNames& names) {
  return render_records(records, &names);
}

LoadedHistory load_history(const fs::path& path) {
  LoadedHistory loaded;
  StoredRead file = read_stored_file("[history]", path);
  loaded.stamp = file.stamp;
  loaded.keeper = std::move(file.keeper);
  if (file.text) {
    auto records = parse_history(*file.text);
    if (records) {
      loaded.records = std::move(*records);
    } else {
      loaded.keeper = UnreadableKeeper("[history]", path, records.error().message);
    }
  }
  return loaded;
}

Status save_history_file(const fs::path& path, const std::vector<Dictation>& records,
                         const SaveOptions& options) {
  return save_file_atomically(path, render_history(records), options);
}

HistoryStore::HistoryStore(fs::path path, LoadedHistory loaded)
    : path_(std::move(path)),
      records_(std::move(loaded.records)),
      keeper_(std::move(loaded.keeper)),
      seen_(loaded.stamp ? *loaded.stamp : file_stamp(path_)) {}

void HistoryStore::reload_if_changed_locked() const {
  if (file_stamp(path_) == seen_) return;
  LoadedHistory fresh = load_history(path_);
  seen_ = *fresh.stamp;
  if (fresh.keeper.pending()) {
    // Unusable now: kept aside at the next save; the list stays as it was.
    keeper_ = std::move(fresh.keeper);
    return;
  }
  keeper_ = UnreadableKeeper();
  records_ = std::move(fresh.records);
}

std::vector<Dictation> HistoryStore::snapshot() const {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  return records_;
}

std::string HistoryStore::list_json() const { return render_history(snapshot()); }

template <class Change>
Status HistoryStore::change_locked(Change change) {
  auto file_lock = FileLock::acquire(path_, /*create_parent_dirs=*/true);
  if (file_lock) reload_if_changed_locked();
  if (auto changed = change(); !changed) return changed;
  // Without the lock the change stays in memory only, as after a failed save.
  if (!file_lock) return file_lock.error();
  Status kept = keeper_.set_aside_before_save();
  seen_ = file_stamp(path_);
  if (!kept) return kept;
  Status saved = save_history_file(path_, records_);
  seen_ = file_stamp(path_);
  return saved;
}

Status HistoryStore::clear() {
  std::lock_guard lock(mutex_);
  return change_locked([&]() -> Status {
    records_.clear();
    return {};
  });
}

Status HistoryStore::remove(uint64_t at) {
  std::lock_guard lock(mutex_);
  return change_locked([&]() -> Status {
    auto removed = std::erase_if(records_, [at](const Dictation& d) { return d.at == at; });
    if (removed == 0) return make_error("That dictation was already deleted");
    return {};
  });
}

Status HistoryStore::replace_text(uint64_t at, const std::string& text, uint32_t words) {
  std::lock_guard lock(mutex_);
  return change_locked([&]() -> Status {
    bool found = false;
    for (auto& record : records_) {
      if (record.at != at) continue;
      record.text = text;
      record.words = words;
      found = true;
    }
    if (!found) return make_error("That dictation was already deleted");
    return {};
  });
}

Status HistoryStore::append(Dictation record) {
  std::lock_guard lock(mutex_);
  return change_locked([&]() -> Status {
    records_.push_back(std::move(record));
    if (records_.size() > kHistoryCap) {
      records_.erase(records_.begin(), records_.end() - static_cast<std::ptrdiff_t>(kHistoryCap));
    }
    return {};
  });
}

}  // namespace parloo
