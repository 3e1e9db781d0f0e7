// Addresses: the text form of an output lock on one network.
//
// An address is bech32m (BIP 350) under the network's prefix ("lkzr", "dkzr", "tkzr", "kzr")
// over a 34-byte payload:
//
//   offset  size  content
//        0     1  address version, always 0
//        1     1  lock kind (0 KeyHash, 1 Multisig)
//        2    32  lock hash
//
// The text is all lowercase: 66 characters on the test networks, 65 on mainnet. Parsing learns
// the network from the prefix and never compares it with the caller's; callers that need their
// own network compare and report WrongNetwork themselves. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kzr/core/params.h"
#include "kzr/core/tx.h"

namespace kzr::core {

struct Address {
  LockKind kind = LockKind::KeyHash;
  Hash256 hash;
  Network network = Network::Localnet;

  // The lock that outputs paying to this address carry.
  [[nodiscard]] Lock lock() const { return Lock{kind, hash}; }

  friend bool operator==(const Address&, const Address&) = default;
};

struct AddressError {
  enum class Kind : uint8_t { InvalidEncoding, UnknownPrefix, WrongNetwork, UnsupportedKind };

  Kind kind;
  Network found = Network::Localnet;     // WrongNetwork: the address's network
  Network expected = Network::Localnet;  // WrongNetwork: the caller's network

  static AddressError wrong_network(Network found, Network expected) {
    return {Kind::WrongNetwork, found, expected};
  }

  friend bool operator==(const AddressError&, const AddressError&) = default;
};

// "invalid bech32m encoding or checksum", "unknown address prefix",
// "address belongs to network {found}, expected {expected}",
// "unsupported address version or kind".
[[nodiscard]] std::string to_string(const AddressError& error);

// Checks, in this order: the bech32m string (InvalidEncoding), the prefix, compared
// case-sensitively (UnknownPrefix), then the payload: exactly 34 bytes, version 0, kind 0 or 1
// (UnsupportedKind). Padding bits of the last data character are not examined.
[[nodiscard]] std::expected<Address, AddressError> parse_address(std::string_view text);
// `parse_address`, then WrongNetwork (naming both networks) unless the address is of `network`.
[[nodiscard]] std::expected<Address, AddressError> parse_address_on(std::string_view text,
                                                                    Network network);

// The lowercase bech32m text of the address. Cannot fail.
[[nodiscard]] std::string format_address(const Address& address);

}  // namespace kzr::core
