// The rule engine: judges one `Snapshot` with the fixed catalogue of rules.
//
// Deterministic and stateless: no clock (the snapshot's `time` is "now"), no I/O, the same
// snapshot always gives the same list. Rules read replies through the conventions of json_read.h,
// so a missing or malformed value only keeps a rule from firing.
#pragma once

#include <vector>

#include "findings.h"
#include "snapshot.h"

namespace kzr::guardian {

// Findings in catalogue order, then stably sorted by severity, highest first. When the node did
// not answer (`status` absent) the list is the collector's warnings followed by the critical
// `node_unreachable`, unsorted, and no other rule runs.
[[nodiscard]] std::vector<Finding> run_rules(const Snapshot& snapshot);

}  // namespace kzr::guardian
