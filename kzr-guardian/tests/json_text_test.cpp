#include "json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kzr::guardian {
namespace {

std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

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
  for (int i = 0; i < 129; ++i) objects = "{\"a\":" + objects + "}";
  EXPECT_EQ(parse_json_text(objects).error(), "JSON nested deeper than 128 levels");
}

TEST(ParseJsonText, ParserFaultsBecomeTexts) {
  for (const std::string_view text : {"", "{", "nope", "1e400", "[1,]", "\"\xFF\"", "{} x"}) {
    const auto parsed = parse_json_text(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_FALSE(parsed.error().empty());
  }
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
