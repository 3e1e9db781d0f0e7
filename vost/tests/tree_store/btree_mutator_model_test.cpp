// Seeded model test: random inserts and removes against a std::map, with the whole tree checked
// after every step, commits (checksums finalized, deferred pages released) and aborts between.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <vector>

#include "../test_seed.h"
#include "mutation_test_store.h"
#include "tree_store/btree_mutator.h"

namespace vost {
namespace {

using testing::TestPageStore;
using Bytes = std::vector<uint8_t>;

// Runs a seeded random mix of inserts, removes, commits and aborts against a B-tree and against a
// std::map ordered by the same key comparison, once for each ModelCase. Each step builds a
// BtreeMut over the shared root, store and deferred-free list, applies one operation to both the
// tree and the map, and compares any old value the tree returns with the map's. After every step
// check_tree validates the whole tree, and its entries must equal the map's in order. The tree's
// pages plus the deferred list must also account exactly for the store's allocated pages. A commit
// snapshots the root and the map, and an abort restores both.
struct BytesLess {
  KeyKind kind;
  bool operator()(const Bytes& a, const Bytes& b) const { return compare_keys(kind, a, b) < 0; }
};
using Model = std::map<Bytes, Bytes, BytesLess>;

enum class StoreKind { Test, Real };

// steps is the number of loop iterations, min_depth the depth the run must reach at least once,
// and seed is passed through test_seed before use.
struct ModelCase {
  StoreKind store;
  uint32_t page_size;
  KeyFormat key;
  size_t steps;
  size_t min_depth;
  uint64_t seed;
};

// gtest uses this to describe a parameter in failure output; the key kind and min_depth are not
// printed, while case_name carries the key kind.
void PrintTo(const ModelCase& c, std::ostream* out) {
  *out << (c.store == StoreKind::Real ? "page store" : "test store") << ", page size "
       << c.page_size << ", " << c.steps << " steps, seed " << c.seed;
}

class MutationModelTest : public ::testing::TestWithParam<ModelCase> {};

// U64 keys are 8 bytes with v written least significant byte first; v stays below 600, so there
// are at most 600 distinct keys.
Bytes random_key(std::mt19937_64& rng, KeyFormat format) {
  if (format.kind == KeyKind::U64) {
    // A small domain, so that replacements and removals of present keys are frequent.
    const uint64_t v = rng() % 600;
    Bytes out(8);
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
  }
  // Keys over a small alphabet with shared prefixes exercise the separator rules.
  const size_t len = 1 + rng() % 24;
  Bytes out(len);
  for (auto& b : out) {
    b = static_cast<uint8_t>(format.kind == KeyKind::Text ? "abc\xC3\xA9xyz"[rng() % 8]
                                                          : rng() % 4);
  }
  // A Text key whose last byte is 0xC3 gets 'q' in that position instead.
  if (format.kind == KeyKind::Text && (out.back() == 0xC3)) out.back() = 'q';
  return out;
}

Bytes random_value(std::mt19937_64& rng, uint32_t page_size) {
  // 10% empty, 70% below 60 bytes, 15% below half a page, 5% from one to just under three pages;
  // for 512-byte pages the last band is 512 to 1535 bytes.
  const uint64_t pick = rng() % 100;
  size_t len = 0;
  if (pick < 10) {
    len = 0;
  } else if (pick < 80) {
    len = rng() % 60;
  } else if (pick < 95) {
    len = rng() % (page_size / 2);
  } else {
    len = page_size + rng() % (2 * page_size);  // multi-page
  }
  Bytes out(len);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Returns a copy of the shape's page set, which the leak check then extends with the deferred
// pages.
std::set<PageNumber> reachable(const testing::TreeShape& shape) { return shape.pages; }

template <typename Store>
void run_model(const ModelCase& param) {
  // The trace shows the seed actually used, so a failing run can be repeated from it.
  const uint64_t seed = test::test_seed(param.seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  Store store(param.page_size);
  const TreeFormat format{param.key, std::nullopt};
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> freed;
  // The map compares with compare_keys for the case's kind, so its iteration order is the order
  // check_tree reports entries in.
  Model model(BytesLess{param.key.kind});
  // Both snapshots start empty, so an abort before the first commit returns to an empty tree.
  std::optional<BtreeHeader> committed_root;
  Model committed_model = model;
  size_t max_depth = 0;

  for (size_t step = 0; step < param.steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Built afresh each step over root, store and freed; the operations leave the new root header
    // and deferred pages in those variables.
    BtreeMut tree{root, store, freed, format};
    // Growing phase: 0–64 insert, 65–96 remove; shrinking phase: 0–34 insert, 35–96 remove; in
    // both, 97–98 commit and 99 abort.
    const uint64_t op = rng() % 100;
    // Phases: grow for a while, then shrink, so that deep trees also empty out again.
    const bool growing = (step / 400) % 2 == 0;
    if (op < (growing ? 65u : 35u)) {
      const Bytes key = random_key(rng, param.key);
      const Bytes value = random_value(rng, param.page_size);
      auto result = btree_insert(tree, key, value);
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(Bytes(result->inserted.bytes().begin(), result->inserted.bytes().end()), value);
      const auto it = model.find(key);
      // The tree must report an old value exactly when the map already held the key.
      ASSERT_EQ(result->old_value.has_value(), it != model.end());
      if (it != model.end()) {
        const auto old = result->old_value->value();
        EXPECT_EQ(Bytes(old.begin(), old.end()), it->second);
      }
      model[key] = value;
    } else if (op < 97) {
      Bytes key;
      // Three removes in four pick a present key uniformly by advancing from begin; the rest draw
      // a random key that may be absent, and an empty map always draws.
      if (!model.empty() && rng() % 4 != 0) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        key = it->first;
      } else {
        key = random_key(rng, param.key);
      }
      auto removed = btree_remove(tree, key);
      ASSERT_TRUE(removed.has_value());
      const auto it = model.find(key);
      // A removal must find a value exactly when the map holds the key; only then is the map entry
      // erased.
      ASSERT_EQ(removed->has_value(), it != model.end());
      if (it != model.end()) {
        const auto value = (*removed)->value();
        EXPECT_EQ(Bytes(value.begin(), value.end()), it->second);
        model.erase(it);
      }
    } else if (op < 99) {
      // Checksums are finalized before the commit, so the committed pages carry real checksums;
      // the commit receives the deferred list and the root.
      testing::finalize_checksums(store, format, root);
      store.commit(freed, root);
      committed_root = root;
      committed_model = model;
    } else {
      // The store discards the transaction given the deferred list, and the tree and map go back
      // to the last commit's snapshot.
      store.abort(freed);
      root = committed_root;
      model = committed_model;
    }

    const auto shape = testing::check_tree(store, format, root);
    // check_tree reports problems as gtest failures; stopping here keeps the entry comparison from
    // adding a cascade of follow-on failures.
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(shape.entries.size(), model.size());
    size_t i = 0;
    for (const auto& [key, value] : model) {
      ASSERT_EQ(shape.entries[i].first, key);
      ASSERT_EQ(shape.entries[i].second, value);
      ++i;
    }
    max_depth = std::max(max_depth, shape.depth);
    // Nothing leaked: every allocated page is in the tree, is deferred, or is reachable from
    // the last commit (still needed by it until the next commit releases it).
    std::set<PageNumber> accounted = reachable(shape);
    // insert returns false for a page already in the set, so a page that is both in the tree and
    // deferred, or deferred twice, fails here.
    for (const PageNumber page : freed) {
      ASSERT_TRUE(accounted.insert(page).second)
          << "deferred page " << to_string(page) << " is still reachable or deferred twice";
    }
    // Only the first leaked page of a step is reported.
    for (const PageNumber page : store.allocated_pages()) {
      if (!accounted.contains(page)) {
        ADD_FAILURE() << "leaked page " << to_string(page);
        break;
      }
    }
    // With every allocated page already in the set, equal sizes also rule out an accounted page
    // that the store no longer holds.
    ASSERT_EQ(accounted.size(), store.allocated_pages().size()) << "page counted twice";
  }
  // Guards against parameters whose random mix never grew the tree to the depth the case needs.
  EXPECT_GE(max_depth, param.min_depth) << "the run never built a deep tree";
}

TEST_P(MutationModelTest, RandomInsertsAndRemovesMatchAMap) {
  // The store kind selects which store type run_model is instantiated with.
  if (GetParam().store == StoreKind::Test) {
    run_model<TestPageStore>(GetParam());
  } else {
    run_model<testing::RealPageStore>(GetParam());
  }
}

// A test store with byte keys on 512-byte pages is named TestStoreBytes512; the six cases give six
// distinct names, as gtest requires.
std::string case_name(const ::testing::TestParamInfo<ModelCase>& info) {
  const char* kind = info.param.key.kind == KeyKind::U64    ? "U64"
                     : info.param.key.kind == KeyKind::Text ? "Text"
                                                            : "Bytes";
  const char* store = info.param.store == StoreKind::Real ? "PageStore" : "TestStore";
  return std::string(store) + kind + std::to_string(info.param.page_size);
}

// Fields in order: store, page size, key format, steps, min depth, seed; the Text case runs 1600
// steps, and the 4096-byte cases need only depth 2.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MutationModelTest,
    ::testing::Values(ModelCase{StoreKind::Test, 512, KeyFormat::bytes(), 2400, 3, 11},
                      ModelCase{StoreKind::Test, 4096, KeyFormat::bytes(), 2400, 2, 12},
                      ModelCase{StoreKind::Test, 512, KeyFormat::text(), 1600, 3, 13},
                      ModelCase{StoreKind::Test, 512, KeyFormat::u64(), 2400, 3, 14},
                      ModelCase{StoreKind::Real, 512, KeyFormat::bytes(), 2400, 3, 15},
                      ModelCase{StoreKind::Real, 4096, KeyFormat::u64(), 2400, 2, 16}),
    case_name);

}  // namespace
}  // namespace vost
