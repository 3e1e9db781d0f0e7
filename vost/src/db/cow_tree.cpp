#include "db/cow_tree.h"

#include "fatal.h"
#include "tree_store/page_builder.h"

namespace vost {
namespace {

constexpr uint64_t MAX_DEPTH = 128;

class WriterPages final : public NodePageAllocator {
 public:
  explicit WriterPages(const TreeWriter& writer) : writer_(writer) {}
  std::expected<PageMut, StorageError> allocate_page(uint64_t size) override {
    return vost::allocate_page(*writer_.allocator, size, *writer_.tracker);
  }

 private:
  const TreeWriter& writer_;
};

struct NodeResult {
  enum class Kind : uint8_t { Unchanged, Replaced, Split, Deleted };
  Kind kind = Kind::Unchanged;
  BranchChild first;
  BranchChild second;
  std::vector<uint8_t> separator;
};

void release_page(const TreeWriter& w, PageNumber page) {
  if (w.allocator->uncommitted->free_if_uncommitted(page)) {
    w.allocator->memory->free_page(page, *w.tracker);
  } else {
    w.freed->push_back(page);
  }
}

StorageError too_deep() { return StorageError::corrupted("Btree exceeded maximum depth"); }

NodeResult replaced(PageNumber page) {
  NodeResult r;
  r.kind = NodeResult::Kind::Replaced;
  r.first = {page, DEFERRED_CHECKSUM};
  return r;
}

// Builds one node, or two when it outgrew a page.
std::expected<NodeResult, StorageError> finish_leaf(const TreeWriter& w, LeafBuilder& builder) {
  const uint64_t page_size = w.allocator->memory->page_size();
  if (builder.required_size() <= page_size || builder.num_pairs() < 2) {
    auto page = builder.build();
    if (!page) return std::unexpected(page.error());
    return replaced(page->page_number());
  }
  auto split = builder.build_split();
  if (!split) return std::unexpected(split.error());
  NodeResult r;
  r.kind = NodeResult::Kind::Split;
  r.first = {split->left.page_number(), DEFERRED_CHECKSUM};
  r.second = {split->right.page_number(), DEFERRED_CHECKSUM};
  r.separator = separator_between(w.format.key, split->last_left_key, split->first_right_key);
  return r;
}

std::expected<NodeResult, StorageError> finish_branch(const TreeWriter& w, BranchBuilder& builder) {
  const uint64_t page_size = w.allocator->memory->page_size();
  if (builder.required_size() <= page_size || builder.num_keys() < 3) {
    auto page = builder.build();
    if (!page) return std::unexpected(page.error());
    return replaced(page->page_number());
  }
  auto split = builder.build_split();
  if (!split) return std::unexpected(split.error());
  NodeResult r;
  r.kind = NodeResult::Kind::Split;
  r.first = {split->left.page_number(), DEFERRED_CHECKSUM};
  r.second = {split->right.page_number(), DEFERRED_CHECKSUM};
  r.separator = std::move(split->middle_key);
  return r;
}

// Rebuilds `branch` with child `index` replaced by what `sub` says (one child, two children with
// a separator, or none).
std::expected<NodeResult, StorageError> rebuild_branch(const TreeWriter& w,
                                                       const BranchAccessor& branch, size_t index,
                                                       NodeResult& sub) {
  WriterPages pages(w);
  const size_t children = branch.count_children();
  if (sub.kind == NodeResult::Kind::Deleted && children == 2) {
    // One child is left: it takes this branch's place, keeping its stored checksum.
    NodeResult r;
    r.kind = NodeResult::Kind::Replaced;
    r.first = branch.branch_child(index == 0 ? 1 : 0);
    return r;
  }
  BranchBuilder builder(pages, children + 1, w.format.fixed_key_size());
  // With a deleted child, the key next to it goes too: key i, or key i-1 for the last child.
  const size_t skip_key = sub.kind == NodeResult::Kind::Deleted
                              ? (index < branch.num_keys() ? index : index - 1)
                              : SIZE_MAX;
  for (size_t j = 0; j < children; ++j) {
    if (j == index) {
      switch (sub.kind) {
        case NodeResult::Kind::Replaced:
          builder.push_child(sub.first.page, sub.first.checksum);
          break;
        case NodeResult::Kind::Split:
          builder.push_child(sub.first.page, sub.first.checksum);
          builder.push_key_owned(std::move(sub.separator));
          builder.push_child(sub.second.page, sub.second.checksum);
          break;
        case NodeResult::Kind::Deleted:
        case NodeResult::Kind::Unchanged:
          break;
      }
    } else {
      const BranchChild child = branch.branch_child(j);
      builder.push_child(child.page, child.checksum);
    }
    if (j < branch.num_keys() && j != skip_key) {
      auto key = branch.branch_key(j);
      if (!key) return std::unexpected(key.error());
      builder.push_key(**key);
    }
  }
  return finish_branch(w, builder);
}

std::expected<NodeResult, StorageError> insert_at(const TreeWriter& w, PageNumber number,
                                                  std::span<const uint8_t> key,
                                                  std::span<const uint8_t> value,
                                                  std::optional<std::vector<uint8_t>>& old,
                                                  uint64_t depth) {
  if (depth > MAX_DEPTH) return std::unexpected(too_deep());
  auto page = w.mem->get_page(number, ReadHint::MaybeDirty);
  if (!page) return std::unexpected(page.error());
  auto type = check_page_type(page->bytes(), number);
  if (!type) return std::unexpected(type.error());
  const auto fk = w.format.fixed_key_size();
  std::expected<NodeResult, StorageError> result;
  if (*type == PageType::Leaf) {
    auto leaf = LeafAccessor::open(*page, fk, w.format.fixed_value_size);
    if (!leaf) return std::unexpected(leaf.error());
    auto found = leaf->leaf_find(w.format.key, key);
    if (!found) return std::unexpected(found.error());
    WriterPages pages(w);
    const size_t n = leaf->num_pairs();
    LeafBuilder builder(pages, n + 1, fk, w.format.fixed_value_size);
    for (size_t i = 0; i <= n; ++i) {
      if (i == found->position) {
        builder.push(key, value);
        if (found->found) {
          auto entry = leaf->leaf_entry(i);
          if (!entry) return std::unexpected(entry.error());
          old = std::vector<uint8_t>((*entry)->value.begin(), (*entry)->value.end());
          continue;
        }
      }
      if (i == n) break;
      auto entry = leaf->leaf_entry(i);
      if (!entry) return std::unexpected(entry.error());
      builder.push((*entry)->key, (*entry)->value);
    }
    result = finish_leaf(w, builder);
  } else {
    auto branch = BranchAccessor::open(*page, fk);
    if (!branch) return std::unexpected(branch.error());
    auto child = branch->branch_child_for_key(w.format.key, key);
    if (!child) return std::unexpected(child.error());
    auto sub = insert_at(w, child->page, key, value, old, depth + 1);
    if (!sub) return std::unexpected(sub.error());
    result = rebuild_branch(w, *branch, child->index, *sub);
  }
  if (result) release_page(w, number);
  return result;
}

std::expected<NodeResult, StorageError> remove_at(const TreeWriter& w, PageNumber number,
                                                  std::span<const uint8_t> key,
                                                  std::optional<std::vector<uint8_t>>& old,
                                                  uint64_t depth) {
  if (depth > MAX_DEPTH) return std::unexpected(too_deep());
  auto page = w.mem->get_page(number, ReadHint::MaybeDirty);
  if (!page) return std::unexpected(page.error());
  auto type = check_page_type(page->bytes(), number);
  if (!type) return std::unexpected(type.error());
  const auto fk = w.format.fixed_key_size();
  std::expected<NodeResult, StorageError> result;
  if (*type == PageType::Leaf) {
    auto leaf = LeafAccessor::open(*page, fk, w.format.fixed_value_size);
    if (!leaf) return std::unexpected(leaf.error());
    auto found = leaf->leaf_find(w.format.key, key);
    if (!found) return std::unexpected(found.error());
    if (!found->found) return NodeResult{};
    auto entry = leaf->leaf_entry(found->position);
    if (!entry) return std::unexpected(entry.error());
    old = std::vector<uint8_t>((*entry)->value.begin(), (*entry)->value.end());
    if (leaf->num_pairs() == 1) {
      NodeResult r;
      r.kind = NodeResult::Kind::Deleted;
      result = std::move(r);
    } else {
      WriterPages pages(w);
      LeafBuilder builder(pages, leaf->num_pairs() - 1, fk, w.format.fixed_value_size);
      const size_t excluded[] = {found->position};
      if (auto pushed = builder.push_all_except(*leaf, excluded); !pushed) {
        return std::unexpected(pushed.error());
      }
      auto built = builder.build();
      if (!built) return std::unexpected(built.error());
      result = replaced(built->page_number());
    }
  } else {
    auto branch = BranchAccessor::open(*page, fk);
    if (!branch) return std::unexpected(branch.error());
    auto child = branch->branch_child_for_key(w.format.key, key);
    if (!child) return std::unexpected(child.error());
    auto sub = remove_at(w, child->page, key, old, depth + 1);
    if (!sub) return std::unexpected(sub.error());
    if (sub->kind == NodeResult::Kind::Unchanged) return NodeResult{};
    result = rebuild_branch(w, *branch, child->index, *sub);
  }
  if (result) release_page(w, number);
  return result;
}

}  // namespace

std::expected<std::optional<std::vector<uint8_t>>, StorageError> cow_insert(
    const TreeWriter& w, std::optional<BtreeHeader>& root, std::span<const uint8_t> key,
    std::span<const uint8_t> value) {
  std::optional<std::vector<uint8_t>> old;
  if (!root.has_value()) {
    WriterPages pages(w);
    LeafBuilder builder(pages, 1, w.format.fixed_key_size(), w.format.fixed_value_size);
    builder.push(key, value);
    auto page = builder.build();
    if (!page) return std::unexpected(page.error());
    root = BtreeHeader{page->page_number(), DEFERRED_CHECKSUM, 1};
    return old;
  }
  auto result = insert_at(w, root->root, key, value, old, 1);
  if (!result) return std::unexpected(result.error());
  const uint64_t length = root->length + (old.has_value() ? 0 : 1);
  if (result->kind == NodeResult::Kind::Split) {
    WriterPages pages(w);
    BranchBuilder builder(pages, 2, w.format.fixed_key_size());
    builder.push_child(result->first.page, result->first.checksum);
    builder.push_key(result->separator);
    builder.push_child(result->second.page, result->second.checksum);
    auto page = builder.build();
    if (!page) return std::unexpected(page.error());
    root = BtreeHeader{page->page_number(), DEFERRED_CHECKSUM, length};
  } else {
    fatal_assert(result->kind == NodeResult::Kind::Replaced, "insert replaces the root");
    root = BtreeHeader{result->first.page, result->first.checksum, length};
  }
  return old;
}

std::expected<std::optional<std::vector<uint8_t>>, StorageError> cow_remove(
    const TreeWriter& w, std::optional<BtreeHeader>& root, std::span<const uint8_t> key) {
  std::optional<std::vector<uint8_t>> old;
  if (!root.has_value()) return old;
  auto result = remove_at(w, root->root, key, old, 1);
  if (!result) return std::unexpected(result.error());
  switch (result->kind) {
    case NodeResult::Kind::Unchanged:
      break;
    case NodeResult::Kind::Deleted:
      root.reset();
      break;
    case NodeResult::Kind::Replaced:
      root = BtreeHeader{result->first.page, result->first.checksum, root->length - 1};
      break;
    case NodeResult::Kind::Split:
      fatal("assertion failed: a removal never splits");
  }
  return old;
}

}  // namespace vost
