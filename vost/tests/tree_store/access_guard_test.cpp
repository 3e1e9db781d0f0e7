#include "tree_store/access_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tree_store/btree_base.h"
#include "tree_store/page_builder.h"
#include "tree_test_store.h"

namespace vost {
namespace {

using testing::Bytes;
using testing::TestTreeStore;

Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

TEST(AccessGuardTest, SharedGuardsHoldOneReferenceEachAndCopyNothing) {
  const auto buffer = std::make_shared<std::vector<uint8_t>>(Bytes{9, 8, 7, 6});
  const PageImpl page(buffer, PageNumber{0, 1, 0});
  {
    const AccessGuard key(EitherPage(PageImpl(page)), 1, 2);
    const AccessGuard value(EitherPage(PageImpl(page)), 3, 0);
    EXPECT_EQ(buffer.use_count(), 4);  // the test's two handles and one per guard
    EXPECT_EQ(key.value().data(), buffer->data() + 1);
    EXPECT_EQ(bytes_of(key.value()), (Bytes{8, 7}));
    EXPECT_TRUE(value.value().empty());
    EXPECT_EQ(value.offset(), 3u);
  }
  EXPECT_EQ(buffer.use_count(), 2);

  const AccessGuard owned = AccessGuard::owned(Bytes{1, 2, 3});
  EXPECT_TRUE(owned.page().is_owned());
  EXPECT_EQ(bytes_of(owned.value()), (Bytes{1, 2, 3}));
  EXPECT_TRUE(AccessGuard::owned({}).value().empty());
}

// A removal's guard keeps the old value readable; dropping it removes the entry in place and
// leaves the other entries as they were.
TEST(AccessGuardTest, PendingRemovalTakesEffectWhenDropped) {
  TestTreeStore store;
  const TreeFormat format{KeyFormat::bytes(), std::nullopt};
  const auto root = testing::build_tree(
      store, format, {{Bytes{1}, Bytes{10}}, {Bytes{2}, Bytes{20, 21}}, {Bytes{3}, Bytes{30}}});
  const PageNumber leaf = root->root;
  {
    auto page = store.get_page_writable(leaf);
    ASSERT_TRUE(page.has_value());
    const auto range = *LeafAccessor::open(*page, std::nullopt, std::nullopt)->value_range(1);
    AccessGuard guard =
        AccessGuard::with_pending_removal(std::move(*page), range.start, range.end - range.start,
                                          PendingRemoval{1, std::nullopt, std::nullopt});
    AccessGuard moved = std::move(guard);  // the removal moves with the guard and runs once
    EXPECT_EQ(bytes_of(moved.value()), (Bytes{20, 21}));
  }
  const auto page = store.get_page(leaf, ReadHint::MaybeDirty);
  const auto view = LeafAccessor::open(*page, std::nullopt, std::nullopt);
  ASSERT_EQ(view->num_pairs(), 2u);
  EXPECT_EQ(bytes_of((*view->leaf_entry(0))->key), Bytes{1});
  EXPECT_EQ(bytes_of((*view->leaf_entry(0))->value), Bytes{10});
  EXPECT_EQ(bytes_of((*view->leaf_entry(1))->key), Bytes{3});
  EXPECT_EQ(bytes_of((*view->leaf_entry(1))->value), Bytes{30});
}

// An uncommitted page may be edited only while nothing else holds its buffer.
TEST(AccessGuardDeathTest, PendingRemovalOnASharedBufferIsFatal) {
  const PageNumber number{0, 3, 0};
  const auto buffer = std::make_shared<std::vector<uint8_t>>(64);
  const Bytes k1{1};
  const Bytes k2{2};
  const std::vector<LeafPair> pairs{{k1, k1}, {k2, k2}};
  write_leaf_page(*buffer, std::nullopt, std::nullopt, pairs);
  EXPECT_DEATH(
      {
        const PageImpl reader(buffer, number);  // a read handle still holding the buffer
        AccessGuard guard =
            AccessGuard::with_pending_removal(PageMut(WritablePage(nullptr, buffer, 0), number), 21,
                                              1, PendingRemoval{0, std::nullopt, std::nullopt});
      },
      "page changed while another handle holds its buffer");
}

}  // namespace
}  // namespace vost
