// Full verification of the main chain.
//
// `verify_chain` replays the main chain from genesis as if every block arrived anew, trusting no
// derived table: it rebuilds the unspent outputs in memory from the genesis block and the stored
// blocks, runs every consensus check on every main-chain block (the future-time limit excepted:
// the clock is taken as 2^63 - 1), and compares the value of the rebuilt outputs with "supply".
// It reads the tip, "supply", `main_chain` and `blocks` from one read transaction, so that a
// chain switch committed while it runs cannot change its outcome; while it runs, the store
// cannot reuse the pages that later commits free. It writes nothing and takes no lock of the
// handle. Long-running: callers run it on a thread that may block. With the store's parallel
// executor, the proof-of-work hashes of the next main-chain blocks are computed through it before
// the replay reaches them; the outcome and the first failing height are those of the plain replay.
#pragma once

#include <cstdint>
#include <expected>

#include "kzr/consensus/error.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/error.h"

namespace kzr::storage {

struct VerifyOutcome {
  enum class Kind : uint8_t {
    Verified,  // every block from height 1 to `height` (the tip at the start) passed
    Failed,    // the block at `height` broke `error`
  };

  Kind kind = Kind::Verified;
  uint64_t height = 0;
  consensus::ConsensusError error = consensus::ConsensusError::of({});

  friend bool operator==(const VerifyOutcome&, const VerifyOutcome&) = default;
};

// Errors: Database for a store failure or a proof of work that could not be computed on this
// machine; Corrupt "main block" for a main-chain block that is missing, "supply mismatch on
// re-verification" when the rebuilt total differs from "supply".
[[nodiscard]] std::expected<VerifyOutcome, StoreError> verify_chain(const ChainStore& store);

}  // namespace kzr::storage
