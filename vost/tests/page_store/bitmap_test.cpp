/*
 * Tests BtreeBitmap, a layered bitmap in which a set bit marks a used item and each bit of an
 * upper level is set only while the 64-bit word below it is full, so `first_free` can descend from
 * the root. Bitmaps start with every item used; the tests clear and set items and compare the
 * lowest free item. Other tests check resizing and the fatal range checks. They also cover the
 * little-endian byte form: layout, round trip, refusal of malformed input, and rebuilding of
 * summaries and padding on load. A seeded random run checks the bitmap against a flat vector of
 * bools.
 */
#include "page_store/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../test_seed.h"

namespace vost {
namespace {

// Starts from a bitmap whose items are all used and clears the listed ones; each listed item must
// be below `len`, since clearing item `len` aborts.
BtreeBitmap with_free(std::uint32_t len, std::uint32_t max_capacity,
                      const std::vector<std::uint32_t>& free_items) {
  BtreeBitmap bitmap(len, len, max_capacity);
  for (const auto item : free_items) bitmap.clear(item);
  return bitmap;
}

// Little-endian order, low byte first: 70 gives {70, 0, 0, 0}.
std::vector<std::uint8_t> u32_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Overwrites four existing bytes; `at + 4` must not exceed the size, because `std::copy` does not
// grow the vector.
void put_u32_at(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  const auto le = u32_bytes(v);
  std::copy(le.begin(), le.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(BtreeBitmap, NewBitmapHasTheHeightOfItsMaximumCapacityAndNothingFree) {
  const BtreeBitmap bitmap(100, 100, 1u << 20);
  // A capacity of 2^20 needs four levels: 64^3 = 262144 is too small and 64^4 = 2^24 is enough.
  ASSERT_EQ(bitmap.get_height(), 4u);
  const std::vector<std::uint32_t> lengths = {1, 1, 2, 100};
  // Level 0 is the root; 100 leaf bits fill 2 words, so the level above has 2 bits, and each level
  // above that has 1.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bitmap.get_level(i).len(), lengths[i]) << i;
  EXPECT_EQ(bitmap.len(), 100u);
  EXPECT_EQ(bitmap.first_free(), std::nullopt);
  for (std::uint32_t item = 0; item < 100; ++item) EXPECT_TRUE(bitmap.get(item));

  EXPECT_EQ(BtreeBitmap(0, 0, 0).first_free(), std::nullopt);
  // The height is the smallest h with 64^h >= n, so 4096 = 64^2 still fits in two levels.
  EXPECT_EQ(bitmap_height_for(64), 1u);
  EXPECT_EQ(bitmap_height_for(65), 2u);
  EXPECT_EQ(bitmap_height_for(4096), 2u);
  EXPECT_EQ(bitmap_height_for(4097), 3u);
}

TEST(BtreeBitmap, FirstFreeFollowsClearsAndSets) {
  BtreeBitmap bitmap(100, 100, 1u << 20);
  bitmap.clear(70);
  EXPECT_EQ(bitmap.first_free(), 70u);
  bitmap.clear(3);
  EXPECT_EQ(bitmap.first_free(), 3u);
  EXPECT_FALSE(bitmap.get(3));
  bitmap.set(3);
  EXPECT_EQ(bitmap.first_free(), 70u);
  EXPECT_TRUE(bitmap.get(3));
}

TEST(BtreeBitmap, SummaryBitsTrackFullWords) {
  BtreeBitmap bitmap(5000, 5000, 1u << 20);  // height 4: 1, 2, 79, 5000 bits
  for (std::uint32_t item = 0; item < 64; ++item) bitmap.clear(item);
  for (std::uint32_t item = 0; item < 64; ++item) bitmap.set(item);
  // Once all 64 items of leaf word 0 are used, its summary bit one level up is set.
  EXPECT_TRUE(bitmap.get_level(2).get(0));
  // One free item must clear bit 0 on every upper level, up to the root.
  bitmap.clear(17);
  for (std::uint32_t level = 0; level < 3; ++level) {
    EXPECT_FALSE(bitmap.get_level(level).get(0)) << "level " << level;
  }
  EXPECT_EQ(bitmap.first_free(), 17u);
  bitmap.set(17);
  for (std::uint32_t level = 0; level < 3; ++level) {
    EXPECT_TRUE(bitmap.get_level(level).get(0)) << "level " << level;
  }
}

TEST(BtreeBitmap, ItemsPastTheLengthAreNeverReturned) {
  BtreeBitmap bitmap(100, 100, 1u << 20);
  for (std::uint32_t item = 0; item < 100; ++item) bitmap.clear(item);
  for (std::uint32_t expected = 0; expected < 100; ++expected) {
    const auto item = bitmap.first_free();
    ASSERT_EQ(item, expected);
    bitmap.set(*item);
    // The second leaf word counts as full once items 64 to 99 are used.
    EXPECT_EQ(bitmap.get_level(2).get(1), expected >= 99) << expected;
  }
  EXPECT_EQ(bitmap.first_free(), std::nullopt);
}

TEST(BtreeBitmap, ResizeKeepsOldItemsAndAddsUsedOnes) {
  BtreeBitmap bitmap = with_free(100, 1u << 20, {5});
  bitmap.resize(200);
  EXPECT_EQ(bitmap.len(), 200u);
  for (std::uint32_t item = 100; item < 200; ++item) EXPECT_TRUE(bitmap.get(item)) << item;
  EXPECT_EQ(bitmap.first_free(), 5u);
  bitmap.set(5);
  EXPECT_EQ(bitmap.first_free(), std::nullopt);
  bitmap.clear(150);
  EXPECT_EQ(bitmap.first_free(), 150u);

  // Shrinking after marking the removed items used, then growing again: the regrown items are used.
  bitmap.set(150);
  bitmap.resize(64);
  // 64 items fill exactly one leaf word, so the level just above the leaf has one bit.
  EXPECT_EQ(bitmap.get_level(bitmap.get_height() - 2).len(), 1u);
  EXPECT_EQ(bitmap.first_free(), std::nullopt);
  // Growing adds items that start used, so the earlier free state of item 150 does not come back.
  bitmap.resize(130);
  EXPECT_EQ(bitmap.first_free(), std::nullopt);
  bitmap.clear(129);
  EXPECT_EQ(bitmap.first_free(), 129u);
}

TEST(BtreeBitmap, GrowthIsBoundedByTheHeight) {
  BtreeBitmap bitmap(10, 10, 64);
  ASSERT_EQ(bitmap.get_height(), 1u);
  // A height-1 bitmap is a single word, so it can never exceed 64 items.
  EXPECT_TRUE(bitmap.can_hold(64));
  EXPECT_FALSE(bitmap.can_hold(65));
  bitmap.resize(64);
  EXPECT_EQ(bitmap.len(), 64u);
  // Height 4 holds 64^4 = 2^24 items, however small the length or the stated capacity is.
  EXPECT_TRUE(BtreeBitmap(10, 10, 1u << 20).can_hold(1u << 24));
  EXPECT_FALSE(BtreeBitmap(10, 10, 1u << 20).can_hold((1u << 24) + 1));
}

TEST(BtreeBitmapDeathTest, InvariantViolationsAreFatal) {
  BtreeBitmap bitmap(100, 100, 1u << 20);
  EXPECT_DEATH(bitmap.clear(100), "100 must be less than 100");
  EXPECT_DEATH(bitmap.set(100), "assertion failed: bit < self.len");
  EXPECT_DEATH((void)bitmap.get(100), "assertion failed: bit < self.len");
  EXPECT_DEATH((void)bitmap.get_level(4), "assertion failed: i < self.get_height\\(\\)");
  BtreeBitmap small(10, 10, 64);
  // Growing past what the height allows is fatal.
  EXPECT_DEATH(small.resize(65), "assertion failed: self.get_level\\(0\\).len\\(\\) <= 64");
}

TEST(BtreeBitmap, ByteFormLayoutAndRoundTrip) {
  const BtreeBitmap bitmap = with_free(70, 70, {0, 69});
  ASSERT_EQ(bitmap.get_height(), 2u);
  const auto bytes = bitmap.to_vec();
  // 44 = 12-byte header (height, plus one end offset per level) + root (4-byte length + one 8-byte
  // word) + leaf (4-byte length + two words for 70 bits).
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), u32_bytes(2));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 8), u32_bytes(24));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12), u32_bytes(44));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.begin() + 16), u32_bytes(2));
  // The leaf level starts at byte 24 with its length, 70; its words follow at bytes 28 and 36.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 24, bytes.begin() + 28), u32_bytes(70));

  const auto decoded = BtreeBitmap::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, bitmap);
  EXPECT_EQ(decoded->first_free(), 0u);

  // Extra words past the length and trailing bytes are accepted and do not count.
  auto padded = bytes;
  // Moving the leaf's end offset from 44 to 52 gives it a third, all-clear word past its 70 bits;
  // the 3 bytes after it lie beyond every end offset.
  padded.insert(padded.end(), 8, 0x00);
  put_u32_at(padded, 8, 52);
  padded.insert(padded.end(), 3, 0xAB);
  const auto decoded_padded = BtreeBitmap::from_bytes(padded);
  ASSERT_TRUE(decoded_padded.has_value());
  EXPECT_EQ(*decoded_padded, bitmap);

  // Zero items still encode and decode, and nothing is free.
  const BtreeBitmap empty(0, 0, 1u << 20);
  const auto decoded_empty = BtreeBitmap::from_bytes(empty.to_vec());
  ASSERT_TRUE(decoded_empty.has_value());
  EXPECT_EQ(*decoded_empty, empty);
  EXPECT_EQ(decoded_empty->first_free(), std::nullopt);
}

TEST(BtreeBitmap, MalformedByteFormsAreRefused) {
  const auto good = with_free(70, 70, {3}).to_vec();  // levels at [12, 24) and [24, 44)
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto patched = [&](std::size_t at, std::uint32_t v) {
    auto bytes = good;
    put_u32_at(bytes, at, v);
    return bytes;
  };
  // 11 lies before the root's start at 12; an end of 14 leaves the root 2 bytes; 23 leaves 7 bytes
  // of words; length 129 needs 3 words but only 2 are stored; a height of 0x40000000 needs an
  // offset table far larger than the input; a root length of 1 cannot cover two leaf words.
  const std::vector<Case> cases = {
      {"fewer than 4 bytes", {2, 0, 0}},
      {"height 0", patched(0, 0)},
      {"offset table cut off", std::vector<std::uint8_t>(good.begin(), good.begin() + 8)},
      {"end offset before the level's start", patched(4, 11)},
      {"end offset past the input", patched(8, 45)},
      {"second end offset before the first", patched(8, 20)},
      {"level of fewer than 4 bytes", patched(4, 14)},
      {"word part not a multiple of 8", patched(4, 23)},
      {"fewer words than the length needs", patched(24, 129)},
      {"height larger than the input", patched(0, 0x40000000)},
      {"upper level not summarising the leaf", patched(12, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BtreeBitmap::from_bytes(c.bytes), std::nullopt) << c.name;
  }
  // A height-1 bitmap whose only level is longer than 64 bits.
  const auto wide = BtreeBitmap(100, 100, 100).to_vec();
  auto one_level = u32_bytes(1);
  // 28 = 8-byte header for one level + 4-byte length + two 8-byte words.
  const auto offset = u32_bytes(8 + 4 + 16);
  one_level.insert(one_level.end(), offset.begin(), offset.end());
  const auto len = u32_bytes(100);
  one_level.insert(one_level.end(), len.begin(), len.end());
  one_level.insert(one_level.end(), 16, 0xFF);
  EXPECT_EQ(BtreeBitmap::from_bytes(one_level), std::nullopt);
  EXPECT_TRUE(BtreeBitmap::from_bytes(wide).has_value());
}

TEST(BtreeBitmap, DecodingRebuildsSummariesAndPadding) {
  // Stored summaries that contradict the leaf are rebuilt from the leaf: a root claiming a free
  // group over a full leaf word would otherwise stop `first_free`, and one claiming full groups
  // would hide free items.
  const auto full = BtreeBitmap(70, 70, 70).to_vec();
  auto lying_root = full;
  // Byte 16 is the first byte of the root's only word, right after the root's 4-byte length at 12.
  lying_root[16] = 0xFC;  // root bits 0 and 1 clear: "both leaf words have free items"
  const auto decoded = BtreeBitmap::from_bytes(lying_root);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->first_free(), std::nullopt);
  EXPECT_EQ(*decoded, BtreeBitmap(70, 70, 70));

  auto hidden_free = with_free(70, 70, {66}).to_vec();
  hidden_free[16] = 0xFF;  // root claims everything is used
  const auto found = BtreeBitmap::from_bytes(hidden_free);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first_free(), 66u);

  // Clear bits past the length in the last leaf word would make `first_free` return an item
  // outside the bitmap; they carry no information and are set on load.
  auto clear_padding = full;
  // Bytes 36 to 43 hold leaf word 1, which covers items 64 to 127.
  for (std::size_t i = 36; i < 44; ++i) clear_padding[i] = 0x00;  // second leaf word
  auto padded = BtreeBitmap::from_bytes(clear_padding);
  ASSERT_TRUE(padded.has_value());
  // Only items 64 to 69 become free; bits 70 to 127 are set again on load, so nothing past the
  // length is returned.
  EXPECT_EQ(padded->first_free(), 64u);
  for (std::uint32_t item = 64; item < 70; ++item) padded->set(item);
  EXPECT_EQ(padded->first_free(), std::nullopt);
}

// Random operations against a plain vector of bools: the lowest free item must always agree.
TEST(BtreeBitmap, RandomOperationsMatchAFlatModel) {
  // The seed comes through `test_seed`, given 0x5eed0101 as its argument.
  std::mt19937_64 rng(test::test_seed(0x5eed0101));
  for (int round = 0; round < 20; ++round) {
    // Capacity ranges over 1 to 20000 and the length over 0 to the capacity, which covers empty
    // bitmaps and heights 1 to 3.
    const std::uint32_t max_capacity = 1 + static_cast<std::uint32_t>(rng() % 20000);
    std::uint32_t len = static_cast<std::uint32_t>(rng() % (max_capacity + 1));
    BtreeBitmap bitmap(len, len, max_capacity);
    std::vector<bool> used(len, true);
    for (int step = 0; step < 2000; ++step) {
      // About 2% of steps resize, 53% clear an item and 45% set one; clears outnumber sets so free
      // items accumulate.
      const auto choice = rng() % 100;
      if (choice < 2) {
        const auto new_len = static_cast<std::uint32_t>(rng() % (max_capacity + 1));
        // The owner marks removed items used before shrinking.
        for (std::uint32_t item = new_len; item < len; ++item) bitmap.set(item);
        bitmap.resize(new_len);
        used.resize(new_len, true);
        len = new_len;
      } else if (len > 0) {
        const auto item = static_cast<std::uint32_t>(rng() % len);
        if (choice < 55) {
          bitmap.clear(item);
          used[item] = false;
        } else {
          bitmap.set(item);
          used[item] = true;
        }
      }
      std::optional<std::uint32_t> expected;
      // The model answer is a linear scan for the first unused item, or none.
      for (std::uint32_t item = 0; item < len && !expected; ++item) {
        if (!used[item]) expected = item;
      }
      ASSERT_EQ(bitmap.first_free(), expected) << "round " << round << " step " << step;
    }
    // Each round ends with a round trip through the byte form, so the encoding is checked on
    // states of many shapes.
    const auto decoded = BtreeBitmap::from_bytes(bitmap.to_vec());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bitmap);
  }
}

}  // namespace
}  // namespace vost
