/*
 * Keeps a hierarchical used/free bitmap in which each level above the leaf holds one bit per word
 * of the level below, and that bit is set when the word is all ones. `set` and `clear` change a
 * leaf bit and then repair the bits above it through `update_ancestors`. `first_free` descends
 * from the root, reading one word per level. `from_bytes` checks the decoded shape, forces padding
 * bits set and recomputes the summaries with `rebuild_summaries`.
 */
#include "page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "fatal.h"

namespace vost {

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Ceiling division by 64: 64 bits need 1 word, 65 need 2, and 0 need none.
constexpr std::uint32_t words_for(std::uint32_t bits) { return bits / 64 + (bits % 64 != 0); }

// Forces every bit of the level's last counted word that lies past the level's length to 1.
void set_padding(std::vector<std::uint64_t>& words, std::uint32_t len) {
  if (len % 64 != 0) words[len / 64] |= kAllOnes << (len % 64);
}

}  // namespace

// Worked: 64 gives 1, 4096 gives 2, and 5000 gives 3 (5000 to 79 to 2).
std::uint32_t bitmap_height_for(std::uint32_t capacity) {
  std::uint32_t height = 1;
  while (capacity > 64) {
    capacity = words_for(capacity);
    ++height;
  }
  return height;
}

// Levels are built leaf first, with word counts from the larger of `capacity` and `len` and
// lengths from `len`. They are then reversed to put the root first, and roots are added until the
// height reaches what `max_capacity` needs. Every word starts as ones, so all items are used and
// all summaries agree. Worked: len 100, capacity 200 and max_capacity 5000 give lengths 1, 2 and
// 100, with the leaf owning 4 words.
BtreeBitmap::BtreeBitmap(std::uint32_t len, std::uint32_t capacity, std::uint32_t max_capacity) {
  std::uint32_t level_len = len;
  std::uint32_t level_words = std::max(words_for(capacity), words_for(len));
  while (true) {
    levels_.emplace_back(level_len, std::vector<std::uint64_t>(level_words, kAllOnes));
    if (level_words <= 1) break;
    level_len = words_for(level_len);
    level_words = words_for(level_words);
  }
  std::reverse(levels_.begin(), levels_.end());
  const std::uint32_t required = bitmap_height_for(max_capacity);
  while (levels_.size() < required) {
    const std::uint32_t root_len = words_for(levels_.front().len_);
    levels_.insert(levels_.begin(), BitmapLevel(root_len, std::vector<std::uint64_t>(
                                                              words_for(root_len), kAllOnes)));
  }
}

bool BitmapLevel::get(std::uint32_t bit) const {
  fatal_assert(bit < len_, "bit < self.len");
  return (words_[bit / 64] >> (bit % 64)) & 1;
}

bool BtreeBitmap::get(std::uint32_t item) const {
  fatal_assert(item < len(), "bit < self.len");
  return levels_.back().get(item);
}

void BtreeBitmap::set(std::uint32_t item) {
  fatal_assert(item < len(), "bit < self.len");
  levels_.back().words_[item / 64] |= std::uint64_t{1} << (item % 64);
  update_ancestors(item);
}

void BtreeBitmap::clear(std::uint32_t item) {
  if (item >= len()) {
    fatal(std::to_string(item) + " must be less than " + std::to_string(len()));
  }
  levels_.back().words_[item / 64] &= ~(std::uint64_t{1} << (item % 64));
  update_ancestors(item);
}

// While the changed word is full, its bit one level up is set and that word's fullness is tested
// in turn. Once a word is not full, every bit above is cleared, since a word holding a clear bit
// cannot be all ones.
void BtreeBitmap::update_ancestors(std::uint32_t item) {
  std::uint32_t word_index = item / 64;
  bool child_full = levels_.back().words_[word_index] == kAllOnes;
  for (std::size_t level = levels_.size() - 1; level-- > 0;) {
    std::uint64_t& word = levels_[level].words_[word_index / 64];
    const std::uint64_t mask = std::uint64_t{1} << (word_index % 64);
    if (child_full) {
      word |= mask;
      child_full = word == kAllOnes;
    } else {
      word &= ~mask;
    }
    word_index /= 64;
  }
}

std::optional<std::uint32_t> BtreeBitmap::first_free() const {
  const BitmapLevel& root = levels_.front();
  // An all-ones root means every item is used, because padding bits are kept set.
  if (root.len_ == 0 || root.words_[0] == kAllOnes) return std::nullopt;
  // Worked: a root word ending in binary 0111 gives 3; if word 3 below ends in 011, the descent
  // reaches 3 x 64 + 2 = 194. A clear bit that names a full or missing word, or a result past
  // `len()`, breaks the invariants and is fatal.
  std::uint64_t index = static_cast<std::uint64_t>(std::countr_one(root.words_[0]));
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    const BitmapLevel& below = levels_[level];
    if (index >= words_for(below.len_) || below.words_[index] == kAllOnes) {
      fatal("bitmap summary levels contradict the level below");
    }
    index = index * 64 + static_cast<std::uint64_t>(std::countr_one(below.words_[index]));
  }
  if (index >= len()) fatal("bitmap padding bits are not set");
  return static_cast<std::uint32_t>(index);
}

// Height 1 addresses 64 items and height 2 addresses 4096. Once the product passes the u32 range
// every length fits, and returning at that point keeps the product from overflowing.
bool BtreeBitmap::can_hold(std::uint32_t new_len) const {
  std::uint64_t addressable = 64;
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    addressable *= 64;
    if (addressable > std::numeric_limits<std::uint32_t>::max()) return true;
  }
  return new_len <= addressable;
}

void BtreeBitmap::resize(std::uint32_t new_len) {
  // Works from leaf to root, so each level's length follows the new length of the level below it.
  // Appended words are ones and each newly covered bit is set, so new items are used and the
  // summaries stay right. A shrink writes nothing, so the removed items, already used, remain as
  // set padding.
  fatal_assert(can_hold(new_len), "self.get_level(0).len() <= 64");
  std::uint32_t level_len = new_len;
  for (std::size_t level = levels_.size(); level-- > 0;) {
    BitmapLevel& current = levels_[level];
    const std::uint32_t needed_words = words_for(level_len);
    if (current.words_.size() < needed_words) current.words_.resize(needed_words, kAllOnes);
    for (std::uint32_t bit = current.len_; bit < level_len; ++bit) {
      current.words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    current.len_ = level_len;
    level_len = words_for(level_len);
  }
}

const BitmapLevel& BtreeBitmap::get_level(std::uint32_t i) const {
  fatal_assert(i < levels_.size(), "i < self.get_height()");
  return levels_[i];
}

std::vector<std::uint8_t> BtreeBitmap::to_vec() const {
  std::vector<std::uint8_t> out;
  // Sizes are summed first so the u32 offset limit is checked before anything is written. Worked:
  // root length 2 and leaf length 100 give a table ending at 12, then end offsets 24 (4 + 8) and
  // 44 (24 + 4 + 16).
  const std::size_t table_end = 4 + 4 * levels_.size();
  std::size_t total = table_end;
  for (const BitmapLevel& level : levels_) total += 4 + 8 * std::size_t{words_for(level.len_)};
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    fatal("bitmap byte form exceeds u32 offsets");
  }
  out.reserve(total);
  alloc_bytes::put_u32(out, get_height());
  std::size_t end = table_end;
  for (const BitmapLevel& level : levels_) {
    end += 4 + 8 * std::size_t{words_for(level.len_)};
    alloc_bytes::put_u32(out, static_cast<std::uint32_t>(end));
  }
  for (const BitmapLevel& level : levels_) {
    alloc_bytes::put_u32(out, level.len_);
    for (std::uint32_t w = 0; w < words_for(level.len_); ++w) {
      alloc_bytes::put_u64(out, level.words_[w]);
    }
  }
  return out;
}

std::optional<BtreeBitmap> BtreeBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t height = alloc_bytes::get_u32(bytes, 0);
  if (height == 0) return std::nullopt;
  // Every level needs a 4-byte table entry, so a height the input cannot hold is refused before
  // anything is sized by it.
  if (std::uint64_t{height} * 4 + 4 > bytes.size()) return std::nullopt;

  std::vector<BitmapLevel> levels;
  levels.reserve(height);
  std::uint64_t start = 4 + 4 * std::uint64_t{height};
  for (std::uint32_t i = 0; i < height; ++i) {
    const std::uint64_t end = alloc_bytes::get_u32(bytes, 4 + 4 * std::size_t{i});
    // Each level lies between the previous end offset and its own, and an offset may not go
    // backwards or past the input. Words beyond those the length counts are ignored.
    if (end < start || end > bytes.size()) return std::nullopt;
    const std::uint64_t size = end - start;
    if (size < 4 || (size - 4) % 8 != 0) return std::nullopt;
    const std::uint32_t len = alloc_bytes::get_u32(bytes, start);
    const std::uint32_t counted = words_for(len);
    if ((size - 4) / 8 < counted) return std::nullopt;
    std::vector<std::uint64_t> words(counted);
    for (std::uint32_t w = 0; w < counted; ++w) {
      words[w] = alloc_bytes::get_u64(bytes, start + 4 + 8 * std::uint64_t{w});
    }
    levels.emplace_back(len, std::move(words));
    start = end;
  }

  // The shape must be one that the operations produce: each upper level summarises the one below
  // with one bit per word, and the root fits one word. Anything else would send `first_free` or
  // the summary walk outside the levels.
  if (levels.front().len_ > 64) return std::nullopt;
  for (std::size_t level = 0; level + 1 < levels.size(); ++level) {
    if (levels[level].len_ != words_for(levels[level + 1].len_)) return std::nullopt;
  }
  // Padding is set before the rebuild so that a leaf group whose real items are all used reads as
  // a full word.
  for (BitmapLevel& level : levels) set_padding(level.words_, level.len_);
  BtreeBitmap bitmap(std::move(levels));
  bitmap.rebuild_summaries();
  return bitmap;
}

// Goes from the level above the leaf up to the root, so each level reads one that is already
// rebuilt. Bits at or past a level's length are left as the padding set before.
void BtreeBitmap::rebuild_summaries() {
  for (std::size_t level = levels_.size() - 1; level-- > 0;) {
    const BitmapLevel& below = levels_[level + 1];
    BitmapLevel& current = levels_[level];
    for (std::uint32_t g = 0; g < current.len_; ++g) {
      const std::uint64_t mask = std::uint64_t{1} << (g % 64);
      if (below.words_[g] == kAllOnes) {
        current.words_[g / 64] |= mask;
      } else {
        current.words_[g / 64] &= ~mask;
      }
    }
  }
}

// Only counted words are compared, so words kept after a shrink never make two bitmaps differ.
bool operator==(const BtreeBitmap& a, const BtreeBitmap& b) {
  if (a.levels_.size() != b.levels_.size()) return false;
  for (std::size_t level = 0; level < a.levels_.size(); ++level) {
    const BitmapLevel& x = a.levels_[level];
    const BitmapLevel& y = b.levels_[level];
    if (x.len() != y.len()) return false;
    const std::uint32_t counted = words_for(x.len());
    if (!std::equal(x.words().begin(), x.words().begin() + counted, y.words().begin())) {
      return false;
    }
  }
  return true;
}

}  // namespace vost
