// JSON reading and writing shared by the stored files and the command surface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace parloo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value followed only by white space. Rejects a key given
// twice in one object and nesting deeper than 128 levels, and never throws.
Result<Json> parse_json_strict(std::string_view text);

// Quoted JSON string; characters outside ASCII stay UTF-8, invalid UTF-8 is
// replaced by U+FFFD.
std::string json_quote(std::string_view text);
void append_json_quoted(std::string& out, std::string_view text);

// Shortest decimal that reads back as the same value, always with a fraction
// part or an exponent ("2.0", "1.5", "1e20"). Non-finite values give "null".
std::string format_float32(float value);
std::string format_float64(double value);

// Value checks used by the record readers; each error names the key.
Result<std::string> read_string(const Json& value, std::string_view key);
Result<bool> read_bool(const Json& value, std::string_view key);
Result<uint32_t> read_u32(const Json& value, std::string_view key);
Result<uint64_t> read_u64(const Json& value, std::string_view key);
Result<double> read_number(const Json& value, std::string_view key);

std::string json_type_name(const Json& value);

}  // namespace parloo
