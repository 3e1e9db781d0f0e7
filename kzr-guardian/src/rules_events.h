// Event, host and exchange rules: reorg, admin_auth_failures, invalid_blocks, tx_reject_spike,
// peers_banned, storage_error (over the events of the last hour), disk_low, memory_high (over the
// host snapshot), exchange_unbalanced, exchange_invariant, exchange_gateway and
// withdrawals_need_review (over the demo exchange's replies), in that order. Each block runs only
// when its reply is present.
#pragma once

#include <cstdint>
#include <vector>

#include "findings.h"
#include "rule_inputs.h"
#include "snapshot.h"

namespace kzr::guardian {

inline constexpr uint64_t EVENT_WINDOW_SECS = 3600;

void append_event_findings(const Snapshot& snapshot, const RuleInputs& inputs,
                           std::vector<Finding>& findings);

}  // namespace kzr::guardian
