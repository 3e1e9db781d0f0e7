// Inside full verification: the replay with the size of its proof-of-work chunks as a parameter.
#pragma once

#include <cstdint>
#include <expected>

#include "kzr/storage/verify.h"

namespace kzr::storage {

// Main-chain blocks whose proof of work is computed together, ahead of their turn in the replay.
inline constexpr uint64_t kVerifyPowChunk = 64;

// `verify_chain`. With the store's parallel executor, the proof-of-work hashes of the next `chunk`
// main-chain blocks are computed through it before the replay reaches them, each under the seed
// the replay will use; the replay then only compares each with its target, in order, so its
// outcome and its first failing height are those of the plain replay. A chunk of at most
// randomx_lag + 1 blocks (`verify_chain` takes min(kVerifyPowChunk, randomx_lag + 1)) keeps every
// seed block below the chunk, verified already. Without an executor each hash is computed in its
// turn. A chunk of 0 counts as 1.
[[nodiscard]] std::expected<VerifyOutcome, StoreError> verify_chain_in_chunks(
    const ChainStore& store, uint64_t chunk);

}  // namespace kzr::storage
