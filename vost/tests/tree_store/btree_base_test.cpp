/*
 * Checks the byte layout that write_leaf_page and write_branch_page produce, and how LeafAccessor
 * and BranchAccessor read, search, checksum and reject those pages. Each test builds a page with
 * the helpers below, damages or queries it, and compares offsets or error texts to values traced
 * by hand. Every accessor is opened as kPage, so its name "r0.5/0" appears in each expected
 * message. The second half drives NodePageWalk over an in-memory map of pages to check visit
 * order, read counts, the depth limit and how errors end a walk.
 */
#include "tree_store/btree_base.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "page_test_util.h"
#include "tree_store/page_builder.h"

namespace vost {
namespace {

using page_bytes::load_u32;
using page_bytes::load_u64;
using page_bytes::store_u16;
using page_bytes::store_u32;
using testing::bytes_of;
using testing::u64_bytes;
using Bytes = std::vector<uint8_t>;

// The page number given to every accessor; it appears only in error texts, and the checksum test
// shows it does not change the checksum.
constexpr PageNumber kPage{0, 5, 0};

std::vector<LeafPair> pairs_of(const std::vector<std::pair<Bytes, Bytes>>& entries) {
  std::vector<LeafPair> pairs;
  for (const auto& [k, v] : entries) pairs.push_back({k, v});
  return pairs;
}

// Writes the entries as a leaf into a zeroed buffer of page_len bytes; kw and vw are the fixed key
// and value widths, nullopt meaning variable width.
Bytes leaf_bytes(const std::vector<std::pair<Bytes, Bytes>>& entries, std::optional<uint32_t> kw,
                 std::optional<uint32_t> vw, size_t page_len = 4096) {
  Bytes page(page_len);
  write_leaf_page(page, kw, vw, pairs_of(entries));
  return page;
}

// Builds a branch with one more child than keys; child i points at page r1.(100+i)/0 and has
// checksum (1000+i) in the high 64 bits and (7+i) in the low 64 bits, so each field can be told
// apart in the golden tests.
Bytes branch_bytes(const std::vector<Bytes>& keys, std::optional<uint32_t> kw,
                   size_t page_len = 4096) {
  std::vector<BranchChild> children;
  for (size_t i = 0; i <= keys.size(); ++i) {
    children.push_back({PageNumber{1, static_cast<uint32_t>(100 + i), 0},
                        static_cast<Checksum>(1000 + i) << 64 | (7 + i)});
  }
  std::vector<std::span<const uint8_t>> key_views(keys.begin(), keys.end());
  Bytes page(page_len);
  write_branch_page(page, kw, children, key_views);
  return page;
}

// Fails the test unless the error is Corrupted, then yields its message so callers can compare the
// exact text.
std::string corruption_of(const StorageError& error) {
  EXPECT_EQ(error.kind(), StorageError::Kind::Corrupted);
  return error.corrupted_message();
}

// Fixed 8-byte keys drop the key-end table. The 4-byte header is followed by three value ends at
// 4, 8 and 12, keys at 16..40 and values from 40. The values are 1, 0 and 5 bytes long, so their
// ends are 41, 41 and 46, and 46 is the used length.
TEST(LeafLayoutTest, FixedKeysVariableValuesGolden) {
  const Bytes page = leaf_bytes(
      {{u64_bytes(1), Bytes(1, 0xA1)}, {u64_bytes(2), {}}, {u64_bytes(3), Bytes(5, 0xA3)}}, 8,
      std::nullopt);
  EXPECT_EQ(page[0], LEAF);
  EXPECT_EQ(load_u32(page, 4), 41u);
  EXPECT_EQ(load_u32(page, 8), 41u);
  EXPECT_EQ(load_u32(page, 12), 46u);
  EXPECT_EQ(load_u64(page, 16), 1u);
  EXPECT_EQ(load_u64(page, 32), 3u);
  EXPECT_EQ(page[40], 0xA1);
  EXPECT_EQ(page[41], 0xA3);

  const auto leaf = LeafAccessor::open(page, kPage, 8, std::nullopt);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(leaf->num_pairs(), 3u);
  EXPECT_EQ(leaf->total_length(), 46u);
  const std::vector<LeafEntryRange> expected = {
      {16, 24, 40, 41}, {24, 32, 41, 41}, {32, 40, 41, 46}};
  // Each LeafEntryRange is key start, key end, value start, value end; the empty second value
  // starts and ends at 41.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(leaf->leaf_entry_at(i).value(), expected[i]);
  EXPECT_EQ(leaf->leaf_entry_at(3).value(), std::nullopt);
  // leaf_value_start accepts one index past the last pair and gives the end of the value area; two
  // past is out of range.
  EXPECT_EQ(leaf->leaf_value_start(3).value(), 46u);
  EXPECT_EQ(leaf->leaf_value_start(4).value(), std::nullopt);
  EXPECT_EQ(leaf->leaf_length_of_keys(0, 3).value(), 24u);
  // Pairs 1 and 2 take two 8-byte keys plus values of 0 and 5 bytes, which makes 21; an empty
  // range is 0.
  EXPECT_EQ(leaf->leaf_length_of_pairs(1, 3).value(), 16u + 5u);
  EXPECT_EQ(leaf->leaf_length_of_pairs(2, 2).value(), 0u);
}

// With both widths fixed the page has no tables, so keys follow the 4-byte header directly at
// 4..20 and values fill 20..28.
TEST(LeafLayoutTest, BothWidthsFixedHasNoTables) {
  const Bytes page = leaf_bytes({{u64_bytes(7), Bytes(4, 1)}, {u64_bytes(9), Bytes(4, 2)}}, 8, 4);
  const auto leaf = LeafAccessor::open(page, kPage, 8, 4);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(leaf->leaf_entry_at(0).value(), (LeafEntryRange{4, 12, 20, 24}));
  EXPECT_EQ(leaf->leaf_entry_at(1).value(), (LeafEntryRange{12, 20, 24, 28}));
  EXPECT_EQ(leaf->total_length(), 4u + 2u * (8u + 4u));
  EXPECT_EQ(load_u64(page, 4), 7u);
}

// Two variable pairs: key ends at 4 and 8, value ends at 12 and 16, so the data starts at 20. "a"
// takes 20..21, "bc" 21..23, "xyz" 23..26, and the empty value ends at 26.
TEST(LeafLayoutTest, VariableKeysAndValues) {
  const Bytes page = leaf_bytes({{bytes_of("a"), bytes_of("xyz")}, {bytes_of("bc"), {}}},
                                std::nullopt, std::nullopt);
  // key ends at 4..12, value ends at 12..20, keys from 20, values from 23.
  EXPECT_EQ(load_u32(page, 4), 21u);
  EXPECT_EQ(load_u32(page, 8), 23u);
  EXPECT_EQ(load_u32(page, 12), 26u);
  EXPECT_EQ(load_u32(page, 16), 26u);
  const auto leaf = LeafAccessor::open(page, kPage, std::nullopt, std::nullopt);
  ASSERT_TRUE(leaf.has_value());
  const auto entry = leaf->leaf_entry(1).value();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(Bytes(entry->key.begin(), entry->key.end()), bytes_of("bc"));
  EXPECT_TRUE(entry->value.empty());
  EXPECT_EQ(leaf->total_length(), 26u);
}

// Three children of 16-byte checksums fill 8..56 after the 8-byte header, and three 8-byte page
// numbers fill 56..80. The two key ends come next, so the keys begin at 88: "a" ends at 89 and
// "bc" at 91.
TEST(BranchLayoutTest, TwoVariableKeysGolden) {
  const Bytes page = branch_bytes({bytes_of("a"), bytes_of("bc")}, std::nullopt);
  EXPECT_EQ(page[0], BRANCH);
  // Checksums at 8, 24, 40 (low half first); page numbers at 56, 64, 72; key ends at 80, 84.
  EXPECT_EQ(load_u64(page, 8), 7u);
  // The high half of child 0's checksum, 1000, sits right after its low half, 7.
  EXPECT_EQ(load_u64(page, 16), 1000u);
  EXPECT_EQ(load_u64(page, 40), 9u);
  EXPECT_EQ(load_u64(page, 56), (PageNumber{1, 100, 0}.to_u64()));
  EXPECT_EQ(load_u64(page, 72), (PageNumber{1, 102, 0}.to_u64()));
  EXPECT_EQ(load_u32(page, 80), 89u);
  EXPECT_EQ(load_u32(page, 84), 91u);
  EXPECT_EQ(page[88], 'a');
  EXPECT_EQ(page[89], 'b');

  const auto branch = BranchAccessor::open(page, kPage, std::nullopt);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->num_keys(), 2u);
  EXPECT_EQ(branch->count_children(), 3u);
  EXPECT_EQ(branch->total_length(), 91u);
  EXPECT_EQ(branch->branch_key(1).value().value().size(), 2u);
  // Two keys give valid key indexes 0 and 1 and child indexes 0 to 2; one past either range reads
  // as nullopt rather than an error.
  EXPECT_EQ(branch->branch_key(2).value(), std::nullopt);
  EXPECT_EQ(branch->branch_child_page(2), (PageNumber{1, 102, 0}));
  EXPECT_EQ(branch->branch_child_page(3), std::nullopt);
  EXPECT_EQ(branch->branch_child_checksum(1), (static_cast<Checksum>(1001) << 64 | 8));
  // branch_child_pages takes a half-open index range; an end below the start gives an empty list.
  EXPECT_EQ(branch->branch_child_pages(1, 3), (std::vector<PageNumber>{{1, 101, 0}, {1, 102, 0}}));
  EXPECT_TRUE(branch->branch_child_pages(2, 1).empty());
}

// One fixed 8-byte key and two children: checksums take 8..40 and page numbers 40..56. With no
// key-end table the key fills 56..64, and 64 is the used length.
TEST(BranchLayoutTest, FixedKeysUsedLength) {
  const Bytes page = branch_bytes({u64_bytes(10)}, 8);
  const auto branch = BranchAccessor::open(page, kPage, 8);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->total_length(), 64u);
  EXPECT_EQ(branch->key_range(0).value(), (ByteRange{56, 64}));
}

// The keys are b, d and f. leaf_find gives the position of the query, or where it would go, and
// whether it was present. before_key gives the first position whose key is at least the query, and
// after_key the first whose key is greater. An equal key therefore falls between the two results,
// as with "b" giving 0 and 1.
TEST(LeafSearchTest, FindAndBoundPositions) {
  const Bytes page = leaf_bytes({{bytes_of("b"), bytes_of("1")},
                                 {bytes_of("d"), bytes_of("2")},
                                 {bytes_of("f"), bytes_of("3")}},
                                std::nullopt, std::nullopt);
  const auto leaf = LeafAccessor::open(page, kPage, std::nullopt, std::nullopt).value();
  const KeyFormat format = KeyFormat::bytes();
  struct Case {
    const char* query;
    LeafFind find;
    size_t before;
    size_t after;
  };
  const std::vector<Case> cases = {
      {"a", {0, false}, 0, 0}, {"b", {0, true}, 0, 1},   {"c", {1, false}, 1, 1},
      {"d", {1, true}, 1, 2},  {"f", {2, true}, 2, 3},   {"g", {3, false}, 3, 3},
      {"", {0, false}, 0, 0},  {"bb", {1, false}, 1, 1},
  };
  for (const Case& c : cases) {
    const Bytes query = bytes_of(c.query);
    EXPECT_EQ(leaf.leaf_find(format, query).value(), c.find) << c.query;
    EXPECT_EQ(leaf.leaf_bound_position(format, CursorTarget::before_key(query)).value(), c.before)
        << c.query;
    EXPECT_EQ(leaf.leaf_bound_position(format, CursorTarget::after_key(query)).value(), c.after)
        << c.query;
  }
  // Start and end targets ignore keys and give the first position and the count of pairs.
  EXPECT_EQ(leaf.leaf_bound_position(format, CursorTarget::start()).value(), 0u);
  EXPECT_EQ(leaf.leaf_bound_position(format, CursorTarget::end()).value(), 3u);
}

// leaf_find_u64 places 2 between 1 and 256 at position 1; 70000 is past every key, so it gives the
// count, 3.
TEST(LeafSearchTest, U64KeysCompareNumerically) {
  // 1, 256 and 65536 in key order; bytewise their little-endian forms sort the other way.
  const Bytes page = leaf_bytes({{u64_bytes(1), {}}, {u64_bytes(256), {}}, {u64_bytes(65536), {}}},
                                8, std::nullopt);
  const auto leaf = LeafAccessor::open(page, kPage, 8, std::nullopt).value();
  EXPECT_EQ(leaf.leaf_find_u64(256).value(), (LeafFind{1, true}));
  EXPECT_EQ(leaf.leaf_find_u64(2).value(), (LeafFind{1, false}));
  EXPECT_EQ(leaf.leaf_find_u64(70000).value(), (LeafFind{3, false}));
  EXPECT_EQ(leaf.leaf_find_u64(0).value(), (LeafFind{0, false}));
}

// A query equal to a separator is routed to the child on its left: "b" goes to child 0 and "d" to
// child 1. Only keys above the last separator reach child 2.
TEST(BranchSearchTest, ChildForKey) {
  const Bytes page = branch_bytes({bytes_of("b"), bytes_of("d")}, std::nullopt);
  const auto branch = BranchAccessor::open(page, kPage, std::nullopt).value();
  const std::vector<std::pair<const char*, size_t>> cases = {{"a", 0}, {"b", 0}, {"c", 1},
                                                             {"d", 1}, {"e", 2}, {"", 0}};
  for (const auto& [query, child] : cases) {
    const auto found = branch.branch_child_for_key(KeyFormat::bytes(), bytes_of(query)).value();
    EXPECT_EQ(found.index, child) << query;
    EXPECT_EQ(found.page, (PageNumber{1, static_cast<uint32_t>(100 + child), 0})) << query;
  }

  // Numeric branch keys 1 and 256: 2 lies between them, so it goes to child 1, and 257 lies past
  // both, so it goes to child 2.
  const Bytes numeric = branch_bytes({u64_bytes(1), u64_bytes(256)}, 8);
  const auto u64_branch = BranchAccessor::open(numeric, kPage, 8).value();
  EXPECT_EQ(u64_branch.branch_child_for_u64(2).value().index, 1u);
  EXPECT_EQ(u64_branch.branch_child_for_u64(257).value().index, 2u);

  // Empty keys all compare equal: the first midpoint answers.
  const Bytes empty = branch_bytes({{}, {}, {}, {}}, 0);
  // The four keys of width 0 are all empty, so they all equal the empty query. The search stops at
  // its first probe, index 2 of four keys, and child 2 is the answer.
  const auto empty_branch = BranchAccessor::open(empty, kPage, 0).value();
  EXPECT_EQ(empty_branch.branch_child_for_key(KeyFormat::empty(), {}).value().index, 2u);
}

// The separator lies above "appz", which still routes left, while "apricot" routes right. Any key
// from the left child still goes left after the separator is shortened.
TEST(BranchSearchTest, ShortenedSeparatorRoutesBothSides) {
  // A separator between "apple" (left) and "apricot" (right) that is neither of them.
  const Bytes separator =
      separator_between(KeyFormat::bytes(), bytes_of("apple"), bytes_of("apricot"));
  const Bytes page = branch_bytes({separator}, std::nullopt);
  const auto branch = BranchAccessor::open(page, kPage, std::nullopt).value();
  EXPECT_EQ(branch.branch_child_for_key(KeyFormat::bytes(), bytes_of("apple")).value().index, 0u);
  EXPECT_EQ(branch.branch_child_for_key(KeyFormat::bytes(), bytes_of("appz")).value().index, 0u);
  EXPECT_EQ(branch.branch_child_for_key(KeyFormat::bytes(), bytes_of("apricot")).value().index, 1u);
}

// Only the LEAF and BRANCH values of byte 0 are accepted; any other byte makes check_page_type and
// both accessors fail.
TEST(PageTypeTest, InvalidTypeBytes) {
  for (const uint8_t type : {uint8_t{0}, uint8_t{3}, uint8_t{255}}) {
    Bytes page(64);
    page[0] = type;
    const auto result = check_page_type(page, kPage);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(corruption_of(result.error()),
              "Invalid page type byte " + std::to_string(type) + " for page r0.5/0");
    EXPECT_FALSE(LeafAccessor::open(page, kPage, std::nullopt, std::nullopt).has_value());
    EXPECT_FALSE(BranchAccessor::open(page, kPage, std::nullopt).has_value());
  }
  // check_page_type reads only byte 0, so an 8-byte buffer is enough.
  Bytes leaf(8);
  leaf[0] = LEAF;
  EXPECT_EQ(check_page_type(leaf, kPage).value(), PageType::Leaf);
  leaf[0] = BRANCH;
  EXPECT_EQ(check_page_type(leaf, kPage).value(), PageType::Branch);
}

// Each kind of damage an accessor meets, with the text it reports.
TEST(DamagedPageTest, LeafDamageIsCorrupted) {
  // In a 64-byte page, 4 header bytes and six 4-byte table entries take 28 bytes, so the keys sit
  // at 28..34 and the values at 34..43. The used length is 43 and bytes 43..64 are slack.
  const std::vector<std::pair<Bytes, Bytes>> entries = {{bytes_of("k0"), bytes_of("v0")},
                                                        {bytes_of("k1"), bytes_of("v11")},
                                                        {bytes_of("k2"), bytes_of("v222")}};
  // Tables: key ends at 4, 8, 12 = [30, 32, 34]; value ends at 16, 20, 24 = [36, 39, 43].
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string open_error;  // empty: opening succeeds and reading pair `bad_pair` fails
    size_t bad_pair = 0;
    std::string read_error;
  };
  // Cases with an open_error show what open itself validates: the pair count, the last value end
  // against the page size, and the last key end against the tables and the used length. The other
  // cases open cleanly and fail only when the damaged pair is read: a key end of 33 that passes
  // the next end of 32, a first key end of 3 inside the tables, a key end of 40 past the value
  // area at 34, and a value end of 60 past 43.
  const std::vector<Case> cases = {
      {"type byte", [](Bytes& p) { p[0] = 9; }, "Invalid page type byte 9 for page r0.5/0", 0, ""},
      {"zero count", [](Bytes& p) { store_u16(p, 2, 0); },
       "Leaf page r0.5/0 corrupted. Number of pairs is zero", 0, ""},
      {"count past page", [](Bytes& p) { store_u16(p, 2, 0xFFFF); },
       "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 65534", 0, ""},
      {"last value end past page", [](Bytes& p) { store_u32(p, 24, 65); },
       "Leaf page r0.5/0 corrupted. Last offset 65 beyond end of data 64", 0, ""},
      {"value area past used length", [](Bytes& p) { store_u32(p, 12, 44); },
       "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 2", 0, ""},
      {"value area before key area", [](Bytes& p) { store_u32(p, 12, 20); },
       "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 2", 0, ""},
      {"key end decreasing", [](Bytes& p) { store_u32(p, 4, 33); }, "", 1,
       "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 1"},
      {"first key end inside tables", [](Bytes& p) { store_u32(p, 4, 3); }, "", 0,
       "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 0"},
      {"key end past value area", [](Bytes& p) { store_u32(p, 8, 40); }, "", 1,
       "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 1"},
      {"value end past used length", [](Bytes& p) { store_u32(p, 16, 60); }, "", 0,
       "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 0"},
  };
  // A fresh page is built for each case, so only one field is damaged at a time.
  for (const Case& c : cases) {
    Bytes page = leaf_bytes(entries, std::nullopt, std::nullopt, 64);
    c.damage(page);
    const auto leaf = LeafAccessor::open(page, kPage, std::nullopt, std::nullopt);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(leaf.has_value()) << c.name;
      EXPECT_EQ(corruption_of(leaf.error()), c.open_error) << c.name;
      continue;
    }
    ASSERT_TRUE(leaf.has_value()) << c.name;
    const auto entry = leaf->leaf_entry(c.bad_pair);
    ASSERT_FALSE(entry.has_value()) << c.name;
    EXPECT_EQ(corruption_of(entry.error()), c.read_error) << c.name;
  }
}

// A 96-byte page with keys "b" and "dd": the header, three checksums and three page numbers end at
// 80, and the key ends at 80 and 84 put the keys at 88..89 and 89..91.
TEST(DamagedPageTest, BranchDamageIsCorrupted) {
  // Keys "b", "dd": key ends at 80, 84 = [89, 91]; used length 91.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string open_error;
    size_t bad_key = 0;
    std::string read_error;
  };
  // Open checks the key count and the last key end, which must not pass the page at 96 or fall
  // inside the tables as 40 does. A first key end of 92 past the second end of 91, or of 10 inside
  // the tables, passes open and fails only when that key is read.
  const std::vector<Case> cases = {
      {"type byte", [](Bytes& p) { p[0] = 0; }, "Invalid page type byte 0 for page r0.5/0", 0, ""},
      {"zero count", [](Bytes& p) { store_u16(p, 2, 0); },
       "Branch page r0.5/0 corrupted. Number of keys is zero", 0, ""},
      {"count past page", [](Bytes& p) { store_u16(p, 2, 50); },
       "Branch page r0.5/0 corrupted. Can't find offset for key 49", 0, ""},
      {"last key end past page", [](Bytes& p) { store_u32(p, 84, 97); },
       "Branch page r0.5/0 corrupted. Last offset 97 beyond end of data 96", 0, ""},
      {"last key end inside tables", [](Bytes& p) { store_u32(p, 84, 40); },
       "Branch page r0.5/0 corrupted. Can't find offset for key 1", 0, ""},
      {"key end decreasing", [](Bytes& p) { store_u32(p, 80, 92); }, "", 1,
       "Branch page r0.5/0 corrupted. Can't find offset for key 1"},
      {"first key end inside tables", [](Bytes& p) { store_u32(p, 80, 10); }, "", 0,
       "Branch page r0.5/0 corrupted. Can't find offset for key 0"},
  };
  // One damaged field per case, on a freshly built page, as in the leaf test.
  for (const Case& c : cases) {
    Bytes page = branch_bytes({bytes_of("b"), bytes_of("dd")}, std::nullopt, 96);
    c.damage(page);
    const auto branch = BranchAccessor::open(page, kPage, std::nullopt);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(branch.has_value()) << c.name;
      EXPECT_EQ(corruption_of(branch.error()), c.open_error) << c.name;
      continue;
    }
    ASSERT_TRUE(branch.has_value()) << c.name;
    const auto key = branch->branch_key(c.bad_key);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(corruption_of(key.error()), c.read_error) << c.name;
  }
}

// The allocator-state format checks the keys it compares. The search for the good key compares it
// with pair 1 on the way, and that key's bytes are rejected, so the lookup fails instead of
// returning a position.
TEST(DamagedPageTest, MalformedSystemKeyIsCorrupted) {
  const Bytes good = {3, 1, 0, 0, 0};
  const Bytes bad = {9, 0, 0, 0, 0};
  const Bytes page = leaf_bytes({{good, {}}, {bad, {}}, {Bytes{4, 0, 0, 0, 0}, {}}}, 5, 0);
  const auto leaf = LeafAccessor::open(page, kPage, 5, 0).value();
  const auto found = leaf.leaf_find(KeyFormat::allocator_state_key(), good);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(corruption_of(found.error()), "Leaf page r0.5/0 corrupted. Invalid key in pair 1");
}

// Checksums cover exactly [0, used length).
TEST(PageChecksumTest, CoversUsedBytesOnly) {
  // Both pages hold the same used bytes under different page numbers and buffer sizes. Bytes past
  // the used length and the page number must not affect the checksum.
  const std::vector<std::pair<Bytes, Bytes>> entries = {{bytes_of("a"), bytes_of("one")},
                                                        {bytes_of("b"), bytes_of("two")}};
  const Bytes small = leaf_bytes(entries, std::nullopt, std::nullopt, 4096);
  Bytes large = leaf_bytes(entries, std::nullopt, std::nullopt, 8192);
  large[5000] = 0x55;  // stale bytes past the used length
  const auto a = leaf_checksum(small, kPage, std::nullopt, std::nullopt).value();
  const auto b = leaf_checksum(large, PageNumber{0, 2, 1}, std::nullopt, std::nullopt).value();
  EXPECT_EQ(a, b);
  const size_t used = LeafAccessor::open(small, kPage, std::nullopt, std::nullopt)->total_length();
  // The checksum equals a plain checksum_of over the first total_length bytes.
  EXPECT_EQ(a, checksum_of(std::span<const uint8_t>(small).first(used)));

  Bytes changed = small;
  changed[1] = 1;  // the reserved byte is hashed as it stands
  EXPECT_NE(leaf_checksum(changed, kPage, std::nullopt, std::nullopt).value(), a);

  // A branch with one fixed 8-byte key has a used length of 64, as in FixedKeysUsedLength, so only
  // those 64 bytes are hashed.
  const Bytes branch = branch_bytes({u64_bytes(1)}, 8);
  EXPECT_EQ(branch_checksum(branch, kPage, 8).value(),
            checksum_of(std::span<const uint8_t>(branch).first(64)));
}

// leaf_checksum and branch_checksum check the same fields as the accessors and report them with
// the same texts.
TEST(PageChecksumTest, DamageTexts) {
  Bytes zero = leaf_bytes({{bytes_of("a"), bytes_of("1")}}, std::nullopt, std::nullopt);
  store_u16(zero, 2, 0);
  EXPECT_EQ(corruption_of(leaf_checksum(zero, kPage, std::nullopt, std::nullopt).error()),
            "Leaf page r0.5/0 corrupted. Number of pairs is zero");

  // Last value end one byte past a 64-byte page.
  Bytes past = leaf_bytes({{bytes_of("a"), bytes_of("1")}, {bytes_of("b"), bytes_of("2")}},
                          std::nullopt, std::nullopt, 64);
  // With two variable pairs the value ends sit at 12 and 16, so offset 16 holds the last value
  // end; here it points one byte past the page.
  store_u32(past, 4 + 8 + 4, 65);
  EXPECT_EQ(corruption_of(leaf_checksum(past, kPage, std::nullopt, std::nullopt).error()),
            "Leaf page r0.5/0 corrupted. Last offset 65 beyond end of data 64");

  Bytes missing(40);
  missing[0] = LEAF;
  store_u16(missing, 2, 9);  // value-end[8] would be at 72
  EXPECT_EQ(corruption_of(leaf_checksum(missing, kPage, std::nullopt, std::nullopt).error()),
            "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 8");

  Bytes short_branch(64);
  short_branch[0] = BRANCH;
  // Two keys need three checksums and three page numbers, which end at 80, so the key ends would
  // sit at 80 and 84, past a 64-byte page.
  store_u16(short_branch, 2, 2);  // key-end[1] would be at 84
  EXPECT_EQ(corruption_of(branch_checksum(short_branch, kPage, std::nullopt).error()),
            "Branch page r0.5/0 corrupted. Can't find offset for key 1");
  store_u16(short_branch, 2, 0);
  EXPECT_EQ(corruption_of(branch_checksum(short_branch, kPage, std::nullopt).error()),
            "Branch page r0.5/0 corrupted. Number of keys is zero");
  // Two fixed 8-byte keys need 96 bytes; the page holds 95.
  const Bytes wide = branch_bytes({u64_bytes(1), u64_bytes(2)}, 8, 96);
  // The page was written at 96 bytes, so its fields are sound; only the 95-byte view makes the
  // last key end, 96, overrun the data.
  EXPECT_EQ(
      corruption_of(branch_checksum(std::span<const uint8_t>(wide).first(95), kPage, 8).error()),
      "Branch page r0.5/0 corrupted. Last offset 96 beyond end of data 95");
}

TEST(BoxedTableErrorTest, NamesTheStoredWidth) {
  EXPECT_EQ(to_string(boxed_table_error("u64", 16)),
            "Current definition of u64 does not match stored definition (width=Some(16))");
}

// ---- Walk -----------------------------------------------------------------------------------

class PageMap {
 public:
  // Pages are kept by their u64 form and shared as const buffers, so every PageImpl handed out
  // points at the same bytes.
  void put(PageNumber number, Bytes bytes) {
    pages_[number.to_u64()] = std::make_shared<const Bytes>(std::move(bytes));
  }
  // The returned reader captures this, so the map must outlive every walk that uses it. Each call
  // counts one read, and an unknown page number gives a Corrupted "missing page" error, which the
  // walk passes on unchanged.
  NodePageReader reader() {
    return [this](PageNumber number) -> std::expected<PageImpl, StorageError> {
      ++reads_;
      const auto it = pages_.find(number.to_u64());
      if (it == pages_.end()) return std::unexpected(StorageError::corrupted("missing page"));
      return PageImpl(it->second, number);
    };
  }
  [[nodiscard]] size_t reads() const { return reads_; }

 private:
  std::map<uint64_t, std::shared_ptr<const Bytes>> pages_;
  size_t reads_ = 0;
};

PageNumber page_no(uint32_t index) { return PageNumber{0, index, 0}; }

// Builds a branch over the given children, with zero checksums, 8-byte keys 0..n-2 and a 512-byte
// page; the key values matter only as valid separators.
Bytes branch_over(const std::vector<PageNumber>& children) {
  std::vector<BranchChild> kids;
  for (const PageNumber& child : children) kids.push_back({child, 0});
  std::vector<Bytes> keys;
  for (size_t i = 0; i + 1 < children.size(); ++i) keys.push_back(u64_bytes(i));
  std::vector<std::span<const uint8_t>> views(keys.begin(), keys.end());
  Bytes page(512);
  write_branch_page(page, 8, kids, views);
  return page;
}

Bytes one_leaf() { return leaf_bytes({{u64_bytes(1), bytes_of("v")}}, 8, std::nullopt, 512); }

// Collects page numbers until the walk yields nullopt, which ends it, or an error, which is
// returned in place of the list. The step cap turns a walk that never ends into a test failure
// rather than a hang.
std::expected<std::vector<PageNumber>, StorageError> walk_all(PageMap& map, PageNumber root) {
  NodePageWalk walk(map.reader(), root);
  std::vector<PageNumber> seen;
  for (size_t step = 0; step < 100000; ++step) {
    auto next = walk.get_node_page();
    if (!next) return std::unexpected(next.error());
    if (!next->has_value()) return seen;
    seen.push_back(**next);
  }
  ADD_FAILURE() << "walk did not end";
  return seen;
}

TEST(NodePageWalkTest, PreOrderLeftToRight) {
  PageMap single;
  single.put(page_no(1), one_leaf());
  EXPECT_EQ(walk_all(single, page_no(1)).value(), std::vector<PageNumber>{page_no(1)});

  PageMap map;
  map.put(page_no(1), branch_over({page_no(2), page_no(3)}));
  map.put(page_no(2), branch_over({page_no(4), page_no(5)}));
  map.put(page_no(3), branch_over({page_no(6), page_no(7)}));
  for (uint32_t leaf = 4; leaf <= 7; ++leaf) map.put(page_no(leaf), one_leaf());
  // Pre-order visits each branch before its children and left before right, and the seven reads
  // show each page is read exactly once.
  EXPECT_EQ(walk_all(map, page_no(1)).value(),
            (std::vector<PageNumber>{page_no(1), page_no(2), page_no(4), page_no(5), page_no(3),
                                     page_no(6), page_no(7)}));
  EXPECT_EQ(map.reads(), 7u);
}

// A chain of branches whose child 0 leads one level further down and whose child 1 is a leaf.
PageMap chain_with_leaf_at_depth(uint32_t depth) {
  // The leaf is shared: it is child 1 of every branch and also child 0 of the deepest branch, so
  // the walk visits it depth + 1 times.
  PageMap map;
  const PageNumber leaf = page_no(100000);
  map.put(leaf, one_leaf());
  for (uint32_t level = 0; level < depth; ++level) {
    const PageNumber below = level + 1 == depth ? leaf : page_no(level + 1);
    map.put(page_no(level), branch_over({below, leaf}));
  }
  return map;
}

TEST(NodePageWalkTest, DepthLimit) {
  // With depth equal to MAX_WALK_DEPTH, the walk lists the depth branches and depth + 1 leaf
  // visits, so 2 * depth + 1 pages in total.
  PageMap deep_enough = chain_with_leaf_at_depth(MAX_WALK_DEPTH);
  const auto walked = walk_all(deep_enough, page_no(0));
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->size(), 2 * MAX_WALK_DEPTH + 1);

  // One more level of branches makes the walk fail with the depth error instead.
  PageMap too_deep = chain_with_leaf_at_depth(MAX_WALK_DEPTH + 1);
  const auto failed = walk_all(too_deep, page_no(0));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(corruption_of(failed.error()), "Btree exceeded maximum depth");

  // A branch that names itself loops until the depth limit stops it.
  PageMap cycle;
  // A self-naming branch never reaches a leaf; the depth limit is the only thing that ends the
  // walk.
  cycle.put(page_no(1), branch_over({page_no(1), page_no(1)}));
  const auto looped = walk_all(cycle, page_no(1));
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(corruption_of(looped.error()), "Btree exceeded maximum depth");
}

TEST(NodePageWalkTest, ErrorsEndTheWalk) {
  PageMap map;
  Bytes bad(512);
  bad[0] = 7;
  map.put(page_no(1), branch_over({page_no(2), page_no(3)}));
  map.put(page_no(2), bad);
  map.put(page_no(3), one_leaf());
  NodePageWalk walk(map.reader(), page_no(1));
  // The root is yielded before its children are read; the bad child's error names that child,
  // r0.2/0.
  EXPECT_EQ(walk.get_node_page().value(), page_no(1));
  const auto failed = walk.get_node_page();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(corruption_of(failed.error()), "Invalid page type byte 7 for page r0.2/0");
  // After an error the walk is finished: the next call yields nullopt and page 3 is never visited.
  EXPECT_EQ(walk.get_node_page().value(), std::nullopt);

  PageMap missing;
  missing.put(page_no(1), branch_over({page_no(2), page_no(3)}));
  // The missing page's own error text reaches the caller unchanged.
  const auto result = walk_all(missing, page_no(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(corruption_of(result.error()), "missing page");
}

}  // namespace
}  // namespace vost
