// Inbound eviction: which inbound peer makes room when a new inbound peer arrives and every
// inbound slot is taken.
//
// Peers in local groups ("local:", "lan:") are never evicted. Of the others, the four best by
// last block, the four best by last transaction and the four longest connected are protected;
// the victim is the newest connection of the most crowded network group among the rest. An
// attacker with many addresses in one group thus displaces its own connections first, and
// cannot push out the peers that have been most useful or present longest.
//
// Pure functions over a list the caller copies out of the peer table (under its lock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kzr::node::p2p {

struct EvictionCandidate {
  std::string group;  // net_group of the peer's address
  uint64_t id = 0;    // peer-table id
  uint64_t connected_at = 0;
  uint64_t last_block_at = 0;  // 0: never
  uint64_t last_tx_at = 0;     // 0: never
};

// A protection key: the candidate's score, greater is better, or nothing when the candidate
// has no claim under this key.
using EvictionKey = std::function<std::optional<uint64_t>(const EvictionCandidate&)>;

inline constexpr size_t kProtectedPerKey = 4;

// Removes the four best candidates by `key` (ties: smaller id first) from `candidates`, keeping
// the order of the others.
void protect_best(std::vector<EvictionCandidate>& candidates, const EvictionKey& key);

// The id of the inbound peer to evict, or nothing when every candidate is local or protected.
[[nodiscard]] std::optional<uint64_t> select_eviction_victim(
    std::vector<EvictionCandidate> candidates);

}  // namespace kzr::node::p2p
