/*
 * Derives the chain's identifiers by hashing with crypto::tagged_hash, using a separate tag for
 * each role. txid covers only the transaction body and excludes witnesses, while wtxid covers the
 * full encoding. The merkle root is built from wtxids, with separate leaf and node tags. The file
 * also computes the lock hashes for key and multisig locks and the per-input signature hash, which
 * joins the chain id, the txid, the input index and a hash of the spent outputs.
 */
#include "kzr/core/ids.h"

#include <array>
#include <vector>

#include "tx_internal.h"

namespace kzr::core {

namespace {

// The input index is encoded as four little-endian bytes for the sighash preimage.
std::array<uint8_t, 4> le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace

Hash256 txid(const Transaction& tx) {
  Encoder enc;
  // Witnesses are left out, so adding signatures does not change the txid that those signatures
  // commit to through input_sighash.
  encode_tx_body(enc, tx);
  return crypto::tagged_hash("KZR/txid/v1", {enc.view()});
}

Hash256 wtxid(const Transaction& tx) {
  Encoder enc;
  enc.reserve(tx_encoded_size(tx));
  encode_tx(enc, tx);
  return crypto::tagged_hash("KZR/wtxid/v1", {enc.view()});
}

Hash256 block_hash(const BlockHeader& header) {
  const auto bytes = encode_header(header);
  return crypto::tagged_hash("KZR/block/v1", {bytes});
}

Hash256 merkle_leaf_hash(const Hash256& wtxid) {
  return crypto::tagged_hash("KZR/merkle-leaf/v1", {wtxid.span()});
}

Hash256 merkle_node_hash(const Hash256& left, const Hash256& right) {
  return crypto::tagged_hash("KZR/merkle-node/v1", {left.span(), right.span()});
}

Hash256 merkle_root_of_wtxids(std::span<const Hash256> wtxids) {
  // With no transactions, the root is a default-constructed Hash256.
  if (wtxids.empty()) return Hash256{};
  std::vector<Hash256> level;
  level.reserve(wtxids.size());
  for (const auto& id : wtxids) level.push_back(merkle_leaf_hash(id));
  // A single wtxid yields its leaf hash as the root. With 5 leaves, the first pass gives 2 nodes
  // plus the carried fifth, the next gives 1 node plus the carried one, and the last gives the
  // root.
  while (level.size() > 1) {
    size_t next = 0;
    for (size_t i = 0; i + 1 < level.size(); i += 2) {
      // Results are written in place; since next never passes i, no entry is overwritten before it
      // is read.
      level[next++] = merkle_node_hash(level[i], level[i + 1]);
    }
    // An odd last node moves up as it is: neither duplicated nor hashed again.
    if (level.size() % 2 == 1) level[next++] = level.back();
    level.resize(next);
  }
  return level.front();
}

Hash256 merkle_root(std::span<const Transaction> txs) {
  std::vector<Hash256> ids;
  ids.reserve(txs.size());
  for (const auto& tx : txs) ids.push_back(wtxid(tx));
  return merkle_root_of_wtxids(ids);
}

Hash256 pubkey_hash(const PublicKey& key) {
  // Prefixing the algorithm byte makes the same key bytes under another algorithm hash
  // differently.
  const uint8_t algorithm = static_cast<uint8_t>(key.algorithm());
  return crypto::tagged_hash("KZR/pubkey-hash/v1",
                             {std::span<const uint8_t>(&algorithm, 1), key.bytes()});
}

Hash256 multisig_policy_hash(uint8_t threshold, std::span<const Hash256> key_hashes) {
  std::vector<uint8_t> preimage;
  preimage.reserve(2 + key_hashes.size() * Hash256::kSize);
  preimage.push_back(threshold);
  // The count is stored as a single byte, and the key hashes follow in the given order, so the
  // same keys listed in another order give a different policy hash.
  preimage.push_back(static_cast<uint8_t>(key_hashes.size()));
  for (const auto& hash : key_hashes) {
    preimage.insert(preimage.end(), hash.bytes().begin(), hash.bytes().end());
  }
  return crypto::tagged_hash("KZR/multisig/v1", {preimage});
}

Lock witness_lock(const Witness& witness) {
  // A single witness yields a KeyHash lock; any other witness is the multisig alternative and
  // yields a Multisig lock.
  if (const auto* single = std::get_if<SingleWitness>(&witness)) {
    return Lock{LockKind::KeyHash, pubkey_hash(single->public_key)};
  }
  const auto& multisig = std::get<MultisigWitness>(witness);
  return Lock{LockKind::Multisig, multisig_policy_hash(multisig.threshold, multisig.key_hashes)};
}

Hash256 spent_outputs_hash(std::span<const TxOut> spent) {
  Encoder enc;
  // Encoded as a u32 count followed by each output in its 57-byte transaction form.
  enc.reserve(4 + spent.size() * kTxOutSize);
  enc.put_count(spent.size());
  for (const auto& out : spent) encode_tx_out(enc, out);
  return crypto::tagged_hash("KZR/spent-outputs/v1", {enc.view()});
}

Hash256 input_sighash(const Transaction& tx, const Hash256& chain_id, uint32_t index,
                      std::span<const TxOut> spent) {
  // The txid commits to the body but not to witnesses. The index binds the hash to one input, and
  // the spent-outputs hash commits to the value, lock and lock fields of every output being spent.
  const Hash256 id = txid(tx);
  const Hash256 spent_hash = spent_outputs_hash(spent);
  const auto index_bytes = le32(index);
  return crypto::tagged_hash("KZR/sighash/v1",
                             {chain_id.span(), id.span(), index_bytes, spent_hash.span()});
}

}  // namespace kzr::core
