/*
 * Turns settings JSON into a Settings record and back, and loads and saves the file. Each incoming
 * value reaches read_field by its index in kKeys, and the first bad value rejects the whole
 * record. Loading answers a rejection with defaults and a keeper for the bad file, whereas saving
 * returns the error before touching the disk. A write takes the file's lock, checks the stamp,
 * lets the keeper set the old file aside and only then replaces it.
 */
#include "storage/settings.h"

#include <array>
#include <functional>

#include "keys/hotkey.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

// A key's index here is its case number in read_field, and for the first kArrayFields keys also
// its position in the array form. Moving or removing a key therefore changes what stored arrays
// mean; a new key goes at the end, with its own case.
constexpr std::array<std::string_view, 13> kKeys = {
    "stt_provider", "sarvam_api_key",  "stt_language", "local_model",
    "hotkey",       "max_recording_mins", "dictionary", "replacements",
    "save_history", "user_name",        "onboarded",  "portal_shortcut",
    "keep_audio"};

// The positional (array) form holds the fields before portal_shortcut only:
// later keys are object keys alone, so an array's meaning never changes.
constexpr size_t kArrayFields = 11;

// Kept in the portal's notation; a key no desktop could bind is refused.
Result<std::string> read_portal_shortcut(const Json& value) {
  auto text = read_string(value, "portal_shortcut");
  if (!text) return text.error();
  // Empty text is valid and means no shortcut; settings_to_json then leaves the key out.
  if (text->empty()) return std::string();
  if (auto trigger = portal_trigger(*text)) return *trigger;
  return make_error("portal_shortcut \"" + *text + "\" is not one key with optional modifiers");
}

Result<Provider> read_provider(const Json& value) {
  auto text = read_string(value, "stt_provider");
  if (!text) return text.error();
  if (*text == "local") return Provider::Local;
  // Four names share one provider value, so the name that was read is not remembered: a later save
  // writes whatever provider_name gives for Provider::Sarvam.
  if (*text == "sarvam" || *text == "openai" || *text == "deepgram" || *text == "smallest") {
    return Provider::Sarvam;
  }
  return make_error("unknown stt_provider \"" + *text + "\"");
}

Result<Hotkey> read_hotkey(const Json& value) {
  auto text = read_string(value, "hotkey");
  if (!text) return text.error();
  if (auto key = hotkey_from_name(*text)) return *key;
  return make_error("unknown hotkey \"" + *text + "\"");
}

Result<DictEntry> read_dict_entry(const Json& value) {
  // A bare string is a word without hint or category. It is written back in the object form.
  if (value.is_string()) return DictEntry{value.get<std::string>(), "", ""};
  if (!value.is_object()) {
    return make_error("a dictionary entry must be a string or an object with a \"word\"");
  }
  DictEntry entry;
  auto word = value.find("word");
  if (word == value.end()) return make_error("a dictionary entry is missing \"word\"");
  auto text = read_string(*word, "word");
  if (!text) return text.error();
  entry.word = std::move(*text);
  // Member pointers let one loop body fill both fields. A missing key leaves the field empty, but
  // a present one that read_string refuses rejects the entry.
  for (auto [key, field] : {std::pair{"hint", &entry.hint}, std::pair{"category", &entry.category}}) {
    auto found = value.find(key);
    if (found == value.end()) continue;
    auto optional_text = read_string(*found, key);
    if (!optional_text) return optional_text.error();
    *field = std::move(*optional_text);
  }
  return entry;
}

Result<Replacement> read_replacement(const Json& value) {
  Replacement rule;
  // The short form: ["teh", "the"] reads as from "teh" to "the". Unlike the dictionary's optional
  // fields, both texts are required in either form.
  if (value.is_array()) {
    if (value.size() != 2) return make_error("a replacement array must hold two texts");
    auto from = read_string(value[0], "from");
    if (!from) return from.error();
    auto to = read_string(value[1], "to");
    if (!to) return to.error();
    return Replacement{std::move(*from), std::move(*to)};
  }
  if (!value.is_object()) return make_error("a replacement must be an object with \"from\" and \"to\"");
  for (auto [key, field] : {std::pair{"from", &rule.from}, std::pair{"to", &rule.to}}) {
    auto found = value.find(key);
    if (found == value.end()) return make_error(std::string("a replacement is missing \"") + key + "\"");
    auto text = read_string(*found, key);
    if (!text) return text.error();
    *field = std::move(*text);
  }
  return rule;
}

// One bad item fails the whole list instead of being skipped, so a save cannot quietly lose
// entries the user gave.
template <class T, class Reader>
Result<std::vector<T>> read_list(const Json& value, std::string_view key, Reader reader) {
  if (!value.is_array()) return make_error("\"" + std::string(key) + "\" must be a list");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto read = reader(item);
    if (!read) return read.error();
    out.push_back(std::move(*read));
  }
  return out;
}

// Reads one field by its position in the declaration order.
Status read_field(Settings& s, size_t index, const Json& value) {
  // The error returns before the assignment, so a rejected value leaves the field as it was.
  auto assign = [](auto& field, auto result) -> Status {
    if (!result) return result.error();
    field = std::move(*result);
    return {};
  };
  switch (index) {
    case 0: return assign(s.stt_provider, read_provider(value));
    case 1: return assign(s.sarvam_api_key, read_string(value, kKeys[1]));
    case 2: return assign(s.stt_language, read_string(value, kKeys[2]));
    case 3: return assign(s.local_model, read_string(value, kKeys[3]));
    case 4: return assign(s.hotkey, read_hotkey(value));
    case 5: return assign(s.max_recording_mins, read_u32(value, kKeys[5]));
    case 6: return assign(s.dictionary, read_list<DictEntry>(value, kKeys[6], read_dict_entry));
    case 7: return assign(s.replacements, read_list<Replacement>(value, kKeys[7], read_replacement));
    case 8: return assign(s.save_history, read_bool(value, kKeys[8]));
    case 9: return assign(s.user_name, read_string(value, kKeys[9]));
    case 10: return assign(s.onboarded, read_bool(value, kKeys[10]));
    case 11: return assign(s.portal_shortcut, read_portal_shortcut(value));
    case 12: return assign(s.keep_audio, read_bool(value, kKeys[12]));
  }
  // An index without a case counts as success. Both callers stay below kKeys.size(), so this is
  // reached only if a key is added without its case.
  return {};
}

}  // namespace

Result<Settings> settings_from_json(const Json& value) {
  Settings settings;
  if (value.is_array()) {
    // A shorter array is fine: three values set the provider, the key and the language, and the
    // other fields keep their defaults.
    if (value.size() > kArrayFields) return make_error("the settings array has too many values");
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto status = read_field(settings, i, value[i]); !status) return status.error();
    }
    return settings;
  }
  if (!value.is_object()) return make_error("the settings must be a JSON object");
  // Both names fill the same field, so with both present one list would silently replace the
  // other.
  if (value.contains("dictionary") && value.contains("vocabulary")) {
    return make_error("give either \"dictionary\" or \"vocabulary\", not both");
  }
  for (const auto& [key, field_value] : value.items()) {
    std::string_view name = key == "vocabulary" ? "dictionary" : std::string_view(key);
    // A name that matches no key falls out of this loop without an error. It is not stored in the
    // record either, so the next save writes the file without it.
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i] != name) continue;
      if (auto status = read_field(settings, i, field_value); !status) return status.error();
      break;
    }
  }
  return settings;
}

OrderedJson settings_to_json(const Settings& s) {
  // The ordered object keeps insertion order, so the order of these assignments is the order of
  // keys in the file.
  OrderedJson out = OrderedJson::object();
  out["stt_provider"] = provider_name(s.stt_provider);
  out["sarvam_api_key"] = s.sarvam_api_key;
  out["stt_language"] = s.stt_language;
  out["local_model"] = s.local_model;
  out["hotkey"] = hotkey_name(s.hotkey);
  out["max_recording_mins"] = s.max_recording_mins;
  OrderedJson dictionary = OrderedJson::array();
  for (const auto& entry : s.dictionary) {
    OrderedJson item = OrderedJson::object();
    item["word"] = entry.word;
    item["hint"] = entry.hint;
    item["category"] = entry.category;
    dictionary.push_back(std::move(item));
  }
  out["dictionary"] = std::move(dictionary);
  OrderedJson replacements = OrderedJson::array();
  for (const auto& rule : s.replacements) {
    OrderedJson item = OrderedJson::object();
    item["from"] = rule.from;
    item["to"] = rule.to;
    replacements.push_back(std::move(item));
  }
  out["replacements"] = std::move(replacements);
  out["save_history"] = s.save_history;
  out["user_name"] = s.user_name;
  out["onboarded"] = s.onboarded;
  // Optional: files of earlier versions render unchanged.
  if (!s.portal_shortcut.empty()) out["portal_shortcut"] = s.portal_shortcut;
  if (s.keep_audio) out["keep_audio"] = true;
  return out;
}

std::string render_settings_file(const Settings& settings) {
  // The replace handler writes U+FFFD for bytes that are not UTF-8; the library's default would
  // throw in the middle of a save.
  return settings_to_json(settings).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Only load_settings asks this. A save accepts an unknown id as it stands, and the next load turns
// it into "auto".
bool is_known_local_model(std::string_view id) {
  return id == "auto" || id == "tiny" || id == "base" || id == "small" ||
         id == "large-v3-turbo-q5_0";
}

LoadedSettings load_settings(const fs::path& path) {
  LoadedSettings loaded;
  StoredRead file = read_stored_file("[settings]", path);
  loaded.stamp = file.stamp;
  loaded.keeper = std::move(file.keeper);
  // Without text the defaults stay, from_file stays false and the keeper is the one the read
  // supplied.
  if (file.text) {
    auto parsed = parse_json_strict(*file.text);
    auto record = parsed ? settings_from_json(*parsed) : Result<Settings>(parsed.error());
    if (record) {
      loaded.settings = std::move(*record);
      loaded.from_file = true;
    } else {
      // The file was readable but its content was not usable. The new keeper carries the reason,
      // so that the next save sets the file aside before replacing it.
      loaded.keeper = UnreadableKeeper("[settings]", path, record.error().message);
    }
  }
  // Changes the record in memory only; the file keeps its old id until something is saved.
  if (!is_known_local_model(loaded.settings.local_model)) loaded.settings.local_model = "auto";
  return loaded;
}

Status write_settings_file(const fs::path& path, const Settings& settings, UnreadableKeeper* keeper,
                           FileStamp* seen) {
  // Rendered before the lock is taken, so other processes wait only for the file work.
  std::string rendered = render_settings_file(settings);
  auto lock = FileLock::acquire(path, /*create_parent_dirs=*/true);
  if (!lock) return lock.error();
  // The keeper describes the file as last seen. If another process has repaired it since, the old
  // keeper would set a good file aside; if another process has damaged it, the damaged content
  // would be overwritten. The check runs under the lock so the answer still holds at the save.
  if (seen && keeper && file_stamp(path) != *seen) {
    // Another process changed the file: whether it still needs keeping aside
    // is decided by what it holds now.
    *keeper = load_settings(path).keeper;
  }
  if (keeper) {
    // Failing to set the old file aside stops the save, so its content is not overwritten.
    if (auto kept = keeper->set_aside_before_save(); !kept) return kept;
  }
  Status saved = save_file_atomically(path, rendered);
  // Taken while the lock is still held, and after a failed save too, so it describes what is on
  // disk now.
  if (seen) *seen = file_stamp(path);
  return saved;
}

Result<Settings> save_settings(const fs::path& path, const Json& value, UnreadableKeeper* keeper,
                               FileStamp* seen) {
  auto record = settings_from_json(value);
  if (!record) return record.error();
  if (auto status = write_settings_file(path, *record, keeper, seen); !status) return status.error();
  // The caller gets the record as read, with defaults filled in and names normalised, which may
  // differ from the JSON it passed.
  return record;
}

}  // namespace parloo
