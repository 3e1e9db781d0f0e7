/*
 * Turns the two error types of the consensus checks into text, in two forms. The fmt_ functions
 * give a readable sentence, and carry a payload only where the kind has one. The debug_ functions
 * give the kind's own spelling from the name tables in the anonymous namespace, plus the payload
 * fields in braces or parentheses. A ConsensusError of kind Tx holds a nested TxError, and both
 * forms hand it to the matching tx formatter. Every switch lists the enumerators without a
 * default, so a value cast from outside the enumeration reaches the generic string after the
 * switch.
 */
#include "kzr/consensus/error.h"

#include <fmt/format.h>

namespace kzr::consensus {

namespace {

// Spells each TxError kind exactly as the enumerator is named. Only debug_tx_error uses it; the
// trailing return covers a kind value outside the listed enumerators.
std::string_view tx_kind_name(TxError::Kind kind) {
  using Kind = TxError::Kind;
  switch (kind) {
    case Kind::Version:
      return "Version";
    case Kind::TooLarge:
      return "TooLarge";
    case Kind::NoOutputs:
      return "NoOutputs";
    case Kind::NoInputs:
      return "NoInputs";
    case Kind::TooManyItems:
      return "TooManyItems";
    case Kind::BadValue:
      return "BadValue";
    case Kind::CoinbaseShape:
      return "CoinbaseShape";
    case Kind::RegularShape:
      return "RegularShape";
    case Kind::WitnessCount:
      return "WitnessCount";
    case Kind::DuplicateInput:
      return "DuplicateInput";
    case Kind::BadMultisig:
      return "BadMultisig";
  }
  return "TxError";
}

// Spelling table for ConsensusError kinds, used by debug_consensus_error for every kind that
// carries no payload. A value outside the enumeration gets the name of the type itself.
std::string_view consensus_kind_name(ConsensusError::Kind kind) {
  using Kind = ConsensusError::Kind;
  switch (kind) {
    case Kind::Tx:
      return "Tx";
    case Kind::BlockTooLarge:
      return "BlockTooLarge";
    case Kind::EmptyBlock:
      return "EmptyBlock";
    case Kind::CoinbasePosition:
      return "CoinbasePosition";
    case Kind::CoinbaseHeight:
      return "CoinbaseHeight";
    case Kind::UnexpectedGenesisTx:
      return "UnexpectedGenesisTx";
    case Kind::BadMerkleRoot:
      return "BadMerkleRoot";
    case Kind::DuplicateTx:
      return "DuplicateTx";
    case Kind::BadVersion:
      return "BadVersion";
    case Kind::BadHeight:
      return "BadHeight";
    case Kind::TimeTooOld:
      return "TimeTooOld";
    case Kind::TimeTooNew:
      return "TimeTooNew";
    case Kind::BadBits:
      return "BadBits";
    case Kind::BadPow:
      return "BadPow";
    case Kind::MissingInput:
      return "MissingInput";
    case Kind::DoubleSpendInBlock:
      return "DoubleSpendInBlock";
    case Kind::ImmatureCoinbase:
      return "ImmatureCoinbase";
    case Kind::Locked:
      return "Locked";
    case Kind::WrongWitness:
      return "WrongWitness";
    case Kind::BadSignature:
      return "BadSignature";
    case Kind::OutputsExceedInputs:
      return "OutputsExceedInputs";
    case Kind::Overflow:
      return "Overflow";
    case Kind::ExcessiveCoinbase:
      return "ExcessiveCoinbase";
  }
  return "ConsensusError";
}

}  // namespace

// Message for end users. Only TooLarge reads a payload, error.size, which is the encoded
// transaction size in bytes as measured by the structure check.
std::string fmt_tx_error(const TxError& error) {
  using Kind = TxError::Kind;
  switch (error.kind) {
    case Kind::Version:
      return "unsupported transaction version";
    case Kind::TooLarge:
      return fmt::format("transaction too large ({} bytes)", error.size);
    case Kind::NoOutputs:
      return "transaction has no outputs";
    case Kind::NoInputs:
      return "transaction has no inputs";
    case Kind::TooManyItems:
      return "too many inputs or outputs";
    case Kind::BadValue:
      return "output value zero, above max supply, or sum overflow";
    case Kind::CoinbaseShape:
      return "malformed coinbase/genesis transaction";
    case Kind::RegularShape:
      return "regular transaction carries coinbase fields";
    case Kind::WitnessCount:
      return "witness count does not match input count";
    case Kind::DuplicateInput:
      return "duplicate input in transaction";
    case Kind::BadMultisig:
      return "malformed multisig witness";
  }
  return "invalid transaction";
}

// Gives the bare kind name, except for TooLarge, which appends its size: a size of 1200 prints as
// "TooLarge(1200)".
std::string debug_tx_error(const TxError& error) {
  if (error.kind == TxError::Kind::TooLarge) return fmt::format("TooLarge({})", error.size);
  return std::string(tx_kind_name(error.kind));
}

// Readable message for a block or transaction rejection. Four kinds read payload fields: Tx,
// BadBits, MissingInput and ExcessiveCoinbase. Any other field is not consulted, so its value does
// not matter for those kinds.
std::string fmt_consensus_error(const ConsensusError& error) {
  using Kind = ConsensusError::Kind;
  switch (error.kind) {
    case Kind::Tx:
      // The nested transaction error is rendered by fmt_tx_error behind a fixed prefix, so the
      // result reads "transaction structure: <tx message>".
      return "transaction structure: " + fmt_tx_error(error.tx);
    case Kind::BlockTooLarge:
      return "block too large";
    case Kind::EmptyBlock:
      return "block has no transactions";
    case Kind::CoinbasePosition:
      return "first transaction must be the only coinbase";
    case Kind::CoinbaseHeight:
      return "coinbase height does not match block height";
    case Kind::UnexpectedGenesisTx:
      return "genesis-kind transaction outside genesis";
    case Kind::BadMerkleRoot:
      return "merkle root mismatch";
    case Kind::DuplicateTx:
      return "duplicate transaction in block";
    case Kind::BadVersion:
      return "unsupported block version";
    case Kind::BadHeight:
      return "block height does not follow parent";
    case Kind::TimeTooOld:
      return "timestamp not after median-time-past";
    case Kind::TimeTooNew:
      return "timestamp too far in the future";
    case Kind::BadBits:
      // {:#x} prints lowercase hex with a 0x prefix. Got 0x1f00ffff against required 0x1e7fffff
      // reads "difficulty bits 0x1f00ffff differ from required 0x1e7fffff".
      return fmt::format("difficulty bits {:#x} differ from required {:#x}", error.got,
                         error.expected);
    case Kind::BadPow:
      return "proof of work does not meet target";
    case Kind::MissingInput:
      return fmt::format("input {} missing or already spent", error.out_point.debug());
    case Kind::DoubleSpendInBlock:
      return "input spent twice in block";
    case Kind::ImmatureCoinbase:
      return "coinbase output spent before maturity";
    case Kind::Locked:
      return "output is time-locked (height/time lock not reached)";
    case Kind::WrongWitness:
      return "witness does not match the output's lock";
    case Kind::BadSignature:
      return "invalid signature";
    case Kind::OutputsExceedInputs:
      return "outputs exceed inputs";
    case Kind::Overflow:
      return "value overflow";
    case Kind::ExcessiveCoinbase:
      // Prints the three amounts in this order, claimed first. The connect tests compare this text
      // exactly, for example "coinbase claims S+101 > subsidy S + fees 100".
      return fmt::format("coinbase claims {} > subsidy {} + fees {}", error.claimed, error.subsidy,
                         error.fees);
  }
  return "consensus rule violated";
}

// Debug form. Payload kinds print their numbers in decimal, unlike the hex of fmt_consensus_error.
// Each other kind is its bare name from consensus_kind_name.
std::string debug_consensus_error(const ConsensusError& error) {
  using Kind = ConsensusError::Kind;
  // Nests the tx debug form, so a too-large transaction of 1200 bytes reads "Tx(TooLarge(1200))".
  if (error.kind == Kind::Tx) return fmt::format("Tx({})", debug_tx_error(error.tx));
  if (error.kind == Kind::BadBits) {
    // Doubled braces are fmt's escape for a literal brace, so this gives "BadBits { got: N,
    // expected: M }".
    return fmt::format("BadBits {{ got: {}, expected: {} }}", error.got, error.expected);
  }
  if (error.kind == Kind::MissingInput) {
    return fmt::format("MissingInput({})", error.out_point.debug());
  }
  if (error.kind == Kind::ExcessiveCoinbase) {
    return fmt::format("ExcessiveCoinbase {{ claimed: {}, subsidy: {}, fees: {} }}", error.claimed,
                       error.subsidy, error.fees);
  }
  return std::string(consensus_kind_name(error.kind));
}

}  // namespace kzr::consensus
