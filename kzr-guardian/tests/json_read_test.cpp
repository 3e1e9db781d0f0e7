/*
 * Checks the readers from json_read.h. A number reader gives a value only when the JSON number
 * already has that kind. Lookups give nullptr for absent parents, non-objects and missing keys, so
 * they chain. json_text prints compact text with sorted keys, and fixed0 and fixed1 round the
 * exact binary value, with ties going to even.
 */
#include "json_read.h"

#include <gtest/gtest.h>

#include <limits>

namespace kzr::guardian {
namespace {

// Each row gives all three readers' results. A fraction or exponent makes a number only a double,
// and a negative integer is never unsigned. 9223372036854775808, one past the int64 maximum, reads
// only as unsigned.
TEST(JsonRead, NumberReadsNeverConvert) {
  const struct {
    std::string text;  // empty: absent
    std::optional<uint64_t> unsigned_value;
    std::optional<int64_t> signed_value;
    std::optional<double> number;
  } cases[] = {
      {"5", 5, 5, 5.0},
      {"5.0", std::nullopt, std::nullopt, 5.0},
      {"1e2", std::nullopt, std::nullopt, 100.0},
      {"-5", std::nullopt, -5, -5.0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), std::nullopt,
       18446744073709551615.0},
      {"9223372036854775808", 9223372036854775808ULL, std::nullopt, 9223372036854775808.0},
      {"9223372036854775807", 9223372036854775807ULL, 9223372036854775807LL, 9223372036854775807.0},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<int64_t>::min(),
       -9223372036854775808.0},
      {"\"5\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty text stands for an absent member: the readers then get nullptr, not a pointer to a
    // JSON null, and give nullopt.
    const json value = c.text.empty() ? json() : json::parse(c.text);
    const json* read = c.text.empty() ? nullptr : &value;
    EXPECT_EQ(read_unsigned(read), c.unsigned_value) << c.text;
    EXPECT_EQ(read_signed(read), c.signed_value) << c.text;
    EXPECT_EQ(read_number(read), c.number) << c.text;
  }
}

TEST(JsonRead, TextFlagAndLookup) {
  const json value = json::parse(R"({"a":{"b":"x","t":true,"f":false,"n":1},"arr":[1]})");
  EXPECT_EQ(read_text(member(member(value, "a"), "b")), "x");
  EXPECT_EQ(read_text(member(member(value, "a"), "n")), std::nullopt);
  EXPECT_EQ(read_flag(member(member(value, "a"), "t")), true);
  EXPECT_EQ(read_flag(member(member(value, "a"), "f")), false);
  EXPECT_EQ(read_flag(member(member(value, "a"), "b")), std::nullopt);
  // Absent parents, non-objects and missing keys are all absent.
  EXPECT_EQ(member(member(value, "missing"), "b"), nullptr);
  // An array is not an object, so even an index-like key finds nothing.
  EXPECT_EQ(member(member(value, "arr"), "0"), nullptr);
  EXPECT_EQ(member(json("text"), "a"), nullptr);
  EXPECT_EQ(member(nullptr, "a"), nullptr);
}

// Quotes, backslashes and control bytes below 0x20 are escaped. The slash, the 0x7f byte and
// multibyte UTF-8 bytes are copied unchanged, and object keys come out sorted at every depth.
TEST(JsonRead, JsonTextEscapesOnlyWhatItMust) {
  const struct {
    json value;
    std::string text;
  } cases[] = {
      {json(1500), "1500"},
      {json(-7), "-7"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json("1500"), "\"1500\""},
      {json(nullptr), "null"},
      {json(true), "true"},
      {json("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9"),
       "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\""},
      {json::parse(R"({"b":[1,{"d":2,"c":null}],"a":"x"})"),
       R"({"a":"x","b":[1,{"c":null,"d":2}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(&c.value), c.text);
  EXPECT_EQ(json_text(nullptr), "null");
}

// Rounding uses the stored double, not its decimal spelling. 0.35 is stored just below 0.35 and
// gives 0.3, while 0.45 is stored just above and gives 0.5. Exact halves 0.5, 1.5 and 2.5 give 0,
// 2 and 2, and -0.4 keeps its sign as -0.
TEST(JsonRead, FixedNotationRoundsTheExactValueTiesToEven) {
  const struct {
    double value;
    std::string zero_digits;
    std::string one_digit;
  } cases[] = {
      {0.5, "0", "0.5"},      {1.5, "2", "1.5"},          {2.5, "2", "2.5"},
      {0.35, "0", "0.3"},     {0.45, "0", "0.5"},         {0.25, "0", "0.2"},
      {64.444, "64", "64.4"}, {4000.1, "4000", "4000.1"}, {1000.0, "1000", "1000.0"},
      {-0.4, "-0", "-0.4"},   {273.3333, "273", "273.3"}, {500.0, "500", "500.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed0(c.value), c.zero_digits) << c.value;
    EXPECT_EQ(fixed1(c.value), c.one_digit) << c.value;
  }
}

}  // namespace
}  // namespace kzr::guardian
