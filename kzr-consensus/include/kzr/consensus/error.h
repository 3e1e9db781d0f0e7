// The two consensus rejection types of the chain core.
//
// `TxError` is what the context-free transaction check refuses; `ConsensusError` is the
// rejection of a block, or of a transaction judged in block context, and carries a `TxError` in
// its `Tx` kind. The kinds, their order and their texts are fixed: peers are scored on
// substrings of the display texts, other components show the display text to users, and the
// mining API prints the debug form (the kind's name with its fields, Rust-style).
//
//   display                                         debug
//   "transaction structure: transaction too large   Tx(TooLarge(1000001))
//    (1000001 bytes)"
//   "difficulty bits 0x1f00ffff differ from          BadBits { got: 520159231, expected: 511705087
//   }
//    required 0x1e7fffff"
//   "input OutPoint { … } missing or already spent"  MissingInput(OutPoint { … })
//
// Plain values; every function is pure.
#pragma once

#include <cstdint>
#include <string>

#include "kzr/core/tx.h"

namespace kzr::consensus {

struct TxError {
  // The order is the discriminant: never reorder, only append.
  enum class Kind : uint8_t {
    Version,         // "unsupported transaction version"
    TooLarge,        // "transaction too large ({size} bytes)"
    NoOutputs,       // "transaction has no outputs"
    NoInputs,        // "transaction has no inputs"
    TooManyItems,    // "too many inputs or outputs"
    BadValue,        // "output value zero, above max supply, or sum overflow"
    CoinbaseShape,   // "malformed coinbase/genesis transaction"
    RegularShape,    // "regular transaction carries coinbase fields"
    WitnessCount,    // "witness count does not match input count"
    DuplicateInput,  // "duplicate input in transaction"
    BadMultisig,     // "malformed multisig witness"
  };

  Kind kind;
  uint64_t size = 0;  // TooLarge: the encoded size in bytes

  static TxError too_large(uint64_t size) { return {.kind = Kind::TooLarge, .size = size}; }

  friend bool operator==(const TxError&, const TxError&) = default;
};

// The display text.
[[nodiscard]] std::string fmt_tx_error(const TxError& error);
// The kind's name; TooLarge adds its size: "TooLarge(1000001)".
[[nodiscard]] std::string debug_tx_error(const TxError& error);

struct ConsensusError {
  // The order is the discriminant: never reorder, only append.
  enum class Kind : uint8_t {
    Tx,                   // "transaction structure: {tx}"
    BlockTooLarge,        // "block too large"
    EmptyBlock,           // "block has no transactions"
    CoinbasePosition,     // "first transaction must be the only coinbase"
    CoinbaseHeight,       // "coinbase height does not match block height"
    UnexpectedGenesisTx,  // "genesis-kind transaction outside genesis"
    BadMerkleRoot,        // "merkle root mismatch"
    DuplicateTx,          // "duplicate transaction in block"
    BadVersion,           // "unsupported block version"
    BadHeight,            // "block height does not follow parent"
    TimeTooOld,           // "timestamp not after median-time-past"
    TimeTooNew,           // "timestamp too far in the future"
    BadBits,              // "difficulty bits {got:#x} differ from required {expected:#x}"
    BadPow,               // "proof of work does not meet target"
    MissingInput,         // "input {out_point debug} missing or already spent"
    DoubleSpendInBlock,   // "input spent twice in block"
    ImmatureCoinbase,     // "coinbase output spent before maturity"
    Locked,               // "output is time-locked (height/time lock not reached)"
    WrongWitness,         // "witness does not match the output's lock"
    BadSignature,         // "invalid signature"
    OutputsExceedInputs,  // "outputs exceed inputs"
    Overflow,             // "value overflow"
    ExcessiveCoinbase,    // "coinbase claims {claimed} > subsidy {subsidy} + fees {fees}"
  };

  Kind kind;
  TxError tx{TxError::Kind::Version};  // Tx
  uint32_t got = 0;                    // BadBits: the header's bits
  uint32_t expected = 0;               // BadBits: the required bits
  core::OutPoint out_point{};          // MissingInput
  uint64_t claimed = 0;                // ExcessiveCoinbase: the coinbase's output total
  uint64_t subsidy = 0;                // ExcessiveCoinbase
  uint64_t fees = 0;                   // ExcessiveCoinbase: the block's fee total

  static ConsensusError of(Kind kind) { return {.kind = kind}; }
  static ConsensusError from_tx(TxError error) { return {.kind = Kind::Tx, .tx = error}; }
  static ConsensusError bad_bits(uint32_t got, uint32_t expected) {
    return {.kind = Kind::BadBits, .got = got, .expected = expected};
  }
  static ConsensusError missing_input(const core::OutPoint& out_point) {
    return {.kind = Kind::MissingInput, .out_point = out_point};
  }
  static ConsensusError excessive_coinbase(uint64_t claimed, uint64_t subsidy, uint64_t fees) {
    return {.kind = Kind::ExcessiveCoinbase, .claimed = claimed, .subsidy = subsidy, .fees = fees};
  }

  friend bool operator==(const ConsensusError&, const ConsensusError&) = default;
};

// The display text.
[[nodiscard]] std::string fmt_consensus_error(const ConsensusError& error);
// The kind's name with its fields: "Tx(DuplicateInput)", "BadBits { got: 1, expected: 2 }",
// "MissingInput(OutPoint { txid: Hash256Ser(Hash256(…)), vout: 0 })",
// "ExcessiveCoinbase { claimed: 5, subsidy: 2, fees: 1 }".
[[nodiscard]] std::string debug_consensus_error(const ConsensusError& error);

}  // namespace kzr::consensus
