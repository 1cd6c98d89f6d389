#include "jsonio.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <set>
#include <vector>

namespace parloo {

namespace {

constexpr int kMaxDepth = 128;

// Thrown from the parser callback to stop a parse early.
struct ParseRejected {
  std::string message;
};

std::string shortest(double value, bool as_float) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  std::to_chars_result r;
  double magnitude = std::fabs(value);
  bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  if (as_float) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), format);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, format);
  }
  std::string out(buf, r.ptr);
  if (plain) {
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // "1.5e+20" -> "1.5e20", "1e-07" -> "1e-7"
  auto e = out.find('e');
  std::string mantissa = out.substr(0, e);
  std::string exponent = out.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

void log_line(const std::string& tag, const std::string& message) {
  std::string line = tag + " " + message + "\n";
  std::cerr << line << std::flush;
}

Result<Json> parse_json_strict(std::string_view text) {
  // One set of seen keys per open object; arrays push an empty marker.
  std::vector<std::set<std::string>> seen;
  std::vector<bool> is_object;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw ParseRejected{"the JSON is nested too deeply"};
        seen.emplace_back();
        is_object.push_back(event == Json::parse_event_t::object_start);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!seen.empty()) {
          seen.pop_back();
          is_object.pop_back();
        }
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && is_object.back()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!seen.back().insert(key).second) throw ParseRejected{"duplicate key \"" + key + "\""};
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const ParseRejected& rejected) {
    return make_error(rejected.message);
  } catch (const std::exception& e) {
    return make_error(std::string("invalid JSON: ") + e.what());
  }
}

void append_json_quoted(std::string& out, std::string_view text) {
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) {
  std::string out;
  append_json_quoted(out, text);
  return out;
}

std::string format_float32(float value) { return shortest(value, true); }
std::string format_float64(double value) { return shortest(value, false); }

std::string json_type_name(const Json& value) {
  if (value.is_number_integer()) return "an integer";
  if (value.is_number_float()) return "a number";
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value";
  }
}

namespace {
Error type_error(std::string_view key, const Json& value, std::string_view wanted) {
  return make_error("\"" + std::string(key) + "\" must be " + std::string(wanted) + ", not " +
                    json_type_name(value));
}
}  // namespace

Result<std::string> read_string(const Json& value, std::string_view key) {
  if (!value.is_string()) return type_error(key, value, "a string");
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return type_error(key, value, "true or false");
  return value.get<bool>();
}

Result<uint64_t> read_u64(const Json& value, std::string_view key) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                    value.get<double>() == std::floor(value.get<double>()))) {
    return make_error("\"" + std::string(key) + "\" is out of range");
  }
  return type_error(key, value, "a whole number");
}

Result<uint32_t> read_u32(const Json& value, std::string_view key) {
  auto wide = read_u64(value, key);
  if (!wide) return wide.error();
  if (*wide > std::numeric_limits<uint32_t>::max()) {
    return make_error("\"" + std::string(key) + "\" is out of range");
  }
  return static_cast<uint32_t>(*wide);
}

Result<double> read_number(const Json& value, std::string_view key) {
  if (!value.is_number()) return type_error(key, value, "a number");
  return value.get<double>();
}

}  // namespace parloo
