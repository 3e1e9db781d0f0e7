// Transactions and their parts: outpoints, outputs with their locks, witnesses, and the one
// binary encoding they are stored, relayed, hashed and served in.
//
// Every type is a plain value: copying a transaction copies its lists. Public keys and signatures
// are shared immutable heap buffers, so a witness costs a few pointers to move or copy.
//
// Writers append to an `Encoder` and cannot fail on values a reader produced (a list beyond the
// u32 range ends the process with "length fits u32"). Readers take a `Decoder`, check every
// count and length against its limit as soon as it is read (before anything is reserved or
// read), parse keys and signatures while reading, and return the first failure.
//
// Encodings (integers little-endian):
//
//   OutPoint, 36 bytes:  0 txid (32)   32 vout (u32)
//
//   TxOut, 57 bytes:     0 value (u64)   8 lock kind (u8)   9 lock hash (32)
//                        41 lock_height (u64)   49 lock_time (u64)
//
//   Single witness, 7222 bytes:
//                        0 kind 0x00   1 algorithm 0x01   2 public key (2592)
//                        2594 algorithm 0x01   2595 signature (4627)
//
//   Multisig witness:    kind 0x01, threshold (u8), key hash count (u32), key hashes (32 each),
//                        entry count (u32), entries of 7222 bytes each: index (u8),
//                        algorithm 0x01, public key (2592), algorithm 0x01, signature (4627)
//
//   Transaction body (the txid preimage):
//                        0 version (u16)   2 kind (u8)   3 height (u64)   11 extra length (u32)
//                        15 extra   then input count (u32) and 36 bytes per input,
//                        then output count (u32) and 57 bytes per output
//   Transaction:         body, witness count (u32), witnesses
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kzr/core/encode.h"
#include "kzr/crypto/signature.h"

namespace kzr::core {

using crypto::PublicKey;
using crypto::Signature;

// Limits enforced while reading a transaction (inclusive). They are the chain's only definition:
// the consensus structure checks apply the same names to hand-built values. kMaxTxExtra is also
// the genesis transaction's limit; a coinbase's is shorter.
inline constexpr size_t kMaxTxExtra = 256;
inline constexpr size_t kMaxTxInputs = 500;
inline constexpr size_t kMaxTxOutputs = 1000;
inline constexpr size_t kMaxTxWitnesses = 500;
inline constexpr size_t kMaxTxBytes = 1'000'000;  // full encoding, witnesses included
inline constexpr size_t kMaxMultisigKeys = 16;
inline constexpr size_t kMaxMultisigEntries = 16;

inline constexpr size_t kOutPointSize = 36;
inline constexpr size_t kTxOutSize = 57;
inline constexpr size_t kSingleWitnessSize = 7222;
inline constexpr size_t kMultisigEntrySize = 7222;

// A reference to one output of an earlier transaction.
struct OutPoint {
  Hash256Ser txid;
  uint32_t vout = 0;

  // "OutPoint { txid: Hash256Ser(Hash256(<hex>)), vout: <decimal> }"
  [[nodiscard]] std::string debug() const;

  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
};

enum class LockKind : uint8_t {
  KeyHash = 0,   // the lock hash is the pubkey_hash of one public key
  Multisig = 1,  // the lock hash is the multisig_policy_hash of a threshold and key hashes
};

// What a spender must satisfy. An address is a lock together with a network.
struct Lock {
  LockKind kind = LockKind::KeyHash;
  Hash256 hash;

  friend bool operator==(const Lock&, const Lock&) = default;
};

struct TxOut {
  uint64_t value = 0;  // atoms
  Lock lock;
  uint64_t lock_height = 0;  // unspendable in blocks below this height; 0 = none
  uint64_t lock_time = 0;    // unspendable while the median time past is below this; 0 = none

  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct SingleWitness {
  PublicKey public_key;
  Signature signature;

  friend bool operator==(const SingleWitness&, const SingleWitness&) = default;
};

struct MultisigEntry {
  uint8_t index = 0;  // a position in the witness's key_hashes
  PublicKey public_key;
  Signature signature;

  friend bool operator==(const MultisigEntry&, const MultisigEntry&) = default;
};

struct MultisigWitness {
  uint8_t threshold = 0;
  std::vector<Hash256> key_hashes;
  std::vector<MultisigEntry> entries;

  friend bool operator==(const MultisigWitness&, const MultisigWitness&) = default;
};

// What unlocks one input. The variant index is the kind byte: 0 single, 1 multisig.
using Witness = std::variant<SingleWitness, MultisigWitness>;

enum class TxKind : uint8_t { Regular = 0, Coinbase = 1, Genesis = 2 };

struct Transaction {
  uint16_t version = 1;
  TxKind kind = TxKind::Regular;
  uint64_t height = 0;  // the block height for a coinbase, 0 otherwise
  std::vector<uint8_t> extra;
  std::vector<OutPoint> inputs;
  std::vector<TxOut> outputs;
  std::vector<Witness> witnesses;  // one per input for a regular transaction, none otherwise

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// Writers.
void encode_out_point(Encoder& enc, const OutPoint& out_point);
void encode_tx_out(Encoder& enc, const TxOut& out);
void encode_witness(Encoder& enc, const Witness& witness);
void encode_tx_body(Encoder& enc, const Transaction& tx);
void encode_tx(Encoder& enc, const Transaction& tx);
// The full encoding of a transaction as a byte vector.
[[nodiscard]] std::vector<uint8_t> encode_tx(const Transaction& tx);
// The length of the full encoding, computed from the parts without encoding them.
[[nodiscard]] size_t tx_size(const Transaction& tx);

// Readers.
[[nodiscard]] std::expected<OutPoint, DecodeError> decode_out_point(Decoder& dec);
[[nodiscard]] std::expected<TxOut, DecodeError> decode_tx_out(Decoder& dec);
[[nodiscard]] std::expected<Witness, DecodeError> decode_witness(Decoder& dec);
[[nodiscard]] std::expected<Transaction, DecodeError> decode_tx(Decoder& dec);
// One transaction that uses the whole slice; a byte left over is TrailingBytes.
[[nodiscard]] std::expected<Transaction, DecodeError> decode_tx_exact(
    std::span<const uint8_t> bytes);

}  // namespace kzr::core

template <>
struct std::hash<kzr::core::OutPoint> {
  size_t operator()(const kzr::core::OutPoint& out_point) const noexcept;
};
