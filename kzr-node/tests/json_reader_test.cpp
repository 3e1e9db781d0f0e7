/*
 * Runs JsonReader over a six-field probe record and pins each outcome as a single string. `read`
 * calls read_record and then finish. `fault` turns the result into "accepted", or into the error
 * text prefixed by 400 for syntax faults and 422 for data faults. The cases fix several rules:
 * where positions point, that members naming no field are still fully parsed, how numbers split
 * into unsigned, negative and float, and how strings decode. They also show that the record may be
 * an object or a positional array, and that nesting depth is capped.
 */
#include "kzr/node/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace kzr::node {
namespace {

// A record with one field of every kind: `s` is required, the others optional.
constexpr std::array<FieldRow, 6> kFields = {{{"s", FieldKind::Text, true},
                                              {"n", FieldKind::U64, false},
                                              {"w", FieldKind::Usize, false},
                                              {"m", FieldKind::U32, false},
                                              {"b", FieldKind::U8, false},
                                              {"f", FieldKind::F32, false}}};
// The second label is what a wrong-length array form reports, as in `invalid length 1, expected
// struct Probe with 6 elements`; the first is reported when the record is not an object or array
// at all.
constexpr FieldTable kTable{"struct Probe", "struct Probe with 6 elements", kFields};

using Fields = std::array<FieldValue, kFields.size()>;

// finish runs only after read_record succeeds, so text after the record is still checked; the
// first error of either step is returned unchanged.
std::expected<Fields, JsonError> read(std::string_view text) {
  JsonReader reader(text);
  Fields fields;
  if (auto ok = reader.read_record(kTable, fields); !ok) return std::unexpected(ok.error());
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return fields;
}

// Folding the fault class and the message into one string lets each table row pin both; syntax()
// being false marks a data fault such as a missing field or a wrong type.
std::string fault(std::string_view text) {
  const auto result = read(text);
  if (result) return "accepted";
  return std::string(result.error().syntax() ? "400 " : "422 ") + json_error_fmt(result.error());
}

TEST(JsonReader, SyntaxFaultsNameWhereTheReaderStopped) {
  const struct {
    std::string_view text;
    std::string_view fault;
  } cases[] = {
      {"", "400 EOF while parsing a value at line 1 column 0"},
      {"  \n ", "400 EOF while parsing a value at line 2 column 1"},
      {R"({"s":"a"} x)", "400 trailing characters at line 1 column 11"},
      {R"({"s":"a"}})", "400 trailing characters at line 1 column 10"},
      {R"({"s":"a",})", "400 trailing comma at line 1 column 10"},
      {R"({"s":"a)", "400 s: EOF while parsing a string at line 1 column 7"},
      {R"({"s":"a")", "400 EOF while parsing an object at line 1 column 8"},
      {R"({"s":"a",)", "400 EOF while parsing a value at line 1 column 9"},
      {R"({"s")", "400 EOF while parsing an object at line 1 column 4"},
      {R"({"s)", "400 EOF while parsing a string at line 1 column 3"},
      {"[", "400 EOF while parsing a list at line 1 column 1"},
      {R"(["a")", "400 EOF while parsing a list at line 1 column 4"},
      {R"(["a",)", "400 EOF while parsing a value at line 1 column 5"},
      {R"({"s":x})", "400 s: expected value at line 1 column 6"},
      {R"({"s":})", "400 s: expected value at line 1 column 6"},
      {R"({"s" "a"})", "400 expected `:` at line 1 column 6"},
      {R"({"s":"a" "n":1})", "400 expected `,` or `}` at line 1 column 10"},
      {R"(["a" 1])", "400 expected `,` or `]` at line 1 column 6"},
      {R"(["a",])", "400 trailing comma at line 1 column 6"},
      {R"({1:2})", "400 key must be a string at line 1 column 2"},
      {R"({,"s":"a"})", "400 key must be a string at line 1 column 2"},
      {R"({"s":"\x"})", "400 s: invalid escape at line 1 column 8"},
      {R"({"s":"\u12x4"})", "400 s: invalid escape at line 1 column 11"},
      {R"({"s":"\u12)", "400 s: EOF while parsing a string at line 1 column 10"},
      {R"({"s":"a","n":01})", "400 n: invalid number at line 1 column 15"},
      {R"({"s":"a","n":-})", "400 n: invalid number at line 1 column 15"},
      {R"({"s":"a","n":-)", "400 n: invalid number at line 1 column 14"},
      {R"({"s":"a","n":1.})", "400 n: invalid number at line 1 column 16"},
      {R"({"s":"a","n":1e+})", "400 n: invalid number at line 1 column 17"},
      {"{\"s\":\"a\tb\"}",
       "400 s: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "8"},
      {"{\"s\":\"a\nb\"}",
       "400 s: control character (\\u0000-\\u001F) found while parsing a string at line 2 column "
       "0"},
      {R"({"s":"\ud800"})", "400 s: lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"s":"\udc00"})", "400 s: lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"s":"\ud800\u0041"})",
       "400 s: lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"s\":\"\xff\"}", "400 s: invalid unicode code point at line 1 column 8"},
      {"{\"s\":\"\xc0\xaf\"}", "400 s: invalid unicode code point at line 1 column 9"},
      {"{\"s\":\"\xed\xa0\x80\"}", "400 s: invalid unicode code point at line 1 column 10"},
      {"{\"\xe2\x82\":1}", "400 invalid unicode code point at line 1 column 5"},
      {"nul", "400 EOF while parsing a value at line 1 column 3"},
      {"nulx", "400 expected value at line 1 column 4"},
      {"x", "400 expected value at line 1 column 1"},
      // Members that name no field are read over, and their faults name them.
      {R"({"s":"a","x":[1,}])", "400 x: expected value at line 1 column 17"},
      {R"({"s":"a","x":{"y" 1}})", "400 x: expected `:` at line 1 column 19"},
      {"{\"s\":\"a\",\"x\":[\"\xff\"]}", "400 x: invalid unicode code point at line 1 column 17"},
      {"{\"s\":\"a\",\"x\":{\"\\q\":1}}", "400 x: invalid escape at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.fault) << c.text;
}

// For a scalar, the column is its last character: `{"s":null}` ends at 9, the second `l`. An array
// or object is reported at its opening bracket, as `{"s":[1]}` at 6, so the kind is checked before
// reading inside. A key given twice is a duplicate even when its first value was null. A missing
// field is reported at the closing brace, and `\r\n` counts as one line break.
TEST(JsonReader, DataFaultsNameTheFoundValue) {
  const struct {
    std::string_view text;
    std::string_view fault;
  } cases[] = {
      {R"({"n":1})", "422 missing field `s` at line 1 column 7"},
      {R"({"s":"a","s":"b"})", "422 duplicate field `s` at line 1 column 12"},
      {R"({"s":"a","n":null,"n":1})", "422 duplicate field `n` at line 1 column 21"},
      {R"({"s":null})", "422 s: invalid type: null, expected a string at line 1 column 9"},
      {R"({"s":true})",
       "422 s: invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"({"s":[1]})", "422 s: invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"s":{}})", "422 s: invalid type: map, expected a string at line 1 column 6"},
      {R"({"s":"a","n":-1})",
       "422 n: invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"s":"a","n":false})",
       "422 n: invalid type: boolean `false`, expected u64 at line 1 column 18"},
      {R"({"s":"a","n":"5"})",
       "422 n: invalid type: string \"5\", expected u64 at line 1 column 16"},
      {R"({"s":"a","w":1.5})",
       "422 w: invalid type: floating point `1.5`, expected usize at line 1 column 16"},
      {R"({"s":"a","m":4294967296})",
       "422 m: invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {R"({"s":"a","b":256})",
       "422 b: invalid value: integer `256`, expected u8 at line 1 column 16"},
      {R"({"s":"a","f":"x"})",
       "422 f: invalid type: string \"x\", expected f32 at line 1 column 16"},
      {R"(["a"])",
       "422 invalid length 1, expected struct Probe with 6 elements at line 1 column 5"},
      {R"([])", "422 invalid length 0, expected struct Probe with 6 elements at line 1 column 2"},
      {R"(["a", -5])", "422 [1]: invalid value: integer `-5`, expected u64 at line 1 column 8"},
      {R"("abc")", "422 invalid type: string \"abc\", expected struct Probe at line 1 column 5"},
      {R"(7)", "422 invalid type: integer `7`, expected struct Probe at line 1 column 1"},
      {"{\n  \"s\": 5", "422 s: invalid type: integer `5`, expected a string at line 2 column 8"},
      {"{\r\n\"s\":\r\n 5}",
       "422 s: invalid type: integer `5`, expected a string at line 3 column 2"},
  };
  // Array-form faults are prefixed with the element index, as `[1]:`, where object-form faults use
  // the key.
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.fault) << c.text;
}

// Only literals without a fraction or exponent stay integers. 0 up to 2^64-1 are unsigned and
// negatives down to -2^63 are reported as integers. Anything else, including `-0`, `5e0` and
// integers out of range, becomes a double, printed in plain decimal with `.0` when integral.
// Overflowing exponents give `inf` or `-inf` and underflow gives `0.0`, never a syntax fault.
TEST(JsonReader, NumbersAreUnsignedNegativeOrFloat) {
  const struct {
    std::string_view literal;
    std::string_view found;  // as a u64 field reports it; empty when it is accepted
  } cases[] = {
      {"0", ""},
      {"18446744073709551615", ""},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`"},
      {"-1", "invalid value: integer `-1`"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`"},
      {"-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`"},
      {"-0", "invalid type: floating point `-0.0`"},
      {"5.0", "invalid type: floating point `5.0`"},
      {"5e0", "invalid type: floating point `5.0`"},
      {"0.1", "invalid type: floating point `0.1`"},
      {"1E-7", "invalid type: floating point `0.0000001`"},
      {"123.456e1", "invalid type: floating point `1234.56`"},
      {"1e21", "invalid type: floating point `1000000000000000000000.0`"},
      {"1e400", "invalid type: floating point `inf`"},
      {"-1e400", "invalid type: floating point `-inf`"},
      {"1e-400", "invalid type: floating point `0.0`"},
      {"0.0000e99999999999999999999", "invalid type: floating point `0.0`"},
  };
  for (const auto& c : cases) {
    // The required text field gets an empty string so that only `n` can fail.
    const std::string text = std::string(R"({"s":"","n":)") + std::string(c.literal) + "}";
    const auto result = read(text);
    if (c.found.empty()) {
      ASSERT_TRUE(result.has_value()) << c.literal;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.literal;
    // error().text holds the message alone, without the member prefix and position that
    // json_error_fmt adds.
    EXPECT_EQ(result.error().text, std::string(c.found) + ", expected u64") << c.literal;
  }
  // Index 1 is `n`; the largest value must come back exact, not rounded through a double.
  EXPECT_EQ(std::get<uint64_t>((*read(R"({"s":"","n":18446744073709551615})"))[1]),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(std::get<uint64_t>((*read(R"({"s":"","n":0})"))[1]), 0u);
}

// A float field accepts integers and decimals alike and rounds to the nearest float, with no
// fault. A value just past the largest finite float, such as `3.4028235677973366e38`, already
// rounds to infinity, and `1e-50` becomes zero.
TEST(JsonReader, FloatFieldsTakeAnyNumber) {
  const struct {
    std::string_view literal;
    float value;
  } cases[] = {
      {"75", 75.0f},
      {"-3", -3.0f},
      {"0.1", 0.1f},
      {"18446744073709551615", 18446744073709551615.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"3.4028235677973366e38", std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"s":"","f":)") + std::string(c.literal) + "}";
    const auto result = read(text);
    ASSERT_TRUE(result.has_value()) << c.literal;
    EXPECT_EQ(std::get<float>((*result)[5]), c.value) << c.literal;
  }
}

TEST(JsonReader, TextsDecodeEscapesAndKeepUtf8) {
  const auto result = read(R"({"s":"\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\\u0000 caf)"
                           "\xc3\xa9 \xf0\x9f\x98\x80\"}");
  ASSERT_TRUE(result.has_value()) << json_error_fmt(result.error());
  EXPECT_EQ(std::get<std::string>((*result)[0]),
            std::string("\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\") + std::string(1, '\0') +
                " caf\xc3\xa9 \xf0\x9f\x98\x80");

  // The found text of a type fault shows quotes, backslashes and control characters escaped.
  const auto shown = read(R"({"s":"","n":"q\"\\\n\t\r\u0001\u007f\u0085\u00e9"})");
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(
      shown.error().text,
      "invalid type: string \"q\\\"\\\\\\n\\t\\r\\u{1}\\u{7f}\\u{85}\xc3\xa9\", expected u64");
}

// Keys are matched exactly and in any order. Unknown members such as `x` and `e` are read over
// whole, even when they hold a key that names a field, like the `s` inside `x`. Absent or null
// optional fields stay empty. Every unsigned kind is stored as uint64_t and `f` as float.
TEST(JsonReader, FillsBothFormsAndSkipsUnknownMembers) {
  const auto object = read(
      R"( { "x": {"y": [1, {"z": null}], "s": "\u0041"}, "f": 1.5, "s": "a", "w": 7,
            "n": null, "m": 4294967295, "b": 255, "e": [[], {}, "", -0.5e-3, true] } )");
  ASSERT_TRUE(object.has_value()) << json_error_fmt(object.error());
  EXPECT_EQ((*object)[0], FieldValue{std::string("a")});
  EXPECT_EQ((*object)[1], FieldValue{});
  EXPECT_EQ((*object)[2], FieldValue{uint64_t{7}});
  EXPECT_EQ((*object)[3], FieldValue{uint64_t{4294967295}});
  EXPECT_EQ((*object)[4], FieldValue{uint64_t{255}});
  EXPECT_EQ((*object)[5], FieldValue{1.5f});

  // In the array form, element i fills field i of the table, and null leaves an optional field
  // empty.
  const auto array = read(R"(["a", 1, null, 2, null, 2.5])");
  ASSERT_TRUE(array.has_value()) << json_error_fmt(array.error());
  EXPECT_EQ(*array, (Fields{std::string("a"), uint64_t{1}, {}, uint64_t{2}, {}, 2.5f}));

  // After the sixth element a comma is still consumed. Whatever follows is then reported as
  // trailing characters, or as a trailing comma when it is `]`.
  EXPECT_EQ(fault(R"(["a", 1, null, 2, null, 2.5, 3])"),
            "400 trailing characters at line 1 column 30");
  EXPECT_EQ(fault(R"(["a", 1, null, 2, null, 2.5,])"), "400 trailing comma at line 1 column 29");
  // Keys are case-sensitive: `S` names no field, so `s` is missing at the closing brace.
  EXPECT_EQ(fault(R"({"S":"a"})"), "422 missing field `s` at line 1 column 9");
}

TEST(JsonReader, NestingIsBounded) {
  // The record itself is the first level: 127 more are allowed inside a dropped member.
  const auto nested = [](size_t depth) {
    // The prefix `{"s":"a","x":` has 13 characters, so the n-th bracket lies at column 13 + n.
    return R"({"s":"a","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(fault(nested(JsonReader::kMaxDepth - 1)), "accepted");
  // With kMaxDepth brackets, the last one would open one level past the limit, counting the
  // record. The fault lands on it at column 13 + 128 = 141.
  EXPECT_EQ(fault(nested(JsonReader::kMaxDepth)),
            "400 x: recursion limit exceeded at line 1 column 141");
  const std::string objects = R"({"s":"a","x":)" + [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += R"({"a":)";
    return text;
  }();
  // Each `{"a":` adds five characters, so the 128th opening brace sits at 13 + 5 * 127 + 1 = 649.
  // The reader stops there, with 72 levels unread.
  EXPECT_EQ(fault(objects), "400 x: recursion limit exceeded at line 1 column 649");
  // Two megabytes of brackets end at the limit, far from any stack bound; as the record itself
  // they are a record whose text field holds an array.
  const std::string brackets(2 * 1024 * 1024, '[');
  // The fault lands at the same column as in the balanced case, so the reader stops at the limit
  // without scanning the rest.
  EXPECT_EQ(fault(R"({"s":"a","x":)" + brackets),
            "400 x: recursion limit exceeded at line 1 column 141");
  // Read as the record, the outer `[` selects the array form and the next `[` is element 0. That
  // is a sequence where the text field needs a string, so the type fault comes before any deeper
  // nesting.
  EXPECT_EQ(fault(brackets),
            "422 [0]: invalid type: sequence, expected a string at line 1 column 2");
}

}  // namespace
}  // namespace kzr::node
