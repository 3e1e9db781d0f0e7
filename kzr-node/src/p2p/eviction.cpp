/*
 * Chooses one connection to evict from a list of candidates, or none. Candidates in a local group
 * are never chosen. Then, for the most recent block, the most recent transaction and the oldest
 * connection in turn, up to kProtectedPerKey of the best candidates are removed from the pool.
 * Among those left, the victim is the most recently connected member of the largest group.
 */
#include "kzr/node/p2p/eviction.h"

#include <algorithm>
#include <map>

#include "kzr/network/socket_addr.h"

namespace kzr::node::p2p {

void protect_best(std::vector<EvictionCandidate>& candidates, const EvictionKey& key) {
  struct Scored {
    uint64_t score;
    uint64_t id;
  };
  std::vector<Scored> scored;
  for (const auto& candidate : candidates) {
    if (const auto score = key(candidate)) scored.push_back({*score, candidate.id});
  }
  // Higher scores come first, and the smaller id wins ties, so the protected set is the same
  // whatever the input order.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  // A key returning nullopt protects nothing for that candidate; a zero time means it never
  // delivered a block or transaction.
  scored.resize(std::min(scored.size(), kProtectedPerKey));
  std::erase_if(candidates, [&](const EvictionCandidate& candidate) {
    return std::any_of(scored.begin(), scored.end(),
                       [&](const Scored& s) { return s.id == candidate.id; });
  });
}

std::optional<uint64_t> select_eviction_victim(std::vector<EvictionCandidate> candidates) {
  std::erase_if(candidates, [](const EvictionCandidate& candidate) {
    return network::is_local_group(candidate.group);
  });
  protect_best(candidates, [](const EvictionCandidate& c) -> std::optional<uint64_t> {
    if (c.last_block_at == 0) return std::nullopt;
    return c.last_block_at;
  });
  protect_best(candidates, [](const EvictionCandidate& c) -> std::optional<uint64_t> {
    if (c.last_tx_at == 0) return std::nullopt;
    return c.last_tx_at;
  });
  // Longest connected first: the smaller `connected_at`, the greater the score.
  protect_best(candidates, [](const EvictionCandidate& c) -> std::optional<uint64_t> {
    // Bitwise NOT reverses the order: connected_at 100 scores above connected_at 200.
    return ~c.connected_at;
  });
  // Every candidate may be protected, or filtered out as local, leaving no victim.
  if (candidates.empty()) return std::nullopt;

  std::map<std::string_view, size_t> per_group;
  for (const auto& candidate : candidates) ++per_group[candidate.group];
  size_t largest = 0;
  for (const auto& [_, count] : per_group) largest = std::max(largest, count);
  const EvictionCandidate* victim = nullptr;
  for (const auto& candidate : candidates) {
    // Several groups can share the largest size, and their members compete together. The later
    // connected_at is evicted first, then the larger id.
    if (per_group[candidate.group] != largest) continue;
    if (victim == nullptr || candidate.connected_at > victim->connected_at ||
        (candidate.connected_at == victim->connected_at && candidate.id > victim->id)) {
      victim = &candidate;
    }
  }
  return victim->id;
}

}  // namespace kzr::node::p2p
