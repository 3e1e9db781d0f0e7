// Test helpers for the B-tree read path: a page store over the page cache on an in-memory
// backend, and trees built bottom-up from sorted pairs with the page builders.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "db/store_pages.h"
#include "page_store/header.h"
#include "page_store/layout.h"
#include "page_store/page.h"
#include "page_store/page_manager.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/key_format.h"
#include "tree_store/page_builder.h"
#include "tree_store/tree_memory.h"
#include "vost/testing/memory_backend.h"

namespace vost::testing {

// The helpers serve tests and benchmarks alike, so a failed step ends the process.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tree test helper failed: %s\n", what);
    std::abort();
  }
}

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<Bytes, Bytes>>;

// A page store on an in-memory file with one write transaction's bookkeeping: pages allocated
// through it count as uncommitted until `commit`. Reads can be made to fail for one page.
class TestTreeStore final : public TreeMemory, public NodePageAllocator {
 public:
  explicit TestTreeStore(uint32_t page_size = 4096, uint64_t cache_bytes = uint64_t{1} << 30)
      : page_size_(page_size) {
    PageStoreOptions options;
    options.page_size = page_size;
    options.cache_bytes = cache_bytes;
    auto opened = open_page_store(std::make_unique<MemoryBackend>(), options);
    require(opened.has_value(), "open_page_store");
    (*opened)->reset_allocators_for_repair();
    allocator_.memory = *opened;
    memory_ = std::make_unique<PageStoreTreeMemory>(*opened, allocator_.uncommitted);
  }

  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint hint) override {
    ++reads_;
    if (fail_reads_of_.has_value() && *fail_reads_of_ == page) {
      return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, "injected")));
    }
    return memory_->get_page(page, hint);
  }
  bool uncommitted(PageNumber page) override { return memory_->uncommitted(page); }
  std::expected<PageMut, StorageError> get_page_writable(PageNumber page) override {
    ++writable_takes_;
    return memory_->get_page_writable(page);
  }
  std::expected<PageMut, StorageError> allocate_page(uint64_t size) override {
    auto page = vost::allocate_page(allocator_, size, tracker_);
    if (page) allocated_.push_back(page->page_number());
    return page;
  }

  // A durable commit: every page allocated so far becomes committed.
  void commit() {
    (void)allocator_.uncommitted->take_uncommitted_pages();
    require(allocator_.memory
                ->commit(std::nullopt, std::nullopt, ++transaction_id_, false, ShrinkPolicy::Never)
                .has_value(),
            "commit");
  }
  // Flips bits of one byte of a page, as damage on disk would. No handle may hold the page.
  void corrupt(PageNumber page, size_t at, uint8_t mask = 0x01) {
    auto writable = memory_->get_page_writable(page);
    require(writable.has_value(), "get_page_writable");
    writable->bytes_mut()[at] ^= mask;
  }

  void fail_reads_of(std::optional<PageNumber> page) { fail_reads_of_ = page; }
  [[nodiscard]] uint64_t reads() const { return reads_; }
  [[nodiscard]] uint64_t writable_takes() const { return writable_takes_; }
  [[nodiscard]] const std::vector<PageNumber>& allocated() const { return allocated_; }
  [[nodiscard]] uint32_t page_size() const { return page_size_; }

 private:
  uint32_t page_size_;
  PageAllocator allocator_;
  std::unique_ptr<PageStoreTreeMemory> memory_;
  PageTracker tracker_{PageTracker::State::NotTracking};
  uint64_t transaction_id_ = 1;
  std::vector<PageNumber> allocated_;
  std::optional<PageNumber> fail_reads_of_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> writable_takes_{0};
};

struct BuildOptions {
  // Fan-out limits below what the page size allows, for deep trees from few entries.
  size_t max_leaf_pairs = MAX_NODE_ENTRIES;
  size_t max_branch_keys = MAX_NODE_ENTRIES;
  // Leave DEFERRED_CHECKSUM in every branch entry and the root (as a write transaction does)
  // instead of computing the checksums.
  bool deferred = false;
};

struct BuiltNode {
  PageNumber page;
  Checksum checksum = 0;
  Bytes first_key;
  Bytes last_key;
};

// Builds a tree from `pairs` (strictly increasing in the key order of `format`) bottom-up:
// leaves filled in order up to the page size, then levels of branches whose keys are the
// separators `separator_between` picks (often shorter than any stored key). Nothing for no
// pairs. The pages stay uncommitted.
inline std::optional<BtreeHeader> build_tree(TestTreeStore& store, TreeFormat format,
                                             const Pairs& pairs, BuildOptions options = {}) {
  if (pairs.empty()) return std::nullopt;
  const auto fixed_key = format.fixed_key_size();
  const auto fixed_value = format.fixed_value_size;
  const auto finish = [&](PageMut page, Checksum computed) -> BuiltNode {
    return {page.page_number(), options.deferred ? DEFERRED_CHECKSUM : computed, {}, {}};
  };

  std::vector<BuiltNode> level;
  size_t i = 0;
  while (i < pairs.size()) {
    LeafBuilder builder(store, 16, fixed_key, fixed_value);
    const size_t first = i;
    uint64_t bytes = 0;
    do {
      builder.push(pairs[i].first, pairs[i].second);
      bytes += pairs[i].first.size() + pairs[i].second.size();
      ++i;
    } while (i < pairs.size() && builder.num_pairs() < options.max_leaf_pairs &&
             leaf_node_size(builder.num_pairs() + 1, bytes + pairs[i].first.size(),
                            pairs[i].second.size(), fixed_key, fixed_value) <= store.page_size());
    auto page = builder.build();
    require(page.has_value(), "page.has_value()");
    const auto checksum = leaf_checksum(*page, fixed_key, fixed_value);
    require(checksum.has_value(), "checksum.has_value()");
    BuiltNode node = finish(std::move(*page), *checksum);
    node.first_key = pairs[first].first;
    node.last_key = pairs[i - 1].first;
    level.push_back(std::move(node));
  }

  while (level.size() > 1) {
    size_t max_separator = 0;
    std::vector<Bytes> separators;
    for (size_t j = 0; j + 1 < level.size(); ++j) {
      separators.push_back(
          separator_between(format.key, level[j].last_key, level[j + 1].first_key));
      max_separator = std::max(max_separator, separators.back().size());
    }
    const size_t per_key = 24 + (fixed_key.has_value() ? 0 : 4) + max_separator;
    const size_t keys_fit = (store.page_size() - 32) / per_key;
    const size_t max_children = std::min(options.max_branch_keys, keys_fit) + 1;
    const size_t groups = (level.size() + max_children - 1) / max_children;
    std::vector<BuiltNode> parents;
    size_t next = 0;
    for (size_t g = 0; g < groups; ++g) {
      // Children spread evenly so that every branch gets at least two.
      const size_t take = level.size() / groups + (g < level.size() % groups ? 1 : 0);
      BranchBuilder builder(store, take, fixed_key);
      for (size_t c = 0; c < take; ++c) {
        if (c > 0) builder.push_key(separators[next + c - 1]);
        builder.push_child(level[next + c].page, level[next + c].checksum);
      }
      auto page = builder.build();
      require(page.has_value(), "page.has_value()");
      const auto checksum = branch_checksum(*page, fixed_key);
      require(checksum.has_value(), "checksum.has_value()");
      BuiltNode node = finish(std::move(*page), *checksum);
      node.first_key = level[next].first_key;
      node.last_key = level[next + take - 1].last_key;
      parents.push_back(std::move(node));
      next += take;
    }
    level = std::move(parents);
  }
  return BtreeHeader{level[0].page, level[0].checksum, pairs.size()};
}

inline Bytes u64_key(uint64_t value) {
  Bytes out(8);
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

// A maximally unbalanced tree of u64 keys 1..levels with `levels` levels: the branch at level d
// has the leaf {d} as child 0, the separator d, and the next level as child 1; the page at level
// `levels` is the leaf {levels}. Real checksums; pages stay uncommitted. levels >= 1.
inline BtreeHeader build_spine(TestTreeStore& store, size_t levels) {
  const Bytes value{0xAB};
  const auto leaf = [&](uint64_t key) {
    LeafBuilder builder(store, 1, 8, std::nullopt);
    const Bytes k = u64_key(key);
    builder.push(k, value);
    auto page = builder.build();
    require(page.has_value(), "page.has_value()");
    const Checksum checksum = *leaf_checksum(*page, 8, std::nullopt);
    return BranchChild{page->page_number(), checksum};
  };
  BranchChild below = leaf(levels);
  for (size_t d = levels - 1; d >= 1; --d) {
    const BranchChild left = leaf(d);
    BranchBuilder builder(store, 2, 8);
    const Bytes separator = u64_key(d);
    builder.push_child(left.page, left.checksum);
    builder.push_key(separator);
    builder.push_child(below.page, below.checksum);
    auto page = builder.build();
    require(page.has_value(), "page.has_value()");
    below = {page->page_number(), *branch_checksum(*page, 8)};
  }
  return BtreeHeader{below.page, below.checksum, levels};
}

// The key order of a key kind, for a std::map model of a tree.
struct KeyLess {
  KeyKind kind = KeyKind::Bytes;
  bool operator()(const Bytes& a, const Bytes& b) const { return compare_keys(kind, a, b) < 0; }
};
using Model = std::map<Bytes, Bytes, KeyLess>;

// A random key of the kind: u64 values mixing small and large numbers (so that little-endian
// byte order and numeric order disagree), byte strings over a small alphabet (long shared
// prefixes, so separators get shortened), text mixing one- to four-byte characters.
inline Bytes random_key(KeyKind kind, std::mt19937_64& rng) {
  switch (kind) {
    case KeyKind::U64: {
      const uint64_t value = rng() % 2 == 0 ? rng() % 5000 : rng();
      return u64_key(value);
    }
    case KeyKind::Text: {
      static constexpr const char* kChars[] = {
          "a", "b", "z", "\xc3\xa9", "\xc3\x9f", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
      Bytes out;
      const size_t length = rng() % 8;
      for (size_t i = 0; i < length; ++i) {
        const std::string_view c = kChars[rng() % std::size(kChars)];
        out.insert(out.end(), c.begin(), c.end());
      }
      return out;
    }
    case KeyKind::Bytes:
    default: {
      static constexpr uint8_t kAlphabet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
      Bytes out(rng() % 12);
      for (auto& b : out) b = kAlphabet[rng() % std::size(kAlphabet)];
      return out;
    }
  }
}

inline Bytes random_value(std::optional<uint32_t> fixed, std::mt19937_64& rng) {
  Bytes out(fixed.has_value() ? *fixed : rng() % 24);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// About `n` distinct random pairs of the format, as a model.
inline Model random_model(TreeFormat format, size_t n, std::mt19937_64& rng) {
  Model model(KeyLess{format.key.kind});
  for (size_t attempt = 0; attempt < 4 * n && model.size() < n; ++attempt) {
    model.emplace(random_key(format.key.kind, rng), random_value(format.fixed_value_size, rng));
  }
  return model;
}

inline Pairs pairs_of(const Model& model) { return Pairs(model.begin(), model.end()); }

}  // namespace vost::testing
