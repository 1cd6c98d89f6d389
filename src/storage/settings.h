// The settings file "settings.json": reading (tolerant at start-up, strict on
// save), the exact written form, and the record's JSON rendering.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/jsonio.h"
#include "core/types.h"

namespace parloo {

// Reads a record from JSON: an object (keys matched exactly, unknown keys
// skipped, "vocabulary" read as "dictionary") or an array of the values in
// declaration order. Missing keys take their defaults.
Result<Settings> settings_from_json(const Json& value);

// The record as an ordered JSON object, keys in declaration order.
OrderedJson settings_to_json(const Settings& settings);

// The file's bytes: two-space indentation, no final newline.
std::string render_settings_file(const Settings& settings);

// True for "auto" and the four model ids.
bool is_known_local_model(std::string_view id);

struct LoadedSettings {
  Settings settings;
  bool from_file = false;   // false: defaults are in use (first run or bad file)
  UnreadableKeeper keeper;  // set when a file existed but could not be used
  FileStamp stamp;          // of the file that was read
};

// Start-up load: never fails; an unknown local_model reads as "auto".
LoadedSettings load_settings(const std::filesystem::path& path);

// Save: reads the value into a record, then writes the file (mode 0600).
// Nothing is written when the value is rejected.
//
// The write holds the file's lock. With `seen` (the stamp of the file as this
// process last read or wrote it), a file changed behind the process is
// judged again before the keeper acts, and `seen` is brought up to date.
Result<Settings> save_settings(const std::filesystem::path& path, const Json& value,
                               UnreadableKeeper* keeper = nullptr, FileStamp* seen = nullptr);

// Writes an already-read record.
Status write_settings_file(const std::filesystem::path& path, const Settings& settings,
                           UnreadableKeeper* keeper = nullptr, FileStamp* seen = nullptr);

}  // namespace parloo
