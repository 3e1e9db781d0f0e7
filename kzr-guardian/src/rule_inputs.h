// The values that several rules share, computed once by the engine frame (rules.cpp) after it
// has seen that the node answered.
#pragma once

#include <cstdint>

namespace kzr::guardian {

struct RuleInputs {
  uint64_t height;             // H: status.height, 0 when not an unsigned integer
  uint64_t target_block_time;  // T: status.target_block_time (0 counts as 1), 120 when unreadable
  uint64_t now;                // the snapshot's time
};

}  // namespace kzr::guardian
