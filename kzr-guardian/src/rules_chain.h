// Block-time and difficulty rules over the difficulty window: hashrate_drop, blocks_fast,
// timestamp_skew, difficulty_jump, in that order. They run when the difficulty reply is present;
// each needs at least 30 values in its list and is silent otherwise.
#pragma once

#include <vector>

#include "findings.h"
#include "rule_inputs.h"
#include "snapshot.h"

namespace kzr::guardian {

void append_chain_findings(const Snapshot& snapshot, const RuleInputs& inputs,
                           std::vector<Finding>& findings);

}  // namespace kzr::guardian
