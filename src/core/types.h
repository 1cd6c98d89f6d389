// Records shared between modules and stored in the data files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parloo {

// The key held to dictate; the byte values are shared with the key listener.
enum class Hotkey : uint8_t { Fn = 0, RightCommand = 1, RightOption = 2, RightControl = 3 };

std::string_view hotkey_name(Hotkey key);
std::optional<Hotkey> hotkey_from_name(std::string_view name);

// Which recogniser dictation uses.
enum class Provider : uint8_t { Local = 0, Sarvam = 1 };

std::string_view provider_name(Provider provider);

struct DictEntry {
  std::string word;      // the form to write
  std::string hint;      // what the recogniser tends to write instead
  std::string category;  // free label for grouping in the pages
  bool operator==(const DictEntry&) const = default;
};

struct Replacement {
  std::string from;
  std::string to;
  bool operator==(const Replacement&) const = default;
};

struct Settings {
  Provider stt_provider = Provider::Sarvam;
  std::string sarvam_api_key;
  std::string stt_language;
  std::string local_model = "auto";
  Hotkey hotkey = Hotkey::Fn;
  uint32_t max_recording_mins = 20;
  std::vector<DictEntry> dictionary;
  std::vector<Replacement> replacements;
  bool save_history = true;
  std::string user_name;
  bool onboarded = false;
  // The shortcut asked of the desktop's GlobalShortcuts portal (GNOME, KDE),
  // e.g. "CTRL+ALT+space"; empty: the default. Written only when set.
  std::string portal_shortcut;
  // Keep the audio of recent dictations to play and re-transcribe them.
  // Written only when on.
  bool keep_audio = false;
  bool operator==(const Settings&) const = default;
};

// One delivered dictation in the history.
struct Dictation {
  uint64_t at = 0;  // ms since 1970, also the record's identifier
  uint32_t words = 0;
  float audio_secs = 0;
  uint32_t latency_ms = 0;  // release to text ready; 0: not measured
  std::string app;
  std::string provider;
  bool polished = false;
  uint32_t dictionary_fixes = 0;
  std::string text;
  bool operator==(const Dictation&) const = default;
};

// One successful cloud answer in the usage ledger.
struct UsageEntry {
  uint64_t at = 0;  // whole seconds since 1970
  double secs = 0;  // audio seconds sent
  bool operator==(const UsageEntry&) const = default;
};

struct UsageStatus {
  bool limited = false;
  uint64_t available_at = 0;  // ms since 1970; meaningful only when limited
  double window_used_secs = 0;
  double window_limit_secs = 1800.0;
  double period_used_secs = 0;
  double period_limit_secs = 36000.0;
  bool available = true;
};

// Samples everywhere: 32-bit float, mono, 16 kHz.
inline constexpr uint32_t kSampleRate = 16000;

}  // namespace parloo
