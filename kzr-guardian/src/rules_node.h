// Node status, peer and supply rules: stale_tip, no_peers, behind_peers, peer_ban_score,
// mining_thermal, mempool_full, many_orphans, supply_overflow, supply_mismatch, in that order.
// The status reply is present when these run; the overview rules need the overview reply and the
// supply rules the supply reply.
#pragma once

#include <cstdint>
#include <vector>

#include "findings.h"
#include "rule_inputs.h"
#include "snapshot.h"

namespace kzr::guardian {

inline constexpr uint64_t BLOCK_SUBSIDY_BASE = 2'390'000'000;
inline constexpr uint64_t HALVING_INTERVAL = 1'000'000;
inline constexpr uint64_t GENESIS_TREASURY_TOTAL = 20'000'000'000'000;

// The most atoms that mining can have produced up to height h: every full era's subsidies (at
// most 64 eras), the blocks of the current era, and the tail amount from height 32,000,001 on.
[[nodiscard]] uint64_t schedule_maximum(uint64_t height);

void append_node_findings(const Snapshot& snapshot, const RuleInputs& inputs,
                          std::vector<Finding>& findings);

}  // namespace kzr::guardian
