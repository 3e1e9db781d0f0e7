// How the processes that open one store file share it.
//
// `Single`: one process; every lock byte is taken exclusively, so no other opener of any mode
// gets in (the node's mode). `MultiExclusive`: one process at a time, through the multi-process
// lock bytes. `MultiShared`: several processes at once; each write transaction takes the writer
// byte for its life and first takes in what other processes committed, each read transaction
// sees the latest commit of any process and keeps its pages from being reused by any of them.
#pragma once

#include <cstdint>

namespace vost {

enum class LockMode : uint8_t { Single = 0, MultiExclusive = 1, MultiShared = 2 };

}  // namespace vost
