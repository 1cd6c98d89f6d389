// What the application does with kept audio: keeps a failed dictation and
// tells the pages, turns a kept one into a history record by recognising it
// again, keeps a delivered dictation's audio when asked, and recognises kept
// audio again on request. The files themselves are storage/kept.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/kept.h"
#include "storage/settings.h"

namespace parloo {

class AppHandle;

// Keeps a failed dictation in the application's store and tells the pages;
// answers the overlay's message (the error itself when nothing could be kept).
std::string keep_failed_dictation(const AppHandle& app, std::string_view error, std::string_view app_name,
                                  std::vector<float> samples);

// Recognises a kept dictation again with the settings in effect now; on
// success it becomes a history record (nothing is pasted) and the kept copy
// is removed. Answers {"at","text"} of the new record.
Result<std::string> retry_kept_dictation(const AppHandle& app, uint64_t at);

// After a delivered dictation: keeps its audio when the settings ask for it.
void keep_audio_if_asked(const AppHandle& app, const Settings& settings, uint64_t at,
                         std::span<const float> samples);

// Recognises a kept dictation audio again (provider: "local" or "sarvam" to
// choose, empty: the settings in effect); answers {"text"} and changes
// nothing.
Result<std::string> retranscribe_dictation(const AppHandle& app, uint64_t at, std::string_view provider);

}  // namespace parloo
