// Edge cases of the copy-on-write insert, remove, in-place replacement and page release.
#include "tree_store/btree_mutator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mutation_test_store.h"
#include "page_test_util.h"
#include "tree_store/page_mutator.h"

namespace vost {
namespace {

using testing::bytes_of;
using testing::TestPageStore;
using testing::u64_bytes;
using Bytes = std::vector<uint8_t>;

// Tests copy-on-write insert, remove, in-place value replacement and page release on B-trees,
// checked through fixed cases rather than random runs. TreeFixture holds a TestPageStore, a tree
// format, an optional root header and the list of pages whose release is deferred to commit. Each
// of its operations builds a BtreeMut over these, so results land in root and freed. Tests observe
// effects through the store's allocation, free and read counters, through leaf and branch
// accessors opened on raw pages, through the form of the guard holding an old value, and through
// check_tree, which validates the whole tree. Shapes that inserts reach only slowly are built
// directly with make_leaf and make_branch, and the root header is then set by hand.
Bytes filled(size_t len, uint8_t byte) { return Bytes(len, byte); }
Bytes vec(std::span<const uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// How a guard holds its value: a private copy, a shared reference to an old page's buffer, or
// a leaf held for writing with the removal pending.
enum class Form { Owned, Shared, PendingRemoval };
// Pending removal is checked first, because such a guard also holds a page; otherwise an owned
// page means a private copy and a non-owned one a shared buffer.
Form form_of(const AccessGuard& guard) {
  if (guard.pending_removal().has_value()) return Form::PendingRemoval;
  return guard.page().is_owned() ? Form::Owned : Form::Shared;
}

// A test's tree state; every helper reads or updates root and freed, and no commit happens unless
// commit is called.
struct TreeFixture {
  TestPageStore store;
  TreeFormat format;
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> freed;

  explicit TreeFixture(uint32_t page_size, KeyFormat key = KeyFormat::bytes())
      : store(page_size), format{key, std::nullopt} {}

  // A failed insert records the error and then ends the process, because the caller needs a result
  // to continue with.
  InsertResult insert(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    BtreeMut tree{root, store, freed, format};
    auto result = btree_insert(tree, key, value);
    if (!result) {
      ADD_FAILURE() << "insert failed: " << to_string(result.error());
      std::abort();
    }
    return std::move(*result);
  }
  // The result, and with it any guard on the old value, is released before put returns.
  void put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    auto result = insert(key, value);
  }
  // The caller keeps the returned guard and decides when it is released; for a pending removal,
  // the leaf edit is applied only on release.
  std::expected<std::optional<AccessGuard>, StorageError> remove(std::span<const uint8_t> key,
                                                                 RemoveOptions options = {}) {
    BtreeMut tree{root, store, freed, format};
    return btree_remove(tree, key, options);
  }
  // Removes a present key and returns its value, with the guard released.
  Bytes take(std::span<const uint8_t> key) {
    auto removed = remove(key);
    EXPECT_TRUE(removed.has_value() && removed->has_value());
    if (!removed || !removed->has_value()) return {};
    const auto value = (*removed)->value();
    return Bytes(value.begin(), value.end());
  }
  std::expected<void, StorageError> replace(std::span<const uint8_t> key,
                                            std::span<const uint8_t> value) {
    BtreeMut tree{root, store, freed, format};
    return btree_replace_inplace(tree, key, value);
  }
  // Checksums are finalized first so that committed pages carry real checksums; afterwards the
  // tree's pages count as committed, and the next change must copy them.
  void commit() {
    testing::finalize_checksums(store, format, root);
    store.commit(freed);
  }
  testing::TreeShape check() { return testing::check_tree(store, format, root); }
  // Returns a fresh handle to the page; the tests keep such handles in narrow scopes before
  // changing the tree again.
  PageImpl page(PageNumber number) {
    auto page = store.get_page(number);
    EXPECT_TRUE(page.has_value());
    return std::move(*page);
  }
  // Opens with the format's fixed key and value sizes; the result is dereferenced without a check.
  LeafAccessor leaf(const PageImpl& page) {
    return *LeafAccessor::open(page, format.fixed_key_size(), format.fixed_value_size);
  }
  BranchAccessor branch(const PageImpl& page) {
    return *BranchAccessor::open(page, format.fixed_key_size());
  }
  // Builds pages directly (uncommitted) for shapes inserts do not reach easily.
  PageNumber make_leaf(const std::vector<std::pair<Bytes, Bytes>>& pairs) {
    LeafBuilder builder(store, pairs.size(), format.fixed_key_size(), format.fixed_value_size);
    for (const auto& [key, value] : pairs) builder.push(key, value);
    return builder.build()->page_number();
  }
  // Key i is pushed after child i, so n children take n - 1 keys; every child slot gets
  // DEFERRED_CHECKSUM.
  PageNumber make_branch(const std::vector<PageNumber>& children, const std::vector<Bytes>& keys) {
    BranchBuilder builder(store, children.size(), format.fixed_key_size());
    for (size_t i = 0; i < children.size(); ++i) {
      builder.push_child(children[i], DEFERRED_CHECKSUM);
      if (i < keys.size()) builder.push_key(keys[i]);
    }
    return builder.build()->page_number();
  }
  std::vector<std::pair<Bytes, Bytes>> entries() { return check().entries; }
};

// Decimal keys padded with '0' to `width` bytes, so that bytewise order is numeric order.
Bytes key_n(size_t i, size_t width = 36) {
  std::string text = std::to_string(i);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return Bytes(text.begin(), text.end());
}

// ---- Pure decisions
// ------------------------------------------------------------------------------

TEST(MutationDecisionsTest, MergeThresholdIsAThirdOfAPage) {
  // Integer division: 4096 / 3 = 1365 and 512 / 3 = 170, remainders dropped.
  EXPECT_EQ(merge_threshold(4096), 1365u);
  EXPECT_EQ(merge_threshold(512), 170u);
}

// Taken together, the cases say a leaf divides when it has at least two entries and passes a page,
// or has 65536 entries; a branch divides when it has at least three keys and passes a page, or has
// 65536 keys.
TEST(MutationDecisionsTest, SplitRules) {
  struct Case {
    bool leaf;
    uint64_t entries;
    uint64_t used;
    bool split;
  };
  const Case cases[] = {
      {true, 1, 100000, false},     // one entry is never divided, however large
      {true, 2, 4097, true},        // two entries past a page
      {true, 2, 4096, false},       // exactly a page fits
      {true, 65535, 4096, false},   // the count limit itself fits
      {true, 65536, 4096, true},    // one more pair than a leaf can count
      {false, 2, 100000, false},    // fewer than three keys: never divided
      {false, 3, 4097, true},       // three keys past a page
      {false, 3, 4096, false},      // three keys within a page
      {false, 65535, 4096, false},  // the count limit itself fits
      {false, 65536, 4096, true},   // 0x10000 keys are divided even when they would fit
  };
  for (const Case& c : cases) {
    // For branches, the entries column is the key count.
    const bool split = c.leaf ? leaf_needs_split(c.entries, c.used, 4096)
                              : branch_needs_split(c.entries, c.used, 4096);
    EXPECT_EQ(split, c.split) << (c.leaf ? "leaf " : "branch ") << c.entries << " " << c.used;
  }
}

// ---- Insert
// ----------------------------------------------------------------------------------------

TEST(BtreeInsertTest, FirstInsertMakesOneLeaf) {
  // The root header names the new leaf, keeps DEFERRED_CHECKSUM until checksums are finalized, and
  // counts one entry.
  TreeFixture t(4096);
  auto result = t.insert(bytes_of("key"), bytes_of("value"));
  EXPECT_FALSE(result.old_value.has_value());
  EXPECT_EQ(Bytes(result.inserted.bytes().begin(), result.inserted.bytes().end()),
            bytes_of("value"));
  ASSERT_TRUE(t.root.has_value());
  EXPECT_EQ(t.root->root, result.inserted.page.page_number());
  EXPECT_EQ(t.root->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(t.root->length, 1u);
}

// The braces release the old-value guard before the next put; replacing a key leaves the length at
// 1, and a new key raises it to 2.
TEST(BtreeInsertTest, ExistingKeyReturnsOldValueAndKeepsLength) {
  TreeFixture t(4096);
  t.put(bytes_of("a"), bytes_of("1"));
  {
    auto again = t.insert(bytes_of("a"), bytes_of("22"));
    ASSERT_TRUE(again.old_value.has_value());
    EXPECT_EQ(vec(again.old_value->value()), bytes_of("1"));
  }
  EXPECT_EQ(t.root->length, 1u);
  t.put(bytes_of("b"), bytes_of("3"));
  EXPECT_EQ(t.root->length, 2u);
}

// After a commit, even a same-length value change copies the leaf: the new page has the same
// order, and the committed page is deferred, not freed.
TEST(BtreeInsertTest, SameLengthValueInCommittedLeafCopiesThePage) {
  TreeFixture t(4096);
  t.put(bytes_of("a"), bytes_of("old-1"));
  t.put(bytes_of("b"), bytes_of("old-2"));
  t.commit();
  const PageNumber before = t.root->root;
  const Bytes old_bytes(t.page(before).bytes().begin(), t.page(before).bytes().end());
  auto result = t.insert(bytes_of("a"), bytes_of("new-1"));
  ASSERT_TRUE(result.old_value.has_value());
  // The old value is read from the committed page's buffer, which stays valid because that page is
  // only deferred.
  EXPECT_EQ(form_of(*result.old_value), Form::Shared);
  EXPECT_EQ(Bytes(result.old_value->value().begin(), result.old_value->value().end()),
            bytes_of("old-1"));
  const PageNumber after = t.root->root;
  EXPECT_NE(after, before);
  EXPECT_EQ(after.page_order, before.page_order);
  EXPECT_EQ(t.freed, std::vector<PageNumber>{before});
  // The copy differs from the old page only in the value bytes.
  const auto copy = result.inserted.page.bytes();
  size_t differing = 0;
  for (size_t i = 0; i < copy.size(); ++i) differing += copy[i] != old_bytes[i];
  // "old-1" and "new-1" differ in three bytes, and everything else, header included, is copied
  // unchanged.
  EXPECT_EQ(differing, 3u);  // "old" -> "new"
}

// An uncommitted leaf is rewritten in its own page even when the value grows, with no allocation.
TEST(BtreeInsertTest, LongerValueInUncommittedLeafIsReplacedInPlace) {
  TreeFixture t(4096);
  t.put(bytes_of("a"), bytes_of("1"));
  t.put(bytes_of("b"), bytes_of("2"));
  const PageNumber before = t.root->root;
  const size_t allocations = t.store.allocations();
  {
    auto result = t.insert(bytes_of("a"), bytes_of("one, longer"));
    ASSERT_TRUE(result.old_value.has_value());
    // The old value is an owned copy, since the page bytes holding it were overwritten.
    EXPECT_EQ(form_of(*result.old_value), Form::Owned);
    EXPECT_EQ(Bytes(result.old_value->value().begin(), result.old_value->value().end()),
              bytes_of("1"));
  }
  EXPECT_EQ(t.root->root, before);
  EXPECT_EQ(t.store.allocations(), allocations);
  const auto entries = t.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, bytes_of("one, longer"));
  EXPECT_EQ(entries[1].second, bytes_of("2"));
}

// 200 keys of 8 bytes with 20-byte values on 512-byte pages give depth 3 or more.
TEST(BtreeInsertTest, SecondInsertIntoAWrittenLeafTouchesNothingAbove) {
  TreeFixture t(512);
  for (size_t i = 0; i < 200; ++i) t.put(key_n(i * 10, 8), filled(20, 1));
  ASSERT_GE(t.check().depth, 3u);
  t.commit();
  // The first change after the commit copies every page from the leaf up to the root, so all of
  // them are uncommitted.
  t.put(key_n(505, 8), filled(4, 2));  // copies the path
  const BtreeHeader header = *t.root;
  const size_t allocations = t.store.allocations();
  const size_t frees = t.store.frees();
  // 506 lands in the same leaf as 505, between keys 500 and 510; its pages are already
  // uncommitted, so no page above changes, and only the length grows.
  t.put(key_n(506, 8), filled(4, 3));  // fits the same leaf
  EXPECT_EQ(t.root->root, header.root);
  EXPECT_EQ(t.root->checksum, header.checksum);
  EXPECT_EQ(t.root->length, header.length + 1);
  EXPECT_EQ(t.store.allocations(), allocations);
  EXPECT_EQ(t.store.frees(), frees);
  t.check();
}

// Ascending inserts of 36-byte keys with 57-byte values into 4096-byte pages.
TEST(BtreeInsertTest, AscendingFillLeavesNearlyFullPages) {
  TreeFixture t(4096);
  const Bytes value = filled(57, 0xAB);
  for (size_t i = 0; i < 610; ++i) t.put(key_n(i), value);
  const auto shape = t.check();
  ASSERT_EQ(shape.entries.size(), 610u);
  // Each leaf but the last stopped only when the next pair (36 + 57 + 8 bytes) no longer fit.
  std::vector<size_t> leaf_used;
  std::vector<size_t> leaf_pairs;
  for (const PageNumber number : shape.pages) {
    const PageImpl page = t.page(number);
    if (page.bytes()[0] != LEAF) continue;
    leaf_used.push_back(t.leaf(page).total_length());
    leaf_pairs.push_back(t.leaf(page).num_pairs());
  }
  // Each pair takes 36 + 57 + 8 = 101 bytes and the leaf has 4 bytes of its own, so 4092 / 101 =
  // 40 pairs, since 41 pairs would need 4141.
  const size_t per_leaf = (4096 - 4) / (36 + 57 + 8);  // 40
  size_t full = 0;
  for (size_t i = 0; i < leaf_used.size(); ++i) {
    if (leaf_pairs[i] == per_leaf) {
      ++full;
      // A full leaf must be one where a 41st pair would pass the page.
      EXPECT_GT(leaf_used[i] + 101, 4096u);
    }
  }
  // 610 pairs give 15 leaves of 40 and a last leaf of 10, 16 leaves in all.
  EXPECT_EQ(full, 610 / per_leaf);
  EXPECT_EQ(leaf_used.size(), 610 / per_leaf + 1);
}

// A 5000-byte value needs an order-1 page; such a leaf is kept as it is when neighbours are added.
TEST(BtreeInsertTest, BigSingleEntryLeafIsNeverCopied) {
  TreeFixture t(4096);
  t.put(bytes_of("m"), filled(5000, 7));
  t.commit();
  const BtreeHeader big = *t.root;
  EXPECT_EQ(big.root.page_order, 1);
  t.put(bytes_of("a"), bytes_of("small"));  // sorts before: new leaf on the left
  {
    // The root branch is uncommitted and may be edited in place: no handle outlives the check.
    const PageImpl root = t.page(t.root->root);
    ASSERT_EQ(root.bytes()[0], BRANCH);
    const auto branch = t.branch(root);
    ASSERT_EQ(branch.num_keys(), 1u);
    // The big leaf is still child 1, with its committed page number and checksum, and the
    // separator is "a".
    EXPECT_EQ(branch.branch_child(1), (BranchChild{big.root, big.checksum}));
    EXPECT_EQ(vec(**branch.branch_key(0)), bytes_of("a"));
  }
  t.put(bytes_of("z"), bytes_of("small"));  // sorts after the big entry: its own leaf too
  const auto shape = t.check();
  // After a new leaf on each side, the committed big leaf is still in the tree and nothing is
  // deferred.
  EXPECT_TRUE(shape.pages.contains(big.root));
  EXPECT_TRUE(t.freed.empty());
  EXPECT_EQ(shape.leaves, 3u);
}

// The 4500-byte value makes the leaf pass a page, so it divides after "bb": [a, bb] in an order-1
// page, and [dd] on the right under separator "d".
TEST(BtreeInsertTest, MultiPageLeafTakesOnlyAppendsInPlace) {
  TreeFixture t(4096);
  t.put(bytes_of("a"), filled(10, 1));
  t.put(bytes_of("dd"), filled(10, 2));
  t.put(bytes_of("bb"), filled(4500, 3));  // divided after "bb": an order-1 leaf [a, bb]
  const auto root = t.branch(t.page(t.root->root));
  ASSERT_EQ(vec(**root.branch_key(0)), bytes_of("d"));
  const PageNumber leaf = *root.branch_child_page(0);
  ASSERT_EQ(leaf.page_order, 1);
  const size_t allocations = t.store.allocations();
  // "c" sorts after "bb", the leaf's last key, and at or before separator "d", so it is appended
  // in the order-1 page without allocating.
  t.put(bytes_of("c"), filled(10, 4));  // after the leaf's last entry: in place
  EXPECT_EQ(t.branch(t.page(t.root->root)).branch_child_page(0), leaf);
  EXPECT_EQ(t.store.allocations(), allocations);
  const size_t frees = t.store.frees();
  // "b" sorts before "bb", so the leaf is rebuilt, and the uncommitted old page is freed at once.
  t.put(bytes_of("b"), filled(10, 5));  // before the last entry: rebuilt, the old leaf freed
  EXPECT_GT(t.store.allocations(), allocations);
  EXPECT_GT(t.store.frees(), frees);
  EXPECT_EQ(t.check().entries.size(), 5u);
}

// MAX_NODE_ENTRIES pairs with empty values and even keys 0, 2, 4 and so on, built as an
// uncommitted root leaf.
TEST(BtreeInsertTest, FullCountLeafSplitsInTheMiddleAndStartsANewLeafAtTheEnd) {
  TreeFixture t(4096, KeyFormat::u64());
  {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (uint64_t i = 0; i < MAX_NODE_ENTRIES; ++i) pairs.emplace_back(u64_bytes(2 * i), Bytes{});
    t.root = BtreeHeader{t.make_leaf(pairs), DEFERRED_CHECKSUM, MAX_NODE_ENTRIES};
  }
  TreeFixture appended(4096, KeyFormat::u64());
  appended.root = t.root;
  // A new key in the middle: the rebuilt leaf of 65536 pairs is divided.
  t.put(u64_bytes(65535), Bytes{});
  const auto shape = t.check();
  ASSERT_EQ(shape.leaves, 2u);
  for (const PageNumber number : shape.pages) {
    const PageImpl page = t.page(number);
    if (page.bytes()[0] == LEAF) {
      EXPECT_LE(t.leaf(page).num_pairs(), MAX_NODE_ENTRIES);
    }
  }
  EXPECT_EQ(shape.entries.size(), MAX_NODE_ENTRIES + 1);

  // A new key after the tree's last entry starts a leaf of its own.
  TreeFixture u(4096, KeyFormat::u64());
  {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    // Keys 0 to MAX_NODE_ENTRIES - 1, all below the new key, so the insert goes after the last
    // entry.
    for (uint64_t i = 0; i < MAX_NODE_ENTRIES; ++i) pairs.emplace_back(u64_bytes(i), Bytes{});
    u.root = BtreeHeader{u.make_leaf(pairs), DEFERRED_CHECKSUM, MAX_NODE_ENTRIES};
  }
  const PageNumber full_leaf = u.root->root;
  u.put(u64_bytes(1'000'000), Bytes{});
  const auto root = u.branch(u.page(u.root->root));
  // The full leaf stays child 0 with its page number unchanged; the new key sits alone in child 1.
  EXPECT_EQ(root.branch_child_page(0), full_leaf);
  EXPECT_EQ(u.leaf(u.page(*root.branch_child_page(1))).num_pairs(), 1u);
  (void)appended;
}

// The division point follows bytes, not pair counts: the leaf divides after the 3000-byte first
// pair, so that pair stands alone and the three small ones share the right leaf.
TEST(BtreeInsertTest, DivisionIsBytewiseSoAHugeFirstPairStandsAlone) {
  TreeFixture t(4096);
  t.put(bytes_of("a"), filled(3000, 1));
  t.put(bytes_of("b"), filled(100, 2));
  t.put(bytes_of("c"), filled(100, 3));
  t.put(bytes_of("bb"), filled(1000, 4));  // the leaf passes a page: divided after "a"
  const auto root = t.branch(t.page(t.root->root));
  ASSERT_EQ(root.num_keys(), 1u);
  EXPECT_EQ(t.leaf(t.page(*root.branch_child_page(0))).num_pairs(), 1u);
  EXPECT_EQ(t.leaf(t.page(*root.branch_child_page(1))).num_pairs(), 3u);
  EXPECT_EQ(vec(**root.branch_key(0)), bytes_of("a"));
}

// Each expected separator sorts at or after the left key and before the right key, and is no
// longer than that requires for its format.
TEST(BtreeInsertTest, LeafDivisionPlacesTheShortestSeparator) {
  struct Case {
    KeyFormat format;
    Bytes left;
    Bytes right;
    Bytes separator;
  };
  const Case cases[] = {
      {KeyFormat::bytes(), bytes_of("apple"), bytes_of("apricot"), bytes_of("apr")},
      {KeyFormat::bytes(), bytes_of("ab"), bytes_of("abc"), bytes_of("ab")},
      {KeyFormat::text(), bytes_of("aaaa"), Bytes{0x61, 0xC3, 0xA9, 0x78}, Bytes{0x61, 0xC3, 0xA9}},
      {KeyFormat::u64(), u64_bytes(7), u64_bytes(1000), u64_bytes(7)},
  };
  for (const Case& c : cases) {
    TreeFixture t(512, c.format);
    t.put(c.left, filled(300, 1));
    // Two 300-byte values pass a 512-byte page, so each key ends up in its own leaf.
    t.put(c.right, filled(300, 2));  // two pairs past a page: one per leaf
    const auto root = t.branch(t.page(t.root->root));
    ASSERT_EQ(root.num_keys(), 1u);
    EXPECT_EQ(vec(**root.branch_key(0)), c.separator);
    t.check();
  }
}

// Two 200-byte values share one 512-byte root leaf.
TEST(BtreeInsertTest, RootSplitGrowsTheTreeByOneLevel) {
  TreeFixture t(512);
  t.put(bytes_of("a"), filled(200, 1));
  t.put(bytes_of("b"), filled(200, 2));
  ASSERT_EQ(t.check().depth, 1u);
  // A replaced value that no longer fits splits the root too; the length stays.
  {
    // The 400-byte replacement makes the leaf pass the page, and the root leaf divides under a new
    // root branch.
    auto result = t.insert(bytes_of("a"), filled(400, 3));
    EXPECT_TRUE(result.old_value.has_value());
  }
  EXPECT_EQ(t.root->length, 2u);
  EXPECT_EQ(t.root->checksum, DEFERRED_CHECKSUM);
  const auto root = t.branch(t.page(t.root->root));
  EXPECT_EQ(root.num_keys(), 1u);
  EXPECT_EQ(root.count_children(), 2u);
  EXPECT_EQ(t.check().depth, 2u);
}

// Each key is 3001 bytes: 3000 'p' bytes and one final letter.
TEST(BtreeInsertTest, BranchWithFewerThanThreeKeysIsNeverDivided) {
  TreeFixture t(4096);
  const Bytes prefix = filled(3000, 'p');
  const auto long_key = [&](char last) {
    Bytes key = prefix;
    key.push_back(static_cast<uint8_t>(last));
    return key;
  };
  // Each pair fills a leaf; the separators are 3001 bytes long.
  t.put(long_key('a'), filled(1000, 1));
  t.put(long_key('b'), filled(1000, 2));
  t.put(long_key('c'), filled(1000, 3));
  // With three leaves the root branch holds two 3001-byte keys, more than 4096 bytes, yet it stays
  // whole in an order-1 page.
  const PageImpl two_keys = t.page(t.root->root);
  ASSERT_EQ(t.branch(two_keys).num_keys(), 2u);
  EXPECT_GT(t.branch(two_keys).total_length(), 4096u);
  EXPECT_EQ(two_keys.page_number().page_order, 1);
  // The fourth leaf adds a third key; the branch then divides with one key on each side and the
  // middle key moved up into a new root.
  t.put(long_key('d'), filled(1000, 4));  // three keys past a page: divided 1 + middle + 1
  const auto root = t.branch(t.page(t.root->root));
  ASSERT_EQ(root.num_keys(), 1u);
  EXPECT_EQ(t.branch(t.page(*root.branch_child_page(0))).num_keys(), 1u);
  EXPECT_EQ(t.branch(t.page(*root.branch_child_page(1))).num_keys(), 1u);
  EXPECT_EQ(t.check().depth, 3u);
}

// On 2 MiB pages, 65536 u64 keys would fit in one page, so only the key-count limit can divide the
// branch.
TEST(BtreeInsertTest, BranchReachingTheKeyCountLimitIsDividedEvenWhenItFits) {
  // 2 MiB pages: a branch of 65536 u64 keys (1.5 MiB) would fit one page.
  TreeFixture t(1u << 21, KeyFormat::u64());
  const uint64_t k = MAX_NODE_ENTRIES;
  // The last leaf's value nearly fills a page, so the appended pair cannot share it and starts a
  // new leaf.
  const PageNumber last_leaf = t.make_leaf({{u64_bytes(10 * k), filled((1u << 21) - 100, 1)}});
  std::vector<PageNumber> children;
  std::vector<Bytes> keys;
  for (uint64_t i = 0; i < k; ++i) {
    // Keys below the appended key are never followed, so these child page numbers are never
    // opened.
    children.push_back(PageNumber{0, static_cast<uint32_t>(1000 + i), 0});  // never read
    keys.push_back(u64_bytes(10 * i));
  }
  children.push_back(last_leaf);
  t.root = BtreeHeader{t.make_branch(children, keys), DEFERRED_CHECKSUM, k + 1};
  // Appending after the last key starts a new leaf, and the root receives its 65536th key.
  t.put(u64_bytes(10 * k + 1), filled(200, 2));
  const auto root = t.branch(t.page(t.root->root));
  ASSERT_EQ(root.num_keys(), 1u);
  // 65536 keys divide into 32768 on the left, one moved up into the root, and 32767 on the right.
  EXPECT_EQ(t.branch(t.page(*root.branch_child_page(0))).num_keys(), 32768u);
  EXPECT_EQ(t.branch(t.page(*root.branch_child_page(1))).num_keys(), 32767u);
}

// Runs once with an out-of-range page order in the root's child 0 slot and once with a bad type
// byte on child 0's page.
TEST(BtreeInsertTest, DamagedPagesAreCorruptionAndLeaveTheRootSlot) {
  for (const bool bad_order : {true, false}) {
    TreeFixture t(512);
    for (size_t i = 0; i < 20; ++i) t.put(key_n(i, 8), filled(40, 1));
    t.commit();
    const BtreeHeader header = *t.root;
    const auto root = t.branch(t.page(header.root));
    const size_t n = root.num_keys();
    if (bad_order) {
      // Child 0's page number with order 21.
      Bytes number(8);
      // Sets 21 in the page number's order bits starting at bit 59, stored least significant byte
      // first.
      const uint64_t raw = PageNumber{0, 3, 0}.to_u64() | (uint64_t{21} << 59);
      for (size_t i = 0; i < 8; ++i) number[i] = static_cast<uint8_t>(raw >> (8 * i));
      // The test writes these bytes at offset 24 + 16 * n of the root branch as child 0's page
      // number.
      t.store.poke(header.root, 24 + 16 * n, number);
    } else {
      // A type byte of 7 at offset 0 of child 0's page.
      t.store.poke(*root.branch_child_page(0), 0, Bytes{7});
    }
    const std::string expected =
        bad_order ? "has order greater than the maximum of 20" : "Invalid page type byte 7";
    {
      BtreeMut tree{t.root, t.store, t.freed, t.format};
      // Key 0 leads down through child 0, so both the insert and the remove reach the damaged page
      // and must fail as Corrupted.
      const auto inserted = btree_insert(tree, key_n(0, 8), bytes_of("x"));
      ASSERT_FALSE(inserted.has_value());
      EXPECT_EQ(inserted.error().kind(), StorageError::Kind::Corrupted);
      EXPECT_NE(to_string(inserted.error()).find(expected), std::string::npos)
          << to_string(inserted.error());
      const auto removed = btree_remove(tree, key_n(0, 8));
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(removed.error().kind(), StorageError::Kind::Corrupted);
    }
    // After the failures the root slot still holds the committed header.
    EXPECT_EQ(t.root, header);
  }
}

// Inserting "c" makes the committed leaf pass a page; allocation then fails for the left half when
// failing is 0 and for the right half when failing is 1.
TEST(BtreeInsertTest, FailedBuildReleasesNothing) {
  for (size_t failing = 0; failing < 2; ++failing) {
    TreeFixture t(512);
    t.put(bytes_of("a"), filled(200, 1));
    t.put(bytes_of("b"), filled(200, 2));
    t.commit();
    const BtreeHeader header = *t.root;
    t.store.fail_allocation_after(failing);  // the left or the right half of the division
    BtreeMut tree{t.root, t.store, t.freed, t.format};
    const auto result = btree_insert(tree, bytes_of("c"), filled(200, 3));
    ASSERT_FALSE(result.has_value());
    // A failed insert leaves the root header unchanged, defers no page, and keeps the committed
    // leaf allocated.
    EXPECT_EQ(t.root, header);
    EXPECT_TRUE(t.freed.empty());
    EXPECT_TRUE(t.store.allocated_pages().contains(header.root));
    t.store.clear_allocation_failure();
    // The abort releases whatever the failed build had allocated, so only the committed leaf
    // remains.
    t.store.abort(t.freed);
    EXPECT_EQ(t.check().entries.size(), 2u);
    EXPECT_EQ(t.store.allocated_pages(), std::set<PageNumber>{header.root});
  }
}

// ---- Remove
// ----------------------------------------------------------------------------------------

TEST(BtreeRemoveTest, EmptyTreeAndAbsentKeyChangeNothing) {
  // Removing from an empty tree reads no page and leaves the root empty.
  TreeFixture t(512);
  const size_t reads = t.store.reads();
  auto none = t.remove(bytes_of("x"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(t.store.reads(), reads);
  EXPECT_FALSE(t.root.has_value());

  for (size_t i = 0; i < 30; ++i) t.put(key_n(i, 8), filled(30, 1));
  t.commit();
  const BtreeHeader header = *t.root;
  const auto pages = t.store.allocated_pages();
  const size_t allocations = t.store.allocations();
  // An absent key in a committed tree allocates, frees and defers nothing, and the header is
  // unchanged.
  auto absent = t.remove(bytes_of("absent"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(t.root, header);
  EXPECT_EQ(t.store.allocated_pages(), pages);
  EXPECT_EQ(t.store.allocations(), allocations);
  EXPECT_TRUE(t.freed.empty());
}

// Allocation fails on the first request, the one for the rebuilt leaf.
TEST(BtreeRemoveTest, FailedRebuildOfACommittedLeafChangesNothing) {
  TreeFixture t(512);
  for (const char* key : {"a", "b", "c"}) t.put(bytes_of(key), filled(100, key[0]));
  t.commit();
  const BtreeHeader header = *t.root;
  t.store.fail_allocation_after(0);
  auto removed = t.remove(bytes_of("b"));
  ASSERT_FALSE(removed.has_value());
  // The failure is reported as Io, and the root and deferred list are untouched.
  EXPECT_EQ(removed.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(t.root, header);
  EXPECT_TRUE(t.freed.empty());
  t.store.clear_allocation_failure();
  // After the failure is cleared, the same removal succeeds and returns the value.
  EXPECT_EQ(t.take(bytes_of("b")), filled(100, 'b'));
  EXPECT_EQ(t.check().entries.size(), 2u);
}

// Removing the last entry leaves no root in both cases.
TEST(BtreeRemoveTest, RemovingTheOnlyEntryEmptiesTheTree) {
  for (const bool committed : {false, true}) {
    TreeFixture t(512);
    t.put(bytes_of("k"), bytes_of("v"));
    if (committed) t.commit();
    const PageNumber leaf = t.root->root;
    auto removed = t.remove(bytes_of("k"));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ(Bytes((*removed)->value().begin(), (*removed)->value().end()), bytes_of("v"));
    EXPECT_FALSE(t.root.has_value());
    // A committed leaf is deferred; an uncommitted one is freed at once, yet the guard still reads
    // the value as shared.
    if (committed) {
      EXPECT_EQ(form_of(**removed), Form::Shared);
      EXPECT_EQ(t.freed, std::vector<PageNumber>{leaf});
    } else {
      EXPECT_EQ(form_of(**removed), Form::Shared);
      EXPECT_TRUE(t.freed.empty());
      EXPECT_FALSE(t.store.allocated_pages().contains(leaf));
    }
  }
}

// Three 100-byte values on an uncommitted 512-byte root leaf: after one is removed, the rest stays
// above a third of a page, so the leaf is edited in place.
TEST(BtreeRemoveTest, UncommittedRootLeafIsEditedWhenTheGuardIsReleased) {
  TreeFixture t(512);
  for (const char* key : {"a", "b", "c"}) t.put(bytes_of(key), filled(100, key[0]));
  const PageNumber leaf = t.root->root;
  {
    auto removed = t.remove(bytes_of("b"));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ(form_of(**removed), Form::PendingRemoval);
    EXPECT_EQ(Bytes((*removed)->value().begin(), (*removed)->value().end()), filled(100, 'b'));
    // While the guard is alive the header already counts 2, and the page number is unchanged.
    EXPECT_EQ(*t.root, (BtreeHeader{leaf, DEFERRED_CHECKSUM, 2}));
  }
  // The guard was released at the end of the braces, which applied the pending removal to the
  // leaf.
  const auto entries = t.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, bytes_of("a"));
  EXPECT_EQ(entries[1].first, bytes_of("c"));
}

// Only "b" with 10 bytes remains, below the 170-byte threshold; a root leaf has no neighbour, so
// it is rebuilt.
TEST(BtreeRemoveTest, SmallRootLeafIsRebuiltNotMerged) {
  TreeFixture t(512);
  t.put(bytes_of("a"), filled(100, 1));
  t.put(bytes_of("b"), filled(10, 2));
  {
    auto removed = t.remove(bytes_of("a"));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ(form_of(**removed), Form::Shared) << "rebuilt, not edited";
  }
  EXPECT_EQ(t.root->length, 1u);
  EXPECT_EQ(t.root->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(t.check().entries.size(), 1u);
}

TEST(BtreeRemoveTest, MergeThresholdOnFourKilobytePages) {
  // Root branch over two leaves; the left leaf keeps 13 + v bytes after "b" goes.
  struct Case {
    size_t remaining;
    bool partial;
  };
  // 1364 is one byte below merge_threshold(4096) = 1365, so the left leaf counts as partial; at
  // 1365 it does not.
  for (const Case c : {Case{1364, true}, Case{1365, false}}) {
    TreeFixture t(4096);
    const PageNumber left = t.make_leaf(
        {{bytes_of("a"), filled(c.remaining - 13, 1)}, {bytes_of("b"), filled(2000, 2)}});
    const PageNumber right = t.make_leaf({{bytes_of("c"), filled(2000, 3)}});
    t.root = BtreeHeader{t.make_branch({left, right}, {bytes_of("b")}), DEFERRED_CHECKSUM, 3};
    auto removed = t.remove(bytes_of("b"));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    // A partial leaf is rebuilt, leaving a shared guard; a leaf at the threshold is edited in
    // place, so the removal is pending.
    EXPECT_EQ(form_of(**removed), c.partial ? Form::Shared : Form::PendingRemoval);
    // Releases the guard so the pending removal is applied before the tree is checked.
    removed->reset();
    const auto shape = t.check();
    // A partial leaf merges with its neighbour; the root branch then collapses into it.
    EXPECT_EQ(shape.depth, c.partial ? 1u : 2u) << c.remaining;
    EXPECT_EQ(shape.entries.size(), 2u);
  }
  // The same bound for a branch's new content: 32 + 28 + key bytes.
  for (const Case c : {Case{1364, true}, Case{1365, false}}) {
    TestPageStore store(4096);
    BranchContent content;
    content.push_child({PageNumber{0, 1, 0}, 5});
    content.push_key_owned(filled(c.remaining - 60, 'k'));
    content.push_child({PageNumber{0, 2, 0}, 6});
    auto result = btree_finish_branch_delete(content, store, std::nullopt);
    ASSERT_TRUE(result.has_value());
    // Below the threshold the result is DeletePartialBranch, at or above it DeleteRewritten.
    EXPECT_EQ(std::holds_alternative<DeletePartialBranch>(*result), c.partial) << c.remaining;
    EXPECT_EQ(std::holds_alternative<DeleteRewritten>(*result), !c.partial) << c.remaining;
  }
}

// A committed leaf is never edited: the removal writes a new leaf and defers the old one.
TEST(BtreeRemoveTest, CommittedLeafIsRebuiltAndDeferred) {
  TreeFixture t(512);
  for (const char* key : {"a", "b", "c"}) t.put(bytes_of(key), filled(100, key[0]));
  t.commit();
  const PageNumber leaf = t.root->root;
  auto removed = t.remove(bytes_of("b"));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ(form_of(**removed), Form::Shared);
  EXPECT_EQ(Bytes((*removed)->value().begin(), (*removed)->value().end()), filled(100, 'b'));
  EXPECT_NE(t.root->root, leaf);
  EXPECT_EQ(t.freed, std::vector<PageNumber>{leaf});
}

TEST(BtreeRemoveTest, PartialLeafMergesWithItsLeftNeighbourOrTheFirstWithItsRight) {
  // target picks the leaf whose first value is only 20 bytes, so removing its second key leaves it
  // partial.
  for (const size_t target : {0u, 1u, 2u}) {
    TreeFixture t(512);
    // Three leaves of two entries each (key, then a second key whose removal leaves a partial).
    std::vector<PageNumber> leaves;
    for (size_t l = 0; l < 3; ++l) {
      leaves.push_back(t.make_leaf({{key_n(10 * l, 4), filled(l == target ? 20 : 150, 1)},
                                    {key_n(10 * l + 1, 4), filled(150, 2)}}));
    }
    // Leaves [0, 1], [10, 11] and [20, 21] under separators 0001 and 0011.
    t.root = BtreeHeader{t.make_branch(leaves, {key_n(1, 4), key_n(11, 4)}), DEFERRED_CHECKSUM, 6};
    (void)t.take(key_n(10 * target + 1, 4));
    const auto shape = t.check();
    ASSERT_EQ(shape.entries.size(), 5u);
    const auto root = t.branch(t.page(t.root->root));
    ASSERT_EQ(root.num_keys(), 1u);
    // The separator between the merged pair is gone; the one beside it stays.
    EXPECT_EQ(vec(**root.branch_key(0)), target == 2 ? key_n(1, 4) : key_n(11, 4)) << target;
    const size_t merged_child = target == 2 ? 1 : 0;
    EXPECT_EQ(t.leaf(t.page(*root.branch_child_page(merged_child))).num_pairs(), 3u);
  }
}

// Left leaf [a, b, c] with 150-byte values; right leaf [d, e].
TEST(BtreeRemoveTest, MergedLeafPastAPageIsDividedAgain) {
  TreeFixture t(512);
  const PageNumber left = t.make_leaf({{bytes_of("a"), filled(150, 1)},
                                       {bytes_of("b"), filled(150, 2)},
                                       {bytes_of("c"), filled(150, 3)}});
  const PageNumber right =
      t.make_leaf({{bytes_of("d"), filled(60, 4)}, {bytes_of("e"), filled(150, 5)}});
  t.root = BtreeHeader{t.make_branch({left, right}, {bytes_of("c")}), DEFERRED_CHECKSUM, 5};
  const size_t frees = t.store.frees();
  (void)t.take(bytes_of("e"));  // "d" alone is partial; with the left leaf it passes 512 bytes
  const auto shape = t.check();
  // The merged four pairs pass 512 bytes, so they divide again into two leaves under a rebuilt
  // root.
  EXPECT_EQ(shape.depth, 2u);
  EXPECT_EQ(shape.leaves, 2u);
  EXPECT_EQ(shape.entries.size(), 4u);
  // All three are uncommitted, so they are freed at once instead of deferred.
  EXPECT_EQ(t.store.frees(), frees + 3) << "both leaves and the root branch";
}

// A 600-byte value puts "a" alone in a leaf larger than a 512-byte page.
TEST(BtreeRemoveTest, BigSingleEntryNeighbourIsLeftAlone) {
  TreeFixture t(512);
  const PageNumber big = t.make_leaf({{bytes_of("a"), filled(600, 1)}});
  const PageNumber small =
      t.make_leaf({{bytes_of("b"), filled(20, 2)}, {bytes_of("c"), filled(300, 3)}});
  t.root = BtreeHeader{t.make_branch({big, small}, {bytes_of("a")}), DEFERRED_CHECKSUM, 3};
  const Bytes big_bytes = vec(t.page(big).bytes());
  const size_t frees = t.store.frees();
  (void)t.take(bytes_of("c"));
  const auto shape = t.check();
  EXPECT_TRUE(shape.pages.contains(big));
  // The big leaf's bytes are unchanged.
  EXPECT_EQ(vec(t.page(big).bytes()), big_bytes);
  EXPECT_EQ(t.store.frees(), frees + 2) << "the small leaf and the root branch only";
  EXPECT_EQ(shape.leaves, 2u);
}

// Three single-entry leaves 0000, 0001 and 0002 under keys 0000 and 0001; removing a target
// empties its leaf.
TEST(BtreeRemoveTest, EmptiedChildTakesItsKeyAlong) {
  for (const size_t target : {0u, 1u, 2u}) {
    TreeFixture t(512);
    std::vector<PageNumber> leaves;
    for (size_t l = 0; l < 3; ++l) leaves.push_back(t.make_leaf({{key_n(l, 4), filled(300, 1)}}));
    const std::vector<Bytes> keys = {key_n(0, 4), key_n(1, 4)};
    t.root = BtreeHeader{t.make_branch(leaves, keys), DEFERRED_CHECKSUM, 3};
    (void)t.take(key_n(target, 4));
    const auto shape = t.check();
    ASSERT_EQ(shape.entries.size(), 2u);
    const auto root = t.branch(t.page(t.root->root));
    ASSERT_EQ(root.num_keys(), 1u);
    // Key i goes with child i; the last child goes with key k - 1.
    EXPECT_EQ(vec(**root.branch_key(0)), target == 0 ? keys[1] : keys[0]) << target;
  }
}

TEST(BtreeRemoveTest, CollapsedBranchMergesIntoItsNeighbourAndDividesWhenFull) {
  // Three levels: a root over branch b0 and branch b1, each over one-entry leaves.
  TreeFixture t(4096, KeyFormat::u64());
  // Root over B0 (two one-entry leaves) and B1 (127 keys: a full page of 4096 bytes).
  const PageNumber l0 = t.make_leaf({{u64_bytes(0), filled(8, 1)}});
  const PageNumber l1 = t.make_leaf({{u64_bytes(5), filled(8, 1)}});
  const PageNumber b0 = t.make_branch({l0, l1}, {u64_bytes(0)});
  std::vector<PageNumber> children;
  std::vector<Bytes> keys;
  // 128 leaves under b1 with 127 eight-byte keys, which fill the 4096-byte page exactly.
  for (uint64_t i = 0; i < 128; ++i) {
    children.push_back(t.make_leaf({{u64_bytes(100 + i), filled(8, 2)}}));
    if (i < 127) keys.push_back(u64_bytes(100 + i));
  }
  const PageNumber b1 = t.make_branch(children, keys);
  ASSERT_EQ(t.branch(t.page(b1)).total_length(), 4096u);
  t.root = BtreeHeader{t.make_branch({b0, b1}, {u64_bytes(5)}), DEFERRED_CHECKSUM, 130};
  // Emptying l1 leaves b0 with one child; it joins b1 with the separator 5: 128 keys, divided.
  const size_t frees = t.store.frees();
  (void)t.take(u64_bytes(5));
  const auto shape = t.check();
  EXPECT_EQ(shape.depth, 3u);
  EXPECT_EQ(shape.entries.size(), 129u);
  const auto root = t.branch(t.page(t.root->root));
  ASSERT_EQ(root.num_keys(), 1u);
  // 128 keys divide into 64, one moved up, and 63.
  EXPECT_EQ(t.branch(t.page(*root.branch_child_page(0))).num_keys(), 64u);
  EXPECT_EQ(t.branch(t.page(*root.branch_child_page(1))).num_keys(), 63u);
  EXPECT_EQ(t.store.frees(), frees + 4) << "l1, b0, b1 and the old root";
}

// After a commit the root branch's child slots hold real checksums.
TEST(BtreeRemoveTest, RootCollapseKeepsTheChildsChecksum) {
  TreeFixture t(512);
  t.put(bytes_of("a"), filled(300, 1));
  t.put(bytes_of("b"), filled(300, 2));
  t.commit();
  const auto root = t.branch(t.page(t.root->root));
  const BranchChild survivor = root.branch_child(0);
  (void)t.take(bytes_of("b"));
  // Removing "b" empties its leaf, and the root branch collapses into the survivor, whose page
  // number and stored checksum become the header.
  EXPECT_EQ(t.root->root, survivor.page);
  EXPECT_EQ(t.root->checksum, survivor.checksum);
  EXPECT_EQ(t.check().depth, 1u);
}

// 300 u64 keys with values of 0 to 49 bytes; the ascending drain runs uncommitted, the descending
// one after a commit.
TEST(BtreeRemoveTest, AscendingThenDescendingDrainKeepsTheTreeValid) {
  for (const bool ascending : {true, false}) {
    TreeFixture t(512, KeyFormat::u64());
    for (uint64_t i = 0; i < 300; ++i) t.put(u64_bytes(i), filled(i % 50, 1));
    if (!ascending) t.commit();
    size_t depth = t.check().depth;
    ASSERT_GE(depth, 3u);
    for (uint64_t n = 0; n < 300; ++n) {
      const uint64_t key = ascending ? n : 299 - n;
      (void)t.take(u64_bytes(key));
      const auto shape = t.check();
      ASSERT_FALSE(::testing::Test::HasFailure()) << "after removing " << key;
      // Removals may shrink the tree but never deepen it.
      EXPECT_LE(shape.depth, depth);
      depth = shape.depth;
    }
    EXPECT_FALSE(t.root.has_value());
    // Only the deferred pages of the last commit are still allocated.
    EXPECT_EQ(t.store.allocated_pages().size(), t.freed.size());
  }
}

// Entries come out in numeric order, 2 before 256, whatever order they were inserted in.
TEST(BtreeRemoveTest, U64KeysRemoveInNumericOrder) {
  TreeFixture t(512, KeyFormat::u64());
  for (const uint64_t k : {256u, 1u, 2u}) t.put(u64_bytes(k), u64_bytes(k));
  EXPECT_EQ(t.take(u64_bytes(1)), u64_bytes(1));
  const auto entries = t.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, u64_bytes(2));
  EXPECT_EQ(entries[1].first, u64_bytes(256));
}

// Three 16-byte keys that differ only in the first byte.
TEST(BtreeRemoveTest, InPlaceCanBeSwitchedOff) {
  TreeFixture t(512, KeyFormat::transaction_id_with_pagination());
  Bytes k1(16, 0);
  Bytes k2(16, 0);
  Bytes k3(16, 0);
  k2[0] = 1;
  k3[0] = 2;
  for (const Bytes& k : {k1, k2, k3}) t.put(k, filled(100, k[0]));
  const PageNumber leaf = t.root->root;
  // RemoveOptions{false} turns off in-place editing, so the uncommitted leaf is rebuilt elsewhere
  // and freed at once, and the guard is shared.
  auto removed = t.remove(k2, RemoveOptions{false});
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ(form_of(**removed), Form::Shared);
  EXPECT_NE(t.root->root, leaf);
  EXPECT_FALSE(t.store.allocated_pages().contains(leaf));
  removed->reset();
  EXPECT_EQ(t.check().entries.size(), 2u);
}

// ---- In-place value replacement ----------------------------------------------------------------

TEST(BtreeReplaceInplaceTest, SameAndShorterValues) {
  // Five-byte keys whose second byte is the region, so the entries sort by region.
  TreeFixture t(512, KeyFormat::allocator_state_key());
  const auto key = [](uint8_t region) { return Bytes{3, region, 0, 0, 0}; };
  t.put(key(0), filled(40, 1));
  t.put(key(1), filled(40, 2));
  t.put(key(2), filled(40, 3));
  const PageNumber leaf = t.root->root;
  const Bytes before(t.page(leaf).bytes().begin(), t.page(leaf).bytes().end());
  const size_t allocations = t.store.allocations();

  ASSERT_TRUE(t.replace(key(1), filled(40, 9)).has_value());
  Bytes after(t.page(leaf).bytes().begin(), t.page(leaf).bytes().end());
  size_t differing = 0;
  for (size_t i = 0; i < before.size(); ++i) differing += before[i] != after[i];
  // A same-length replacement rewrites only the 40 value bytes of the uncommitted leaf.
  EXPECT_EQ(differing, 40u) << "only the value's bytes change";

  // A shorter value also stays in place; the next entry's value is still intact afterwards.
  ASSERT_TRUE(t.replace(key(1), filled(10, 8)).has_value());
  const auto entries = t.entries();
  EXPECT_EQ(entries[1].second, filled(10, 8));
  EXPECT_EQ(entries[2].second, filled(40, 3));
  // The header keeps the page number, the placeholder checksum and the length, with no allocation
  // and no deferred page.
  EXPECT_EQ(*t.root, (BtreeHeader{leaf, DEFERRED_CHECKSUM, 3}));
  EXPECT_EQ(t.store.allocations(), allocations);
  EXPECT_TRUE(t.freed.empty());
}

TEST(BtreeReplaceInplaceTest, EveryBranchOnThePathGetsThePlaceholder) {
  TreeFixture t(512, KeyFormat::text());
  // 400 keys of 6 bytes give depth 3 or more on 512-byte pages.
  for (size_t i = 0; i < 400; ++i) t.put(key_n(i, 6), filled(30, 1));
  ASSERT_GE(t.check().depth, 3u);
  // Give every stored checksum a real value, then make every page uncommitted again.
  testing::finalize_checksums(t.store, t.format, t.root);
  const BtreeHeader header = *t.root;
  // Records each branch's child slots, with the finalized checksums, before the replacement.
  std::vector<std::pair<PageNumber, std::vector<BranchChild>>> branches;
  for (const PageNumber number : t.check().pages) {
    const PageImpl page = t.page(number);
    if (page.bytes()[0] != BRANCH) continue;
    std::vector<BranchChild> children;
    for (size_t i = 0; i < t.branch(page).count_children(); ++i) {
      children.push_back(t.branch(page).branch_child(i));
    }
    branches.emplace_back(number, children);
  }
  const size_t allocations = t.store.allocations();
  // The replacement keeps every page number and allocates nothing; only checksums along the path
  // change.
  ASSERT_TRUE(t.replace(key_n(77, 6), bytes_of("short")).has_value());
  EXPECT_EQ(t.root->root, header.root);
  EXPECT_EQ(t.root->length, header.length);
  EXPECT_EQ(t.root->checksum, DEFERRED_CHECKSUM);
  size_t changed_slots = 0;
  for (const auto& [number, old_children] : branches) {
    const auto branch = t.branch(t.page(number));
    for (size_t i = 0; i < old_children.size(); ++i) {
      const BranchChild now = branch.branch_child(i);
      EXPECT_EQ(now.page, old_children[i].page);
      if (now.checksum != old_children[i].checksum) {
        EXPECT_EQ(now.checksum, DEFERRED_CHECKSUM);
        ++changed_slots;
      }
    }
  }
  // Each branch on the root-to-leaf path changes one slot to DEFERRED_CHECKSUM, and a tree of
  // depth d has d - 1 such branches.
  EXPECT_EQ(changed_slots, t.check().depth - 1) << "one slot per branch on the path";
  EXPECT_EQ(t.store.allocations(), allocations);
  // Zero-padded keys sort numerically, so key 77 is entry 77.
  EXPECT_EQ(t.check().entries[77].second, bytes_of("short"));
}

TEST(BtreeReplaceInplaceTest, DamagedChildIsCorruptionWithNothingChanged) {
  TreeFixture t(512);
  for (size_t i = 0; i < 20; ++i) t.put(key_n(i, 8), filled(40, 1));
  const BtreeHeader header = *t.root;
  const size_t n = t.branch(t.page(header.root)).num_keys();
  Bytes number(8);
  // The same damaged child 0 number as in the insert test, written into an uncommitted root.
  const uint64_t raw = PageNumber{0, 3, 0}.to_u64() | (uint64_t{21} << 59);
  for (size_t i = 0; i < 8; ++i) number[i] = static_cast<uint8_t>(raw >> (8 * i));
  t.store.poke(header.root, 24 + 16 * n, number);
  const Bytes before(t.page(header.root).bytes().begin(), t.page(header.root).bytes().end());
  const auto result = t.replace(key_n(0, 8), bytes_of("x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(t.root, header);
  // The failed replacement leaves the root page's bytes unchanged.
  EXPECT_EQ(Bytes(t.page(header.root).bytes().begin(), t.page(header.root).bytes().end()), before);
}

// Runs on the real page store, through system_tree_mutate with the store's allocator instead of a
// BtreeMut.
TEST(BtreeReplaceInplaceTest, SystemTreeWrapperOnThePageStore) {
  testing::RealPageStore store(512);
  const TreeFormat format{KeyFormat::allocator_state_key(), std::nullopt};
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> freed;
  // 40 regions of 30-byte values give at least a root branch over leaves.
  for (uint8_t region = 0; region < 40; ++region) {
    BtreeMut tree{root, store, freed, format};
    ASSERT_TRUE(btree_insert(tree, Bytes{3, region, 0, 0, 0}, filled(30, 0)).has_value());
  }
  ASSERT_GE(testing::check_tree(store, format, root).depth, 2u);
  const BtreeHeader header = *root;
  ASSERT_TRUE(
      system_tree_mutate(root, store.allocator(), format, Bytes{3, 17, 0, 0, 0}, filled(30, 9))
          .has_value());
  // The key exists and the new value has the same length, so the root page number stays.
  EXPECT_EQ(root->root, header.root);
  const auto shape = testing::check_tree(store, format, root);
  EXPECT_EQ(shape.entries[17].second, filled(30, 9));
  EXPECT_EQ(shape.entries[18].second, filled(30, 0));
}

using BtreeReplaceInplaceDeathTest = ::testing::Test;

// Each case must end the process with the quoted message: an empty tree, a missing key, a longer
// value, and a committed page.
TEST(BtreeReplaceInplaceDeathTest, BrokenContractsAreFatal) {
  // The threadsafe style runs each death statement in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TreeFixture t(512);
        (void)t.replace(bytes_of("k"), bytes_of("v"));
      },
      "Key not found \\(tree is empty\\)");
  EXPECT_DEATH(
      {
        TreeFixture t(512);
        t.put(bytes_of("k"), bytes_of("v"));
        (void)t.replace(bytes_of("other"), bytes_of("v"));
      },
      "assertion failed: found");
  EXPECT_DEATH(
      {
        TreeFixture t(512);
        t.put(bytes_of("k"), bytes_of("v"));
        (void)t.replace(bytes_of("k"), bytes_of("longer"));
      },
      "assertion failed: value.len\\(\\) <= old_len");
  EXPECT_DEATH(
      {
        TreeFixture t(512);
        t.put(bytes_of("k"), bytes_of("v"));
        t.commit();
        (void)t.replace(bytes_of("k"), bytes_of("w"));
      },
      "assertion failed: self.page_allocator.uncommitted\\(page.get_page_number\\(\\)\\)");
}

// ---- Page release
// ----------------------------------------------------------------------------------

TEST(PageReleaseTest, UncommittedIsFreedAtOnceCommittedIsDeferred) {
  // conditional_free releases an uncommitted page at once, and defers a committed one.
  TestPageStore store(512);
  std::vector<PageNumber> freed;
  const PageNumber fresh = store.allocate_page(512)->page_number();
  conditional_free(store, fresh, freed);
  EXPECT_TRUE(freed.empty());
  EXPECT_FALSE(store.uncommitted(fresh));
  EXPECT_FALSE(store.allocated_pages().contains(fresh));
  // The next allocation of the same size gets the freed page number back.
  EXPECT_EQ(store.allocate_page(512)->page_number(), fresh) << "the space is reused at once";

  store.commit(freed);
  // After the commit the same page number is committed, so it is appended to freed and stays
  // allocated.
  conditional_free(store, fresh, freed);
  EXPECT_EQ(freed, std::vector<PageNumber>{fresh});
  EXPECT_TRUE(store.allocated_pages().contains(fresh));

  // Freed now whatever its state, and removed from the set first.
  const PageNumber other = store.allocate_page(512)->page_number();
  store.commit(freed);
  store.tracker()->reset();  // as at commit: the page was recorded by an earlier transaction
  // btree_free_page releases the page at once, even though it was committed.
  btree_free_page(store, other);
  EXPECT_FALSE(store.allocated_pages().contains(other));
}

// Only the committed leaf is ever deferred; the copies made after it are uncommitted and are freed
// at once when replaced.
TEST(PageReleaseTest, CommittedLeafReplacedTwiceIsRecordedOnce) {
  TreeFixture t(512);
  t.put(bytes_of("a"), filled(50, 1));
  t.commit();
  const PageNumber committed = t.root->root;
  t.put(bytes_of("b"), filled(50, 2));  // rebuilt: the committed leaf is deferred
  const PageNumber first_copy = t.root->root;
  t.put(bytes_of("a"), filled(50, 3));  // edited in place
  const size_t frees = t.store.frees();
  // The 400-byte value makes the leaf pass the page, so it divides, and the uncommitted first copy
  // is freed.
  t.put(bytes_of("0"), filled(400, 4));  // divided: the first copy is freed at once
  EXPECT_EQ(t.freed, std::vector<PageNumber>{committed});
  EXPECT_EQ(t.store.frees(), frees + 1);
  EXPECT_EQ(t.root->root, first_copy) << "the new root branch reuses the freed space";
  t.commit();
  // After the commit the pages it wrote are deferred in turn: the partial leaf, its merge
  // partner and the root branch that collapses.
  const auto shape = t.check();
  (void)t.take(bytes_of("a"));
  // After the second commit the partial leaf, its merge partner and the collapsing root are all
  // committed, so all three are deferred.
  EXPECT_EQ(t.freed.size(), 3u);
  for (const PageNumber page : t.freed) EXPECT_TRUE(shape.pages.contains(page));
  EXPECT_EQ(t.check().depth, 1u);
}

TEST(PageReleaseTest, GuardOfAFreedLeafReadsOldBytesAfterReuse) {
  TreeFixture t(512);
  t.put(bytes_of("a"), filled(100, 1));
  t.put(bytes_of("b"), filled(10, 2));
  const PageNumber leaf = t.root->root;
  // Only "b" with 10 bytes would remain, below 170, so the root leaf is rebuilt and the old page
  // freed.
  auto removed = t.remove(bytes_of("a"));  // the root leaf falls below a third: rebuilt
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  ASSERT_EQ(form_of(**removed), Form::Shared);
  // The rebuilt root leaf took the freed page's space at once and overwrote it.
  EXPECT_EQ(t.root->root, leaf);
  EXPECT_FALSE(t.store.uncommitted(leaf) && t.check().entries.size() != 1);
  // The guard still returns the 100 old bytes after the page was reused.
  EXPECT_EQ(vec((*removed)->value()), filled(100, 1));
  EXPECT_EQ(vec(t.check().entries[0].second), filled(10, 2));
}

TEST(PageReleaseTest, AbortFreesEveryUnreleasedPageOnce) {
  TreeFixture t(512);
  // 40 committed keys, then 40 more inserted and 30 removed in the open transaction.
  for (size_t i = 0; i < 40; ++i) t.put(key_n(i, 8), filled(40, 1));
  t.commit();
  const auto committed = t.store.allocated_pages();
  const BtreeHeader header = *t.root;
  for (size_t i = 40; i < 80; ++i) t.put(key_n(i, 8), filled(40, 2));
  for (size_t i = 0; i < 60; i += 2) (void)t.take(key_n(i, 8));
  // The store fails the test on any page freed twice.
  t.store.abort(t.freed);
  // The header must be reset by hand, since the abort changes only the store.
  t.root = header;
  // Only the committed pages remain after the abort.
  EXPECT_EQ(t.store.allocated_pages(), committed);
  EXPECT_EQ(t.check().entries.size(), 40u);
}

}  // namespace
}  // namespace vost
