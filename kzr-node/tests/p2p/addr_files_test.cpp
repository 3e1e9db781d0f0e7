#include "kzr/node/p2p/addr_files.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kzr/crypto/hash.h"

namespace kzr::node::p2p {
namespace {

using Texts = std::vector<std::string>;

std::string sha3_hex(std::string_view text) {
  return crypto::sha3_256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).to_hex();
}

const std::vector<AddrInfo>& two_records() {
  static const std::vector<AddrInfo> records = {
      {.addr = "1.2.3.4:39330", .source = "manual", .group = "v4:1.2", .added = 100},
      {.addr = "[2001:db8::1]:39330",
       .source = "v4:8.8",
       .group = "v6:2001:db8",
       .added = 1,
       .last_try = std::numeric_limits<uint64_t>::max(),
       .last_success = 2,
       .failures = std::numeric_limits<uint32_t>::max()},
  };
  return records;
}

TEST(AddrFileText, WritesTheKnownText) {
  const std::string text = write_addr_infos(two_records());
  EXPECT_EQ(text.size(), 365u);
  EXPECT_EQ(sha3_hex(text), "1275f64b81228d54cef54f01ba51789035b71243abce20d09b8edd2f42a48599");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"addr\": \"1.2.3.4:39330\",\n    \"source\""));
  EXPECT_TRUE(text.ends_with("\"failures\": 4294967295\n  }\n]"));

  const Texts anchors = {"127.0.0.1:39330", "[::1]:29330"};
  const std::string anchor_text = write_address_texts(anchors);
  EXPECT_EQ(anchor_text.size(), 40u);
  EXPECT_EQ(sha3_hex(anchor_text),
            "b5f52c7b9328f9f6aedc405d33bf759bfae1fb936192f6ab40c0e86cc65e7c77");

  EXPECT_EQ(write_addr_infos({}), "[]");
  EXPECT_EQ(write_address_texts({}), "[]");
  // Characters outside ASCII stay UTF-8.
  const AddrInfo odd{.addr = "1.2.3.4:1", .source = "caf\xc3\xa9", .group = "v4:1.2"};
  EXPECT_NE(write_addr_infos({&odd, 1}).find("\"caf\xc3\xa9\""), std::string::npos);
}

TEST(AddrFileText, ReadsBackWhatItWrites) {
  const auto back = read_addr_infos(write_addr_infos(two_records()));
  ASSERT_TRUE(back.has_value()) << addr_file_error_fmt(back.error());
  EXPECT_EQ(*back, two_records());
  const Texts anchors = {"127.0.0.1:39330", "[::1]:29330"};
  EXPECT_EQ(read_address_texts(write_address_texts(anchors)), anchors);
  EXPECT_EQ(read_addr_infos("[]"), std::vector<AddrInfo>{});
}

TEST(AddrFileText, ReadsArraysAndSkipsUnknownKeys) {
  const auto records = read_addr_infos(R"([
    ["1.2.3.4:1", "manual", "v4:1.2", 5, 6, 7, 8],
    {"failures": 1, "extra": {"a": [1, {"addr": 2}], "b": null}, "last_success": 2,
     "last_try": 3, "added": 4, "group": "g", "source": "s", "more": [], "addr": "a"}
  ])");
  ASSERT_TRUE(records.has_value()) << addr_file_error_fmt(records.error());
  EXPECT_EQ(*records, (std::vector<AddrInfo>{{"1.2.3.4:1", "manual", "v4:1.2", 5, 6, 7, 8},
                                             {"a", "s", "g", 4, 3, 2, 1}}));
}

TEST(AddrFileText, RefusesMalformedRecords) {
  const std::string good =
      R"("addr": "a", "source": "s", "group": "g", "added": 1, "last_try": 2, "last_success": 3)";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[{" + good + "}]", "missing field `failures`"},
      {"[{" + good + R"(, "failures": 1, "added": 1})", "duplicate field `added`"},
      {"[{" + good + R"(, "failures": -1}])", "invalid value: integer `-1`, expected u32"},
      {"[{" + good + R"(, "failures": 1.5}])", "invalid type: floating point `1.5`, expected u32"},
      {"[{" + good + R"(, "failures": 4294967296}])",
       "invalid value: integer `4294967296`, expected u32"},
      {"[{" + good + R"(, "failures": "1"}])", "invalid type: string \"1\", expected u32"},
      {"[{" + good + R"(, "failures": 1e0}])", "invalid type: floating point `1e0`, expected u32"},
      {"[{" + good + R"(, "failures": null}])", "invalid type: null, expected u32"},
      {R"([["a", "s", "g", 1, 2, 18446744073709551616, 0]])",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"([["a", "s", "g", 1, 2, 3, 0, 9]])",
       "invalid length 8, expected struct AddrInfo with 7 elements"},
      {R"([["a", "s", "g", 1, 2, 3]])",
       "invalid length 6, expected struct AddrInfo with 7 elements"},
      {R"([["a", "s", ["g"], 1, 2, 3, 4]])", "invalid type: sequence, expected a string"},
      {R"([[1, "s", "g", 1, 2, 3, 4]])", "invalid type: integer `1`, expected a string"},
      {R"({"addr": "a"})", "invalid type: map, expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected a sequence"},
      {R"([true])", "invalid type: boolean `true`, expected struct AddrInfo"},
  };
  for (const auto& c : cases) {
    const auto result = read_addr_infos(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(addr_file_error_fmt(result.error()), c.error) << c.text;
  }
  for (const std::string_view text :
       {"", "[", "[{\"addr\": \"a\"", "[] []", "[{\"addr\": }]", "nul"}) {
    const auto result = read_addr_infos(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().kind, AddrFileError::Kind::Syntax) << text;
  }
}

TEST(AddrFileText, AnchorTextsAreAnArrayOfStrings) {
  EXPECT_EQ(read_address_texts(R"(["a", "b"])"), (Texts{"a", "b"}));
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"a": "b"})", "invalid type: map, expected a sequence"},
      {R"(["a", 1])", "invalid type: integer `1`, expected a string"},
      {R"(["a", ["b"]])", "invalid type: sequence, expected a string"},
      {R"(["a", {}])", "invalid type: map, expected a string"},
      {R"(7)", "invalid type: integer `7`, expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto result = read_address_texts(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(addr_file_error_fmt(result.error()), c.error) << c.text;
  }
  EXPECT_FALSE(read_address_texts("[\"a\"").has_value());
}

}  // namespace
}  // namespace kzr::node::p2p
