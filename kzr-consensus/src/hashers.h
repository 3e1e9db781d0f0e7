// Hash functors for the hash sets and maps of the checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kzr/crypto/hash.h"

namespace kzr::consensus {

// A chain hash is already uniformly distributed: its first eight bytes are a good bucket index.
struct Hash256Hasher {
  size_t operator()(const crypto::Hash256& hash) const noexcept {
    uint64_t word;
    std::memcpy(&word, hash.bytes().data(), sizeof word);
    return static_cast<size_t>(word);
  }
};

}  // namespace kzr::consensus
