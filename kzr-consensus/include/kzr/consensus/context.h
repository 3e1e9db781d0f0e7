// Contextual consensus checks: a header against its parent and the recent past of its chain, a
// transaction's inputs against the outputs they spend, and a whole block connected against the
// caller's set of unspent outputs.
//
// Everything the rules read comes in as arguments: the parameters, the caller's clock (`now`),
// the parent's window and a lookup callback for unspent outputs. Nothing is changed: a connect
// returns the lists to apply and the caller applies them only on success. The functions keep no
// state and may be called from any thread; a lookup is called on the caller's thread.
//
// The lookup may fail on its own account (a storage or decoding error of the caller). Such a
// failure is not a property of the block or transaction: it is never turned into a missing
// input. The check stops at once and returns the lookup's error unchanged as the
// `LookupError` alternative of `ConnectError`; `ConsensusError` is returned only when a rule
// was broken.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kzr/consensus/error.h"
#include "kzr/core/block.h"
#include "kzr/core/params.h"
#include "kzr/core/tx.h"
#include "kzr/pow/difficulty.h"

namespace kzr::consensus {

// What the caller knows about the parent of a header.
struct HeaderContext {
  core::BlockHeader parent;
  crypto::Hash256 parent_hash;
  // (time, bits) of the parent's ancestors, oldest first, ending with the parent itself. The
  // chain database passes the last max(median_time_span, lwma_window + 1) = 61 (fewer near
  // genesis).
  std::vector<pow::BitsEntry> window;
  // The caller's clock in Unix seconds; 2^63 - 1 when replaying stored history, so that no
  // stored block is ever too new.
  uint64_t now = 0;
};

// An unspent output as the chain database stores it.
struct UtxoEntry {
  core::TxOut out;
  uint64_t height = 0;    // height of the block that created it
  bool coinbase = false;  // created by a coinbase transaction

  friend bool operator==(const UtxoEntry&, const UtxoEntry&) = default;
};

using UtxoRecord = std::pair<core::OutPoint, UtxoEntry>;

// What a transaction is spent against.
struct SpendContext {
  const core::NetworkParams& params;
  // The chain identifier every signature hash commits to: the genesis block hash.
  const crypto::Hash256& chain_id;
  // For a block: its height, and the median time past of its last median_time_span ancestors
  // ending with the parent (the block's own time plays no part in lock times).
  uint64_t height = 0;
  uint64_t time = 0;
};

// A failure of the caller's own lookup. The checks never look inside; the caller recovers its
// own typed error with std::any_cast on `error`.
struct LookupError {
  std::string text;  // display text of the caller's error
  std::any error;    // the caller's error itself
};

// The entry behind an outpoint, nullopt when there is no such unspent output, or the caller's
// failure.
using LookupResult = std::expected<std::optional<UtxoEntry>, LookupError>;
using UtxoLookup = std::function<LookupResult(const core::OutPoint&)>;

// Why an input check or a connect did not succeed: a broken rule, or the lookup's own failure.
using ConnectError = std::variant<ConsensusError, LookupError>;

// The consensus error, or the lookup failure's text.
[[nodiscard]] std::string fmt_connect_error(const ConnectError& error);

// The result of a successful input check.
struct SpentInputs {
  std::vector<UtxoEntry> spent;  // in input order
  uint64_t fee = 0;              // inputs minus outputs
};

// The result of connecting a block.
struct UtxoDelta {
  std::vector<UtxoRecord> spent;    // outputs taken from the caller's lookup, in spend order
  std::vector<UtxoRecord> created;  // coinbase outputs, then the rest by (txid bytes, index)
  uint64_t fees = 0;
  uint64_t minted = 0;  // new coins only: min(coinbase total - fees (floor 0), subsidy)
};

// In order: BadVersion; BadHeight (previous hash is not the parent's hash, or height is not the
// parent's + 1); TimeTooOld (time not above the median time past of the window); TimeTooNew
// (time above now + max_future_drift, saturating); BadBits (bits differ from the difficulty
// rule over the window).
[[nodiscard]] std::expected<void, ConsensusError> check_header_context(
    const core::NetworkParams& params, const core::BlockHeader& header, const HeaderContext& ctx);

// The inputs of a non-coinbase transaction against the outputs they spend. In order:
//   0. Tx(WitnessCount), Tx(DuplicateInput), Tx(BadMultisig) as the structure check has them,
//      so that no input passes unsigned whoever calls this;
//   1. per input in order: the lookup's failure (returned at once), MissingInput,
//      ImmatureCoinbase, Locked, Overflow (input sum carry);
//   2. Overflow (input total above MAX_SUPPLY, checked only after every lookup);
//   3. Overflow (output sum carry), OutputsExceedInputs;
//   4. per input in order: WrongWitness (the witness's lock is not the spent output's), then,
//      with `verify_signatures`, BadSignature (each ML-DSA-87 signature over the input's
//      signature hash under the "KZR/tx/v1" context).
// The lookup is called once per input, in input order.
[[nodiscard]] std::expected<SpentInputs, ConnectError> check_tx_inputs(const core::Transaction& tx,
                                                                       const SpendContext& spend,
                                                                       const UtxoLookup& lookup,
                                                                       bool verify_signatures);

// Connects a block that passed check_block_structure against the caller's unspent outputs, with
// the spend context of the block (its height, the median time past of its ancestors). Every
// transaction after the coinbase, in order: DoubleSpendInBlock (an input spent earlier in the
// block), then check_tx_inputs with signatures verified against a view that answers outputs
// spent earlier in the block with nothing, outputs created earlier in the block from memory
// (block height, not coinbase) and everything else through `lookup`; then Overflow on the fee
// total. Finally the coinbase: Overflow on its total or on subsidy + fees, ExcessiveCoinbase
// when it claims more than subsidy + fees. An output created and spent inside the block is in
// neither list. An empty block (which the structure check refuses) gives EmptyBlock.
[[nodiscard]] std::expected<UtxoDelta, ConnectError> connect_block_utxo(const core::Block& block,
                                                                        const UtxoLookup& lookup,
                                                                        const SpendContext& spend);

// Runs `job(i)` once for every i in [0, count), on whatever threads the caller chooses, and
// returns when all have finished. The jobs are independent of each other.
using ParallelFor = std::function<void(size_t count, const std::function<void(size_t)>& job)>;

// connect_block_utxo with the signature verifications handed to `parallel`: every other rule is
// checked first, in block order, collecting the verifications the serial check would make
// before its first other failure; then they run through `parallel`. The result is the serial
// form's in every case (the same delta, or the same first error). A lookup may be asked for
// outpoints of transactions after one whose signature fails, which the serial form would not
// reach. The chain core starts no thread of its own: the caller's executor provides them.
[[nodiscard]] std::expected<UtxoDelta, ConnectError> connect_block_utxo(
    const core::Block& block, const UtxoLookup& lookup, const SpendContext& spend,
    const ParallelFor& parallel);

// The records of the first transaction's outputs (the genesis block's treasury), keyed by that
// transaction's txid and the output index, height 0, not coinbase. A block without transactions
// is a programming error that ends the process.
[[nodiscard]] std::vector<UtxoRecord> tx_output_entries(const core::Block& block);

}  // namespace kzr::consensus
