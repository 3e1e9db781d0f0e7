/*
 * Tests two-ended range iteration over B-trees built page by page in a TestTreeStore. Most tests
 * build a tree from sorted pairs, wrap its root in a BtreeRangeIter or a bare cursor, and pull
 * entries from the front, the back or both. They compare the result with an ordered model or with
 * fixed key lists. Further checks cover bounds that select nothing, errors that stay sticky after
 * a failed read, unbalanced trees, concurrent readers, entry counts, table ranges outliving their
 * Btree, and system key ranges.
 */
#include "tree_store/btree_iters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../test_seed.h"
#include "tree_store/btree_cursor.h"
#include "tree_store/btree_cursor_range.h"
#include "tree_test_store.h"

namespace vost {
namespace {

using testing::build_tree;
using testing::BuildOptions;
using testing::Bytes;
using testing::Model;
using testing::TestTreeStore;
using testing::u64_key;

// Shared formats for the three key kinds; none sets the optional second field.
const TreeFormat kU64{KeyFormat::u64(), std::nullopt};
const TreeFormat kBytes{KeyFormat::bytes(), std::nullopt};
const TreeFormat kText{KeyFormat::text(), std::nullopt};

Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

// Turns an optional tree header into an optional root page, so a missing root yields an iterator
// over an empty tree. MaybeDirty lets the store serve uncommitted pages as well.
BtreeRangeIter make_iter(const std::shared_ptr<TestTreeStore>& store,
                         const std::optional<BtreeHeader>& root, TreeFormat format, KeyBound start,
                         KeyBound end) {
  std::optional<PageNumber> root_page;
  if (root.has_value()) root_page = root->root;
  return BtreeRangeIter(std::move(start), std::move(end), root_page, store, ReadHint::MaybeDirty,
                        format);
}

// The entries of the model within the bounds, ascending.
std::vector<std::pair<Bytes, Bytes>> model_range(const Model& model, const KeyBound& start,
                                                 const KeyBound& end) {
  // An Included start begins at the first key not below it; an Excluded start begins at the first
  // key above it. Unbounded keeps begin().
  auto first = model.begin();
  if (start.kind == KeyBound::Kind::Included) first = model.lower_bound(start.key);
  if (start.kind == KeyBound::Kind::Excluded) first = model.upper_bound(start.key);
  auto last = model.end();
  // Included end stops past the last key not above it; Excluded end stops at the first key not
  // below it.
  if (end.kind == KeyBound::Kind::Included) last = model.upper_bound(end.key);
  if (end.kind == KeyBound::Kind::Excluded) last = model.lower_bound(end.key);
  std::vector<std::pair<Bytes, Bytes>> out;
  for (auto it = first; it != model.end() && it != last; ++it) {
    // Bounds may cross, for example included 30 to included 20: first points at 30 and last at 21,
    // so the walk would never reach last. The comparison stops as soon as the current key is no
    // longer below last, which gives an empty result here.
    if (last != model.end() && !model.key_comp()(it->first, last->first)) break;
    out.emplace_back(*it);
  }
  return out;
}

// One parameter set: a key format, a page size, build options, and the number of random entries in
// the model.
struct RangeCase {
  std::string name;
  TreeFormat format;
  uint32_t page_size;
  BuildOptions options;
  size_t entries;

  // Makes gtest print the case by name instead of dumping raw bytes.
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

class RangeModelTest : public ::testing::TestWithParam<RangeCase> {};

// Random ranges taken from random mixes of both ends yield exactly the model's entries: the
// front ones ascending, the back ones descending, each once, and then nothing on both sides.
TEST_P(RangeModelTest, TwoEndedIterationAgreesWithModel) {
  const RangeCase& c = GetParam();
  std::mt19937_64 rng(test::test_seed(0x5eed0211));
  const Model model = testing::random_model(c.format, c.entries, rng);
  auto store = std::make_shared<TestTreeStore>(c.page_size);
  const auto root = build_tree(*store, c.format, testing::pairs_of(model), c.options);
  store->commit();

  std::vector<Bytes> keys;
  for (const auto& [key, value] : model) keys.push_back(key);
  // Half the bounds use a key that exists in the model and half use a fresh random key, so both
  // hits and gaps are tested. Of the five outcomes, one is unbounded, two are included and two are
  // excluded.
  const auto random_bound = [&]() {
    const Bytes key =
        rng() % 2 == 0 ? keys[rng() % keys.size()] : testing::random_key(c.format.key.kind, rng);
    switch (rng() % 5) {
      case 0:
        return KeyBound::unbounded();
      case 1:
      case 2:
        return KeyBound::included(key);
      default:
        return KeyBound::excluded(key);
    }
  };
  for (int round = 0; round < 150; ++round) {
    // Round 0 always checks the full unbounded range.
    const KeyBound start = round == 0 ? KeyBound::unbounded() : random_bound();
    const KeyBound end = round == 0 ? KeyBound::unbounded() : random_bound();
    // Ranges that key_range_is_empty reports as empty must yield nothing, whatever the model
    // lookup would give.
    const auto expected = key_range_is_empty(c.format.key.kind, start, end)
                              ? std::vector<std::pair<Bytes, Bytes>>{}
                              : model_range(model, start, end);
    BtreeRangeIter iter = make_iter(store, root, c.format, start, end);
    // 0: front only, 1: back only, else random.
    const int mode = round % 4;
    std::vector<std::pair<Bytes, Bytes>> front;
    std::vector<std::pair<Bytes, Bytes>> back;
    // Allows one call beyond the expected count, so an iterator that yields too many entries is
    // caught. The loop stops at the first end-of-range answer.
    for (size_t step = 0; step <= expected.size() + 1; ++step) {
      const bool from_front = mode == 0 || (mode != 1 && rng() % 2 == 0);
      // The outer expected holds a storage error, and the inner optional is empty at the end of
      // the range.
      auto entry = from_front ? iter.next() : iter.next_back();
      ASSERT_TRUE(entry.has_value()) << to_string(entry.error());
      if (!entry->has_value()) break;
      (from_front ? front : back)
          .emplace_back(bytes_of((*entry)->key.value()), bytes_of((*entry)->value.value()));
    }
    // Back entries arrive in descending order, so they are reversed and appended after the front
    // entries to rebuild the ascending sequence.
    std::vector<std::pair<Bytes, Bytes>> got = front;
    got.insert(got.end(), back.rbegin(), back.rend());
    ASSERT_EQ(got, expected) << "round " << round;
    // Once the two ends have met, both ends must keep answering empty.
    EXPECT_FALSE(iter.next()->has_value());
    EXPECT_FALSE(iter.next_back()->has_value());
  }
}

// The narrow case uses a large page but builds small nodes, so a 400-entry tree is still several
// levels deep. The test name comes from the case name.
INSTANTIATE_TEST_SUITE_P(Formats, RangeModelTest,
                         ::testing::Values(RangeCase{"u64", kU64, 512, {}, 2000},
                                           RangeCase{"bytes", kBytes, 512, {}, 2000},
                                           RangeCase{"text", kText, 512, {}, 2000},
                                           RangeCase{"bytes_narrow", kBytes, 4096, {3, 2}, 400}),
                         [](const auto& param_info) { return param_info.param.name; });

// Keys first through last inclusive, each with value ten times the key.
testing::Pairs numbered(uint64_t first, uint64_t last) {
  testing::Pairs pairs;
  for (uint64_t k = first; k <= last; ++k) pairs.emplace_back(u64_key(k), u64_key(k * 10));
  return pairs;
}

// Rebuilds the number from the first eight key bytes, least significant byte first. Key 17 gives
// byte 0 = 17 and seven zero bytes.
uint64_t key_number(const KeyValueGuards& entry) {
  uint64_t n = 0;
  const auto key = entry.key.value();
  for (size_t i = 0; i < 8; ++i) n |= uint64_t{key[i]} << (8 * i);
  return n;
}

TEST(RangeIterTest, AlternatingEndsMeetInTheMiddle) {
  // One, two and five pairs per leaf give five leaves, three leaves and a single leaf for the same
  // five keys.
  for (const size_t leaf_pairs : {1, 2, 5}) {
    auto store = std::make_shared<TestTreeStore>();
    const auto root = build_tree(*store, kU64, numbered(1, 5), {leaf_pairs, 2});
    BtreeRangeIter iter =
        make_iter(store, root, kU64, KeyBound::unbounded(), KeyBound::unbounded());
    std::vector<uint64_t> order;
    // Six calls for five keys: the sixth must find the ends already met and return nothing.
    for (int i = 0; i < 6; ++i) {
      auto entry = i % 2 == 0 ? iter.next() : iter.next_back();
      ASSERT_TRUE(entry.has_value());
      if (!entry->has_value()) break;
      order.push_back(key_number(**entry));
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 5, 2, 4, 3})) << leaf_pairs;
    EXPECT_FALSE(iter.next()->has_value());
    EXPECT_FALSE(iter.next_back()->has_value());
  }
}

TEST(RangeIterTest, SingleKeyRangesAndEmptyRanges) {
  auto store = std::make_shared<TestTreeStore>();
  const auto root = build_tree(*store, kU64, numbered(1, 40), {4, 3});
  const Bytes k = u64_key(17);
  // A range of one key must yield that key exactly once, whether the front or the back reaches it
  // first.
  for (const bool front_first : {true, false}) {
    BtreeRangeIter iter =
        make_iter(store, root, kU64, KeyBound::included(k), KeyBound::included(k));
    auto first = front_first ? iter.next() : iter.next_back();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(key_number(**first), 17u);
    EXPECT_FALSE(iter.next()->has_value());
    EXPECT_FALSE(iter.next_back()->has_value());
  }
  // Crossed or half-open single-key bounds, and a tree without root: nothing, and no page read.
  const uint64_t reads = store->reads();
  // The first two pairs cross on one key through an excluded end, and the third is simply
  // reversed. In each case the front slot is already Exhausted at construction.
  const std::vector<std::pair<KeyBound, KeyBound>> empty{
      {KeyBound::excluded(k), KeyBound::included(k)},
      {KeyBound::included(k), KeyBound::excluded(k)},
      {KeyBound::included(u64_key(30)), KeyBound::included(u64_key(20))}};
  for (const auto& [start, end] : empty) {
    BtreeRangeIter iter = make_iter(store, root, kU64, start, end);
    EXPECT_EQ(iter.cursor().slot(Side::Front), RangeCursor::SlotState::Exhausted);
    EXPECT_FALSE(iter.next()->has_value());
    EXPECT_FALSE(iter.next_back()->has_value());
  }
  BtreeRangeIter no_root =
      make_iter(store, std::nullopt, kU64, KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_FALSE(no_root.next()->has_value());
  EXPECT_FALSE(no_root.next_back()->has_value());
  // The read counter does not move, which shows that none of the empty ranges touched a page.
  EXPECT_EQ(store->reads(), reads);
}

TEST(RangeIterTest, ForwardScanStopsAtTheEndBoundWithoutPositioningTheBackEnd) {
  auto store = std::make_shared<TestTreeStore>();
  const auto root = build_tree(*store, kU64, numbered(1, 40), {4, 3});
  BtreeRangeIter iter =
      make_iter(store, root, kU64, KeyBound::excluded(u64_key(5)), KeyBound::included(u64_key(9)));
  std::vector<uint64_t> keys;
  for (int i = 0; i < 10; ++i) {
    auto entry = iter.next();
    ASSERT_TRUE(entry.has_value());
    if (!entry->has_value()) break;
    keys.push_back(key_number(**entry));
  }
  EXPECT_EQ(keys, (std::vector<uint64_t>{6, 7, 8, 9}));
  // The front scan reaching the end bound exhausts the back slot as well, without the back end
  // ever being positioned.
  EXPECT_EQ(iter.cursor().slot(Side::Back), RangeCursor::SlotState::Exhausted);
  EXPECT_FALSE(iter.next_back()->has_value());
}

// The first error is returned once; every later step answers PreviousIo, even after the cause
// has gone away.
TEST(RangeIterTest, FailedIteratorStaysFailed) {
  auto store = std::make_shared<TestTreeStore>();
  const auto root = build_tree(*store, kU64, numbered(1, 40), {4, 3});
  store->commit();
  // The third leaf built holds keys 9 to 12.
  const PageNumber third_leaf = store->allocated()[2];
  store->fail_reads_of(third_leaf);
  BtreeRangeIter iter = make_iter(store, root, kU64, KeyBound::unbounded(), KeyBound::unbounded());
  std::optional<StorageError> error;
  std::vector<uint64_t> keys;
  // Stops at the first error. A successful answer before that must always carry an entry, because
  // the failure comes before the end of the tree.
  for (int i = 0; i < 20 && !error.has_value(); ++i) {
    auto entry = iter.next();
    if (!entry) {
      error = entry.error();
    } else {
      ASSERT_TRUE(entry->has_value());
      keys.push_back(key_number(**entry));
    }
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), StorageError::Kind::Io);
  // Exactly the keys of the two readable leaves, 1 through 8, come out before the Io error.
  EXPECT_EQ(keys.size(), 8u);
  // Clearing the injected failure must not revive the iterator: both ends now report previous_io.
  store->fail_reads_of(std::nullopt);
  EXPECT_EQ(iter.next().error(), StorageError::previous_io());
  EXPECT_EQ(iter.next_back().error(), StorageError::previous_io());
  EXPECT_TRUE(iter.failed());
}

// A damaged tree may hold leaves at different depths; the ends still meet correctly.
TEST(RangeIterTest, EndsMeetInAnUnbalancedTree) {
  auto store = std::make_shared<TestTreeStore>(512);
  const BtreeHeader root = testing::build_spine(*store, 6);  // keys 1..6, leaves at levels 2..6
  BtreeRangeIter iter = make_iter(store, root, kU64, KeyBound::unbounded(), KeyBound::unbounded());
  std::vector<uint64_t> order;
  for (int i = 0; i < 8; ++i) {
    // Alternating ends must still produce every key once and then meet in the middle, even though
    // leaves sit at different depths.
    auto entry = i % 2 == 0 ? iter.next() : iter.next_back();
    ASSERT_TRUE(entry.has_value());
    if (!entry->has_value()) break;
    order.push_back(key_number(**entry));
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 6, 2, 5, 3, 4}));
}

TEST(RangeIterTest, FailedSeekMakesTheCursorAnswerPreviousIo) {
  auto store = std::make_shared<TestTreeStore>();
  const auto root = build_tree(*store, kU64, numbered(1, 40), {4, 3});
  // Failing the root makes the very first seek fail, before any entry has been read.
  store->fail_reads_of(root->root);
  RangeCursor cursor(KeyBound::unbounded(), KeyBound::unbounded(), root->root, store,
                     ReadHint::MaybeDirty, kU64);
  EXPECT_EQ(cursor.next(Side::Back).error().kind(), StorageError::Kind::Io);
  store->fail_reads_of(std::nullopt);
  // After the first Io error, both sides answer previous_io, including the front side that never
  // tried to read.
  EXPECT_EQ(cursor.next(Side::Back).error(), StorageError::previous_io());
  EXPECT_EQ(cursor.next(Side::Front).error(), StorageError::previous_io());
  EXPECT_TRUE(cursor.failed());
}

// Committed pages are shared immutable buffers: many readers at once need no lock.
TEST(RangeIterTest, ConcurrentReadersSeeTheSameTree) {
  std::mt19937_64 rng(test::test_seed(0x5eed0212));
  const Model model = testing::random_model(kBytes, 3000, rng);
  auto store = std::make_shared<TestTreeStore>(512);
  const auto root = build_tree(*store, kBytes, testing::pairs_of(model));
  store->commit();
  // Opened as well so that each thread can also run point lookups on the same committed pages.
  auto tree = Btree::open(root, kBytes, store, ReadHint::Committed, nullptr);
  ASSERT_TRUE(tree.has_value());
  // Atomic because all four threads increment it.
  std::atomic<size_t> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      size_t seen = 0;
      BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), root->root, store,
                          ReadHint::Committed, kBytes);
      for (auto it = model.begin(); it != model.end(); ++it, ++seen) {
        // Even threads scan from the front and odd threads from the back. std::prev(end, seen + 1)
        // is the entry seen places from the end, matching a descending walk.
        auto entry = t % 2 == 0 ? iter.next() : iter.next_back();
        const auto& expected = t % 2 == 0 ? *it : *std::prev(model.end(), seen + 1);
        if (!entry || !entry->has_value() || bytes_of((*entry)->key.value()) != expected.first ||
            bytes_of((*entry)->value.value()) != expected.second) {
          ++mismatches;
        }
        // Interleaves a point lookup of the model's next key with the scan, to mix access patterns
        // on shared pages.
        const auto got = tree->get(it->first);
        if (!got || !got->has_value() || bytes_of((*got)->value()) != it->second) ++mismatches;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0u);
}

TEST(RangeIterTest, CountTableEntries) {
  auto store = std::make_shared<TestTreeStore>();
  // A missing root counts as zero without any read.
  EXPECT_EQ(*count_table_entries(std::nullopt, store, ReadHint::MaybeDirty, kBytes), 0u);
  const auto one_leaf = build_tree(*store, kU64, numbered(1, 7));
  EXPECT_EQ(*count_table_entries(one_leaf->root, store, ReadHint::MaybeDirty, kU64), 7u);
  // Small nodes spread the 1000 entries over several levels, so the count must add up leaves below
  // branch pages.
  const auto tree = build_tree(*store, kU64, numbered(1, 1000), {7, 5});
  EXPECT_EQ(*count_table_entries(tree->root, store, ReadHint::MaybeDirty, kU64), 1000u);
}

TEST(RangeIterTest, TableRangeKeepsTheTransactionAlive) {
  auto store = std::make_shared<TestTreeStore>();
  const auto root = build_tree(*store, kU64, numbered(1, 3));
  auto transaction = std::make_shared<int>(1);
  std::weak_ptr<int> alive = transaction;
  auto tree = Btree::open(root, kU64, store, ReadHint::MaybeDirty, transaction);
  ASSERT_TRUE(tree.has_value());
  // The range is created from the tree. Afterwards the local transaction owner and the Btree
  // itself are both dropped.
  TableRange range = table_range(*tree, KeyBound::included(u64_key(2)), KeyBound::unbounded());
  transaction.reset();
  tree = std::unexpected(StorageError::previous_io());
  // The weak pointer is still live, so the range must hold its own reference to the transaction
  // object.
  EXPECT_FALSE(alive.expired());
  // The range still reads correctly after its Btree is gone: 2 from the front, 3 from the back,
  // then nothing.
  EXPECT_EQ(key_number(**range.next()), 2u);
  EXPECT_EQ(key_number(**range.next_back()), 3u);
  EXPECT_FALSE(range.next()->has_value());
}

TEST(RangeIterTest, SystemKeyRanges) {
  const std::array<uint8_t, 5> first{3, 0, 0, 0, 0};
  const std::array<uint8_t, 5> last{3, 0xFF, 0xFF, 0xFF, 0xFF};
  // With the third argument false, both ends are included and the end key is last unchanged.
  auto [start, end] = allocator_state_key_range(first, last, false);
  EXPECT_EQ(start.kind, KeyBound::Kind::Included);
  EXPECT_EQ(end.kind, KeyBound::Kind::Included);
  EXPECT_EQ(end.key, Bytes(last.begin(), last.end()));
  EXPECT_FALSE(key_range_is_empty(KeyKind::AllocatorStateKey, start, end));
  auto [same_start, same_end] = allocator_state_key_range(first, first, false);
  // Equal first and last still form a one-key range, not an empty one.
  EXPECT_FALSE(key_range_is_empty(KeyKind::AllocatorStateKey, same_start, same_end));
  // With the third argument true, the result is a range that key_range_is_empty reports as empty.
  auto [gone_start, gone_end] = allocator_state_key_range(first, last, true);
  EXPECT_TRUE(key_range_is_empty(KeyKind::AllocatorStateKey, gone_start, gone_end));

  // Only the first byte is 7; the other fifteen are zero.
  const std::array<uint8_t, 16> key{7};
  // Everything strictly below the key: unbounded start, excluded end at the key itself.
  auto [below_start, below_end] = range_below_key(key);
  EXPECT_EQ(below_start.kind, KeyBound::Kind::Unbounded);
  EXPECT_EQ(below_end.kind, KeyBound::Kind::Excluded);
  EXPECT_EQ(below_end.key, Bytes(key.begin(), key.end()));
}

// Positions of a bare cursor in a tree of three leaves {1,2,3} {4,5,6} {7,8,9}.
TEST(BtreeCursorTest, SeekTargetsAndSettle) {
  auto store = std::make_shared<TestTreeStore>();
  const auto root = build_tree(*store, kU64, numbered(1, 9), {3, 4});
  // A bare cursor has no bounds, so positions come only from seek targets.
  BtreeCursor cursor(root->root, store, ReadHint::MaybeDirty, kU64);
  // settle reports whether an entry lies ahead in the given direction, and the take call then
  // consumes it. Key numbers here fit in byte 0.
  const auto next_key = [&](Direction direction) -> std::optional<uint64_t> {
    const auto ahead = cursor.settle(direction);
    EXPECT_TRUE(ahead.has_value());
    if (!*ahead) return std::nullopt;
    const auto entry =
        direction == Direction::Forward ? cursor.take_forward() : cursor.take_backward();
    return entry->key()[0];
  };
  // At the end position, nothing lies forward and the last key, 9, lies backward.
  ASSERT_TRUE(cursor.seek(CursorTarget::end()).has_value());
  EXPECT_EQ(next_key(Direction::Forward), std::nullopt);
  EXPECT_EQ(next_key(Direction::Backward), 9u);

  // AfterKey 3, the last key of the first leaf: the end gap of that leaf.
  ASSERT_TRUE(cursor.seek(CursorTarget::after_key(u64_key(3))).has_value());
  // The cursor sits in the first leaf at index == count rather than at the start of the next leaf.
  // Moving forward must therefore cross into the next leaf to find 4.
  EXPECT_EQ(cursor.index(), cursor.count());
  EXPECT_EQ(next_key(Direction::Forward), 4u);
  ASSERT_TRUE(cursor.seek(CursorTarget::after_key(u64_key(3))).has_value());
  EXPECT_EQ(next_key(Direction::Backward), 3u);

  // Before 7 is the gap ahead of the third leaf's first key. Going backward crosses into the
  // second leaf and then keeps stepping within it.
  ASSERT_TRUE(cursor.seek(CursorTarget::before_key(u64_key(7))).has_value());
  EXPECT_EQ(next_key(Direction::Backward), 6u);
  EXPECT_EQ(next_key(Direction::Backward), 5u);

  // A target past every key behaves like the end position for forward reads.
  ASSERT_TRUE(cursor.seek(CursorTarget::before_key(u64_key(100))).has_value());
  EXPECT_EQ(next_key(Direction::Forward), std::nullopt);
  // At the start, nothing lies backward and key 1 lies forward.
  ASSERT_TRUE(cursor.seek(CursorTarget::start()).has_value());
  EXPECT_EQ(next_key(Direction::Backward), std::nullopt);
  EXPECT_EQ(next_key(Direction::Forward), 1u);
}

}  // namespace
}  // namespace vost
