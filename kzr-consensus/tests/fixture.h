// Small builders for transactions, blocks and signed spends shared by the consensus tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/core/tx.h"
#include "kzr/crypto/signature.h"

namespace kzr::consensus {

// Readable failure messages in GoogleTest assertions.
inline void PrintTo(const ConsensusError& error, std::ostream* os) {
  *os << debug_consensus_error(error);
}
inline void PrintTo(const TxError& error, std::ostream* os) { *os << debug_tx_error(error); }

}  // namespace kzr::consensus

namespace kzr::consensus::test_fixture {

using core::Block;
using core::Hash256;
using core::Lock;
using core::LockKind;
using core::OutPoint;
using core::Transaction;
using core::TxKind;
using core::TxOut;
using core::Witness;

// A key made from a fixed seed; distinct `tag`s give distinct keys.
inline crypto::SigningKey test_key(uint8_t tag) {
  crypto::Seed seed{};
  seed.fill(tag);
  return crypto::signing_key_from_seed(seed);
}

inline std::span<const uint8_t> tx_context() {
  return {reinterpret_cast<const uint8_t*>(core::TX_SIGNATURE_CONTEXT.data()),
          core::TX_SIGNATURE_CONTEXT.size()};
}

inline crypto::Signature sign(const crypto::SigningKey& key, const Hash256& message) {
  auto signature = crypto::sign_message(key, message.span(), tx_context());
  if (!signature) std::abort();
  return *signature;
}

// A well-formed signature over an unrelated message, for witnesses whose signatures a test does
// not verify.
inline const crypto::Signature& filler_signature() {
  static const crypto::Signature signature = sign(test_key(0xee), Hash256{});
  return signature;
}

inline const crypto::PublicKey& filler_key() {
  static const crypto::PublicKey key = crypto::public_key_of(test_key(0xee));
  return key;
}

inline Hash256 hash_of(uint64_t n) {
  Hash256::Bytes bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  bytes[31] = 0x5a;
  return Hash256(bytes);
}

inline OutPoint out_point(uint64_t n, uint32_t vout = 0) {
  return OutPoint{.txid = {hash_of(n)}, .vout = vout};
}

inline TxOut pay(uint64_t value, Lock lock = {}) { return TxOut{.value = value, .lock = lock}; }

inline Lock key_lock(const crypto::PublicKey& key) {
  return Lock{.kind = LockKind::KeyHash, .hash = core::pubkey_hash(key)};
}

inline Witness single_witness(const crypto::PublicKey& key = filler_key(),
                              const crypto::Signature& sig = filler_signature()) {
  return core::SingleWitness{.public_key = key, .signature = sig};
}

// A regular transaction spending `inputs`, one filler single witness per input, with `outputs`.
inline Transaction regular_tx(std::vector<OutPoint> inputs, std::vector<TxOut> outputs) {
  Transaction tx;
  tx.kind = TxKind::Regular;
  tx.inputs = std::move(inputs);
  tx.outputs = std::move(outputs);
  tx.witnesses.assign(tx.inputs.size(), single_witness());
  return tx;
}

inline Transaction coinbase_tx(uint64_t height, std::vector<TxOut> outputs) {
  Transaction tx;
  tx.kind = TxKind::Coinbase;
  tx.height = height;
  tx.outputs = std::move(outputs);
  return tx;
}

inline Block make_block(uint64_t height, std::vector<Transaction> txs) {
  Block block;
  block.header.height = height;
  block.header.bits = 0x207fffff;
  block.txs = std::move(txs);
  block.header.merkle_root = core::merkle_root(block.txs);
  return block;
}

// A map of unspent outputs that also counts how often it was asked.
struct MapLookup {
  std::map<OutPoint, UtxoEntry> entries;
  int calls = 0;

  UtxoLookup lookup() {
    return [this](const OutPoint& op) -> LookupResult {
      ++calls;
      const auto it = entries.find(op);
      if (it == entries.end()) return std::optional<UtxoEntry>();
      return std::optional<UtxoEntry>(it->second);
    };
  }
};

// Signs every single-key input of `tx` with `key`, over the outputs `spent`.
inline void sign_single_inputs(Transaction& tx, const Hash256& chain_id,
                               std::span<const TxOut> spent, const crypto::SigningKey& key) {
  const crypto::PublicKey public_key = crypto::public_key_of(key);
  for (size_t k = 0; k < tx.inputs.size(); ++k) {
    const Hash256 message = core::input_sighash(tx, chain_id, static_cast<uint32_t>(k), spent);
    tx.witnesses[k] = single_witness(public_key, sign(key, message));
  }
}

}  // namespace kzr::consensus::test_fixture
