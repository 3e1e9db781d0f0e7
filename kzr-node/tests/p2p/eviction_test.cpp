#include "kzr/node/p2p/eviction.h"

#include <gtest/gtest.h>

#include <vector>

namespace kzr::node::p2p {
namespace {

using Candidates = std::vector<EvictionCandidate>;

std::vector<uint64_t> ids(const Candidates& candidates) {
  std::vector<uint64_t> out;
  for (const auto& c : candidates) out.push_back(c.id);
  return out;
}

TEST(Eviction, NineRoutablePeersEvictTheNewestOfTheLargestGroup) {
  // A to I (ids 1 to 9) connected at times 1 to 9; E, F, G share one group, H and I another.
  Candidates candidates;
  const char* groups[] = {"v4:1.1", "v4:1.2", "v4:1.3", "v4:1.4", "v4:5.5",
                          "v4:5.5", "v4:5.5", "v4:8.8", "v4:8.8"};
  for (uint64_t i = 0; i < 9; ++i) {
    candidates.push_back({.group = groups[i], .id = i + 1, .connected_at = i + 1});
  }
  EXPECT_EQ(select_eviction_victim(candidates), 7u);  // G
}

TEST(Eviction, LocalGroupsAreNeverEvicted) {
  Candidates candidates;
  for (uint64_t i = 1; i <= 12; ++i) {
    candidates.push_back(
        {.group = i % 2 ? "lan:10.0.0.1" : "local:127.0.0.1:5", .id = i, .connected_at = 100 + i});
  }
  EXPECT_EQ(select_eviction_victim(candidates), std::nullopt);
  EXPECT_EQ(select_eviction_victim({}), std::nullopt);
}

TEST(Eviction, BlocksTransactionsAndAgeEachProtectFour) {
  // Twelve peers in one public group: four bring blocks, four others transactions, and of the
  // rest the four oldest stay; the thirteenth, the newest of the leftovers, goes.
  Candidates candidates;
  for (uint64_t i = 1; i <= 13; ++i) {
    EvictionCandidate c{.group = "v4:9.9", .id = i, .connected_at = 1000 - i};
    if (i <= 4) c.last_block_at = 50 + i;
    if (i > 4 && i <= 8) c.last_tx_at = 50 + i;
    candidates.push_back(c);
  }
  // Ids 9 to 13 connected at 991 down to 987: 13 to 10 are the oldest, 9 the newest.
  EXPECT_EQ(select_eviction_victim(candidates), 9u);
  candidates.pop_back();  // without 13, 9 is protected by age and nobody is left
  EXPECT_EQ(select_eviction_victim(candidates), std::nullopt);
}

TEST(Eviction, TiesGoToTheGreaterIdAndProtectTheSmallerId) {
  // Unprotected pair with equal `connected_at` in the largest group: the greater id goes.
  Candidates candidates;
  for (uint64_t i = 1; i <= 4; ++i)
    candidates.push_back({.group = "v4:1.1", .id = i, .connected_at = i});
  candidates.push_back({.group = "v4:2.2", .id = 20, .connected_at = 50});
  candidates.push_back({.group = "v4:2.2", .id = 21, .connected_at = 50});
  candidates.push_back({.group = "v4:3.3", .id = 30, .connected_at = 60});
  EXPECT_EQ(select_eviction_victim(candidates), 21u);

  // Two groups of equal size: the newest connection among both.
  candidates.push_back({.group = "v4:3.3", .id = 31, .connected_at = 55});
  EXPECT_EQ(select_eviction_victim(candidates), 30u);

  // protect_best: equal keys protect the smaller ids first, absent keys are never protected,
  // and the others keep their order.
  Candidates list;
  for (uint64_t id : {9, 3, 7, 5, 1, 8})
    list.push_back({.group = "v4:1.1", .id = id, .last_block_at = id == 8 ? 0u : 10u});
  protect_best(list, [](const EvictionCandidate& c) -> std::optional<uint64_t> {
    if (c.last_block_at == 0) return std::nullopt;
    return c.last_block_at;
  });
  EXPECT_EQ(ids(list), (std::vector<uint64_t>{9, 8}));
}

TEST(Eviction, ProtectBestPrefersGreaterKeys) {
  Candidates list;
  for (uint64_t id = 1; id <= 6; ++id)
    list.push_back({.group = "v4:1.1", .id = id, .last_tx_at = id * 10});
  protect_best(list,
               [](const EvictionCandidate& c) -> std::optional<uint64_t> { return c.last_tx_at; });
  EXPECT_EQ(ids(list), (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace kzr::node::p2p
