// The removal cursor, ExtractIf and the batched leaf rewrite against a model: seeded random trees
// of one to many leaves, random ranges, selective predicates, both directions mixed, with the
// whole tree (order, fill, separators, depth, checksums) and the page accounting checked after
// every batch.
#include "tree_store/removal_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "../test_seed.h"
#include "mutation_test_store.h"
#include "tree_store/extract_if.h"

namespace vost {
namespace {

using testing::TestPageStore;
using Bytes = std::vector<uint8_t>;

struct BytesLess {
  KeyKind kind;
  bool operator()(const Bytes& a, const Bytes& b) const { return compare_keys(kind, a, b) < 0; }
};
using Model = std::map<Bytes, Bytes, BytesLess>;

Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

Bytes freed_key(uint64_t transaction, uint64_t page) {
  Bytes out(16);
  for (size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(transaction >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(page >> (8 * i));
  }
  return out;
}

// One tree under test: the page store, its root slot, the freed list and the model.
struct Fixture {
  Fixture(uint32_t page_size, KeyFormat key)
      : store(page_size), format{key, std::nullopt}, model(BytesLess{key.kind}) {}

  void insert(const Bytes& key, const Bytes& value) {
    BtreeMut tree{root, store, freed, format};
    auto inserted = btree_insert(tree, key, value);
    ASSERT_TRUE(inserted.has_value());
    model[key] = value;
  }
  void fill(std::mt19937_64& rng, size_t n, size_t max_value) {
    for (size_t i = 0; i < n; ++i) {
      Bytes key;
      if (format.key.kind == KeyKind::TransactionIdWithPagination) {
        key = freed_key(rng() % 64, rng() % 4096);
      } else {
        key.resize(1 + rng() % 12);
        for (auto& b : key) b = static_cast<uint8_t>(rng() % 6);
      }
      Bytes value(rng() % (max_value + 1));
      for (auto& b : value) b = static_cast<uint8_t>(rng());
      insert(key, value);
    }
  }
  // Checks the tree against the model, finalizes the checksums, commits (deferred pages are
  // freed), and checks that exactly the tree's pages remain allocated.
  void check_and_commit() {
    const auto shape = testing::check_tree(store, format, root);
    ASSERT_EQ(shape.entries.size(), model.size());
    size_t i = 0;
    for (const auto& [key, value] : model) {
      ASSERT_EQ(shape.entries[i].first, key) << "entry " << i;
      ASSERT_EQ(shape.entries[i].second, value) << "entry " << i;
      ++i;
    }
    testing::finalize_checksums(store, format, root);
    store.commit(freed);
    const auto committed = testing::check_tree(store, format, root);
    EXPECT_EQ(store.allocated_pages(), committed.pages) << "leaked or lost pages";
  }

  TestPageStore store;
  TreeFormat format;
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> freed;
  std::mutex freed_mutex;
  Model model;
};

KeyBound random_bound(std::mt19937_64& rng, const Fixture& f) {
  const uint64_t pick = rng() % 5;
  if (pick == 0 || f.model.empty()) return KeyBound::unbounded();
  auto it = f.model.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(rng() % f.model.size()));
  Bytes key = it->first;
  if (pick == 4) key.push_back(static_cast<uint8_t>(rng()));  // a key between stored ones
  if (f.format.key.kind == KeyKind::TransactionIdWithPagination && key.size() != 16) key.pop_back();
  return rng() % 2 ? KeyBound::included(key) : KeyBound::excluded(key);
}

bool in_range(const Fixture& f, const Bytes& key, const KeyBound& start, const KeyBound& end) {
  const auto cmp = [&](const Bytes& a, const Bytes& b) {
    return compare_keys(f.format.key.kind, a, b);
  };
  if (start.kind == KeyBound::Kind::Included && cmp(key, start.key) < 0) return false;
  if (start.kind == KeyBound::Kind::Excluded && cmp(key, start.key) <= 0) return false;
  if (end.kind == KeyBound::Kind::Included && cmp(key, end.key) > 0) return false;
  if (end.kind == KeyBound::Kind::Excluded && cmp(key, end.key) >= 0) return false;
  return true;
}

struct ModelCase {
  const char* name;
  uint32_t page_size;
  KeyFormat key;
  size_t max_entries;
  size_t max_value;
  uint64_t seed;
};

class ExtractIfModelTest : public ::testing::TestWithParam<ModelCase> {};

// ExtractIf from both ends, mixed at random, with a selective predicate; the yielded entries are
// exactly the selected entries of the range, in key order from each end.
TEST_P(ExtractIfModelTest, AgreesWithModel) {
  const ModelCase& c = GetParam();
  const uint64_t seed = test::test_seed(c.seed);
  std::mt19937_64 rng(seed);
  for (size_t round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fixture f(c.page_size, c.key);
    f.fill(rng, 1 + rng() % c.max_entries, c.max_value);
    // Half of the rounds start from committed pages (deferred release), half from pages of the
    // running transaction (released at once).
    if (round % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(f.check_and_commit());
    }
    for (size_t batch = 0; batch < 3; ++batch) {
      const KeyBound start = random_bound(rng, f);
      const KeyBound end = random_bound(rng, f);
      const uint64_t modulus = 1 + rng() % 4;  // 1 selects everything
      const uint64_t mode = rng() % 3;         // front only, back only, mixed
      const auto select = [modulus](std::span<const uint8_t> key, std::span<const uint8_t>) {
        uint64_t h = key.size();
        for (const uint8_t b : key) h = h * 31 + b;
        return h % modulus == 0;
      };
      std::vector<Bytes> expect;
      for (const auto& [key, value] : f.model) {
        if (in_range(f, key, start, end) && select(key, value)) expect.push_back(key);
      }
      ExtractIf extract(f.root, f.store, f.freed, &f.freed_mutex, f.format, start, end, select);
      std::vector<Bytes> front, back;
      std::vector<std::pair<Bytes, ExtractIf::Item>> guards;
      for (size_t step = 0; step <= f.model.size() + 1; ++step) {
        const bool from_back = mode == 1 || (mode == 2 && rng() % 2 == 1);
        auto item = from_back ? extract.next_back() : extract.next();
        ASSERT_TRUE(item.has_value()) << to_string(item.error());
        if (!item->has_value()) break;
        Bytes key = bytes_of((*item)->first.value());
        (from_back ? back : front).push_back(key);
        guards.emplace_back(key, std::move(**item));
      }
      EXPECT_TRUE(extract.finished());
      EXPECT_FALSE(extract.flush_failed());
      auto later = extract.next();
      ASSERT_TRUE(later.has_value());
      EXPECT_FALSE(later->has_value());
      std::vector<Bytes> seen = front;
      seen.insert(seen.end(), back.rbegin(), back.rend());
      ASSERT_EQ(seen, expect);
      // Guards still read the removed entries after their leaves were rewritten.
      for (const auto& [key, item] : guards) {
        EXPECT_EQ(bytes_of(item.first.value()), key);
        EXPECT_EQ(bytes_of(item.second.value()), f.model.at(key));
      }
      guards.clear();
      for (const Bytes& key : expect) f.model.erase(key);
      ASSERT_NO_FATAL_FAILURE(f.check_and_commit());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ExtractIfModelTest,
    ::testing::Values(ModelCase{"freed_lists_small_pages", 512,
                                KeyFormat::transaction_id_with_pagination(), 900, 40, 11},
                      ModelCase{"freed_lists_large_values", 1024,
                                KeyFormat::transaction_id_with_pagination(), 400, 600, 12},
                      ModelCase{"byte_keys", 512, KeyFormat::bytes(), 700, 60, 13},
                      ModelCase{"one_leaf", 4096, KeyFormat::transaction_id_with_pagination(), 30,
                                20, 14}),
    [](const ::testing::TestParamInfo<ModelCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The removal cursor driven directly: removals, skips and flushes of either end at random. A flush
// in the middle keeps the end's place, so a later step continues after it.
TEST(RemovalCursorTest, RandomOperationsAgreeWithModel) {
  const uint64_t seed = test::test_seed(21);
  std::mt19937_64 rng(seed);
  for (size_t round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fixture f(512, KeyFormat::transaction_id_with_pagination());
    f.fill(rng, 1 + rng() % 800, 50);
    if (round % 2 == 1) {
      ASSERT_NO_FATAL_FAILURE(f.check_and_commit());
    }
    const KeyBound start = random_bound(rng, f);
    const KeyBound end = random_bound(rng, f);
    std::vector<Bytes> range;
    for (const auto& [key, value] : f.model) {
      if (in_range(f, key, start, end)) range.push_back(key);
    }
    size_t lo = 0, hi = range.size();  // the entries not yet passed by either end
    std::vector<Bytes> removed;
    RangeCursorMut cursor(f.root, f.store, f.freed, &f.freed_mutex, f.format, start, end);
    for (size_t step = 0; step < 3 * range.size() + 10; ++step) {
      const Side side = rng() % 3 == 0 ? Side::Back : Side::Front;
      const uint64_t op = rng() % 10;
      if (op == 0) {
        ASSERT_TRUE(cursor.flush_removals(side).has_value());
        continue;
      }
      if (op < 4) {
        auto skipped = cursor.skip(side);
        ASSERT_TRUE(skipped.has_value());
        ASSERT_EQ(*skipped, lo < hi);
        if (*skipped) (side == Side::Front ? lo++ : hi--);
        continue;
      }
      auto peeked = cursor.peek(side);
      ASSERT_TRUE(peeked.has_value());
      ASSERT_EQ(peeked->has_value(), lo < hi);
      auto guards = cursor.remove(side);
      ASSERT_TRUE(guards.has_value());
      ASSERT_EQ(guards->has_value(), lo < hi);
      if (!guards->has_value()) continue;
      const Bytes& want = side == Side::Front ? range[lo++] : range[--hi];
      ASSERT_EQ(bytes_of((*guards)->first.value()), want);
      ASSERT_EQ(bytes_of((*peeked)->key()), want);
      removed.push_back(want);
    }
    ASSERT_TRUE(cursor.flush_removals(Side::Front).has_value());
    ASSERT_TRUE(cursor.flush_removals(Side::Back).has_value());
    for (const Bytes& key : removed) f.model.erase(key);
    ASSERT_NO_FATAL_FAILURE(f.check_and_commit());
  }
}

TEST(RemovalCursorTest, EmptyTreeAndEmptyRangeYieldNothing) {
  Fixture f(512, KeyFormat::transaction_id_with_pagination());
  const auto all = [](auto, auto) { return true; };
  {
    ExtractIf extract(f.root, f.store, f.freed, nullptr, f.format, KeyBound::unbounded(),
                      KeyBound::unbounded(), all);
    for (int i = 0; i < 2; ++i) {
      auto item = extract.next();
      ASSERT_TRUE(item.has_value());
      EXPECT_FALSE(item->has_value());
    }
  }
  EXPECT_FALSE(f.root.has_value());
  std::mt19937_64 rng(test::test_seed(5));
  f.fill(rng, 300, 30);
  ASSERT_NO_FATAL_FAILURE(f.check_and_commit());
  const auto before = f.root;
  ExtractIf extract(f.root, f.store, f.freed, nullptr, f.format,
                    KeyBound::excluded(freed_key(9, 9)), KeyBound::excluded(freed_key(9, 9)), all);
  auto item = extract.next_back();
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->has_value());
  EXPECT_EQ(f.root, before);
  EXPECT_TRUE(f.freed.empty());
}

// The commit's drain: every list of a transaction older than a given one, from the front,
// select-all. The first key at the bound stops the scan and stays.
TEST(RemovalCursorTest, DrainsOlderTransactionsOnly) {
  Fixture f(512, KeyFormat::transaction_id_with_pagination());
  for (uint64_t t = 1; t <= 40; ++t) {
    for (uint64_t p = 0; p < 12; ++p) f.insert(freed_key(t, p), Bytes(24, static_cast<uint8_t>(t)));
  }
  ASSERT_NO_FATAL_FAILURE(f.check_and_commit());
  ExtractIf extract(f.root, f.store, f.freed, &f.freed_mutex, f.format, KeyBound::unbounded(),
                    KeyBound::excluded(freed_key(30, 0)), [](auto key, auto) {
                      EXPECT_EQ(key.size(), 16u);
                      return true;
                    });
  size_t n = 0;
  for (;;) {
    auto item = extract.next();
    ASSERT_TRUE(item.has_value());
    if (!item->has_value()) break;
    ++n;
  }
  EXPECT_EQ(n, 29u * 12);
  EXPECT_FALSE(f.freed.empty()) << "committed pages are deferred";
  for (auto it = f.model.begin(); it != f.model.end();) {
    it = it->first < freed_key(30, 0) ? f.model.erase(it) : std::next(it);
  }
  ASSERT_EQ(f.root->length, 11u * 12);
  ASSERT_NO_FATAL_FAILURE(f.check_and_commit());
}

// A failed allocation during a rewrite is returned once; the iterator then answers PreviousIo.
TEST(RemovalCursorTest, ErrorIsReturnedOnceThenPreviousIo) {
  Fixture f(512, KeyFormat::transaction_id_with_pagination());
  std::mt19937_64 rng(test::test_seed(8));
  f.fill(rng, 600, 30);
  ASSERT_NO_FATAL_FAILURE(f.check_and_commit());
  f.store.fail_allocation_after(0);
  ExtractIf extract(f.root, f.store, f.freed, nullptr, f.format, KeyBound::unbounded(),
                    KeyBound::unbounded(), [n = 0](auto, auto) mutable { return ++n % 3 == 0; });
  std::optional<StorageError> error;
  for (size_t i = 0; i < 700 && !error; ++i) {
    auto item = extract.next();
    if (!item)
      error = item.error();
    else if (!item->has_value())
      break;
  }
  ASSERT_TRUE(error.has_value()) << "the injected failure must surface";
  EXPECT_NE(error->kind(), StorageError::Kind::PreviousIo);
  EXPECT_TRUE(extract.failed());
  auto again = extract.next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StorageError::Kind::PreviousIo);
  f.store.clear_allocation_failure();
  f.store.abort(f.freed);
}

TEST(LeafRewriteTest, PlanLeafChunks) {
  const Bytes key(16, 1);
  std::vector<Bytes> values;
  std::vector<LeafPair> pairs;
  // 10 pairs of 16 + 40 bytes (+ 4 for the value end) = 60 bytes each on a 256-byte page:
  // 4 + 4 * 60 = 244 fits, a fifth pair does not.
  values.assign(10, Bytes(40, 2));
  for (const auto& v : values) pairs.push_back({key, v});
  const auto chunks = plan_leaf_chunks(pairs, 16, std::nullopt, 256);
  const std::vector<std::pair<size_t, size_t>> want{{0, 4}, {4, 8}, {8, 10}};
  EXPECT_EQ(chunks, want);
  // A pair larger than a page gets a leaf of its own.
  const Bytes big(1000, 3);
  pairs.insert(pairs.begin() + 1, LeafPair{key, big});
  const auto with_big = plan_leaf_chunks(pairs, 16, std::nullopt, 256);
  EXPECT_EQ(with_big[0], (std::pair<size_t, size_t>{0, 1}));
  EXPECT_EQ(with_big[1], (std::pair<size_t, size_t>{1, 2}));
  EXPECT_TRUE(plan_leaf_chunks({}, 16, std::nullopt, 256).empty());
}

}  // namespace
}  // namespace vost
