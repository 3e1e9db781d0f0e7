/*
 * Tests parse_json_text, which returns a json value or an error text and refuses text nested
 * deeper than 128 levels or holding more values than a limit. It also tests to_json_text, which
 * writes compact text with sorted keys and replaces invalid UTF-8.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace kzr::guardian {
namespace {

// Returns depth opening brackets, then inner, then depth closing brackets; nested(2) is [[]].
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// 128 levels pass and 129 are refused, so each array or object level counts once. A depth far past
// the limit is refused too.
TEST(ParseJsonText, RefusesNestingDeeperThan128Levels) {
  EXPECT_TRUE(parse_json_text(nested(128)).has_value());
  const auto too_deep = parse_json_text(nested(129));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "JSON nested deeper than 128 levels");
  EXPECT_FALSE(parse_json_text(nested(100'000)).has_value());
  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string in_string =
      "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]";
  EXPECT_TRUE(parse_json_text(in_string).has_value());
  std::string objects = "1";
  // Wraps 1 in 129 objects, so objects count toward depth just as arrays do.
  for (int i = 0; i < 129; ++i) objects = "{\"a\":" + objects + "}";
  EXPECT_EQ(parse_json_text(objects).error(), "JSON nested deeper than 128 levels");
}

TEST(ParseJsonText, RefusesTextHoldingMoreValuesThanTheLimit) {
  // Joins count copies of element with commas between open and close; ("[", "x", 2, "]") gives
  // [x,x].
  const auto repeated = [](std::string_view open, std::string_view element, size_t count,
                           std::string_view close) {
    std::string text(open);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += element;
    }
    return text + std::string(close);
  };
  // Each builder counts its outer container as one value, so n - 1 elements make n. The nested
  // case adds the outer array, one object and its inner array to n - 3 nulls.
  const struct {
    std::string name;
    std::function<std::string(size_t)> text;  // JSON text holding exactly n values
  } cases[] = {
      {"numbers", [&](size_t n) { return repeated("[", "-1.5e+3", n - 1, "]"); }},
      {"empty objects", [&](size_t n) { return repeated("[", "{}", n - 1, "]"); }},
      {"literals with blanks", [&](size_t n) { return repeated("[ ", " true \n", n - 1, " ]"); }},
      // Keys are not values; brackets, colons and escaped quotes inside strings count for nothing.
      {"members", [&](size_t n) { return repeated("{", R"("k" : "a:[{\"}]")", n - 1, "}"); }},
      {"nested", [&](size_t n) { return "[" + repeated("{\"a\":[", "null", n - 3, "]}") + "]"; }},
  };
  for (const auto& c : cases) {
    for (const size_t limit : {size_t{5}, size_t{64}}) {
      SCOPED_TRACE(c.name + " " + std::to_string(limit));
      EXPECT_TRUE(parse_json_text(c.text(limit), limit).has_value());
      const auto refused = parse_json_text(c.text(limit + 1), limit);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), "JSON holds more than " + std::to_string(limit) + " values");
    }
  }
  // The limit used when none is given.
  EXPECT_EQ(parse_json_text(cases[1].text(MAX_JSON_VALUES + 1)).error(),
            "JSON holds more than 200000 values");
}

TEST(ParseJsonText, ParserFaultsBecomeTexts) {
  // Empty, truncated and trailing-comma text, a number past double range, a string with an invalid
  // byte and text after the value are each refused with a non-empty message.
  for (const std::string_view text : {"", "{", "nope", "1e400", "[1,]", "\"\xFF\"", "{} x"}) {
    const auto parsed = parse_json_text(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_FALSE(parsed.error().empty());
  }
  // Whitespace around the value is accepted.
  EXPECT_EQ(parse_json_text(" {\"b\":1,\"a\":[null,true]} ").value(),
            json::parse(R"({"a":[null,true],"b":1})"));
}

TEST(ToJsonText, CompactSortedAndInvalidUtf8Replaced) {
  const json value = {{"z", "caf\xC3\xA9 \x01"}, {"a", "x\xFFy"}, {"m", {1, 2.5, nullptr}}};
  EXPECT_EQ(to_json_text(value),
            "{\"a\":\"x\xEF\xBF\xBDy\",\"m\":[1,2.5,null],\"z\":\"caf\xC3\xA9 \\u0001\"}");
}

}  // namespace
}  // namespace kzr::guardian
