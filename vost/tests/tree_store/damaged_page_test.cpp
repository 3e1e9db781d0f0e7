// Random damage to node pages: every accessor, search, checksum, editor and walk step either
// works or reports `Corrupted`; none reads outside the page (the sanitizers would stop the test)
// or ends the process.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "../test_seed.h"
#include "page_test_util.h"
#include "tree_store/btree_base.h"
#include "tree_store/page_builder.h"
#include "tree_store/page_mutator.h"

namespace vost {
namespace {

using testing::detached_page;
using Bytes = std::vector<uint8_t>;

// Each `run_once` builds a well-formed leaf or branch page for a random key format, damages it,
// then drives it through the type check, the view, checksums, searches and editors. `rng_` keeps
// its state across runs, so the seed fixes the whole sequence.
class DamageRun {
 public:
  explicit DamageRun(uint32_t seed) : rng_(seed) {}

  void run_once() {
    // The format is chosen first because `random_key`, `sorted_keys` and both page builders read
    // `format_`.
    format_ = formats()[rng_() % formats().size()];
    // In about one run in three every value has the same width, 0 to 5. Otherwise each value gets
    // its own length. The same optional goes to the builder and to every reader, so their layouts
    // agree.
    const std::optional<uint32_t> value_width =
        rng_() % 3 == 0 ? std::optional<uint32_t>(rng_() % 6) : std::nullopt;
    const bool leaf = rng_() % 2 == 0;
    Bytes page = leaf ? random_leaf(value_width) : random_branch();
    damage(page);
    const std::span<const uint8_t> bytes(page);
    // A page whose type byte or header fails here is counted in `outcomes_[0]` and goes no
    // further.
    const auto type = check_page_type(bytes, number_);
    if (!type) {
      expect_corrupted(type.error());
      ++outcomes_[0];
      return;
    }
    if (*type == PageType::Leaf) {
      exercise_leaf(page, value_width);
    } else {
      exercise_branch(page);
    }
  }

  // Counts, in order: refused by the type check, refused by the view, opened by the view.
  [[nodiscard]] const std::array<size_t, 3>& outcomes() const { return outcomes_; }

 private:
  static const std::vector<KeyFormat>& formats() {
    static const std::vector<KeyFormat> all = {KeyFormat::bytes(),
                                               KeyFormat::text(),
                                               KeyFormat::u64(),
                                               KeyFormat::allocator_state_key(),
                                               KeyFormat::transaction_id_with_pagination(),
                                               KeyFormat::empty()};
    return all;
  }

  Bytes random_key() {
    // Allocator-state keys are always 5 bytes with a tag of 0 to 5. Only tag 3 gets a nonzero byte
    // after the tag.
    if (format_.kind == KeyKind::AllocatorStateKey) {
      Bytes key(5, 0);
      key[0] = static_cast<uint8_t>(rng_() % 6);
      if (key[0] == 3) key[1] = static_cast<uint8_t>(rng_());
      return key;
    }
    // Fixed-width formats use their width; other formats get 0 to 8 bytes. Bytes are drawn from 0
    // to 3, so equal keys and shared prefixes are frequent.
    const size_t length = format_.fixed_width().value_or(rng_() % 9);
    Bytes key(length);
    for (auto& b : key) b = static_cast<uint8_t>(rng_() % 4);
    return key;
  }

  std::vector<Bytes> sorted_keys(size_t count) {
    std::vector<Bytes> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(random_key());
    // Keys are sorted in the kind's own order but not deduplicated, so equal keys can sit side by
    // side in a page.
    std::sort(keys.begin(), keys.end(), [this](const Bytes& a, const Bytes& b) {
      return compare_keys(format_.kind, a, b) < 0;
    });
    return keys;
  }

  // A page of exactly its used length plus a little slack, so that reads past it are caught.
  Bytes random_leaf(std::optional<uint32_t> value_width) {
    // A leaf always gets 1 to 12 pairs. `keys_` is kept so that a later search can target a key
    // the page held before damage.
    const size_t n = 1 + rng_() % 12;
    keys_ = sorted_keys(n);
    values_.clear();
    std::vector<LeafPair> pairs;
    for (size_t i = 0; i < n; ++i) values_.push_back(Bytes(value_width.value_or(rng_() % 7), 0x33));
    for (size_t i = 0; i < n; ++i) pairs.push_back({keys_[i], values_[i]});
    uint64_t key_bytes = 0;
    uint64_t value_bytes = 0;
    for (const LeafPair& pair : pairs) {
      key_bytes += pair.key.size();
      value_bytes += pair.value.size();
    }
    // The buffer is the exact node size plus 0 to 7 bytes of slack.
    Bytes page(leaf_node_size(n, key_bytes, value_bytes, format_.fixed_width(), value_width) +
               rng_() % 8);
    write_leaf_page(page, format_.fixed_width(), value_width, pairs);
    return page;
  }

  Bytes random_branch() {
    // A branch has n keys and n + 1 children. Children use page indexes 1 to n + 1 with random
    // checksums.
    const size_t n = 1 + rng_() % 8;
    keys_ = sorted_keys(n);
    std::vector<BranchChild> children;
    for (size_t i = 0; i <= n; ++i) {
      children.push_back({PageNumber{0, static_cast<uint32_t>(i + 1), 0}, rng_()});
    }
    // These spans point into `keys_`, a member, so they stay valid through `write_branch_page`.
    std::vector<std::span<const uint8_t>> views(keys_.begin(), keys_.end());
    uint64_t key_bytes = 0;
    for (const Bytes& key : keys_) key_bytes += key.size();
    Bytes page(branch_node_size(n, key_bytes, format_.fixed_width()) + rng_() % 8);
    write_branch_page(page, format_.fixed_width(), children, views);
    return page;
  }

  void damage(Bytes& page) {
    // One to three changes are made, and the kinds may repeat and stack. A change can run on a
    // page an earlier change already shortened.
    const size_t changes = 1 + rng_() % 3;
    for (size_t c = 0; c < changes; ++c) {
      switch (rng_() % 5) {
        case 0:  // any byte
          page[rng_() % page.size()] = static_cast<uint8_t>(rng_());
          break;
        case 1:  // the count
          // In one case of three the count becomes any 16-bit value. Otherwise it is 0 to 15,
          // close to the real counts.
          page_bytes::store_u16(page, 2,
                                static_cast<uint16_t>(rng_() % 3 == 0 ? rng_() : rng_() % 16));
          break;
        case 2: {  // an end-table entry, near or far from its real value
          // `at` is 4 + 4k with k < (size − 4) / 4, so the 4 bytes written stay inside. With size
          // 13, k is 0 or 1 and `at` is 4 or 8.
          if (page.size() < 8) break;
          const size_t at = 4 + 4 * (rng_() % ((page.size() - 4) / 4));
          const uint32_t old = page_bytes::load_u32(page, at);
          // A near change adds −4 to +4 with unsigned wraparound, so an entry of 2 can become a
          // value close to 2^32.
          const uint32_t value = rng_() % 2 == 0 ? old + static_cast<uint32_t>(rng_() % 9) - 4
                                                 : static_cast<uint32_t>(rng_());
          page_bytes::store_u32(page, at, value);
          break;
        }
        case 3:  // the type byte
          page[0] = static_cast<uint8_t>(rng_() % 4);
          break;
        case 4:  // a shorter page
          // The page is cut to 4 to size − 1 bytes. The 4-byte floor keeps a later case 0 from
          // taking a remainder by zero.
          if (page.size() > 4) page.resize(4 + rng_() % (page.size() - 4));
          break;
      }
    }
  }

  void expect_corrupted(const StorageError& error) {
    EXPECT_EQ(error.kind(), StorageError::Kind::Corrupted) << to_string(error);
  }

  // Returns whether a value is present. Any error must be of kind `Corrupted`.
  template <class T>
  bool ok(const std::expected<T, StorageError>& result) {
    if (!result) expect_corrupted(result.error());
    return result.has_value();
  }

  void exercise_leaf(const Bytes& page, std::optional<uint32_t> value_width) {
    const auto leaf = LeafAccessor::open(page, number_, format_.fixed_width(), value_width);
    const auto checksum = leaf_checksum(page, number_, format_.fixed_width(), value_width);
    (void)ok(checksum);
    if (!ok(leaf)) {
      ++outcomes_[1];
      return;
    }
    const size_t n = leaf->num_pairs();
    bool all_ends = true;
    // The loop includes i == n, one past the last pair, so that index must also be answered rather
    // than read past the data.
    for (size_t i = 0; i <= n; ++i) {
      all_ends &= ok(leaf->leaf_entry(i));
      all_ends &= ok(leaf->leaf_value_start(i));
    }
    (void)ok(leaf->leaf_length_of_pairs(0, n));
    (void)ok(leaf->leaf_length_of_keys(rng_() % (n + 1), n));
    for (int q = 0; q < 4; ++q) {
      // The first query is the first key built, so at least one search can hit a stored key.
      const Bytes query = q == 0 && !keys_.empty() ? keys_[0] : random_key();
      (void)ok(leaf->leaf_find(format_, query));
      (void)ok(leaf->leaf_bound_position(format_, CursorTarget::before_key(query)));
      (void)ok(leaf->leaf_bound_position(format_, CursorTarget::after_key(query)));
    }
    // A view that opened with consistent ends always has a checksum.
    const bool consistent = ok(check_leaf_ends(*leaf));
    // `check_leaf_ends` must succeed exactly when every per-index read above succeeded.
    EXPECT_EQ(consistent, all_ends);
    if (consistent) {
      EXPECT_TRUE(checksum.has_value());
    }
    ++outcomes_[2];

    // Edit a copy of the page when its editor accepts it; the result must stay consistent.
    PageMut copy = detached_page(page.size(), number_);
    std::copy(page.begin(), page.end(), copy.bytes_mut().begin());
    auto editor = LeafMutator::open(copy, format_.fixed_width(), value_width);
    if (!ok(editor)) return;
    const Bytes key = random_key();
    const Bytes value(value_width.value_or(rng_() % 4), 0x44);
    // Half the time, when n > 1, a pair is removed, so the leaf never becomes empty. Otherwise the
    // code inserts if the key has a position and fits in place, or else replaces a value if it
    // fits. It may also make no edit at all. In every case the copy must reopen with consistent
    // ends.
    if (n > 1 && rng_() % 2 == 0) {
      editor->remove(rng_() % n);
    } else if (const auto where = leaf->leaf_find(format_, key);
               where.has_value() &&
               leaf_fits_insert_in_place(*leaf, where->position, key.size(), value.size())) {
      editor->insert(where->position, key, value);
    } else if (const size_t i = rng_() % n;
               leaf_fits_replace_in_place(*leaf, i, value.size()).value_or(false)) {
      editor->update_value(i, value);
    }
    const auto edited = LeafAccessor::open(copy, format_.fixed_width(), value_width);
    // ASSERT stops here on failure, because the next line dereferences `edited`.
    ASSERT_TRUE(edited.has_value()) << to_string(edited.error());
    EXPECT_TRUE(check_leaf_ends(*edited).has_value());
  }

  void exercise_branch(const Bytes& page) {
    const auto branch = BranchAccessor::open(page, number_, format_.fixed_width());
    const auto checksum = branch_checksum(page, number_, format_.fixed_width());
    (void)ok(checksum);

    // One walk step over the page as a root: it reads the children table or reports damage.
    const auto shared = std::make_shared<const Bytes>(page);
    NodePageWalk walk(
        [&](PageNumber at) -> std::expected<PageImpl, StorageError> {
          if (at == number_) return PageImpl(shared, at);
          return std::unexpected(StorageError::corrupted("not in this test"));
        },
        number_);
    (void)ok(walk.get_node_page());

    if (!ok(branch)) {
      ++outcomes_[1];
      return;
    }
    // Once the branch view opens, its checksum must also be computable.
    EXPECT_TRUE(checksum.has_value());
    const size_t n = branch->num_keys();
    for (size_t i = 0; i <= n; ++i) (void)ok(branch->branch_key(i));
    // `branch_child_pages` returns a plain container, not an expected, so only its size is
    // checked.
    EXPECT_EQ(branch->branch_child_pages(0, n + 1).size(), n + 1);
    for (int q = 0; q < 4; ++q) (void)ok(branch->branch_child_for_key(format_, random_key()));
    ++outcomes_[2];

    PageMut copy = detached_page(page.size(), number_);
    std::copy(page.begin(), page.end(), copy.bytes_mut().begin());
    auto editor = BranchMutator::open(copy);
    // The last child, index n, is rewritten with a deferred checksum.
    if (ok(editor)) editor->write_child(n, PageNumber{1, 2, 3}, DEFERRED_CHECKSUM);
  }

  std::mt19937 rng_;
  KeyFormat format_;
  // One page number is used for the type check, the views, the checksums and the walk.
  PageNumber number_{2, 17, 0};
  std::vector<Bytes> keys_;
  std::vector<Bytes> values_;
  // Pages refused by the type check, refused by the view, and opened by the view.
  std::array<size_t, 3> outcomes_{};
};

TEST(DamagedPageRandomTest, AccessorsReportCorruptionNeverCrash) {
  DamageRun run(static_cast<uint32_t>(test::test_seed(8101)));
  // The loop stops at the first failure instead of repeating it thousands of times.
  for (int i = 0; i < 20000 && !::testing::Test::HasFailure(); ++i) run.run_once();
  // Each outcome occurred often enough for the run to mean something.
  for (const size_t count : run.outcomes()) EXPECT_GT(count, 300u);
}

}  // namespace
}  // namespace vost
