// Page builders: every leaf or branch a write transaction creates is written whole, into a new
// page allocated for exactly the size it needs (see `leaf_node_size`, `branch_node_size`), or
// into two pages when the node is divided.
//
// A builder collects the entries of one node (borrowed byte views, which must outlive it: they
// lie in pages or buffers the caller holds), then one `build` or `build_split` allocates the
// page(s) through the caller's `NodePageAllocator` and writes them. The page layout is the one in
// btree_base.h; builders write the reserved bytes (leaf byte 1, branch bytes 1 and 4..8) as zero,
// since they are covered by the checksum and a reused buffer may hold old bytes. Bytes past the
// used length are left as the buffer held them.
//
// A leaf split returns both boundary keys (the last key of the left page and the first of the
// right page): the mutation layer picks the separator from them with `separator_between`. A
// branch split returns its middle key, which moves up to the parent.
//
// Broken caller contracts are fatal: a leaf without pairs, more than 65535 pairs or keys in one
// page, a key or value of the wrong fixed width, an end offset beyond 2^32 - 1, a split of fewer
// than 2 pairs (more than 131070) or of fewer than 3 keys, a branch without keys or with a child
// count other than keys + 1, a new page buffer that is shared. Allocation failures come back as the
// allocator's `StorageError`; pages already allocated by a failed split stay with the allocator.
//
// Builders run only in the single write transaction's thread and take no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "page_store/page.h"
#include "tree_store/btree_base.h"

namespace vost {

struct LeafPair {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};

// Where the builders get new node pages from (the write transaction's `allocate_page`, which
// records the page in the transaction's tracker and its set of pages allocated since the last
// commit).
class NodePageAllocator {
 public:
  virtual ~NodePageAllocator() = default;
  // A new page of the smallest order holding `size` bytes, held only by the returned handle.
  [[nodiscard]] virtual std::expected<PageMut, StorageError> allocate_page(uint64_t size) = 0;
};

// Writes a leaf holding `pairs` into the start of `page`, which must hold `leaf_node_size` of
// them (fatal otherwise).
void write_leaf_page(std::span<uint8_t> page, std::optional<uint32_t> fixed_key_size,
                     std::optional<uint32_t> fixed_value_size, std::span<const LeafPair> pairs);
// Writes a branch with `keys` and `children` (one more than keys, at least one key).
void write_branch_page(std::span<uint8_t> page, std::optional<uint32_t> fixed_key_size,
                       std::span<const BranchChild> children,
                       std::span<const std::span<const uint8_t>> keys);

// The number of pairs the left page of a leaf split takes: the first count d in 1..n-1 whose
// pairs' key and value bytes reach half of all of them (n - 1 when none does), then clamped so
// that both halves hold at most 65535 pairs. n must be 2..131070 (fatal otherwise).
[[nodiscard]] size_t leaf_split_point(std::span<const LeafPair> pairs);

struct LeafSplit {
  PageMut left;
  PageMut right;
  size_t left_pairs;
  std::span<const uint8_t> last_left_key;
  std::span<const uint8_t> first_right_key;
};

class LeafBuilder {
 public:
  LeafBuilder(NodePageAllocator& allocator, size_t capacity, std::optional<uint32_t> fixed_key_size,
              std::optional<uint32_t> fixed_value_size);

  // Appends a pair; pairs are pushed in key order.
  void push(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Pushes every pair of `leaf` in order except the listed indexes (strictly increasing, each
  // below the leaf's count; fatal otherwise). A damaged leaf gives its `Corrupted` error.
  [[nodiscard]] std::expected<void, StorageError> push_all_except(const LeafAccessor& leaf,
                                                                  std::span<const size_t> excluded);

  [[nodiscard]] size_t num_pairs() const { return pairs_.size(); }
  [[nodiscard]] std::span<const LeafPair> pairs() const { return pairs_; }
  // The leaf size of everything pushed.
  [[nodiscard]] uint64_t required_size() const {
    return leaf_node_size(pairs_.size(), total_key_bytes_, total_value_bytes_, fixed_key_size_,
                          fixed_value_size_);
  }

  // One new leaf holding every pair. Consumes the pairs.
  [[nodiscard]] std::expected<PageMut, StorageError> build();
  // Two new leaves divided at `leaf_split_point`, the left one allocated and written first.
  // Consumes the pairs; the returned keys borrow the pushed bytes.
  [[nodiscard]] std::expected<LeafSplit, StorageError> build_split();

 private:
  [[nodiscard]] std::expected<PageMut, StorageError> write_new(std::span<const LeafPair> pairs);

  NodePageAllocator* allocator_;
  std::optional<uint32_t> fixed_key_size_;
  std::optional<uint32_t> fixed_value_size_;
  std::vector<LeafPair> pairs_;
  uint64_t total_key_bytes_ = 0;
  uint64_t total_value_bytes_ = 0;
};

struct BranchSplit {
  PageMut left;
  PageMut right;
  // The key between the halves: it bounds the left page (whose last child it separated) from
  // above and goes up into the parent.
  std::vector<uint8_t> middle_key;
};

class BranchBuilder {
 public:
  // `capacity` is the number of children expected (at least 1).
  BranchBuilder(NodePageAllocator& allocator, size_t capacity,
                std::optional<uint32_t> fixed_key_size);

  // Children and keys are pushed alternately: child 0, key 0, child 1, ..., key n-1, child n.
  void push_child(PageNumber page, Checksum checksum);
  // A key borrowed from bytes the caller keeps alive.
  void push_key(std::span<const uint8_t> key);
  // A key the builder keeps a copy of (a separator made for this rebuild).
  void push_key_owned(std::vector<uint8_t> key);
  // Pushes every child and every key of `branch`, in order.
  [[nodiscard]] std::expected<void, StorageError> collect_children(const BranchAccessor& branch);

  [[nodiscard]] size_t num_keys() const { return keys_.size(); }
  [[nodiscard]] size_t num_children() const { return children_.size(); }
  [[nodiscard]] uint64_t required_size() const {
    return branch_node_size(keys_.size(), total_key_bytes_, fixed_key_size_);
  }

  // One new branch. Consumes the builder's lists.
  [[nodiscard]] std::expected<PageMut, StorageError> build();
  // Two new branches divided by count at d = n / 2 (n >= 3): keys [0, d) with children [0, d],
  // then keys [d+1, n) with children [d+1, n]; key d is returned as the middle key.
  [[nodiscard]] std::expected<BranchSplit, StorageError> build_split();

 private:
  [[nodiscard]] std::expected<PageMut, StorageError> write_new(
      std::span<const BranchChild> children, std::span<const std::span<const uint8_t>> keys);
  void clear();

  NodePageAllocator* allocator_;
  std::optional<uint32_t> fixed_key_size_;
  std::vector<BranchChild> children_;
  std::vector<std::span<const uint8_t>> keys_;
  std::deque<std::vector<uint8_t>> owned_keys_;
  uint64_t total_key_bytes_ = 0;
};

// Copies of leaf entries kept while a run of neighbouring leaves is rewritten: `bytes` holds,
// per entry, the key bytes followed by the value bytes; `pairs` holds each entry's offsets into
// `bytes`, in key order.
struct LeafRunRewrite {
  std::vector<uint8_t> bytes;
  std::deque<LeafEntryRange> pairs;
};

// Copies every pair of `leaf` except the listed indexes (strictly increasing, fewer than the
// pairs; fatal otherwise) into the run: at its back in order when `at_back`, else at its front
// in order, ahead of the pairs already there. A damaged leaf gives its `Corrupted` error and
// leaves the run as it was.
[[nodiscard]] std::expected<void, StorageError> leaf_run_collect(LeafRunRewrite& run,
                                                                 const LeafAccessor& leaf,
                                                                 std::span<const size_t> excluded,
                                                                 bool at_back);
// Appends the run's pairs, in order, as views of its byte buffer (valid while the run is neither
// changed nor destroyed).
void leaf_run_entries(const LeafRunRewrite& run, std::vector<LeafPair>& out);

}  // namespace vost
