/*
 * Parsing feeds the library's SAX events through a filter that refuses a repeated key or deep
 * nesting before passing them on to the library's own DOM builder, so checking and building share
 * a single pass. Writing leaves string quoting to the library's dump, while floating-point numbers
 * are formatted here from std::to_chars. The typed readers take an already parsed value and return
 * either the C++ value or an error that names the key.
 */
#include "core/jsonio.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <unordered_set>
#include <vector>

namespace parloo {

namespace {

constexpr int kMaxDepth = 128;

// Keys seen in one open object: a short list searched in place, a hash set
// once the object grows, so checking is linear in the input.
class KeySet {
 public:
  void clear() {
    few_.clear();
    many_.clear();
  }
  bool insert(const std::string& key) {
    // An empty many_ means the object is still small. The 17th distinct key copies all 17 into the
    // set, and from then on only the set is consulted, while few_ stays as it was until clear().
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
      few_.push_back(key);
      if (few_.size() > 16) many_.insert(few_.begin(), few_.end());
      return true;
    }
    return many_.insert(key).second;
  }

 private:
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

// Builds the value in one pass with the library's own builder, rejecting
// nesting deeper than kMaxDepth and a key given twice in one object.
class StrictBuilder {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;
  using string_t = Json::string_t;

  explicit StrictBuilder(Json& root) : builder_(root, /*allow_exceptions=*/false) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(string_t& value) { return builder_.string(value); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }

  bool start_object(std::size_t size) {
    if (!open(true)) return false;
    return builder_.start_object(size);
  }
  bool key(string_t& key) {
    // start_object has already raised depth_, so the open object's keys sit one below it. In
    // {"a":{"a":1},"b":2} the outer object uses keys_[0] and the inner one keys_[1], so the inner
    // "a" is no duplicate and the outer list is intact when "b" arrives.
    if (!keys_[depth_ - 1].insert(key)) return reject("duplicate key \"" + key + "\"");
    return builder_.key(key);
  }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!open(false)) return false;
    return builder_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return reject(std::string("invalid JSON: ") + error.what());
  }

  const std::string& error() const { return error_; }

 private:
  bool open(bool object) {
    // Tested before the increment, so 128 levels may be open and the 129th is refused. Arrays
    // count as levels too, though they leave keys_ alone.
    if (depth_ >= static_cast<size_t>(kMaxDepth)) return reject("the JSON is nested too deeply");
    if (object) {
      if (keys_.size() <= depth_) keys_.resize(depth_ + 1);
      // Sibling objects reuse one entry: in [{"a":1},{"a":2}] both use keys_[1], and without this
      // the second "a" would be refused.
      keys_[depth_].clear();
    }
    ++depth_;
    return true;
  }
  bool reject(std::string message) {
    // The first message is kept, and the false result makes the parser stop.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Builder builder_;
  size_t depth_ = 0;
  // Indexed by depth; only the entries of open objects are meaningful.
  std::vector<KeySet> keys_;
  std::string error_;
};

std::string shortest(double value, bool as_float) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  std::to_chars_result r;
  double magnitude = std::fabs(value);
  // Fixed notation is limited to this range, which also keeps its output well within buf. For
  // example, 100000 becomes "100000.0", while 1e16 goes through the exponent path and ends as
  // "1e16". Zero is let in separately because it lies below the lower bound.
  bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  if (as_float) {
    // Narrowing picks the float overload, whose shortest form is shorter: 0.1f gives "0.1", where
    // the same value as a double would give "0.10000000149011612".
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
  // The line is assembled first and written with one insertion, so that lines from several threads
  // are less likely to mix.
  std::string line = tag + " " + message + "\n";
  std::cerr << line << std::flush;
}

Result<Json> parse_json_strict(std::string_view text) {
  // The parser stops at a NUL byte as at the end, which would let anything
  // after one through; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return make_error("invalid JSON: a NUL byte");
  // The builder reports its errors by returning false; the catch turns anything still thrown, such
  // as a failed allocation, into an error result. A partly built value is dropped on failure.
  try {
    Json value;
    StrictBuilder builder(value);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return make_error(builder.error().empty() ? "invalid JSON" : builder.error());
    return value;
  } catch (const std::exception& e) {
    return make_error(std::string("invalid JSON: ") + e.what());
  }
}

void append_json_quoted(std::string& out, std::string_view text) {
  // The replace handler matters because dump's default one throws on invalid UTF-8.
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
  // This test is also true for unsigned values, so both integer kinds are settled before the
  // switch.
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
  // The parser stores an integer written without a minus sign as unsigned if it fits 64 bits, and
  // as a float if it is larger. Whole floats are therefore reported with the negatives: -1, 3.0
  // and 18446744073709551616 are all out of range, while 2.5 falls through to the type error.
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
  // Checked before narrowing, since the cast would wrap 4294967296 to 0.
  if (*wide > std::numeric_limits<uint32_t>::max()) {
    return make_error("\"" + std::string(key) + "\" is out of range");
  }
  return static_cast<uint32_t>(*wide);
}

Result<double> read_number(const Json& value, std::string_view key) {
  // Integers pass as well and are converted, so one beyond 2^53 may be rounded.
  if (!value.is_number()) return type_error(key, value, "a number");
  return value.get<double>();
}

}  // namespace parloo
