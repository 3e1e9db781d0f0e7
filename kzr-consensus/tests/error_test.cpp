/*
 * Checks that every TxError and ConsensusError kind keeps a fixed numeric discriminant, a fixed
 * display text from fmt_tx_error or fmt_consensus_error, and a fixed debug text from
 * debug_tx_error or debug_consensus_error. Each test walks a table of cases, one row per kind, and
 * compares all three forms. The discriminant checks pin the order of the kind enums, so inserting
 * or reordering a kind fails here. A last test scans every ConsensusError kind to make sure the
 * word "missing" appears only in the MissingInput text.
 */
#include "kzr/consensus/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kzr::consensus {
namespace {

using CK = ConsensusError::Kind;
using TK = TxError::Kind;

// Debug forms use the bare kind name; a kind with a payload adds it in parentheses, as
// TooLarge(1000001).
TEST(TxError, DiscriminantsDisplayAndDebugForms) {
  struct Case {
    TxError error;
    int discriminant;
    std::string display;
    std::string debug;
  };
  // TooLarge is the only TxError kind built through a factory, because it carries the measured
  // size. Every other kind is brace-initialised from its Kind alone.
  const std::vector<Case> cases = {
      {{TK::Version}, 0, "unsupported transaction version", "Version"},
      {TxError::too_large(1000001), 1, "transaction too large (1000001 bytes)",
       "TooLarge(1000001)"},
      {{TK::NoOutputs}, 2, "transaction has no outputs", "NoOutputs"},
      {{TK::NoInputs}, 3, "transaction has no inputs", "NoInputs"},
      {{TK::TooManyItems}, 4, "too many inputs or outputs", "TooManyItems"},
      {{TK::BadValue}, 5, "output value zero, above max supply, or sum overflow", "BadValue"},
      {{TK::CoinbaseShape}, 6, "malformed coinbase/genesis transaction", "CoinbaseShape"},
      {{TK::RegularShape}, 7, "regular transaction carries coinbase fields", "RegularShape"},
      {{TK::WitnessCount}, 8, "witness count does not match input count", "WitnessCount"},
      {{TK::DuplicateInput}, 9, "duplicate input in transaction", "DuplicateInput"},
      {{TK::BadMultisig}, 10, "malformed multisig witness", "BadMultisig"},
  };
  for (const auto& c : cases) {
    // Tags any failing expectation with the row's debug text, so the failing kind can be told
    // apart inside the loop.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(static_cast<int>(c.error.kind), c.discriminant);
    EXPECT_EQ(fmt_tx_error(c.error), c.display);
    EXPECT_EQ(debug_tx_error(c.error), c.debug);
  }
}

// A transaction error of any inner kind becomes ConsensusError kind 0. Its display adds the prefix
// "transaction structure: " and its debug form wraps the inner form as Tx(...).
TEST(ConsensusError, DiscriminantsDisplayAndDebugForms) {
  core::OutPoint op;
  // The result is dereferenced without a check, so the literal must stay a valid 64-digit hex
  // string.
  op.txid.hash = *crypto::Hash256::from_hex(
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  op.vout = 7;
  // The expected OutPoint debug text, split over two adjacent literals that join at compile time;
  // MissingInput embeds it in both its display and debug forms.
  const std::string op_debug =
      "OutPoint { txid: Hash256Ser(Hash256(00112233445566778899aabbccddeeff00112233445566778899aab"
      "bccddeeff)), vout: 7 }";

  struct Case {
    ConsensusError error;
    int discriminant;
    std::string display;
    std::string debug;
  };
  // BadBits displays both values in hex with a 0x prefix, while its debug form prints the same
  // fields in decimal. ExcessiveCoinbase keeps the order claimed, subsidy, fees in both forms.
  const std::vector<Case> cases = {
      {ConsensusError::from_tx({TK::DuplicateInput}), 0,
       "transaction structure: duplicate input in transaction", "Tx(DuplicateInput)"},
      {ConsensusError::from_tx(TxError::too_large(1000001)), 0,
       "transaction structure: transaction too large (1000001 bytes)", "Tx(TooLarge(1000001))"},
      {ConsensusError::of(CK::BlockTooLarge), 1, "block too large", "BlockTooLarge"},
      {ConsensusError::of(CK::EmptyBlock), 2, "block has no transactions", "EmptyBlock"},
      {ConsensusError::of(CK::CoinbasePosition), 3, "first transaction must be the only coinbase",
       "CoinbasePosition"},
      {ConsensusError::of(CK::CoinbaseHeight), 4, "coinbase height does not match block height",
       "CoinbaseHeight"},
      {ConsensusError::of(CK::UnexpectedGenesisTx), 5, "genesis-kind transaction outside genesis",
       "UnexpectedGenesisTx"},
      {ConsensusError::of(CK::BadMerkleRoot), 6, "merkle root mismatch", "BadMerkleRoot"},
      {ConsensusError::of(CK::DuplicateTx), 7, "duplicate transaction in block", "DuplicateTx"},
      {ConsensusError::of(CK::BadVersion), 8, "unsupported block version", "BadVersion"},
      {ConsensusError::of(CK::BadHeight), 9, "block height does not follow parent", "BadHeight"},
      {ConsensusError::of(CK::TimeTooOld), 10, "timestamp not after median-time-past",
       "TimeTooOld"},
      {ConsensusError::of(CK::TimeTooNew), 11, "timestamp too far in the future", "TimeTooNew"},
      {ConsensusError::bad_bits(0x1f00ffff, 0x1e7fffff), 12,
       "difficulty bits 0x1f00ffff differ from required 0x1e7fffff",
       "BadBits { got: 520159231, expected: 511705087 }"},
      // No leading zeros and no minimum width.
      {ConsensusError::bad_bits(0x1, 0x207fffff), 12,
       "difficulty bits 0x1 differ from required 0x207fffff",
       "BadBits { got: 1, expected: 545259519 }"},
      {ConsensusError::of(CK::BadPow), 13, "proof of work does not meet target", "BadPow"},
      {ConsensusError::missing_input(op), 14, "input " + op_debug + " missing or already spent",
       "MissingInput(" + op_debug + ")"},
      {ConsensusError::of(CK::DoubleSpendInBlock), 15, "input spent twice in block",
       "DoubleSpendInBlock"},
      {ConsensusError::of(CK::ImmatureCoinbase), 16, "coinbase output spent before maturity",
       "ImmatureCoinbase"},
      {ConsensusError::of(CK::Locked), 17, "output is time-locked (height/time lock not reached)",
       "Locked"},
      {ConsensusError::of(CK::WrongWitness), 18, "witness does not match the output's lock",
       "WrongWitness"},
      {ConsensusError::of(CK::BadSignature), 19, "invalid signature", "BadSignature"},
      {ConsensusError::of(CK::OutputsExceedInputs), 20, "outputs exceed inputs",
       "OutputsExceedInputs"},
      {ConsensusError::of(CK::Overflow), 21, "value overflow", "Overflow"},
      {ConsensusError::excessive_coinbase(5, 2, 1), 22, "coinbase claims 5 > subsidy 2 + fees 1",
       "ExcessiveCoinbase { claimed: 5, subsidy: 2, fees: 1 }"},
  };
  // Same three checks as the transaction table, using the consensus-level formatters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(static_cast<int>(c.error.kind), c.discriminant);
    EXPECT_EQ(fmt_consensus_error(c.error), c.display);
    EXPECT_EQ(debug_consensus_error(c.error), c.debug);
  }
}

// Iterates kinds 0 through ExcessiveCoinbase, so this relies on the kinds being contiguous and
// ExcessiveCoinbase being the last one.
TEST(ConsensusError, OnlyTheMissingInputTextSaysMissing) {
  // The memory pool sends a transaction to the orphan pool when its rejection says "missing".
  for (int k = 0; k <= static_cast<int>(CK::ExcessiveCoinbase); ++k) {
    // Kinds that carry a payload, such as MissingInput or BadBits, are built here with whatever
    // payload of() leaves. Only the wording is under test.
    const ConsensusError error = ConsensusError::of(static_cast<CK>(k));
    const bool says_missing = fmt_consensus_error(error).find("missing") != std::string::npos;
    // Streams k so a failure names the offending discriminant.
    EXPECT_EQ(says_missing, error.kind == CK::MissingInput) << k;
  }
}

}  // namespace
}  // namespace kzr::consensus
