#include "kzr/core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kzr/crypto/hex.h"

namespace kzr::core {
namespace {

std::string hex_of(std::string_view text) {
  return crypto::to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The expected repair with each "?" standing for one U+FFFD.
std::string with_replacements(std::string_view pattern) {
  std::string out;
  for (const char c : pattern) {
    out += c == '?' ? std::string_view("\xef\xbf\xbd") : std::string_view(&c, 1);
  }
  return out;
}

// Every row is checked by is_utf8 and by utf8_lossy: a well-formed text comes back unchanged, an
// ill-formed one with each maximal ill-formed subsequence replaced by one U+FFFD ("?" below).
TEST(Utf8, WellFormednessAndRepair) {
  const struct {
    std::string bytes;
    std::optional<std::string> repaired;  // none: well formed
  } cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7f", std::nullopt},              // U+007F
      {"\xc2\x80", std::nullopt},           // U+0080
      {"\xc3\xa9t\xc3\xa9", std::nullopt},  // é
      {"\xdf\xbf", std::nullopt},           // U+07FF
      {"\xe0\xa0\x80", std::nullopt},       // U+0800
      {"\xe2\x82\xac", std::nullopt},       // €
      {"\xed\x9f\xbf", std::nullopt},       // U+D7FF
      {"\xee\x80\x80", std::nullopt},       // U+E000
      {"\xef\xbf\xbf", std::nullopt},       // U+FFFF
      {"\xf0\x90\x80\x80", std::nullopt},   // U+10000
      {"\xf0\x9f\x98\x80", std::nullopt},   // U+1F600
      {"\xf4\x8f\xbf\xbf", std::nullopt},   // U+10FFFF
      {"\x80", "?"},                        // lone continuation byte
      {"\x80\x80", "??"},
      {"\xff", "?"},
      {"a\xffz", "a?z"},
      {"\xc0\x80", "??"},            // overlong NUL: each byte its own part
      {"\xc0\xaf", "??"},            // overlong
      {"\xc1\xbf", "??"},            // overlong
      {"\xe0\x80", "??"},            // overlong three-byte form
      {"\xe0\x9f\xbf", "???"},       // overlong three-byte form
      {"\xf0\x80\x80", "???"},       // overlong four-byte form
      {"\xf0\x8f\xbf\xbf", "????"},  // overlong four-byte form
      {"\xed\xa0\x80", "???"},       // surrogate U+D800
      {"\xed\xbf\xbf", "???"},       // surrogate U+DFFF
      {"\xf4\x90\x80\x80", "????"},  // U+110000
      {"\xf5\x80\x80\x80", "????"},  // F5 starts nothing
      {"a\xc3", "a?"},               // truncated at the end: one part
      {"\xe1\x80", "?"},
      {"\xe2\x82", "?"},
      {"\xf0\x9f\x98", "?"},
      {"\xe2\x82z", "?z"},      // ended by an ASCII byte, which is kept
      {"\xe2\x28\xa1", "?(?"},  // bad continuation
      {"\xf0\x90\x80!", "?!"},
      {"\xe2\x82\xc3\xa9", "?\xc3\xa9"},  // ended by a lead byte, which starts afresh
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), !c.repaired) << hex_of(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.repaired ? with_replacements(*c.repaired) : c.bytes)
        << hex_of(c.bytes);
  }
}

TEST(Utf8, ByteSpansReadAsText) {
  const std::vector<uint8_t> good{'a', 0xc3, 0xa9};
  const std::vector<uint8_t> bad{'a', 0xc3};
  EXPECT_TRUE(is_utf8(std::span<const uint8_t>(good)));
  EXPECT_FALSE(is_utf8(std::span<const uint8_t>(bad)));
  EXPECT_EQ(utf8_lossy(std::span<const uint8_t>(bad)), "a\xef\xbf\xbd");
}

TEST(Utf8, ReadsOneSequenceAtAPosition) {
  const struct {
    std::string bytes;
    size_t at;
    Utf8Sequence expected;
  } cases[] = {
      {"\x7f", 0, {1, true, 0x7f}},
      {"\xc2\x80", 0, {2, true, 0x80}},
      {"\xdf\xbf", 0, {2, true, 0x7ff}},
      {"\xe0\xa0\x80", 0, {3, true, 0x800}},
      {"\xed\x9f\xbf", 0, {3, true, 0xd7ff}},
      {"\xee\x80\x80", 0, {3, true, 0xe000}},
      {"\xef\xbf\xbf", 0, {3, true, 0xffff}},
      {"\xf0\x90\x80\x80", 0, {4, true, 0x10000}},
      {"\xf4\x8f\xbf\xbf", 0, {4, true, 0x10ffff}},
      {"a\xe2\x82\xac!", 1, {3, true, 0x20ac}},  // reads one sequence and no further
      {"\xe2\x82\xc3\xa9", 0, {2, false, 0}},
      {"\xe2\x82\xc3\xa9", 2, {2, true, 0xe9}},
      {"ab\xf4\x8f\xbf", 2, {3, false, 0}},  // cut short by the end
      {"\xf4\x90", 0, {1, false, 0}},
  };
  for (const auto& c : cases) {
    const Utf8Sequence read = read_utf8(c.bytes, c.at);
    EXPECT_EQ(read.length, c.expected.length) << hex_of(c.bytes) << " at " << c.at;
    EXPECT_EQ(read.well_formed, c.expected.well_formed) << hex_of(c.bytes) << " at " << c.at;
    EXPECT_EQ(read.code_point, c.expected.code_point) << hex_of(c.bytes) << " at " << c.at;
  }
}

}  // namespace
}  // namespace kzr::core
