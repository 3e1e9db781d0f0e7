/*
 * Both functions wrap the caller's root header, the writer's allocator, tracker and freed list in
 * a mutator that lasts for one call, run one B-tree change, and copy any previous value out before
 * that mutator goes away.
 */
#include "db/cow_tree.h"

#include "db/store_pages.h"
#include "tree_store/btree_mutator.h"

namespace vost {

std::expected<std::optional<std::vector<uint8_t>>, StorageError> cow_insert(
    const TreeWriter& w, std::optional<BtreeHeader>& root, std::span<const uint8_t> key,
    std::span<const uint8_t> value) {
  TransactionPages pages(*w.allocator, w.tracker);
  BtreeMut tree{root, pages, *w.freed, TreeFormat{w.key, w.fixed_value_size}};
  auto result = btree_insert(tree, key, value);
  // On failure nothing is copied and the storage error is passed up unchanged.
  if (!result) return std::unexpected(result.error());
  std::optional<std::vector<uint8_t>> old;
  if (result->old_value.has_value()) {
    // The copy is taken while the result's guard still points into the page.
    const auto bytes = result->old_value->value();
    old.emplace(bytes.begin(), bytes.end());
  }
  return old;
}

std::expected<std::optional<std::vector<uint8_t>>, StorageError> cow_remove(
    const TreeWriter& w, std::optional<BtreeHeader>& root, std::span<const uint8_t> key) {
  TransactionPages pages(*w.allocator, w.tracker);
  BtreeMut tree{root, pages, *w.freed, TreeFormat{w.key, w.fixed_value_size}};
  auto result = btree_remove(tree, key);
  if (!result) return std::unexpected(result.error());
  std::optional<std::vector<uint8_t>> old;
  // An empty result means the key was absent, so the caller gets no value.
  if (result->has_value()) {
    const auto bytes = (*result)->value();
    old.emplace(bytes.begin(), bytes.end());
  }
  return old;
}

}  // namespace vost
