/*
 * Pins how the identifiers are derived: txid, wtxid, block hash, key and multisig policy hashes,
 * the Merkle root over wtxids, and the per-input signature hash. Each is a tagged hash over an
 * encoding. The tests either rebuild that preimage with Encoder and compare, or check which
 * changes to a transaction move which identifier. The one-input transaction and the filled hashes
 * come from test_values.h.
 */
#include "kzr/core/ids.h"

#include <gtest/gtest.h>

#include <vector>

#include "kzr/crypto/hex.h"
#include "test_values.h"

namespace kzr::core {
namespace {

using testing::filled_hash;
using testing::one_input_tx;
using Bytes = std::vector<uint8_t>;

// Short names for the leaf and inner-node hashes, used to spell out each expected tree.
Hash256 leaf(const Hash256& id) { return merkle_leaf_hash(id); }
Hash256 node(const Hash256& l, const Hash256& r) { return merkle_node_hash(l, r); }

TEST(MerkleRoot, ShapesOfSmallTrees) {
  std::vector<Hash256> ids;
  for (uint8_t i = 1; i <= 5; ++i) ids.push_back(filled_hash(i));
  const auto root = [&](size_t n) { return merkle_root_of_wtxids(std::span(ids).first(n)); };
  const auto l = [&](size_t i) { return leaf(ids[i - 1]); };

  // No ids gives a default-constructed Hash256.
  EXPECT_EQ(root(0), Hash256{});
  EXPECT_EQ(root(1), l(1));
  // A single id is still hashed as a leaf, so the one-leaf root differs from the id itself.
  EXPECT_NE(root(1), ids[0]);
  EXPECT_EQ(root(2), node(l(1), l(2)));
  // An odd node is carried up unpaired, not duplicated: three ids give node(node(l1, l2), l3).
  EXPECT_EQ(root(3), node(node(l(1), l(2)), l(3)));
  EXPECT_EQ(root(4), node(node(l(1), l(2)), node(l(3), l(4))));
  // With five ids, the fifth leaf rises alone and pairs with the root of the first four.
  EXPECT_EQ(root(5), node(node(node(l(1), l(2)), node(l(3), l(4))), l(5)));

  EXPECT_EQ(root(3).to_hex(), "2908878fac15eb2891b02983c7e303a46d17166f42f6b2cda1a15f9fbd987168");
}

TEST(MerkleRoot, IsBuiltOverWtxids) {
  std::vector<Transaction> txs = {one_input_tx(), one_input_tx()};
  txs[1].height = 1;
  // Leaves are wtxids, so the root covers witnesses. The second transaction's height keeps the two
  // leaves different.
  EXPECT_EQ(merkle_root(txs), node(leaf(wtxid(txs[0])), leaf(wtxid(txs[1]))));
  // An empty transaction list gives the same default Hash256 as root(0).
  EXPECT_EQ(merkle_root(std::span<const Transaction>{}), Hash256{});
}

TEST(Identifiers, SignatureChangesWtxidButNotTxid) {
  const Transaction tx = one_input_tx();
  Transaction resigned = tx;
  resigned.witnesses[0] = testing::single_witness(0, 1);

  // txid hashes the body only, so a new signature leaves it alone. The wtxid, the Merkle root and
  // therefore the block hash all change.
  EXPECT_EQ(txid(resigned), txid(tx));
  EXPECT_NE(wtxid(resigned), wtxid(tx));
  const std::vector<Transaction> a = {tx};
  const std::vector<Transaction> b = {resigned};
  EXPECT_NE(merkle_root(a), merkle_root(b));
  BlockHeader header;
  header.merkle_root = merkle_root(a);
  const Hash256 before = block_hash(header);
  header.merkle_root = merkle_root(b);
  EXPECT_NE(block_hash(header), before);
}

TEST(Identifiers, PreimagesAreTheEncodingsUnderTheirTags) {
  const Transaction tx = one_input_tx();
  Encoder body;
  encode_tx_body(body, tx);
  // Each identifier is tagged_hash of its version tag over one encoding: the body for txid, the
  // full transaction for wtxid, and the 96-byte header for the block hash.
  EXPECT_EQ(txid(tx), crypto::tagged_hash("KZR/txid/v1", {body.view()}));
  EXPECT_EQ(wtxid(tx), crypto::tagged_hash("KZR/wtxid/v1", {Bytes(encode_tx(tx))}));

  BlockHeader header;
  header.height = 3;
  header.time = 4;
  header.bits = 5;
  header.nonce = 6;
  const auto header_bytes = encode_header(header);
  EXPECT_EQ(block_hash(header), crypto::tagged_hash("KZR/block/v1", {header_bytes}));
  BlockHeader other_nonce = header;
  other_nonce.nonce = 7;
  // The nonce is part of the hashed header.
  EXPECT_NE(block_hash(other_nonce), block_hash(header));
}

TEST(Identifiers, KeyAndPolicyHashes) {
  const PublicKey zero_key = testing::filled_key(0);
  EXPECT_EQ(pubkey_hash(zero_key).to_hex(),
            "cfb3c9c13c8047e9d65b66aecf60ef2be18c79b3ecb0daa1b5c771aecb4a3cfe");

  const std::vector<Hash256> keys = {filled_hash(0xa1), filled_hash(0xa2), filled_hash(0xa3)};
  EXPECT_EQ(multisig_policy_hash(2, keys).to_hex(),
            "ad91b92e21b976b3444e65c0fee82c510f90f5148dc7e35c9471971938c0d162");
  const std::vector<Hash256> swapped = {keys[1], keys[0], keys[2]};
  // Both key order and threshold enter the policy hash.
  EXPECT_NE(multisig_policy_hash(2, swapped), multisig_policy_hash(2, keys));
  EXPECT_NE(multisig_policy_hash(3, keys), multisig_policy_hash(2, keys));

  // The lock a witness satisfies.
  const Lock single = witness_lock(testing::single_witness());
  // A single witness locks to the pubkey_hash of its key.
  EXPECT_EQ(single, (Lock{LockKind::KeyHash, pubkey_hash(zero_key)}));
  MultisigWitness multisig{.threshold = 2, .key_hashes = keys, .entries = {}};
  const Lock policy = witness_lock(multisig);
  multisig.entries.push_back(MultisigEntry{0, zero_key, testing::filled_signature()});
  EXPECT_EQ(witness_lock(multisig), policy);  // entries do not enter
  // A multisig witness locks to the policy hash of its threshold and key hashes, which its signing
  // entries do not affect.
  EXPECT_EQ(policy, (Lock{LockKind::Multisig, multisig_policy_hash(2, keys)}));
}

TEST(Identifiers, SighashCommitsToChainInputAndEverySpentOutput) {
  Transaction tx = one_input_tx();
  tx.inputs.push_back(OutPoint{Hash256Ser{filled_hash(0x12)}, 1});
  tx.witnesses.push_back(testing::single_witness());
  std::vector<TxOut> spent = {
      TxOut{.value = 600,
            .lock = {LockKind::KeyHash, filled_hash(1)},
            .lock_height = 0,
            .lock_time = 0},
      TxOut{.value = 700,
            .lock = {LockKind::Multisig, filled_hash(2)},
            .lock_height = 3,
            .lock_time = 4},
  };
  const Hash256 chain = filled_hash(0xc0);

  // The spent-outputs preimage: u32 count, then the 57-byte outputs.
  Encoder spent_enc;
  spent_enc.put_u32(2);
  for (const auto& out : spent) encode_tx_out(spent_enc, out);
  // 4 + 2 × 57 = 118 bytes: a u32 count, then each spent output in its fixed 57-byte encoding.
  ASSERT_EQ(spent_enc.size(), 4 + 2 * 57u);
  const Hash256 spent_hash = spent_outputs_hash(spent);
  EXPECT_EQ(spent_hash, crypto::tagged_hash("KZR/spent-outputs/v1", {spent_enc.view()}));

  // The sighash preimage: 100 bytes.
  Encoder pre;
  pre.put_raw(chain.span());
  pre.put_raw(txid(tx).span());
  pre.put_u32(1);
  pre.put_raw(spent_hash.span());
  // A 32-byte chain hash, a 32-byte txid, a u32 input index and a 32-byte spent-outputs hash make
  // 100 bytes.
  ASSERT_EQ(pre.size(), 100u);
  const Hash256 input1 = input_sighash(tx, chain, 1, spent);
  EXPECT_EQ(input1, crypto::tagged_hash("KZR/sighash/v1", {pre.view()}));

  const Hash256 input0 = input_sighash(tx, chain, 0, spent);
  // Changing the input index, the chain hash or a spent output's value each gives a different
  // sighash.
  EXPECT_NE(input0, input1);
  EXPECT_NE(input_sighash(tx, filled_hash(0xc1), 0, spent), input0);
  std::vector<TxOut> changed = spent;
  changed[1].value = 701;
  EXPECT_NE(input_sighash(tx, chain, 0, changed), input0);
  // Witnesses are not signed over.
  Transaction resigned = tx;
  resigned.witnesses[0] = testing::single_witness(0, 9);
  // The preimage uses the txid, not the wtxid, so a different signature leaves the sighash
  // unchanged.
  EXPECT_EQ(input_sighash(resigned, chain, 0, spent), input0);
  EXPECT_EQ(TX_SIGNATURE_CONTEXT, "KZR/tx/v1");
}

}  // namespace
}  // namespace kzr::core
