// Context-free consensus checks: a transaction or a block judged by its own contents alone.
//
// `check_tx_structure` runs on every transaction offered to the memory pool;
// `check_block_structure` on every block offered to the chain database, before its parent is
// looked up, and again for every block when the whole chain is verified. The contextual checks
// (context.h) assume these have passed. Each check stops at the first failing rule, in the
// order given in its comment, and returns that rule's error; both are pure, keep no state and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "kzr/consensus/error.h"
#include "kzr/consensus/subsidy.h"
#include "kzr/core/block.h"
#include "kzr/core/tx.h"

namespace kzr::consensus {

// The size and count limits are the encoding's own (core::kMaxTxBytes, kMaxTxOutputs,
// kMaxTxInputs, kMaxTxExtra for a genesis transaction, kMaxMultisigKeys, kMaxBlockBytes in
// kzr/core/tx.h and block.h); only the rules below are the structure checks' alone. Inclusive.
inline constexpr size_t MAX_COINBASE_EXTRA = 64;
inline constexpr uint16_t TX_VERSION = 1;
inline constexpr uint32_t BLOCK_VERSION = 1;

// In order: Version; TooLarge (encoded size above core::kMaxTxBytes); NoOutputs (a coinbase may
// have none); TooManyItems (outputs, then inputs); BadValue (each value in 1..=MAX_SUPPLY and the
// running sum at most MAX_SUPPLY); then by kind:
//   coinbase  CoinbaseShape: no inputs, no witnesses, extra at most 64 bytes, no output locks;
//   genesis   CoinbaseShape: no inputs, no witnesses, height 0, extra at most 256 bytes;
//   regular   NoInputs, RegularShape (height 0, empty extra), WitnessCount (one per input),
//             DuplicateInput, BadMultisig (see check_witness_shapes).
[[nodiscard]] std::expected<void, TxError> check_tx_structure(const core::Transaction& tx);

// The rules of a regular transaction that tie its witnesses to its inputs: WitnessCount (one
// witness per input), DuplicateInput, then BadMultisig for a multisig witness that does not
// carry exactly `threshold` entries, in strictly rising key index order, each with the key whose
// hash sits at its index (threshold at least 1, at most core::kMaxMultisigKeys key hashes and at
// least threshold of them). Part of check_tx_structure; the input check repeats it so that an
// input without its owner's signatures cannot pass whoever calls it.
[[nodiscard]] std::expected<void, TxError> check_witness_shapes(const core::Transaction& tx);

// In order: BadVersion; BlockTooLarge (encoded size above core::kMaxBlockBytes); EmptyBlock;
// CoinbasePosition (first transaction not a coinbase); CoinbaseHeight (its height differs from
// the header's); then per transaction in order: UnexpectedGenesisTx, CoinbasePosition (a
// coinbase after the first), Tx(check_tx_structure), DuplicateTx (txid seen before); finally
// BadMerkleRoot (the root over the wtxids differs from the header's).
[[nodiscard]] std::expected<void, ConsensusError> check_block_structure(const core::Block& block);

}  // namespace kzr::consensus
