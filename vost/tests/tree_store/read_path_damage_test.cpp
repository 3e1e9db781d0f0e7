// Damaged trees: one byte of one page flipped at random, then every read operation run over the
// tree. Each must end in a result or a `StorageError`, never a crash or a read outside a page
// (the sanitizers watch), and never loop.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "../test_seed.h"
#include "tree_store/btree.h"
#include "tree_store/btree_iters.h"
#include "tree_test_store.h"

namespace vost {
namespace {

using testing::Bytes;
using testing::TestTreeStore;

TEST(ReadPathDamageTest, EveryOperationSurvivesAFlippedByte) {
  const uint64_t seed = test::test_seed(0x5eed0220);
  std::mt19937_64 rng(seed);
  const std::vector<TreeFormat> formats{
      {KeyFormat::bytes(), std::nullopt}, {KeyFormat::u64(), std::nullopt}, {KeyFormat::u64(), 8}};
  for (int round = 0; round < 150; ++round) {
    const TreeFormat format = formats[round % formats.size()];
    const testing::Model model = testing::random_model(format, 300, rng);
    auto store = std::make_shared<TestTreeStore>(512);
    const auto root = testing::build_tree(*store, format, testing::pairs_of(model), {8, 4});
    store->commit();
    const PageNumber page = store->allocated()[rng() % store->allocated().size()];
    const size_t at = rng() % 200;  // the headers, tables and first keys of the page
    const auto mask = static_cast<uint8_t>(1u << (rng() % 8));
    SCOPED_TRACE("round " + std::to_string(round) + " page " + to_string(page) + " byte " +
                 std::to_string(at));
    store->corrupt(page, at, mask);

    auto tree = Btree::open(root, format, store, ReadHint::MaybeDirty, nullptr);
    ASSERT_TRUE(tree.has_value());
    for (int probe = 0; probe < 20; ++probe) {
      const Bytes key = probe % 2 == 0 ? std::next(model.begin(), rng() % model.size())->first
                                       : testing::random_key(format.key.kind, rng);
      (void)tree->get(key);
    }
    (void)btree_last(*tree, *tree->root_page(), 0);

    // Two-ended iteration: alternating sides, bounded; after an error the iterator is failed.
    BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), root->root, store,
                        ReadHint::MaybeDirty, format);
    for (size_t step = 0; step < 20 * model.size(); ++step) {
      auto entry = rng() % 2 == 0 ? iter.next() : iter.next_back();
      if (!entry) {
        EXPECT_EQ(iter.next().error(), StorageError::previous_io());
        break;
      }
      if (!entry->has_value()) break;
    }

    const UntypedBtree untyped{root, format.fixed_key_size(), format.fixed_value_size, store,
                               ReadHint::MaybeDirty};
    PagePath path{root->root};
    uint64_t visited = 0;
    (void)visit_pages_checked(untyped, path, [&](const PagePath&) {
      ++visited;
      return std::expected<void, StorageError>();
    });
    // The flipped byte may lie past the page's used length, where it changes nothing.
    PagePath verify_path;
    uint64_t budget = store->allocated().size();
    const auto valid =
        verify_tree_checksums(untyped, root->root, root->checksum, verify_path, budget);
    if (valid.has_value() && *valid) {
      for (const auto& [key, value] : model) {
        const auto got = tree->get(key);
        ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(Bytes((*got)->value().begin(), (*got)->value().end()), value);
      }
    }
  }
}

// A stored allocator-state key with an unknown tag reaches no comparison: the scan reports it.
TEST(ReadPathDamageTest, MalformedStoredKeyEndsAScanWithCorrupted) {
  const TreeFormat format{KeyFormat::allocator_state_key(), std::nullopt};
  testing::Pairs pairs;
  for (uint8_t region = 0; region < 10; ++region) {
    pairs.push_back({Bytes{3, region, 0, 0, 0}, Bytes{region}});
  }
  auto store = std::make_shared<TestTreeStore>();
  const auto root = testing::build_tree(*store, format, pairs, {4, 4});
  store->commit();
  const PageNumber second_leaf = store->allocated()[1];  // keys of regions 4 to 7
  // Four pairs: the value-end table holds 16 bytes, then the 5-byte keys.
  store->corrupt(second_leaf, 4 + 16 + 5, 3 ^ 9);  // the tag of its second key becomes 9
  BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::included(Bytes{3, 200, 0, 0, 0}), root->root,
                      store, ReadHint::MaybeDirty, format);
  std::vector<uint8_t> regions;
  std::optional<StorageError> error;
  for (int i = 0; i < 20 && !error.has_value(); ++i) {
    auto entry = iter.next();
    if (!entry) {
      error = entry.error();
    } else if (entry->has_value()) {
      regions.push_back((*entry)->key.value()[1]);
    }
  }
  EXPECT_EQ(regions, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(to_string(*error),
            to_string(StorageError::corrupted("Leaf page " + to_string(second_leaf) +
                                              " corrupted. Invalid key in pair 1")));
}

}  // namespace
}  // namespace vost
