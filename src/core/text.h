// Unicode text helpers: UTF-8 repair, trimming, joining and lower-casing, as
// the recognisers, their dispatch, the live text and the finishing share them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace parloo {

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Strips characters with the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);
// The first n Unicode scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view text, size_t n);
// Drops C0 and C1 control characters and DEL, keeping newline and tab: a
// transcript must not drive the terminal it is printed on or the application
// it is pasted into.
std::string strip_control_characters(std::string_view text);
// Trims each text, drops the empty ones and joins the rest with single spaces.
std::string join_piece_texts(const std::vector<std::string>& texts);
// Full Unicode lower-casing (the root locale).
std::string lower_case(std::string_view text);

}  // namespace parloo
