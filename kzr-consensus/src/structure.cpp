/*
 * Checks transactions and blocks on their own, with no chain state and no output lookups.
 * check_tx_structure tests version, encoded size, item counts and output values in a fixed order,
 * then the shape that the transaction's kind requires. For Regular transactions it hands over to
 * check_witness_shapes. check_block_structure tests the header version, the encoded size and the
 * coinbase's place and height. It then runs the tx check on each transaction, rejects repeated
 * txids, and compares the merkle root last. In each function the first rule that fails is the
 * error returned.
 */
#include "kzr/consensus/structure.h"

#include <algorithm>
#include <unordered_set>
#include <variant>
#include <vector>

#include "hashers.h"
#include "kzr/core/ids.h"

namespace kzr::consensus {

namespace {

using core::Transaction;
using core::TxKind;

// A multisig witness passes when the threshold is at least 1, there are at most kMaxMultisigKeys
// key hashes, the threshold is at most the key count, and there are exactly threshold entries.
// Entries must name strictly increasing key indexes below the key count, and each public key must
// hash to the listed hash at its index. With 3 keys and threshold 2, indexes (0,2) pass, while
// (2,0) and (1,1) fail the order test.
bool multisig_well_formed(const core::MultisigWitness& witness) {
  const size_t key_count = witness.key_hashes.size();
  if (witness.threshold < 1 || key_count > core::kMaxMultisigKeys ||
      key_count < witness.threshold || witness.entries.size() != witness.threshold) {
    return false;
  }
  // Starting below every valid index lets index 0 pass the strictly-increasing test as the first
  // entry, and the order test also rules out reusing one key twice.
  int previous = -1;
  for (const auto& entry : witness.entries) {
    if (static_cast<int>(entry.index) <= previous || entry.index >= key_count) return false;
    if (core::pubkey_hash(entry.public_key) != witness.key_hashes[entry.index]) return false;
    previous = entry.index;
  }
  return true;
}

// Wraps a bare kind with no payload as a failed result, for rules whose error needs no extra
// fields.
std::expected<void, TxError> fail(TxError::Kind kind) { return std::unexpected(TxError{kind}); }

// Block-level counterpart, built through ConsensusError::of.
std::expected<void, ConsensusError> fail(ConsensusError::Kind kind) {
  return std::unexpected(ConsensusError::of(kind));
}

}  // namespace

// Shape checks that need only the transaction. There must be exactly one witness per input, and no
// outpoint may appear twice, because a repeated input would otherwise be counted twice toward the
// input total. Every multisig witness must also be well formed. Single-key witnesses are not
// inspected here.
std::expected<void, TxError> check_witness_shapes(const Transaction& tx) {
  // Compared first, so later steps can pair witness i with input i.
  if (tx.witnesses.size() != tx.inputs.size()) return fail(TxError::Kind::WitnessCount);
  std::unordered_set<core::OutPoint> seen;
  seen.reserve(tx.inputs.size());
  for (const auto& input : tx.inputs) {
    if (!seen.insert(input).second) return fail(TxError::Kind::DuplicateInput);
  }
  for (const auto& witness : tx.witnesses) {
    const auto* multisig = std::get_if<core::MultisigWitness>(&witness);
    if (multisig != nullptr && !multisig_well_formed(*multisig)) {
      return fail(TxError::Kind::BadMultisig);
    }
  }
  return {};
}

std::expected<void, TxError> check_tx_structure(const Transaction& tx) {
  if (tx.version != TX_VERSION) return fail(TxError::Kind::Version);
  // The size is computed from the encoding, and the same value travels in TooLarge so the messages
  // can show it.
  const uint64_t size = core::tx_size(tx);
  if (size > core::kMaxTxBytes) return std::unexpected(TxError::too_large(size));
  // A coinbase may have no outputs at all. Every other kind needs at least one output.
  if (tx.kind != TxKind::Coinbase && tx.outputs.empty()) return fail(TxError::Kind::NoOutputs);
  if (tx.outputs.size() > core::kMaxTxOutputs || tx.inputs.size() > core::kMaxTxInputs) {
    return fail(TxError::Kind::TooManyItems);
  }
  // Every value and every partial sum stays at most MAX_SUPPLY, so the sum cannot wrap.
  uint64_t sum = 0;
  for (const auto& out : tx.outputs) {
    // The third test keeps the sum from passing MAX_SUPPLY without any addition that could wrap.
    // With sum = MAX_SUPPLY - 5, a value of 6 fails because 6 > 5. Zero-value outputs are refused
    // outright.
    if (out.value == 0 || out.value > MAX_SUPPLY || out.value > MAX_SUPPLY - sum) {
      return fail(TxError::Kind::BadValue);
    }
    sum += out.value;
  }
  switch (tx.kind) {
    case TxKind::Coinbase: {
      // Coinbase outputs may not carry a height or time lock. The check on the coinbase's height
      // against its block is left to check_block_structure.
      const bool unlocked_outputs = std::ranges::all_of(tx.outputs, [](const core::TxOut& out) {
        return out.lock_height == 0 && out.lock_time == 0;
      });
      if (!tx.inputs.empty() || !tx.witnesses.empty() || tx.extra.size() > MAX_COINBASE_EXTRA ||
          !unlocked_outputs) {
        return fail(TxError::Kind::CoinbaseShape);
      }
      return {};
    }
    // Genesis transactions must have height 0. Their extra data is bounded by the general
    // kMaxTxExtra rather than MAX_COINBASE_EXTRA.
    case TxKind::Genesis:
      if (!tx.inputs.empty() || !tx.witnesses.empty() || tx.height != 0 ||
          tx.extra.size() > core::kMaxTxExtra) {
        return fail(TxError::Kind::CoinbaseShape);
      }
      return {};
    case TxKind::Regular:
      // height and extra belong to coinbase and genesis transactions, so a Regular transaction
      // must leave them zero and empty.
      if (tx.inputs.empty()) return fail(TxError::Kind::NoInputs);
      if (tx.height != 0 || !tx.extra.empty()) return fail(TxError::Kind::RegularShape);
      return check_witness_shapes(tx);
  }
  // A kind byte outside the enumeration cannot be decoded; treat a hand-built one as malformed.
  return fail(TxError::Kind::CoinbaseShape);
}

// Context-free block checks, in a fixed order, so a block that breaks several rules reports the
// earliest. A version-2 block that is also empty reports BadVersion.
std::expected<void, ConsensusError> check_block_structure(const core::Block& block) {
  using Kind = ConsensusError::Kind;
  if (block.header.version != BLOCK_VERSION) return fail(Kind::BadVersion);
  // Measures the size by encoding the whole block. This runs before any per-transaction work.
  if (core::encode_block(block).size() > core::kMaxBlockBytes) return fail(Kind::BlockTooLarge);
  if (block.txs.empty()) return fail(Kind::EmptyBlock);
  // The emptiness test just above makes front() valid here.
  if (block.txs.front().kind != TxKind::Coinbase) return fail(Kind::CoinbasePosition);
  // Ties the coinbase's own height field to the header height.
  if (block.txs.front().height != block.header.height) return fail(Kind::CoinbaseHeight);

  std::unordered_set<crypto::Hash256, Hash256Hasher> txids;
  txids.reserve(block.txs.size());
  for (size_t i = 0; i < block.txs.size(); ++i) {
    const Transaction& tx = block.txs[i];
    // A genesis-kind transaction fails at any position, so any block holding one is refused by
    // this check.
    if (tx.kind == TxKind::Genesis) return fail(Kind::UnexpectedGenesisTx);
    // A second coinbase anywhere after index 0 gets the same kind as a non-coinbase at the front.
    if (tx.kind == TxKind::Coinbase && i != 0) return fail(Kind::CoinbasePosition);
    if (auto checked = check_tx_structure(tx); !checked) {
      // The transaction's error is kept whole inside a Tx-kind ConsensusError.
      return std::unexpected(ConsensusError::from_tx(checked.error()));
    }
    // Two byte-identical transactions have the same txid, so they are caught here.
    if (!txids.insert(core::txid(tx)).second) return fail(Kind::DuplicateTx);
  }
  // Computed last, after every transaction has passed, over the transactions in block order.
  if (core::merkle_root(block.txs) != block.header.merkle_root) return fail(Kind::BadMerkleRoot);
  return {};
}

}  // namespace kzr::consensus
