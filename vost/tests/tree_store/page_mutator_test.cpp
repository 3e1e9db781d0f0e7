/*
 * Checks in-place page edits against fresh builds. A leaf or branch is written into a detached
 * page and edited through LeafMutator or BranchMutator. Its bytes up to the used length are then
 * compared with a page freshly written from the expected entries. leaf_fits_insert_in_place and
 * leaf_fits_replace_in_place are probed at the count and byte limits. A seeded random test mixes
 * the four leaf edits over six width shapes, applying only edits the fit checks allow. Several
 * edited pages start filled with non-zero bytes while reference pages start zeroed, so stale bytes
 * inside the used range show up. Death tests pin the fatal messages for broken contracts, among
 * them editing while another handle shares the buffer.
 */
#include "tree_store/page_mutator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <vector>

#include "../test_seed.h"
#include "page_test_util.h"
#include "tree_store/page_builder.h"

namespace vost {
namespace {

using testing::bytes_of;
using testing::detached_page;
using testing::u64_bytes;
using Bytes = std::vector<uint8_t>;
using Entries = std::vector<std::pair<Bytes, Bytes>>;

// nullopt means variable width; a number is the byte width shared by every key, or by every value.
struct Widths {
  std::optional<uint32_t> key;
  std::optional<uint32_t> value;
};

// Page number is {0, 9, order}. The length must hold the entries, and fill covers bytes the leaf
// does not write.
PageMut page_with(const Entries& entries, Widths widths, size_t length = 4096, uint8_t order = 0,
                  uint8_t fill = 0) {
  // fill sets every byte of the new page before the leaf is written over it.
  PageMut page = detached_page(length, PageNumber{0, 9, order}, fill);
  std::vector<LeafPair> pairs;
  for (const auto& [k, v] : entries) pairs.push_back({k, v});
  write_leaf_page(page.bytes_mut(), widths.key, widths.value, pairs);
  return page;
}

// The bytes a freshly built leaf with these entries has up to its used length.
Bytes fresh_leaf(const Entries& entries, Widths widths) {
  // 64 KiB holds every entry set in these tests, so the reference never runs short of room.
  const PageMut page = page_with(entries, widths, 1 << 16);
  const auto leaf = LeafAccessor::open(page, widths.key, widths.value).value();
  return Bytes(page.bytes().begin(), page.bytes().begin() + leaf.total_length());
}

// Bytes past the used length are ignored, since edited and reference pages may differ there.
Bytes used_bytes(const PageMut& page, Widths widths) {
  const auto leaf = LeafAccessor::open(page, widths.key, widths.value).value();
  return Bytes(page.bytes().begin(), page.bytes().begin() + leaf.total_length());
}

// Each edit opens a new mutator, so every edit starts from the page as it now stands.
LeafMutator mutator(PageMut& page, Widths widths) {
  return LeafMutator::open(page, widths.key, widths.value).value();
}

const Widths kVariable{std::nullopt, std::nullopt};

// Keys b, d and f leave gaps for a, c, e and g, so an insert at any position keeps order; f has an
// empty value.
Entries three_entries() {
  return {{bytes_of("b"), bytes_of("22")}, {bytes_of("d"), bytes_of("4444")}, {bytes_of("f"), {}}};
}

TEST(LeafMutatorTest, InsertAtEachPositionEqualsFreshBuild) {
  for (size_t position = 0; position <= 3; ++position) {
    Entries entries = three_entries();
    // Filled with 0xCC so that any byte the insert should have written inside the used range would
    // differ from the zero-filled reference.
    PageMut page = page_with(entries, kVariable, 4096, 0, 0xCC);
    // 'a' + 2 × position gives a, c, e, g for positions 0 to 3, each sorting into its target slot.
    const Bytes key = bytes_of(std::string(1, static_cast<char>('a' + 2 * position)));
    const Bytes value = bytes_of("new");
    mutator(page, kVariable).insert(position, key, value);
    entries.insert(entries.begin() + static_cast<ptrdiff_t>(position), {key, value});
    EXPECT_EQ(used_bytes(page, kVariable), fresh_leaf(entries, kVariable)) << position;
  }
}

TEST(LeafMutatorTest, BothWidthsFixedMovesOnlyKeysAndValues) {
  const Widths fixed{8, 2};
  Entries entries = {{u64_bytes(1), bytes_of("aa")}, {u64_bytes(5), bytes_of("bb")}};
  PageMut page = page_with(entries, fixed);
  mutator(page, fixed).insert(1, u64_bytes(3), bytes_of("cc"));
  entries.insert(entries.begin() + 1, {u64_bytes(3), bytes_of("cc")});
  const Bytes bytes = used_bytes(page, fixed);
  // Header 4 plus three pairs of 8 key and 2 value bytes; with both widths fixed there is no
  // offset table.
  EXPECT_EQ(bytes.size(), 4u + 3u * 10u);
  EXPECT_EQ(bytes, fresh_leaf(entries, fixed));
}

TEST(LeafMutatorTest, RemoveAndRemoveMany) {
  Entries entries = three_entries();
  PageMut page = page_with(entries, kVariable);
  mutator(page, kVariable).remove(0);
  entries.erase(entries.begin());
  EXPECT_EQ(used_bytes(page, kVariable), fresh_leaf(entries, kVariable));

  Entries four = {{bytes_of("a"), bytes_of("1")},
                  {bytes_of("bb"), bytes_of("22")},
                  {bytes_of("ccc"), bytes_of("333")},
                  {bytes_of("dddd"), bytes_of("4444")}};
  PageMut many = page_with(four, kVariable);
  // Removing indices 0 and 2 drops a and ccc, leaving bb and dddd.
  const std::vector<size_t> indices = {0, 2};
  mutator(many, kVariable).remove_many(indices);
  EXPECT_EQ(used_bytes(many, kVariable), fresh_leaf({four[1], four[3]}, kVariable));
}

TEST(LeafMutatorTest, UpdateValueGrowsAndShrinks) {
  Entries entries = three_entries();
  PageMut page = page_with(entries, kVariable);
  // The value of d grows from 4 to 12 bytes, shifting the bytes after it.
  mutator(page, kVariable).update_value(1, bytes_of("longer value"));
  entries[1].second = bytes_of("longer value");
  EXPECT_EQ(used_bytes(page, kVariable), fresh_leaf(entries, kVariable));
  // Shrinking a value to empty must also match a fresh build.
  mutator(page, kVariable).update_value(0, {});
  entries[0].second = {};
  EXPECT_EQ(used_bytes(page, kVariable), fresh_leaf(entries, kVariable));
}

TEST(LeafFitTest, InsertAndReplace) {
  // 65535 pairs: the count is at its limit.
  const Widths fixed{8, 0};
  Entries full;
  for (uint64_t i = 0; i < MAX_NODE_ENTRIES; ++i) full.push_back({u64_bytes(i), {}});
  // An order-8 page of 1 MiB holds 65535 × 8 + 4 bytes with room to spare, so only the pair count
  // blocks the insert.
  const PageMut crowded = page_with(full, fixed, 1 << 20, 8);
  const auto crowded_leaf = LeafAccessor::open(crowded, 8, 0).value();
  EXPECT_FALSE(leaf_fits_insert_in_place(crowded_leaf, MAX_NODE_ENTRIES, 8, 0));

  // An order-1 leaf with room: appending fits, inserting before the end does not.
  const PageMut large = page_with(three_entries(), kVariable, 8192, 1);
  const auto large_leaf = LeafAccessor::open(large, std::nullopt, std::nullopt).value();
  // Arguments are position, key length and value length.
  EXPECT_TRUE(leaf_fits_insert_in_place(large_leaf, 3, 1, 1));
  EXPECT_FALSE(leaf_fits_insert_in_place(large_leaf, 0, 1, 1));

  // A page filled to the last byte: a shorter value always fits, a longer one or a new pair not.
  const Entries one = {{bytes_of("k"), Bytes(100, 1)}};
  // 113 bytes, exactly full: header 4, two 4-byte offsets, 1 key byte, 100 value bytes.
  const PageMut tight = page_with(one, kVariable, 4 + 8 + 1 + 100);
  const auto tight_leaf = LeafAccessor::open(tight, std::nullopt, std::nullopt).value();
  // Values of 0 or 100 bytes need no more room than the 100 now stored.
  EXPECT_TRUE(leaf_fits_replace_in_place(tight_leaf, 0, 0).value());
  EXPECT_TRUE(leaf_fits_replace_in_place(tight_leaf, 0, 100).value());
  EXPECT_FALSE(leaf_fits_replace_in_place(tight_leaf, 0, 101).value());
  EXPECT_FALSE(leaf_fits_insert_in_place(tight_leaf, 1, 0, 0));
  // Nine spare bytes: a new pair needs 8 offset bytes plus its 1-byte key, so it fits; one value
  // byte more makes 10 and does not.
  const PageMut roomy = page_with(one, kVariable, 4 + 8 + 1 + 100 + 9);
  const auto roomy_leaf = LeafAccessor::open(roomy, std::nullopt, std::nullopt).value();
  EXPECT_TRUE(leaf_fits_insert_in_place(roomy_leaf, 0, 1, 0));
  EXPECT_FALSE(leaf_fits_insert_in_place(roomy_leaf, 0, 1, 1));
}

TEST(BranchMutatorTest, WriteChildSlots) {
  PageMut page = detached_page(4096, PageNumber{0, 3, 0});
  const Bytes k0 = bytes_of("a");
  const Bytes k1 = bytes_of("b");
  const std::vector<BranchChild> children = {
      {PageNumber{0, 1, 0}, 1}, {PageNumber{0, 2, 0}, 2}, {PageNumber{0, 4, 0}, 4}};
  const std::vector<std::span<const uint8_t>> keys = {k0, k1};
  // Two keys and three children, so n = 2 below.
  write_branch_page(page.bytes_mut(), std::nullopt, children, keys);
  auto editor = BranchMutator::open(page).value();
  // Only slot 2 is rewritten, with a new page number and the deferred checksum.
  editor.write_child(2, PageNumber{3, 77, 2}, DEFERRED_CHECKSUM);
  // n = 2: checksum of child 2 at 8 + 32, its page number at 24 + 24 * 2.
  EXPECT_EQ(page_bytes::load_u64(page.bytes(), 40), 999u);
  // The page number slot holds the to_u64 form of the PageNumber.
  EXPECT_EQ(page_bytes::load_u64(page.bytes(), 72), (PageNumber{3, 77, 2}.to_u64()));
  const auto branch = BranchAccessor::open(page, std::nullopt).value();
  EXPECT_EQ(branch.branch_child(2), (BranchChild{PageNumber{3, 77, 2}, DEFERRED_CHECKSUM}));
  // Neighbouring slots stay as written.
  EXPECT_EQ(branch.branch_child(1), children[1]);
}

// A branch with keys "k0".."k{n-1}" (or fixed-width 3-byte keys), child j at page 100 + j.
struct BranchParts {
  std::vector<Bytes> keys;
  std::vector<BranchChild> children;
};

// Child j has page index 100 + j and checksum 1000 + j. Keys are "k" followed by 10 + j, three
// bytes each for the fixed width of 3.
BranchParts branch_parts(size_t n, std::optional<uint32_t> width) {
  BranchParts parts;
  for (size_t j = 0; j <= n; ++j) {
    parts.children.push_back({PageNumber{0, static_cast<uint32_t>(100 + j), 0}, 1000 + j});
    if (j < n) {
      Bytes key = bytes_of("k" + std::to_string(10 + j));
      if (!width.has_value()) key.resize(2 + j % 3, 'x');  // keys of several lengths
      parts.keys.push_back(key);
    }
  }
  return parts;
}

// Reference bytes for a branch, written with the same width and fill as the edited page.
Bytes branch_bytes(const BranchParts& parts, std::optional<uint32_t> width, uint8_t fill) {
  PageMut page = detached_page(4096, PageNumber{0, 3, 0}, fill);
  const std::vector<std::span<const uint8_t>> keys(parts.keys.begin(), parts.keys.end());
  write_branch_page(page.bytes_mut(), width, parts.children, keys);
  const auto branch = BranchAccessor::open(page, width).value();
  return Bytes(page.bytes().begin(), page.bytes().begin() + branch.total_length());
}

TEST(BranchMutatorTest, InsertChildEqualsFreshBuild) {
  for (const std::optional<uint32_t> width :
       {std::optional<uint32_t>(), std::optional<uint32_t>(3)}) {
    // Every insertion slot c from 0 to n is tried for each size and width.
    for (const size_t n : {1u, 2u, 5u}) {
      for (size_t c = 0; c <= n; ++c) {
        SCOPED_TRACE("width " + std::to_string(width.value_or(0)) + ", n " + std::to_string(n) +
                     ", c " + std::to_string(c));
        const BranchParts before = branch_parts(n, width);
        PageMut page = detached_page(4096, PageNumber{0, 3, 0}, 0xAB);
        const std::vector<std::span<const uint8_t>> keys(before.keys.begin(), before.keys.end());
        write_branch_page(page.bytes_mut(), width, before.children, keys);
        const BranchChild left{PageNumber{1, 7, 0}, 77};
        const BranchChild right{PageNumber{1, 8, 0}, 88};
        const Bytes key = width.has_value() ? bytes_of("new") : bytes_of("new-key");
        // Child c is replaced by left, the key is inserted at c, and right is inserted at c + 1.
        BranchMutator::open(page).value().insert_child(c, left, key, right, width);

        // The expected parts apply the same three changes to a copy.
        BranchParts after = before;
        after.children[c] = left;
        after.children.insert(after.children.begin() + static_cast<ptrdiff_t>(c + 1), right);
        after.keys.insert(after.keys.begin() + static_cast<ptrdiff_t>(c), key);
        const Bytes expected = branch_bytes(after, width, 0xAB);
        // Guards the slice of page bytes below against reading past the page.
        ASSERT_LE(expected.size(), page.bytes().size());
        EXPECT_EQ(Bytes(page.bytes().begin(), page.bytes().begin() + expected.size()), expected);
      }
    }
  }
}

TEST(LeafMutatorTest, OpenRejectsDamage) {
  PageMut page = page_with(three_entries(), kVariable);
  page_bytes::store_u32(page.bytes_mut(), 4, 40);  // key-end[0] past key-end[1]
  // The mutator checks offsets on open and reports corruption instead of editing.
  const auto editor = LeafMutator::open(page, std::nullopt, std::nullopt);
  ASSERT_FALSE(editor.has_value());
  EXPECT_EQ(editor.error().corrupted_message(),
            "Leaf page r0.9/0 corrupted. Couldn't find offset for pair 0");
}

TEST(PageMutatorDeathTest, BrokenContractsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A leaf may not lose its last pair.
  EXPECT_DEATH(
      {
        PageMut page = page_with({{bytes_of("a"), bytes_of("1")}}, kVariable);
        mutator(page, kVariable).remove(0);
      },
      "num_pairs > 1");
  // Indices must strictly increase, so a repeat is fatal.
  EXPECT_DEATH(
      {
        PageMut page = page_with(three_entries(), kVariable);
        const auto twice = std::vector<size_t>({1, 1});
        mutator(page, kVariable).remove_many(twice);
      },
      "strictly increasing");
  // Removing every pair is fatal; at least one must remain.
  EXPECT_DEATH(
      {
        PageMut page = page_with(three_entries(), kVariable);
        const auto all = std::vector<size_t>({0, 1, 2});
        mutator(page, kVariable).remove_many(all);
      },
      "indices.len\\(\\) < num_pairs");
  // 4 + 3 × 8 offsets + 3 key bytes + 6 value bytes = 37, exactly full, so any growth of a value
  // passes the page end.
  EXPECT_DEATH(
      {
        PageMut page = page_with(three_entries(), kVariable, 4 + 24 + 3 + 6);
        mutator(page, kVariable).update_value(0, bytes_of("much longer"));
      },
      "total_length \\+ value_delta <= page.len\\(\\)");
  // The sole-reference rule: an edit while another handle shares the buffer.
  EXPECT_DEATH(
      {
        const PageMut built = page_with(three_entries(), kVariable);
        auto buffer =
            std::make_shared<std::vector<uint8_t>>(built.bytes().begin(), built.bytes().end());
        const PageBuffer reader = buffer;  // a reader's handle of the same buffer
        PageMut page(WritablePage(nullptr, std::move(buffer), 0), PageNumber{0, 9, 0});
        mutator(page, kVariable).remove(0);
      },
      "another handle holds its buffer");
}

// Random edits of one leaf, checked after each against a fresh build of the same entries.
TEST(LeafMutatorPropertyTest, EditedPageEqualsFreshBuild) {
  // The seed is in every trace, so a failing run can be repeated with it.
  const uint64_t seed = test::test_seed(20261214);
  std::mt19937 rng(seed);
  // Variable widths, fixed keys, fixed values, both fixed, and zero-width values with either key
  // form.
  const std::vector<Widths> shapes = {{std::nullopt, std::nullopt},
                                      {8, std::nullopt},
                                      {std::nullopt, 4},
                                      {8, 4},
                                      {8, 0},
                                      {std::nullopt, 0}};
  // Applied counts per edit kind: insert, remove, remove_many, update_value.
  std::array<size_t, 4> applied{};
  for (const Widths& widths : shapes) {
    SCOPED_TRACE(::testing::Message()
                 << "seed " << seed << " key width " << widths.key.value_or(999) << " value width "
                 << widths.value.value_or(999));
    // Length is uniform from 0 to max_len, so empty keys and values occur.
    const auto random_bytes = [&](size_t max_len) {
      Bytes out(std::uniform_int_distribution<size_t>(0, max_len)(rng));
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      return out;
    };
    // Fixed keys come from 0 to 4999 as u64 bytes; collisions are skipped at insert time.
    const auto new_key = [&]() { return widths.key ? u64_bytes(rng() % 5000) : random_bytes(12); };
    const auto new_value = [&]() {
      return widths.value ? Bytes(*widths.value, static_cast<uint8_t>(rng())) : random_bytes(40);
    };
    // The model sorts with the page's own key comparison, so model positions equal page positions.
    const auto less = [&](const Bytes& a, const Bytes& b) {
      return compare_keys(widths.key ? KeyKind::U64 : KeyKind::Bytes, a, b) < 0;
    };
    std::map<Bytes, Bytes, decltype(less)> model(less);
    while (model.size() < 20) model.emplace(new_key(), new_value());
    const Entries initial(model.begin(), model.end());
    PageMut page = page_with(initial, widths, 4096, 0, 0x5A);

    for (int step = 0; step < 400; ++step) {
      // Reopened each step because the previous edit changed the page.
      const auto leaf = LeafAccessor::open(page, widths.key, widths.value).value();
      const size_t n = leaf.num_pairs();
      ASSERT_EQ(n, model.size());
      const int op = static_cast<int>(rng() % 4);
      if (op == 0) {
        const Bytes key = new_key();
        // A skipped step also skips the byte comparison below.
        if (model.contains(key)) continue;
        const Bytes value = new_value();
        const KeyFormat format = widths.key ? KeyFormat::u64() : KeyFormat::bytes();
        // The key is absent, so leaf_find gives the position that keeps the leaf sorted.
        const LeafFind where = leaf.leaf_find(format, key).value();
        ASSERT_FALSE(where.found);
        if (!leaf_fits_insert_in_place(leaf, where.position, key.size(), value.size())) continue;
        mutator(page, widths).insert(where.position, key, value);
        ++applied[0];
        model.emplace(key, value);
      } else if (op == 1 && n > 1) {
        const size_t i = rng() % n;
        mutator(page, widths).remove(i);
        ++applied[1];
        model.erase(std::next(model.begin(), static_cast<ptrdiff_t>(i)));
      } else if (op == 2 && n > 1) {
        std::vector<size_t> indices;
        for (size_t i = 0; i < n; ++i) {
          // Each index is chosen with chance 1/4, capped so that at least one pair remains; the
          // indices ascend by construction, as remove_many requires.
          if (rng() % 4 == 0 && indices.size() + 1 < n) indices.push_back(i);
        }
        if (indices.empty()) continue;
        mutator(page, widths).remove_many(indices);
        ++applied[2];
        // Erasing from the highest index down keeps the remaining indices pointing at the same
        // entries.
        for (size_t k = indices.size(); k-- > 0;) {
          model.erase(std::next(model.begin(), static_cast<ptrdiff_t>(indices[k])));
        }
      } else if (op == 3) {
        const size_t i = rng() % n;
        const Bytes value = new_value();
        // A value is replaced only when it fits in the page's current room.
        if (!leaf_fits_replace_in_place(leaf, i, value.size()).value()) continue;
        mutator(page, widths).update_value(i, value);
        ++applied[3];
        std::next(model.begin(), static_cast<ptrdiff_t>(i))->second = value;
      }
      const Entries expected(model.begin(), model.end());
      // After every applied edit, the whole used range must equal a fresh build of the model.
      ASSERT_EQ(used_bytes(page, widths), fresh_leaf(expected, widths)) << "step " << step;
    }
  }
  // Every kind of edit ran many times.
  for (const size_t count : applied) EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace vost
