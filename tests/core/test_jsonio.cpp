/*
 * Runs parse_json_strict over a table of texts it must accept and a table it must refuse. Accepted
 * texts are compared with a value built separately, mostly by Json::parse; refused ones must name
 * the reason in the message. The two builders make inputs on both sides of a rule, such as 128
 * levels against 129.
 */
#include <gtest/gtest.h>

#include "core/jsonio.h"

using namespace parloo;

namespace {

// nested(3) gives "[[[]]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// object_with_keys(3, true) gives {"k0":0,"k1":1,"k2":2,"k2":0}: the last key comes twice.
std::string object_with_keys(int count, bool repeat_last) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  if (repeat_last) out += ",\"k" + std::to_string(count - 1) + "\":0";
  return out + "}";
}

}  // namespace

TEST(StrictJson, AcceptsOneValueAndBuildsIt) {
  struct Case {
    std::string text;
    Json expected;
  };
  // A key may come again in a sibling or nested object; only a repeat within one object is
  // refused. 18446744073709551615 is 2^64 - 1 and must stay an exact unsigned integer.
  const Case cases[] = {
      {" {\"a\":[1,-2,3.5,\"x\",null,true]} \n", Json::parse(R"({"a":[1,-2,3.5,"x",null,true]})")},
      {"[{\"a\":1},{\"a\":2}]", Json::parse(R"([{"a":1},{"a":2}])")},
      {"{\"a\":{\"b\":1},\"b\":{\"b\":2}}", Json::parse(R"({"a":{"b":1},"b":{"b":2}})")},
      {"18446744073709551615", Json(uint64_t{18446744073709551615ull})},
      {"\"\\u00e9\"", Json("\xc3\xa9")},
      {nested(128), Json::parse(nested(128))},
      {object_with_keys(40, false), Json::parse(object_with_keys(40, false))},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text.substr(0, 60) << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.text.substr(0, 60);
  }
}

TEST(StrictJson, Rejects) {
  struct Case {
    std::string text;
    const char* message_part;
  };
  // The 200000 open brackets are never closed, yet the error must be about depth, so parsing has
  // to stop at the limit. 1e400 is beyond the range of a double, and 0x28 can't continue the UTF-8
  // sequence that 0xc3 starts.
  const Case cases[] = {
      {"", "invalid JSON"},
      {"{} {}", "invalid JSON"},
      {"[1] x", "invalid JSON"},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\""},
      {"[{\"a\":{\"b\":1,\"b\":1}}]", "duplicate key \"b\""},
      {object_with_keys(40, true), "duplicate key \"k39\""},
      {nested(129), "nested too deeply"},
      {std::string(200000, '['), "nested too deeply"},
      {"[1e400]", "invalid JSON"},
      {"[\"\xc3\x28\"]", "invalid JSON"},
      {"// note\n{}", "invalid JSON"},
      {"[1,]", "invalid JSON"},
      {std::string("{}\0 x", 4), "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text.substr(0, 60);
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos)
        << c.text.substr(0, 60) << ": " << parsed.error().message;
  }
}
