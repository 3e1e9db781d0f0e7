// Chain identifiers and commitment hashes.
//
// Each is a tagged SHA3-256 hash of an exact preimage built from the chain encoding
// (‖ is concatenation, integers little-endian):
//
//   function              tag                     preimage after the tag
//   txid                  "KZR/txid/v1"           the transaction body (no witnesses)
//   wtxid                 "KZR/wtxid/v1"          the full transaction encoding
//   block_hash            "KZR/block/v1"          the 96 header bytes
//   merkle_leaf_hash      "KZR/merkle-leaf/v1"    one wtxid
//   merkle_node_hash      "KZR/merkle-node/v1"    left child ‖ right child
//   multisig_policy_hash  "KZR/multisig/v1"       threshold (u8) ‖ key count (u8) ‖ key hashes
//   pubkey_hash           "KZR/pubkey-hash/v1"    algorithm byte 0x01 ‖ the 2592-byte key
//   spent_outputs_hash    "KZR/spent-outputs/v1"  count (u32) ‖ each spent TxOut (57 bytes)
//   input_sighash         "KZR/sighash/v1"        chain id ‖ txid ‖ input index (u32) ‖
//                                                 spent_outputs_hash
//
// The chain id is the block hash of the network's genesis block, so a signature never verifies
// on another network. All functions are pure, cannot fail and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kzr/core/block.h"
#include "kzr/core/tx.h"

namespace kzr::core {

// The ML-DSA context string of every transaction signature (not a hash tag).
inline constexpr std::string_view TX_SIGNATURE_CONTEXT = "KZR/tx/v1";

[[nodiscard]] Hash256 txid(const Transaction& tx);
[[nodiscard]] Hash256 wtxid(const Transaction& tx);
[[nodiscard]] Hash256 block_hash(const BlockHeader& header);

[[nodiscard]] Hash256 merkle_leaf_hash(const Hash256& wtxid);
[[nodiscard]] Hash256 merkle_node_hash(const Hash256& left, const Hash256& right);
// The merkle root over the wtxids of the transactions, in order. No transactions give the zero
// hash; one gives its leaf hash; an odd node at the end of a level is carried up unchanged.
[[nodiscard]] Hash256 merkle_root(std::span<const Transaction> txs);
// The same tree over wtxids already computed.
[[nodiscard]] Hash256 merkle_root_of_wtxids(std::span<const Hash256> wtxids);

[[nodiscard]] Hash256 pubkey_hash(const PublicKey& key);
// The key count enters as one byte: the low 8 bits of the list length (lists hold at most 16).
[[nodiscard]] Hash256 multisig_policy_hash(uint8_t threshold, std::span<const Hash256> key_hashes);
// The lock a witness satisfies: KeyHash of its key for a single witness; Multisig of its
// threshold and key hashes for a multisig witness (the signature entries do not enter).
[[nodiscard]] Lock witness_lock(const Witness& witness);

[[nodiscard]] Hash256 spent_outputs_hash(std::span<const TxOut> spent);
// The message that the signatures of input `index` sign, under TX_SIGNATURE_CONTEXT.
// `spent` holds the outputs the inputs spend, one per input in input order.
[[nodiscard]] Hash256 input_sighash(const Transaction& tx, const Hash256& chain_id, uint32_t index,
                                    std::span<const TxOut> spent);

}  // namespace kzr::core
