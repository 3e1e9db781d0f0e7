/*
 * Builds leaf and branch pages and reads them back to check the result. LeafBuilder and
 * BranchBuilder gather pairs, or children and keys. They then either build one page sized to fit
 * or build_split into two pages, taking each page from a TestPageAllocator. The pages are opened
 * again through LeafAccessor or BranchAccessor. leaf_split_point divides leaves by bytes while
 * keeping each side within MAX_NODE_ENTRIES, and branch splits divide by key count and promote a
 * middle key. The copy helpers push_all_except, collect_children and leaf_run_collect are checked
 * against the bytes or order of their sources, and a death test pins the fatal messages for broken
 * contracts.
 */
#include "tree_store/page_builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "page_test_util.h"

namespace vost {
namespace {

using testing::bytes_of;
using testing::TestPageAllocator;
using testing::u64_bytes;
using Bytes = std::vector<uint8_t>;

// Pairs whose key plus value lengths are `sizes`: a one-byte key (its index) and the rest value.
struct SizedPairs {
  // Key i is the single byte i, so keys stay distinct and ascending only for up to 256 pairs.
  std::vector<Bytes> keys;
  // Value i is sizes[i] - 1 bytes of 0x77, so each size must be at least 1 for the key byte.
  std::vector<Bytes> values;
  // Key/value views over the two vectors above, in input order.
  std::vector<LeafPair> pairs;

  explicit SizedPairs(const std::vector<size_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      keys.push_back(Bytes{static_cast<uint8_t>(i)});
      values.push_back(Bytes(sizes[i] - 1, 0x77));
    }
    // Filled only after keys and values are complete, so no later push_back can move the bytes a
    // pair refers to.
    for (size_t i = 0; i < sizes.size(); ++i) pairs.push_back({keys[i], values[i]});
  }
};

// The split point is chosen by bytes, not by count, and every case still leaves at least one pair
// on each side.
TEST(LeafSplitTest, DivisionPointByBytes) {
  struct Case {
    std::vector<size_t> sizes;
    size_t left;
  };
  // Traces: for {10,10,10,10} the running sum reaches half of 40 after the second pair, so two go
  // left. For {100,1,1} the first pair alone passes half. For {1,1,100} two go left and the heavy
  // pair stands alone on the right.
  const std::vector<Case> cases = {
      {{10, 10, 10, 10}, 2}, {{100, 1, 1}, 1}, {{1, 1, 100}, 2}, {{5, 5}, 1}, {{1, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    const SizedPairs input(c.sizes);
    // The free function and the builder's split must agree on the same division.
    EXPECT_EQ(leaf_split_point(input.pairs), c.left);

    TestPageAllocator pages;
    // nullopt widths mean variable-length keys and values, and the count argument matches the
    // pairs pushed.
    LeafBuilder builder(pages, c.sizes.size(), std::nullopt, std::nullopt);
    for (const LeafPair& pair : input.pairs) builder.push(pair.key, pair.value);
    auto split = builder.build_split();
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->left_pairs, c.left);
    const auto left = LeafAccessor::open(split->left, std::nullopt, std::nullopt).value();
    const auto right = LeafAccessor::open(split->right, std::nullopt, std::nullopt).value();
    EXPECT_EQ(left.num_pairs(), c.left);
    EXPECT_EQ(right.num_pairs(), c.sizes.size() - c.left);
    // The split also reports the keys on each side of the boundary, checked against the input by
    // index.
    EXPECT_EQ(Bytes(split->last_left_key.begin(), split->last_left_key.end()),
              input.keys[c.left - 1]);
    EXPECT_EQ(Bytes(split->first_right_key.begin(), split->first_right_key.end()),
              input.keys[c.left]);
    // Reading the last left key back from the built page checks the page contents, not only the
    // split's report.
    EXPECT_EQ(
        Bytes(left.leaf_key(c.left - 1).value().begin(), left.leaf_key(c.left - 1).value().end()),
        input.keys[c.left - 1]);
  }
}

TEST(LeafSplitTest, ClampedToU16Counts) {
  // 131070 empty pairs: two leaves of 65535.
  std::vector<LeafPair> tiny(2 * MAX_NODE_ENTRIES);
  // With every pair empty the byte rule gives no preference, and the count cap puts exactly 65535
  // on each side.
  EXPECT_EQ(leaf_split_point(tiny), MAX_NODE_ENTRIES);

  // 70000 pairs whose running sum reaches half the total at pair 100 (d = 101 before the clamp):
  // 101 one-byte pairs, then empty ones, then a last pair of 101 bytes.
  const Bytes one(1);
  const Bytes last(101);
  std::vector<LeafPair> skewed(70000);
  for (size_t i = 0; i < 101; ++i) skewed[i] = {one, {}};
  skewed.back() = {{}, last};
  // Unclamped, 101 pairs would go left and 69899 right, more than a leaf may hold, so the point
  // rises to 70000 - 65535 = 4465.
  EXPECT_EQ(leaf_split_point(skewed), 70000 - MAX_NODE_ENTRIES);

  // A real build of the 131070-pair split, with fixed 8-byte keys.
  std::vector<Bytes> keys;
  keys.reserve(tiny.size());
  for (size_t i = 0; i < tiny.size(); ++i) keys.push_back(u64_bytes(i));
  TestPageAllocator pages;
  // Fixed 8-byte keys and zero-byte values keep 131070 pairs within two pages of the allocator.
  LeafBuilder builder(pages, keys.size(), 8, 0);
  for (const Bytes& key : keys) builder.push(key, {});
  auto split = builder.build_split();
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(LeafAccessor::open(split->left, 8, 0)->num_pairs(), MAX_NODE_ENTRIES);
  const auto right = LeafAccessor::open(split->right, 8, 0).value();
  EXPECT_EQ(right.num_pairs(), MAX_NODE_ENTRIES);
  // Keys are u64_bytes(i), so the right page begins with key 65535, found at position 0.
  EXPECT_EQ(right.leaf_find_u64(MAX_NODE_ENTRIES).value(), (LeafFind{0, true}));
}

TEST(LeafBuilderTest, ExactSizeAndOrder) {
  TestPageAllocator pages(4096);
  const Bytes big(5000, 0x42);
  LeafBuilder builder(pages, 1, std::nullopt, std::nullopt);
  const Bytes key = bytes_of("k");
  builder.push(key, big);
  // A 4-byte header, a 4-byte key end and a 4-byte value end, then the 1-byte key and the
  // 5000-byte value: 5013 bytes.
  EXPECT_EQ(builder.required_size(), 4u + 4u + 4u + 1u + 5000u);
  auto page = builder.build();
  ASSERT_TRUE(page.has_value());
  // The allocator is asked for exactly the required size.
  EXPECT_EQ(pages.last_size(), 5013u);
  // 5013 bytes exceed the allocator's 4096, so the page is one order up.
  EXPECT_EQ(page->page_number().page_order, 1);
  const auto leaf = LeafAccessor::open(*page, std::nullopt, std::nullopt).value();
  EXPECT_EQ(leaf.total_length(), 5013u);
  EXPECT_EQ(leaf.leaf_entry(0)->value().value.size(), 5000u);
}

TEST(LeafBuilderTest, ReservedBytesZeroOnReusedBuffer) {
  // Every buffer starts filled with 0xEE, so any byte the builder should write but skips stays
  // visible.
  TestPageAllocator pages(4096, 0xEE);
  LeafBuilder leaf_builder(pages, 1, 8, std::nullopt);
  const Bytes key = u64_bytes(3);
  const Bytes value = bytes_of("v");
  leaf_builder.push(key, value);
  const auto leaf = leaf_builder.build().value();
  // Header byte 1 is reserved and must be zeroed even on a dirty buffer.
  EXPECT_EQ(leaf.bytes()[1], 0);
  // Used length is 4 header + 4 value end + 8 key + 1 value = 17, so index 17 is the first byte
  // left alone.
  EXPECT_EQ(leaf.bytes()[4 + 4 + 8 + 1], 0xEE);  // past the used length: untouched

  BranchBuilder branch_builder(pages, 2, 8);
  branch_builder.push_child(PageNumber{0, 1, 0}, 11);
  branch_builder.push_key(key);
  branch_builder.push_child(PageNumber{0, 2, 0}, 22);
  const auto branch = branch_builder.build().value();
  // Branch header bytes 1 and 4 through 7 are reserved and must be zeroed.
  for (const size_t i : {1, 4, 5, 6, 7}) EXPECT_EQ(branch.bytes()[i], 0) << i;
  // One 8-byte key and two children use 8 + 2 × 16 + 2 × 8 + 8 = 64 bytes, so byte 64 keeps the
  // fill.
  EXPECT_EQ(branch.bytes()[64], 0xEE);
}

TEST(LeafBuilderTest, PushAllExcept) {
  const std::vector<std::pair<Bytes, Bytes>> entries = {{bytes_of("a"), bytes_of("1")},
                                                        {bytes_of("b"), bytes_of("22")},
                                                        {bytes_of("c"), bytes_of("333")},
                                                        {bytes_of("d"), {}}};
  TestPageAllocator pages;
  LeafBuilder original(pages, entries.size(), std::nullopt, std::nullopt);
  for (const auto& [k, v] : entries) original.push(k, v);
  const PageMut source = original.build().value();
  const auto leaf = LeafAccessor::open(source, std::nullopt, std::nullopt).value();

  LeafBuilder copy(pages, 4, std::nullopt, std::nullopt);
  // An empty exclusion list copies every pair, and the rebuilt page equals the source up to its
  // used length.
  ASSERT_TRUE(copy.push_all_except(leaf, {}).has_value());
  const PageMut copied = copy.build().value();
  const size_t used = leaf.total_length();
  EXPECT_TRUE(
      std::equal(source.bytes().begin(), source.bytes().begin() + used, copied.bytes().begin()));

  // Indices refer to the source leaf: dropping b and d leaves a and c, so c sits at builder index
  // 1.
  const std::vector<size_t> excluded = {1, 3};
  LeafBuilder partial(pages, 4, std::nullopt, std::nullopt);
  ASSERT_TRUE(partial.push_all_except(leaf, excluded).has_value());
  ASSERT_EQ(partial.num_pairs(), 2u);
  EXPECT_EQ(Bytes(partial.pairs()[1].key.begin(), partial.pairs()[1].key.end()), bytes_of("c"));
}

TEST(LeafBuilderTest, AllocationFailureIsReturned) {
  TestPageAllocator pages;
  // The first allocation, for the left page, succeeds.
  pages.fail_at(1);  // the right page of the split
  LeafBuilder builder(pages, 2, std::nullopt, std::nullopt);
  const Bytes a = bytes_of("a");
  const Bytes b = bytes_of("b");
  builder.push(a, a);
  builder.push(b, b);
  const auto split = builder.build_split();
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().kind(), StorageError::Kind::Io);
  // Both allocation attempts are counted, the failed one included.
  EXPECT_EQ(pages.allocations(), 2u);
}

TEST(BranchBuilderTest, SplitByCount) {
  struct Case {
    size_t keys;
    size_t left_keys;
    size_t right_keys;
  };
  // Each row gives total keys, left keys and right keys. One key moves up as the middle, so left +
  // 1 + right = keys, with left = keys / 2.
  for (const Case& c : std::vector<Case>{{3, 1, 1}, {4, 2, 1}, {5, 2, 2}, {10, 5, 4}}) {
    std::vector<Bytes> keys;
    // Key i has i + 1 bytes, so n keys take n(n+1)/2 bytes in all: the figure passed to
    // branch_node_size.
    for (size_t i = 0; i < c.keys; ++i) keys.push_back(bytes_of(std::string(i + 1, 'k')));
    TestPageAllocator pages;
    // Capacity counts children, one more than keys.
    BranchBuilder builder(pages, c.keys + 1, std::nullopt);
    for (size_t i = 0; i < c.keys; ++i) {
      // Child i gets page index i and checksum i, so its position can be traced after the split.
      builder.push_child(PageNumber{0, static_cast<uint32_t>(i), 0}, i);
      builder.push_key(keys[i]);
    }
    builder.push_child(PageNumber{0, static_cast<uint32_t>(c.keys), 0}, c.keys);
    EXPECT_EQ(builder.required_size(),
              branch_node_size(c.keys, c.keys * (c.keys + 1) / 2, std::nullopt));
    auto split = builder.build_split();
    ASSERT_TRUE(split.has_value());
    const auto left = BranchAccessor::open(split->left, std::nullopt).value();
    const auto right = BranchAccessor::open(split->right, std::nullopt).value();
    EXPECT_EQ(left.num_keys(), c.left_keys);
    EXPECT_EQ(right.num_keys(), c.right_keys);
    EXPECT_EQ(split->middle_key, keys[c.left_keys]);
    // The middle key's child is the left page's last child; the right page starts after it.
    EXPECT_EQ(left.branch_child_page(c.left_keys), (PageNumber{0, uint32_t(c.left_keys), 0}));
    EXPECT_EQ(left.branch_child_checksum(c.left_keys), c.left_keys);
    EXPECT_EQ(right.branch_child_page(0), (PageNumber{0, uint32_t(c.left_keys + 1), 0}));
    // The left page holds the first left_keys keys, which total left_keys(left_keys+1)/2 bytes.
    EXPECT_EQ(left.total_length(),
              branch_node_size(c.left_keys, c.left_keys * (c.left_keys + 1) / 2, std::nullopt));
  }
}

TEST(BranchBuilderTest, CollectChildrenAndOwnedKeys) {
  TestPageAllocator pages;
  BranchBuilder first(pages, 3, std::nullopt);
  // DEFERRED_CHECKSUM is stored like any checksum and must survive the copy.
  first.push_child(PageNumber{0, 1, 0}, DEFERRED_CHECKSUM);
  // bytes_of returns a temporary, so the owned variant keeps the key inside the builder until
  // build.
  first.push_key_owned(bytes_of("m"));
  first.push_child(PageNumber{0, 2, 3}, 5);
  first.push_key_owned(bytes_of("t"));
  // Non-zero first and last PageNumber fields check that whole page numbers are copied.
  first.push_child(PageNumber{7, 3, 0}, 6);
  const PageMut built = first.build().value();
  const auto branch = BranchAccessor::open(built, std::nullopt).value();

  BranchBuilder copy(pages, branch.count_children(), std::nullopt);
  // collect_children takes every child and key of the source branch into the empty builder.
  ASSERT_TRUE(copy.collect_children(branch).has_value());
  EXPECT_EQ(copy.num_children(), 3u);
  const PageMut rebuilt = copy.build().value();
  EXPECT_TRUE(std::equal(built.bytes().begin(), built.bytes().begin() + branch.total_length(),
                         rebuilt.bytes().begin()));
  EXPECT_EQ(branch.branch_child_checksum(0), DEFERRED_CHECKSUM);
  EXPECT_EQ(branch.branch_child_page(1), (PageNumber{0, 2, 3}));
}

TEST(LeafRunTest, CollectsAtBothEndsAndRebuilds) {
  TestPageAllocator pages;
  const auto make_leaf = [&](const std::vector<std::pair<Bytes, Bytes>>& entries) {
    LeafBuilder builder(pages, entries.size(), std::nullopt, std::nullopt);
    for (const auto& [k, v] : entries) builder.push(k, v);
    return builder.build().value();
  };
  const std::vector<std::pair<Bytes, Bytes>> left = {
      {bytes_of("a"), bytes_of("1")}, {bytes_of("b"), bytes_of("22")}, {bytes_of("c"), {}}};
  const std::vector<std::pair<Bytes, Bytes>> right = {{bytes_of("d"), bytes_of("4444")},
                                                      {bytes_of("e"), bytes_of("5")}};
  const PageMut left_page = make_leaf(left);
  const PageMut right_page = make_leaf(right);

  LeafRunRewrite run;
  // The right leaf is collected first; with the flag true its pairs join at the run's end.
  ASSERT_TRUE(leaf_run_collect(
                  run, LeafAccessor::open(right_page, std::nullopt, std::nullopt).value(), {}, true)
                  .has_value());
  const std::vector<size_t> skip_b = {1};
  // The left leaf, with the flag false, joins at the front and skips its index 1 (b), so the run
  // reads a, c, d, e.
  ASSERT_TRUE(leaf_run_collect(run,
                               LeafAccessor::open(left_page, std::nullopt, std::nullopt).value(),
                               skip_b, false)
                  .has_value());
  std::vector<LeafPair> entries;
  leaf_run_entries(run, entries);
  ASSERT_EQ(entries.size(), 4u);
  const std::vector<Bytes> keys = {bytes_of("a"), bytes_of("c"), bytes_of("d"), bytes_of("e")};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(Bytes(entries[i].key.begin(), entries[i].key.end()), keys[i]);
  }
  // Values travel with their keys: d keeps 4444.
  EXPECT_EQ(Bytes(entries[2].value.begin(), entries[2].value.end()), bytes_of("4444"));

  // A damaged leaf leaves the run as it was.
  PageMut damaged = make_leaf(left);
  // Pair 0's key end at offset 4 is pushed to 1000. Opening still succeeds, but collecting the
  // pairs fails.
  page_bytes::store_u32(damaged.bytes_mut(), 4, 1000);
  const auto result = leaf_run_collect(
      run, LeafAccessor::open(damaged, std::nullopt, std::nullopt).value(), {}, true);
  ASSERT_FALSE(result.has_value());
  // A failed collect adds none of the damaged leaf's pairs.
  EXPECT_EQ(run.pairs.size(), 4u);
}

TEST(PageBuilderDeathTest, BrokenContractsAreFatal) {
  // The threadsafe style re-executes the test binary for each death statement instead of only
  // forking the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestPageAllocator pages;
  // A 7-byte key against a fixed key width of 8.
  EXPECT_DEATH(
      {
        LeafBuilder builder(pages, 1, 8, std::nullopt);
        builder.push(Bytes(7), {});
        (void)builder.build();
      },
      "key.len\\(\\) == fixed_key_size");
  // 131071 pairs cannot fit into two leaves of 65535.
  EXPECT_DEATH(
      {
        std::vector<LeafPair> pairs(2 * MAX_NODE_ENTRIES + 1);
        (void)leaf_split_point(pairs);
      },
      "self.pairs.len\\(\\) <= 2 \\* max_pairs");
  // Two keys cannot split: each side needs a key besides the promoted middle one.
  EXPECT_DEATH(
      {
        BranchBuilder builder(pages, 3, std::nullopt);
        const Bytes key = bytes_of("k");
        builder.push_child(PageNumber{}, 0);
        builder.push_key(key);
        builder.push_child(PageNumber{}, 0);
        builder.push_key(key);
        builder.push_child(PageNumber{}, 0);
        (void)builder.build_split();
      },
      "self.keys.len\\(\\) >= 3");
  // A branch with one child and no key cannot be built.
  EXPECT_DEATH(
      {
        BranchBuilder builder(pages, 1, std::nullopt);
        builder.push_child(PageNumber{}, 0);
        (void)builder.build();
      },
      "num_keys > 0");
}

}  // namespace
}  // namespace vost
