/*
 * ICU does the decoding, white space tests and case mapping for these UTF-8 helpers, which walk
 * the text by byte offset. Trimming and cutting return views into the caller's bytes, valid only
 * as long as those bytes are, while the other text functions build new strings.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace parloo {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    // Advances i past the sequence and makes c negative if it is ill-formed, for example cut short
    // or an encoded surrogate.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (bytes.size() < static_cast<size_t>(std::numeric_limits<int32_t>::max()) && is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An ill-formed sequence ends the trimming like any visible character, so it stays in the
    // result.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // Bounded by begin, so the backward scan cannot re-enter what was trimmed in front.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string_view first_scalars(std::string_view text, size_t n) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t at = 0;
  // Each step passes a whole sequence, so the cut never splits a character: one scalar of "é1" is
  // two bytes.
  for (size_t count = 0; count < n && at < length; ++count) U8_FWD_1(s, at, length);
  return text.substr(0, static_cast<size_t>(at));
}

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) continue;
    // C1: U+0080 to U+009F, encoded as C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < text.size()) {
      // The second byte decides: C2 85 is dropped as a pair, while C2 A0, a no-break space, is
      // kept.
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (second >= 0x80 && second <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(byte);
  }
  return out;
}

std::string join_piece_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    auto trimmed = trim_white_space(text);
    if (trimmed.empty()) continue;
    // Blank pieces were skipped above, so " a ", " " and "b" join as "a b" with a single space.
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace parloo
