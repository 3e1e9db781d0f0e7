// How the processes that open one store file share it.
//
// `Single`: one process; every lock byte is taken exclusively, so no other opener of any mode
// gets in (the node's mode). `MultiExclusive`: one process at a time, through the multi-process
// lock bytes. `MultiShared`: several processes at once (refused at open by this store).
#pragma once

#include <cstdint>

namespace vost {

enum class LockMode : uint8_t { Single = 0, MultiExclusive = 1, MultiShared = 2 };

}  // namespace vost
