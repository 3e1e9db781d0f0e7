// Values shared by the kzr-core tests: well-formed keys and signatures without any signing, and
// the one-input transaction whose identifiers were computed independently.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/tx.h"
#include "kzr/crypto/signature.h"

namespace kzr::core::testing {

// Any 2592 bytes are a well-formed ML-DSA-87 public key (a seed and packed 10-bit values), so a
// key filled with one byte parses; different fill bytes give different keys.
inline PublicKey filled_key(uint8_t fill) {
  std::vector<uint8_t> bytes(crypto::kPublicKeySize, fill);
  auto key = crypto::parse_public_key(crypto::SignatureAlgorithm::MlDsa87, bytes);
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// All-zero bytes decode as a signature (zero hint counts); `first` varies the first byte,
// which lies in the commitment hash and is never judged by decoding.
inline Signature filled_signature(uint8_t first = 0) {
  std::vector<uint8_t> bytes(crypto::kSignatureSize, 0);
  bytes[0] = first;
  auto signature = crypto::parse_signature(crypto::SignatureAlgorithm::MlDsa87, bytes);
  EXPECT_TRUE(signature.has_value());
  return std::move(*signature);
}

inline Hash256 filled_hash(uint8_t fill) {
  Hash256::Bytes bytes;
  bytes.fill(fill);
  return Hash256(bytes);
}

inline Witness single_witness(uint8_t key_fill = 0, uint8_t signature_first = 0) {
  return SingleWitness{filled_key(key_fill), filled_signature(signature_first)};
}

// The regular transaction of the independently computed answers: one input (txid 0x11 × 32,
// vout 0), one output (1000 atoms to KeyHash 0x22 × 32, no locks), one single witness with an
// all-zero key and signature.
inline Transaction one_input_tx() {
  Transaction tx;
  tx.version = 1;
  tx.kind = TxKind::Regular;
  tx.height = 0;
  tx.inputs.push_back(OutPoint{Hash256Ser{filled_hash(0x11)}, 0});
  tx.outputs.push_back(TxOut{.value = 1000,
                             .lock = Lock{LockKind::KeyHash, filled_hash(0x22)},
                             .lock_height = 0,
                             .lock_time = 0});
  tx.witnesses.push_back(single_witness());
  return tx;
}

// A transaction of exactly `size` encoded bytes (at least 1000), built from single-signature
// witnesses, 16-key multisig witnesses, one smaller multisig witness and `extra` padding. No
// inputs or outputs: the reader does not match witnesses to inputs.
inline Transaction transaction_of_size(size_t size) {
  constexpr size_t kBase = 2 + 1 + 8 + 4 + 4 + 4 + 4;  // body with empty lists, witness count
  constexpr size_t kFullMultisig = 10 + 32 * 16;
  Transaction tx;
  tx.kind = TxKind::Regular;
  size_t left = size - kBase;
  while (left >= kSingleWitnessSize + kMaxTxExtra) {
    tx.witnesses.push_back(single_witness());
    left -= kSingleWitnessSize;
  }
  while (left >= kFullMultisig + kMaxTxExtra) {
    tx.witnesses.push_back(MultisigWitness{2, std::vector<Hash256>(16, filled_hash(7)), {}});
    left -= kFullMultisig;
  }
  if (left > kMaxTxExtra) {
    const size_t keys = (left - kMaxTxExtra - 10 + 31) / 32;
    tx.witnesses.push_back(MultisigWitness{2, std::vector<Hash256>(keys, filled_hash(8)), {}});
    left -= 10 + 32 * keys;
  }
  tx.extra.assign(left, 0x5a);
  EXPECT_EQ(tx_size(tx), size);
  return tx;
}

}  // namespace kzr::core::testing
