// Transcript finishing: the user's dictionary and replacement rules applied
// to a recognised text, and the word count kept with each transcript.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/types.h"

namespace parloo {

struct RewriteResult {
  std::string text;
  uint32_t count = 0;  // case-insensitive matches, even when fewer were replaced
};

// Replaces every case-insensitive (full Unicode lower-casing) occurrence of
// pattern; the text outside the matches keeps its letter case.
RewriteResult rewrite_case_insensitive(std::string_view text, std::string_view pattern,
                                       std::string_view replacement);

struct FinishedText {
  std::string text;
  uint32_t fixes = 0;
};

// Dictionary entries (hint -> word), then replacements (from -> to), each on
// the output of the previous rule.
FinishedText finish_text(std::string_view transcript, const Settings& settings);

// Words split at the Unicode White_Space property.
uint32_t count_words(std::string_view text);

}  // namespace parloo
