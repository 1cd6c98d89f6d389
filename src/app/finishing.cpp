#include "app/finishing.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "core/text.h"

namespace parloo {

namespace {

// True when lower-casing keeps every character's byte length, so byte
// positions found in the lower-cased text are valid in the original.
bool lowering_keeps_each_length(std::string_view text) {
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    UChar buffer[8];
    int32_t units = 0;
    U16_APPEND_UNSAFE(buffer, units, c);
    UChar lowered[32];
    UErrorCode status = U_ZERO_ERROR;
    int32_t lowered_units = u_strToLower(lowered, 32, buffer, units, "", &status);
    if (U_FAILURE(status)) return false;
    int32_t lowered_bytes = 0;
    u_strToUTF8(nullptr, 0, &lowered_bytes, lowered, lowered_units, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    if (lowered_bytes != i - start) return false;
  }
  return true;
}

// Copies text, putting replacement where pattern occurs in haystack (text
// itself or a same-length lower-cased copy), left to right without overlap.
std::string replace_matches(std::string_view text, std::string_view haystack, std::string_view pattern,
                            std::string_view replacement) {
  std::string out;
  size_t copied = 0;
  for (size_t at = haystack.find(pattern); at != std::string_view::npos;
       at = haystack.find(pattern, at + pattern.size())) {
    out.append(text.substr(copied, at - copied));
    out.append(replacement);
    copied = at + pattern.size();
  }
  out.append(text.substr(copied));
  return out;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

RewriteResult rewrite_case_insensitive(std::string_view text, std::string_view pattern,
                                       std::string_view replacement) {
  RewriteResult result{std::string(text), 0};
  std::string lower_pattern = lower_case(pattern);
  if (lower_pattern.empty()) return result;
  std::string lower_text = lower_case(text);
  for (size_t at = lower_text.find(lower_pattern); at != std::string::npos;
       at = lower_text.find(lower_pattern, at + lower_pattern.size())) {
    ++result.count;
  }
  if (result.count == 0) return result;

  if (lower_text.size() == text.size() && lowering_keeps_each_length(text)) {
    result.text = replace_matches(text, lower_text, lower_pattern, replacement);
  } else {
    // Positions in the lower-cased text do not map onto the original: replace
    // the exact pattern only.
    result.text = replace_matches(text, text, pattern, replacement);
  }
  return result;
}

uint32_t count_words(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  uint32_t words = 0;
  bool in_word = false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    bool space = is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

FinishedText finish_text(std::string_view transcript, const Settings& settings) {
  FinishedText finished{std::string(trim_white_space(transcript)), 0};
  for (const auto& entry : settings.dictionary) {
    std::string pattern(trim_white_space(entry.hint));
    std::string replacement(trim_white_space(entry.word));
    if (pattern.empty() || replacement.empty()) continue;
    auto rewritten = rewrite_case_insensitive(finished.text, pattern, replacement);
    finished.text = std::move(rewritten.text);
    finished.fixes += rewritten.count;
  }
  for (const auto& rule : settings.replacements) {
    std::string pattern(trim_white_space(rule.from));
    if (pattern.empty()) continue;
    auto rewritten = rewrite_case_insensitive(finished.text, pattern, rule.to);
    finished.text = std::move(rewritten.text);
    finished.fixes += rewritten.count;
  }
  // Rules are the user's own text, but what is pasted and stored stays free
  // of control characters whatever produced it.
  finished.text = strip_control_characters(finished.text);
  return finished;
}

}  // namespace parloo
