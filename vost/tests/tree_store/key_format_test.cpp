/*
 * Tests key ordering for each key kind in both argument orders, separator choice between two keys,
 * and which stored keys are valid. It also checks that malformed u64 and allocator-state keys end
 * the process with a matching message. The helpers build multi-field keys from little-endian
 * parts, so the expected orders differ from a plain byte comparison.
 */
#include "tree_store/key_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "page_test_util.h"

namespace vost {
namespace {

using testing::bytes_of;
using testing::u64_bytes;
using Bytes = std::vector<uint8_t>;

// Makes a 16-byte key: the id's 8 bytes, then the page's 8 bytes.
Bytes txid_key(uint64_t id, uint64_t page) {
  Bytes key = u64_bytes(id);
  const Bytes second = u64_bytes(page);
  key.insert(key.end(), second.begin(), second.end());
  return key;
}

// Makes a 5-byte key: the tag, then the region as 4 little-endian bytes.
Bytes allocator_key(uint8_t tag, uint32_t region) {
  return {tag, static_cast<uint8_t>(region), static_cast<uint8_t>(region >> 8),
          static_cast<uint8_t>(region >> 16), static_cast<uint8_t>(region >> 24)};
}

TEST(KeyFormatTest, OrdersOfEachKind) {
  struct Case {
    KeyKind kind;
    Bytes a;
    Bytes b;
    std::weak_ordering expected;
  };
  // Notable cases: {0xFF} > {0x01, 0x00} because the first byte decides before length. Transaction
  // keys order by id first: (1, 9) < (2, 0). Allocator tags 0 and 2 compare equal whatever the
  // region. Under tag 3, region 256 > 1 although its low byte 0 < 1.
  const std::vector<Case> cases = {
      {KeyKind::Bytes, bytes_of("ab"), bytes_of("abc"), std::weak_ordering::less},
      {KeyKind::Bytes, bytes_of("abc"), bytes_of("b"), std::weak_ordering::less},
      {KeyKind::Bytes, {}, bytes_of("a"), std::weak_ordering::less},
      {KeyKind::Bytes, {0xFF}, {0x01, 0x00}, std::weak_ordering::greater},
      {KeyKind::Text, bytes_of("same"), bytes_of("same"), std::weak_ordering::equivalent},
      // Little-endian storage: bytewise 256 (00 01 ..) would sort before 1 (01 00 ..).
      {KeyKind::U64, u64_bytes(1), u64_bytes(256), std::weak_ordering::less},
      {KeyKind::U64, u64_bytes(UINT64_MAX), u64_bytes(1ULL << 63), std::weak_ordering::greater},
      {KeyKind::TransactionIdWithPagination, txid_key(1, 9), txid_key(2, 0),
       std::weak_ordering::less},
      {KeyKind::TransactionIdWithPagination, txid_key(256, 1), txid_key(256, 0),
       std::weak_ordering::greater},
      {KeyKind::AllocatorStateKey, allocator_key(0, 0), allocator_key(2, 7),
       std::weak_ordering::equivalent},
      {KeyKind::AllocatorStateKey, allocator_key(2, 0), allocator_key(3, 0),
       std::weak_ordering::less},
      {KeyKind::AllocatorStateKey, allocator_key(3, 256), allocator_key(3, 1),
       std::weak_ordering::greater},
      {KeyKind::AllocatorStateKey, allocator_key(3, 0xFFFFFFFF), allocator_key(4, 0),
       std::weak_ordering::less},
      {KeyKind::AllocatorStateKey, allocator_key(5, 0), allocator_key(4, 0),
       std::weak_ordering::greater},
      {KeyKind::Empty, {}, {}, std::weak_ordering::equivalent},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(compare_keys(c.kind, c.a, c.b), c.expected) << "case " << i;
    // Flips less and greater and keeps equivalent, so each case also checks that swapping the
    // arguments reverses the result.
    const auto reverse = c.expected == std::weak_ordering::less      ? std::weak_ordering::greater
                         : c.expected == std::weak_ordering::greater ? std::weak_ordering::less
                                                                     : c.expected;
    EXPECT_EQ(compare_keys(c.kind, c.b, c.a), reverse) << "case " << i;
  }
}

TEST(KeyFormatTest, SeparatorRules) {
  struct Case {
    KeyFormat format;
    Bytes left;
    Bytes right;
    Bytes expected;
  };
  // Byte keys are cut one byte past the first difference: "apple" and "apricot" differ at index 2,
  // giving "apr". Text keeps the cut inside the two-byte character C3 A9, giving 3 bytes. When the
  // left key is a prefix, or the key has a fixed width, the left key itself is the separator.
  const std::vector<Case> cases = {
      {KeyFormat::bytes(), bytes_of("apple"), bytes_of("apricot"), bytes_of("apr")},
      {KeyFormat::bytes(), bytes_of("ab"), bytes_of("abc"), bytes_of("ab")},
      {KeyFormat::bytes(), bytes_of("a"), bytes_of("b"), bytes_of("a")},
      {KeyFormat::bytes(), {0x61, 0x61, 0x61, 0x61}, {0x61, 0xC3, 0xA9, 0x78}, {0x61, 0xC3}},
      {KeyFormat::text(), {0x61, 0x61, 0x61, 0x61}, {0x61, 0xC3, 0xA9, 0x78}, {0x61, 0xC3, 0xA9}},
      // The cut would reach the end of the right key: the left key is used.
      {KeyFormat::text(), {0x61, 0x61, 0x61}, {0x61, 0xC3, 0xA9}, {0x61, 0x61, 0x61}},
      {KeyFormat::u64(), u64_bytes(5), u64_bytes(1000), u64_bytes(5)},
      {KeyFormat::transaction_id_with_pagination(), txid_key(1, 1), txid_key(3, 0), txid_key(1, 1)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Bytes separator = separator_between(c.format, c.left, c.right);
    EXPECT_EQ(separator, c.expected) << "case " << i;
    // left <= separator < right in the key type's order.
    EXPECT_NE(compare_keys(c.format.kind, c.left, separator), std::weak_ordering::greater);
    EXPECT_EQ(compare_keys(c.format.kind, separator, c.right), std::weak_ordering::less);
  }
}

TEST(KeyFormatTest, StoredKeyValidity) {
  // Tag 5 is the highest valid tag, and a 7-byte u64 key is refused. An empty key is valid for
  // bytes, but the empty format refuses a 1-byte key.
  EXPECT_TRUE(stored_key_is_valid(KeyFormat::allocator_state_key(), allocator_key(5, 0)));
  EXPECT_FALSE(stored_key_is_valid(KeyFormat::allocator_state_key(), allocator_key(6, 0)));
  EXPECT_FALSE(stored_key_is_valid(KeyFormat::u64(), Bytes(7)));
  EXPECT_TRUE(stored_key_is_valid(KeyFormat::bytes(), {}));
  EXPECT_FALSE(stored_key_is_valid(KeyFormat::empty(), Bytes(1)));
}

TEST(KeyFormatDeathTest, MalformedQueriesAreFatal) {
  // The "threadsafe" style runs each death statement in a fresh copy of the test binary. The
  // message arguments are matched against its stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)compare_u64(Bytes(7), u64_bytes(1)), "u64 key is 8 bytes");
  EXPECT_DEATH((void)compare_allocator_state_key(allocator_key(6, 0), allocator_key(3, 0)),
               "tag <= 5");
  EXPECT_DEATH((void)compare_allocator_state_key(Bytes{3, 0}, allocator_key(3, 0)),
               "region key length == 5");
}

}  // namespace
}  // namespace vost
