/*
 * Tests the B-tree read paths against trees built in an in-memory test store: lookups, the last
 * entry, page walks, checksum verification, finalization of deferred checksums and merging of
 * freed page lists. Each test builds pages with the testing helpers, often commits them, then
 * opens a typed Btree or an UntypedBtree over the resulting root header. Results are checked
 * against a sorted model map, against the store's list of allocated pages, or against the store's
 * counters of reads and writable takes. Randomised tests seed a mt19937_64 from test_seed with a
 * fixed per-test constant.
 */
#include "tree_store/btree.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../test_seed.h"
#include "tree_store/btree_cursor.h"
#include "tree_store/page_builder.h"
#include "tree_store/page_mutator.h"
#include "tree_test_store.h"

namespace vost {
namespace {

using testing::build_spine;
using testing::build_tree;
using testing::BuildOptions;
using testing::Bytes;
using testing::Model;
using testing::TestTreeStore;
using testing::u64_key;

// Opens a typed tree with the MaybeDirty hint used throughout, since some tests read pages that
// were never committed; an opening error is reported as a test failure.
Btree open_tree(const std::shared_ptr<TestTreeStore>& store, std::optional<BtreeHeader> root,
                TreeFormat format) {
  auto tree = Btree::open(root, format, store, ReadHint::MaybeDirty, nullptr);
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

// Builds the untyped view that page walks, verification and finalization take, passing the
// format's fixed key size and fixed value size.
UntypedBtree untyped(const std::shared_ptr<TestTreeStore>& store, std::optional<BtreeHeader> root,
                     TreeFormat format) {
  return {root, format.fixed_key_size(), format.fixed_value_size, store, ReadHint::MaybeDirty};
}

// Copies a borrowed span into owned Bytes so it can be compared with model keys and values by
// EXPECT_EQ.
Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

// One parameter set for the model test; PrintTo makes gtest print the case name instead of the raw
// struct.
struct ModelCase {
  std::string name;
  TreeFormat format;
  uint32_t page_size;
  // Passed straight to build_tree; an empty initializer keeps the builder's defaults.
  BuildOptions options;
  size_t entries;

  friend void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
};

class BtreeModelTest : public ::testing::TestWithParam<ModelCase> {};

// Every stored key is found with its value, and keys next to stored ones (which often equal a
// shortened separator or fall between two leaves) are found only when stored.
TEST_P(BtreeModelTest, LookupsAgreeWithModel) {
  const ModelCase& c = GetParam();
  std::mt19937_64 rng(test::test_seed(0x5eed0201));
  const Model model = testing::random_model(c.format, c.entries, rng);
  auto store = std::make_shared<TestTreeStore>(c.page_size);
  // build_tree returns the root header, or none for an empty tree, which open_tree accepts as is.
  const auto root = build_tree(*store, c.format, testing::pairs_of(model), c.options);
  store->commit();
  const Btree tree = open_tree(store, root, c.format);

  for (const auto& [key, value] : model) {
    // get returns an expected of an optional: the outer layer carries storage errors, the inner
    // one whether the key is present.
    const auto got = tree.get(key);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(bytes_of((*got)->value()), value);
  }
  std::vector<Bytes> probes;
  // 2000 random keys of the format's kind; most of them are absent from the model and test
  // negative lookups.
  for (int i = 0; i < 2000; ++i) probes.push_back(testing::random_key(c.format.key.kind, rng));
  for (const auto& [key, value] : model) {
    if (c.format.key.kind == KeyKind::U64) {
      uint64_t n = 0;
      // Decodes the key as little-endian u64 so its numeric neighbours can be probed; for key 0, n
      // - 1 wraps to the largest u64, which is still a valid probe.
      for (size_t i = 0; i < 8; ++i) n |= uint64_t{key[i]} << (8 * i);
      probes.push_back(u64_key(n + 1));
      probes.push_back(u64_key(n - 1));
    } else {
      // For byte keys, appending a zero gives the smallest key after this one, and dropping the
      // last byte gives a prefix before it; an empty key has no shorter neighbour.
      Bytes longer = key;
      longer.push_back(0);
      probes.push_back(longer);
      if (!key.empty()) probes.emplace_back(key.begin(), key.end() - 1);
    }
  }
  for (const Bytes& probe : probes) {
    const auto got = tree.get(probe);
    ASSERT_TRUE(got.has_value());
    const auto expected = model.find(probe);
    // Presence must match the model exactly, so a probe equal to a separator but not stored must
    // come back absent.
    ASSERT_EQ(got->has_value(), expected != model.end());
    if (expected != model.end()) {
      EXPECT_EQ(bytes_of((*got)->value()), expected->second);
    }
  }

  // Starts from the root page at depth 0; the result must be the model's largest key and its
  // value.
  const auto last = btree_last(tree, *tree.root_page(), 0);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(bytes_of(last->key.value()), model.rbegin()->first);
  EXPECT_EQ(bytes_of(last->value.value()), model.rbegin()->second);
}

// The second field is the fixed value size: nullopt allows values of any length, while kU64Fixed
// requires 8-byte values.
const TreeFormat kU64{KeyFormat::u64(), std::nullopt};
const TreeFormat kU64Fixed{KeyFormat::u64(), 8};
const TreeFormat kBytes{KeyFormat::bytes(), std::nullopt};
const TreeFormat kText{KeyFormat::text(), std::nullopt};

// 512-byte pages with 3000 entries give multi-level trees; the 4096-byte case with 20 entries fits
// a single leaf, and bytes_narrow uses explicit build options with 1500 entries.
INSTANTIATE_TEST_SUITE_P(Formats, BtreeModelTest,
                         ::testing::Values(ModelCase{"u64", kU64, 512, {}, 3000},
                                           ModelCase{"u64_fixed_values", kU64Fixed, 512, {}, 3000},
                                           ModelCase{"bytes", kBytes, 512, {}, 3000},
                                           ModelCase{"text", kText, 512, {}, 3000},
                                           ModelCase{
                                               "bytes_narrow", kBytes, 4096, {4, 3, false}, 1500},
                                           ModelCase{"u64_single_leaf", kU64, 4096, {}, 20}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(BtreeTest, U64KeysCompareNumerically) {
  // Little-endian bytes of 256 sort before those of 1 and 255; numeric order must win.
  const std::vector<uint64_t> keys{1, 255, 256, 65535, 65536, uint64_t{1} << 40};
  testing::Pairs pairs;
  // Values are three times the key, so a lookup that lands on the wrong entry is caught.
  for (const uint64_t key : keys) pairs.emplace_back(u64_key(key), u64_key(key * 3));
  auto store = std::make_shared<TestTreeStore>();
  const auto root = build_tree(*store, kU64, pairs, {2, 2, false});
  const Btree tree = open_tree(store, root, kU64);
  for (const uint64_t key : keys) {
    const auto got = tree.get(u64_key(key));
    ASSERT_TRUE(got.has_value() && got->has_value()) << key;
    EXPECT_EQ(bytes_of((*got)->value()), u64_key(key * 3));
  }
  // 257 lies between 256 and 65535 numerically, while its little-endian bytes would sort between 1
  // and 255, so only a numeric search reports it absent.
  const auto absent = tree.get(u64_key(257));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(BtreeTest, EmptyTreeAndRootLeafReadNoPageOnLookup) {
  auto store = std::make_shared<TestTreeStore>();
  const Btree empty = open_tree(store, std::nullopt, kBytes);
  const auto none = empty.get(Bytes{1});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // With no root there is nothing to read, so the lookup must not touch the store.
  EXPECT_EQ(store->reads(), 0u);

  const auto root = build_tree(*store, kBytes, {{Bytes{1}, Bytes{}}, {Bytes{2}, Bytes{7}}});
  const Btree tree = open_tree(store, root, kBytes);
  // The count is taken after open, so open may read the root leaf; the lookup itself must not read
  // again.
  const uint64_t reads = store->reads();
  const auto got = tree.get(Bytes{1});
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The stored value is empty, so both the length and the value span must be empty.
  EXPECT_EQ((*got)->length(), 0u);
  EXPECT_TRUE((*got)->value().empty());
  EXPECT_EQ(store->reads(), reads);
}

TEST(BtreeTest, DamagedPageTypeIsCorrupted) {
  auto store = std::make_shared<TestTreeStore>();
  testing::Pairs pairs;
  for (uint64_t k = 0; k < 40; ++k) pairs.emplace_back(u64_key(k), Bytes{1});
  // Pages are committed before corruption so the damaged byte is seen through a normal read.
  const auto root = build_tree(*store, kU64, pairs, {4, 4, false});
  store->commit();
  // The first leaf is the first page built.
  const PageNumber leaf = store->allocated().front();
  store->corrupt(leaf, 0, 0x06);  // LEAF (1) becomes 7
  const Btree tree = open_tree(store, root, kU64);
  const auto got = tree.get(u64_key(0));
  // Key 0 lies in the damaged first leaf, so the lookup fails with a corruption error that names
  // the page.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            StorageError::corrupted("Invalid page type byte 7 for page " + to_string(leaf)));
}

// Each operation's own depth limit, tested at its boundary on an unbalanced tree whose deepest
// leaf lies at the given level (the root at level 1).
TEST(BtreeTest, DepthLimitsOfEachOperation) {
  // Every operation that goes too deep must fail with this same error.
  const StorageError too_deep = StorageError::corrupted("Btree exceeded maximum depth");
  struct Case {
    std::string operation;
    size_t deepest_ok;
  };
  // Each entry gives the deepest level at which the operation still succeeds; lookup and walk stop
  // at 128 while last and cursor allow 129.
  const std::vector<Case> cases{
      {"lookup", 128}, {"last", 129}, {"walk", 128}, {"verify", 128}, {"cursor", 129}};
  for (const Case& c : cases) {
    // Each operation runs once at its limit and once a level beyond it.
    for (const size_t levels : {c.deepest_ok, c.deepest_ok + 1}) {
      SCOPED_TRACE(c.operation + " levels " + std::to_string(levels));
      const bool ok = levels == c.deepest_ok;
      auto store = std::make_shared<TestTreeStore>(512);
      // Every run builds a fresh store, so a failed run cannot affect the next one.
      const BtreeHeader root = build_spine(*store, levels);
      store->commit();
      const Btree tree = open_tree(store, root, kU64);
      if (c.operation == "lookup") {
        // The key equal to the level count lies in the deepest leaf, so it is only reachable
        // within the limit.
        const auto got = tree.get(u64_key(levels));
        if (ok) {
          ASSERT_TRUE(got.has_value() && got->has_value());
        } else {
          EXPECT_EQ(got.error(), too_deep);
        }
        // Keys whose path ends higher up are still found.
        EXPECT_TRUE(tree.get(u64_key(levels - 2)).has_value());
      } else if (c.operation == "last") {
        const auto last = btree_last(tree, *tree.root_page(), 0);
        if (ok) {
          ASSERT_TRUE(last.has_value());
          EXPECT_EQ(bytes_of(last->key.value()), u64_key(levels));
        } else {
          EXPECT_EQ(last.error(), too_deep);
        }
      } else if (c.operation == "walk") {
        size_t visited = 0;
        // The path starts with the root; the walk extends it as it descends and reports the whole
        // path for each page.
        PagePath path{root.root};
        const auto walked =
            visit_pages_checked(untyped(store, root, kU64), path, [&](const PagePath&) {
              ++visited;
              return std::expected<void, StorageError>();
            });
        EXPECT_EQ(walked.has_value(), ok);
        if (ok) {
          // Within the limit, the spine holds 2 * levels - 1 pages and each is reported once.
          EXPECT_EQ(visited, 2 * levels - 1);
        } else {
          EXPECT_EQ(walked.error(), too_deep);
          EXPECT_EQ(visited, 2 * levels - 3);  // every page but the two at level 129
        }
      } else if (c.operation == "verify") {
        PagePath path;
        // A budget of 1000 exceeds the at most 259 pages of any spine here, so only the depth can
        // make verification fail; exceeding it yields false rather than an error.
        uint64_t budget = 1000;
        const auto valid = verify_tree_checksums(untyped(store, root, kU64), root.root,
                                                 root.checksum, path, budget);
        ASSERT_TRUE(valid.has_value());
        EXPECT_EQ(*valid, ok);
      } else {
        BtreeCursor cursor(root.root, store, ReadHint::MaybeDirty, kU64);
        const auto sought = cursor.seek(CursorTarget::end());
        EXPECT_EQ(sought.has_value(), ok);
        if (ok) {
          ASSERT_TRUE(*cursor.settle(Direction::Backward));
          EXPECT_EQ(bytes_of(cursor.take_backward()->key()), u64_key(levels));
        } else {
          EXPECT_EQ(sought.error(), too_deep);
          // After the failed seek the cursor stays failed, and settle reports previous_io instead
          // of trying again.
          EXPECT_EQ(cursor.settle(Direction::Forward).error(), StorageError::previous_io());
          // A new seek clears the failure.
          ASSERT_TRUE(cursor.seek(CursorTarget::start()).has_value());
          ASSERT_TRUE(*cursor.settle(Direction::Forward));
          // The start seek succeeds at this depth too, and the first key of the spine is 1.
          EXPECT_EQ(bytes_of(cursor.take_forward()->key()), u64_key(1));
        }
      }
    }
  }
}

TEST(BtreeTest, WalkVisitsEveryPageOncePreOrder) {
  std::mt19937_64 rng(test::test_seed(0x5eed0202));
  const Model model = testing::random_model(kBytes, 2000, rng);
  auto store = std::make_shared<TestTreeStore>(512);
  // Default build options; 512-byte pages and 2000 entries give several levels.
  const auto root = build_tree(*store, kBytes, testing::pairs_of(model));
  store->commit();
  std::vector<PageNumber> order;
  std::set<PageNumber> seen;
  PagePath path{root->root};
  const auto walked =
      visit_pages_checked(untyped(store, root, kBytes), path, [&](const PagePath& at) {
        // Pre-order: the parent was reported before the child.
        if (at.size() > 1) {
          EXPECT_TRUE(seen.contains(at[at.size() - 2]));
        }
        order.push_back(at.back());
        seen.insert(at.back());
        return std::expected<void, StorageError>();
      });
  ASSERT_TRUE(walked.has_value());
  // Matching size and set together prove that each allocated page is reported exactly once; a
  // repeat would make order longer than the set.
  EXPECT_EQ(order.size(), store->allocated().size());
  EXPECT_EQ(seen, std::set<PageNumber>(store->allocated().begin(), store->allocated().end()));
  EXPECT_EQ(order.front(), root->root);
  // The walk must leave the path as it found it, holding only the root.
  EXPECT_EQ(path, PagePath{root->root});
}

// Writes a branch of u64 keys 1..n with the given children into a page allocated for it.
PageNumber write_branch(TestTreeStore& store, PageNumber page,
                        const std::vector<PageNumber>& children) {
  // Children get checksum 0, and no test that uses this checks child checksums.
  std::vector<BranchChild> entries;
  std::vector<Bytes> keys;
  std::vector<std::span<const uint8_t>> key_spans;
  for (size_t i = 0; i < children.size(); ++i) {
    entries.push_back({children[i], 0});
    // n children need n - 1 separators, so the first child gets none.
    if (i > 0) keys.push_back(u64_key(i));
  }
  // The spans are taken only after keys stops growing, because a later push_back could move the
  // bytes they point to.
  for (const Bytes& key : keys) key_spans.emplace_back(key);
  auto writable = store.get_page_writable(page);
  EXPECT_TRUE(writable.has_value());
  // 8 is the u64 key size the branch layout needs.
  write_branch_page(writable->bytes_mut(), 8, entries, key_spans);
  return page;
}

TEST(BtreeTest, WalkDetectsCyclesButNotSharedChildren) {
  auto store = std::make_shared<TestTreeStore>();
  const auto leaf = build_tree(*store, kU64, {{u64_key(1), Bytes{1}}})->root;
  const PageNumber a = store->allocate_page(100)->page_number();
  const PageNumber b = store->allocate_page(100)->page_number();
  const auto walk = [&](PageNumber root) {
    std::vector<PageNumber> order;
    PagePath path{root};
    // The header's checksum and length are zero; the walk succeeds in the shared-leaf case anyway,
    // so only the page links matter here.
    auto walked = visit_pages_checked(untyped(store, BtreeHeader{root, 0, 0}, kU64), path,
                                      [&](const PagePath& at) {
                                        order.push_back(at.back());
                                        return std::expected<void, StorageError>();
                                      });
    return std::make_pair(walked, order);
  };
  const StorageError cycle = StorageError::corrupted("Cycle detected in Btree pages");

  // a and b are rewritten in place for each scenario, reusing the same two pages.
  write_branch(*store, a, {leaf, a});  // a child pointing to its own branch
  EXPECT_EQ(walk(a).first.error(), cycle);

  write_branch(*store, a, {leaf, b});  // a grandchild pointing to the root
  write_branch(*store, b, {leaf, a});
  EXPECT_EQ(walk(a).first.error(), cycle);

  write_branch(*store, a, {leaf, leaf, b});  // one leaf under two parents is no cycle
  write_branch(*store, b, {leaf, leaf});
  const auto [walked, order] = walk(a);
  ASSERT_TRUE(walked.has_value());
  // A page reached again by another route is reported again and is no error; only a page
  // reappearing on its own path counts as a cycle.
  EXPECT_EQ(order, (std::vector<PageNumber>{a, leaf, leaf, b, leaf, leaf}));
}

TEST(BtreeTest, MultimapWalkEntersValueSubtreesAfterTheirLeaf) {
  auto store = std::make_shared<TestTreeStore>();
  // The value subtree is built first, so its pages come first in allocated().
  const auto subtree = build_tree(*store, kU64Fixed, {{u64_key(1), u64_key(1)}});
  const size_t subtree_pages = store->allocated().size();
  testing::Pairs pairs;
  for (uint64_t k = 0; k < 6; ++k) pairs.emplace_back(u64_key(k), Bytes{1});
  const auto root = build_tree(*store, kU64, pairs, {3, 2, false});
  // Leaves are built before branches, so the first page after the subtree's is the main tree's
  // first leaf.
  const PageNumber first_leaf = store->allocated()[subtree_pages];
  const UntypedBtree tree = untyped(store, root, kU64);
  std::vector<PageNumber> order;
  const auto walked = btree_visit_all_pages(
      tree,
      [&](const PagePath& at) {
        order.push_back(at.back());
        return std::expected<void, StorageError>();
      },
      [&](const PageImpl& leaf) -> std::expected<std::vector<BtreeHeader>, StorageError> {
        if (leaf.page_number() == first_leaf) return std::vector<BtreeHeader>{*subtree};
        return std::vector<BtreeHeader>{};
      });
  ASSERT_TRUE(walked.has_value());
  // Root, first leaf, subtree root and second leaf: the 6 pairs give a root over two leaves, and
  // the subtree comes right after its leaf.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], root->root);
  EXPECT_EQ(order[1], first_leaf);
  EXPECT_EQ(order[2], subtree->root);
}

TEST(BtreeTest, VerificationPassesAndFailsAfterOneFlippedByte) {
  std::mt19937_64 rng(test::test_seed(0x5eed0203));
  const Model model = testing::random_model(kText, 1500, rng);
  auto store = std::make_shared<TestTreeStore>(512);
  const auto root = build_tree(*store, kText, testing::pairs_of(model));
  store->commit();
  const UntypedBtree tree = untyped(store, root, kText);
  const uint64_t pages = store->allocated().size();
  const auto verify = [&](uint64_t budget) {
    PagePath path;
    const auto valid = verify_tree_checksums(tree, root->root, root->checksum, path, budget);
    EXPECT_TRUE(valid.has_value());
    return valid.value_or(true);
  };
  // A budget equal to the page count is just enough; one less ends verification with false, not an
  // error.
  EXPECT_TRUE(verify(pages));
  EXPECT_FALSE(verify(pages - 1));  // the budget runs out before the last page

  for (int round = 0; round < 20; ++round) {
    const PageNumber page = store->allocated()[rng() % pages];
    size_t used = 0;
    {
      const auto read = store->get_page(page, ReadHint::MaybeDirty);
      // Reads the page's used length so the flipped byte falls inside the bytes the page actually
      // uses; the read handle is released at the end of the block.
      used = read->bytes()[0] == LEAF
                 ? LeafAccessor::open(*read, std::nullopt, std::nullopt)->total_length()
                 : BranchAccessor::open(*read, std::nullopt)->total_length();
    }
    const size_t at = rng() % used;
    SCOPED_TRACE(to_string(page) + " byte " + std::to_string(at));
    // corrupt XORs the byte, so a second call on the same offset restores it and verification must
    // pass again.
    store->corrupt(page, at);
    EXPECT_FALSE(verify(pages));
    store->corrupt(page, at);
    EXPECT_TRUE(verify(pages));
  }
}

TEST(BtreeTest, VerificationOfAOneLeafTreeComparesWithTheRootChecksum) {
  auto store = std::make_shared<TestTreeStore>();
  const auto root = build_tree(*store, kBytes, {{Bytes{1}, Bytes{2}}, {Bytes{3}, Bytes{}}});
  store->commit();
  const UntypedBtree tree = untyped(store, root, kBytes);
  // With one leaf there is no branch to hold a child checksum, so the root checksum is the only
  // thing compared; a budget of 1 covers the single page.
  for (const bool right : {true, false}) {
    PagePath path;
    uint64_t budget = 1;
    const Checksum expected = right ? root->checksum : root->checksum + 1;
    EXPECT_EQ(*verify_tree_checksums(tree, root->root, expected, path, budget), right);
  }
}

TEST(BtreeTest, FinalizationComputesDeferredChecksumsBottomUp) {
  std::mt19937_64 rng(test::test_seed(0x5eed0204));
  const Model model = testing::random_model(kBytes, 2000, rng);
  const auto pairs = testing::pairs_of(model);
  auto direct = std::make_shared<TestTreeStore>(512);
  // Two stores fed the same pairs in the same order allocate the same page numbers, which lets
  // their pages be compared one by one.
  const auto computed = build_tree(*direct, kBytes, pairs);
  auto deferred = std::make_shared<TestTreeStore>(512);
  // The deferred build leaves placeholder checksums, and the root header carries
  // DEFERRED_CHECKSUM.
  const auto pending = build_tree(*deferred, kBytes, pairs, {.deferred = true});
  ASSERT_EQ(pending->checksum, DEFERRED_CHECKSUM);
  ASSERT_EQ(pending->root, computed->root);

  // Finalization fills every placeholder from the leaves up and returns the root checksum, which
  // must match the direct build.
  const auto checksum = finalize_dirty_checksums(untyped(deferred, pending, kBytes), pending->root);
  ASSERT_TRUE(checksum.has_value());
  EXPECT_EQ(*checksum, computed->checksum);
  // After finalization every page must be byte-identical to its directly built counterpart.
  for (const PageNumber page : deferred->allocated()) {
    const auto a = deferred->get_page(page, ReadHint::MaybeDirty);
    const auto b = direct->get_page(page, ReadHint::MaybeDirty);
    ASSERT_TRUE(std::equal(a->bytes().begin(), a->bytes().end(), b->bytes().begin()))
        << to_string(page);
  }
  PagePath path;
  uint64_t budget = deferred->allocated().size();
  EXPECT_TRUE(*verify_tree_checksums(untyped(deferred, pending, kBytes), pending->root, *checksum,
                                     path, budget));
}

TEST(BtreeTest, FinalizationRewritesOnlyTheEntriesOfPagesWrittenInTheTransaction) {
  auto store = std::make_shared<TestTreeStore>();
  testing::Pairs pairs;
  for (uint64_t k = 0; k < 12; ++k) pairs.emplace_back(u64_key(k), Bytes{static_cast<uint8_t>(k)});
  // 12 keys with these options give a root over four leaves of three keys each, so leaf 1 holds
  // keys 3, 4 and 5.
  const auto old_root = build_tree(*store, kU64, pairs, {3, 8, false});
  store->commit();

  // The write transaction replaces leaf 1 by a copy with another value, and the root by a copy
  // pointing to it with the placeholder checksum.
  Bytes old_root_bytes;
  PageNumber new_root;
  {
    const auto root_page = store->get_page(old_root->root, ReadHint::MaybeDirty);
    // The old root bytes are copied so its child entries can still be compared after the new root
    // is written.
    old_root_bytes.assign(root_page->bytes().begin(), root_page->bytes().end());
    const auto branch = BranchAccessor::open(*root_page, 8);
    ASSERT_EQ(branch->count_children(), 4u);
    LeafBuilder leaf(*store, 3, 8, std::nullopt);
    const Bytes value{0xEE};
    const std::vector<Bytes> keys{u64_key(3), u64_key(4), u64_key(5)};
    for (const Bytes& key : keys) leaf.push(key, value);
    const PageNumber new_leaf = leaf.build()->page_number();
    // The copy takes all four children with their committed checksums; only child 1 is then
    // pointed at the new leaf and marked with the placeholder.
    BranchBuilder copy(*store, 4, 8);
    ASSERT_TRUE(copy.collect_children(*branch).has_value());
    auto written = copy.build();
    auto mutator = BranchMutator::open(*written);
    mutator->write_child(1, new_leaf, DEFERRED_CHECKSUM);
    new_root = written->page_number();
  }
  // Counters are snapshotted here so only finalization's own reads and writable takes are
  // measured.
  const uint64_t reads = store->reads();
  const uint64_t takes = store->writable_takes();
  const UntypedBtree tree = untyped(store, BtreeHeader{new_root, DEFERRED_CHECKSUM, 12}, kU64);
  const auto checksum = finalize_dirty_checksums(tree, new_root);
  ASSERT_TRUE(checksum.has_value());
  EXPECT_EQ(store->reads(), reads);               // committed children are not read
  EXPECT_EQ(store->writable_takes(), takes + 2);  // the new root and the new leaf

  const auto root_page = store->get_page(new_root, ReadHint::MaybeDirty);
  const auto branch = BranchAccessor::open(*root_page, 8);
  const auto old_branch = BranchAccessor::open(old_root_bytes, old_root->root, 8);
  for (size_t i = 0; i < 4; ++i) {
    if (i == 1) {
      // Child 1 now carries a computed checksum; the other entries must be left exactly as
      // committed.
      EXPECT_NE(branch->branch_child_checksum(i), DEFERRED_CHECKSUM);
    } else {
      EXPECT_EQ(branch->branch_child(i), old_branch->branch_child(i));
    }
  }
  PagePath path;
  uint64_t budget = 100;
  EXPECT_TRUE(*verify_tree_checksums(tree, new_root, *checksum, path, budget));
}

TEST(BtreeTest, MultimapFinalizationVisitsTheUncommittedLeavesOnly) {
  auto store = std::make_shared<TestTreeStore>();
  testing::Pairs pairs;
  for (uint64_t k = 0; k < 12; ++k) pairs.emplace_back(u64_key(k), Bytes{1});
  const auto committed = build_tree(*store, kU64, pairs, {3, 8, false});
  store->commit();
  // A new root over two committed leaves and two new ones.
  std::vector<PageNumber> old_leaves;
  {
    const auto root_page = store->get_page(committed->root, ReadHint::MaybeDirty);
    old_leaves = BranchAccessor::open(*root_page, 8)->branch_child_pages(0, 4);
  }
  const auto fresh_a = build_tree(*store, kU64, {{u64_key(3), Bytes{2}}})->root;
  const auto fresh_b = build_tree(*store, kU64, {{u64_key(9), Bytes{2}}})->root;
  BranchBuilder builder(*store, 4, 8);
  const std::vector<Bytes> keys{u64_key(2), u64_key(5), u64_key(8)};
  // Two committed leaves alternate with two fresh ones; every entry gets the placeholder, so
  // committed state alone must decide which leaves the callback sees.
  const std::vector<PageNumber> children{old_leaves[0], fresh_a, old_leaves[2], fresh_b};
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) builder.push_key(keys[i - 1]);
    builder.push_child(children[i], DEFERRED_CHECKSUM);
  }
  const PageNumber root = builder.build()->page_number();

  std::vector<PageNumber> stepped;
  const auto done =
      finalize_multimap_subtrees(untyped(store, BtreeHeader{root, DEFERRED_CHECKSUM, 4}, kU64),
                                 root, [&](PageMut& leaf) -> std::expected<void, StorageError> {
                                   stepped.push_back(leaf.page_number());
                                   return {};
                                 });
  ASSERT_TRUE(done.has_value());
  // Only the fresh leaves are passed to the callback, in key order.
  EXPECT_EQ(stepped, (std::vector<PageNumber>{fresh_a, fresh_b}));
}

TEST(BtreeTest, AppendFreedPagesKeepsOrder) {
  FreedPages shared;
  std::vector<PageNumber> local{{0, 1, 0}, {0, 2, 0}};
  // Moves the local list's pages onto the end of the shared list and empties the local one.
  append_freed_pages(shared, local);
  EXPECT_TRUE(local.empty());
  local = {{0, 3, 1}};
  append_freed_pages(shared, local);
  std::vector<PageNumber> none;
  // An empty list appends nothing.
  append_freed_pages(shared, none);
  // Pages keep the order in which the lists were appended.
  EXPECT_EQ(shared.pages, (std::vector<PageNumber>{{0, 1, 0}, {0, 2, 0}, {0, 3, 1}}));
}

}  // namespace
}  // namespace vost
