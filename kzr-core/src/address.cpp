/*
 * Turns addresses into bech32m strings and back. An address becomes a 34-byte payload (a version
 * byte of 0, the lock kind byte, then the lock hash), which is regrouped into 5-bit values under
 * the network's address prefix. Parsing first checks the bech32m string and then finds the network
 * whose prefix matches exactly. It then checks the payload's length, version and kind.
 * parse_address_on runs the same parse and also rejects an address from another network.
 */
#include "kzr/core/address.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "bech32m.h"
#include "kzr/crypto/fatal.h"

namespace kzr::core {

namespace {

// Version byte, kind byte and the 32 hash bytes.
constexpr size_t kPayloadSize = 34;
constexpr uint8_t kAddressVersion = 0;

}  // namespace

std::string to_string(const AddressError& error) {
  using Kind = AddressError::Kind;
  switch (error.kind) {
    case Kind::InvalidEncoding:
      return "invalid bech32m encoding or checksum";
    case Kind::UnknownPrefix:
      return "unknown address prefix";
    case Kind::WrongNetwork:
      return fmt::format("address belongs to network {}, expected {}", network_name(error.found),
                         network_name(error.expected));
    case Kind::UnsupportedKind:
      return "unsupported address version or kind";
  }
  // Reached only for a kind value outside the enum, since every enumerator returns above.
  return "unknown address error";
}

std::expected<Address, AddressError> parse_address(std::string_view text) {
  const auto decoded = bech32m::decode(text);
  if (!decoded) return std::unexpected(AddressError{AddressError::Kind::InvalidEncoding});

  std::optional<Network> network;
  for (const Network candidate : kAllNetworks) {
    // The prefix is compared as written, so an all-uppercase address passes bech32m::decode but
    // fails here with UnknownPrefix.
    if (decoded->prefix == address_prefix(candidate)) {
      network = candidate;
      break;
    }
  }
  if (!network) return std::unexpected(AddressError{AddressError::Kind::UnknownPrefix});

  // 34 bytes encode to 55 values (275 bits), which regroup to 34 bytes with 3 bits dropped; 54
  // values give 33 bytes and 56 give 35, so both fail the size check.
  const auto payload = bech32m::from_5bit(decoded->data);
  // Only kinds 0 (KeyHash) and 1 (Multisig) make it into the static_cast below.
  if (payload.size() != kPayloadSize || payload[0] != kAddressVersion ||
      payload[1] > static_cast<uint8_t>(LockKind::Multisig)) {
    return std::unexpected(AddressError{AddressError::Kind::UnsupportedKind});
  }
  Hash256::Bytes hash;
  std::copy(payload.begin() + 2, payload.end(), hash.begin());
  return Address{static_cast<LockKind>(payload[1]), Hash256(hash), *network};
}

std::expected<Address, AddressError> parse_address_on(std::string_view text, Network network) {
  auto address = parse_address(text);
  // A parse error is returned unchanged; only a well-formed address on another network becomes
  // WrongNetwork.
  if (address && address->network != network) {
    return std::unexpected(AddressError::wrong_network(address->network, network));
  }
  return address;
}

std::string format_address(const Address& address) {
  const std::string_view prefix = address_prefix(address.network);
  std::array<uint8_t, kPayloadSize> payload;
  payload[0] = kAddressVersion;
  payload[1] = static_cast<uint8_t>(address.kind);
  std::copy(address.hash.bytes().begin(), address.hash.bytes().end(), payload.begin() + 2);
  const auto data = bech32m::to_5bit(payload);
  // Prefix, separator, 55 data characters and the 6-character checksum; for "tkzr" that is 4 + 1 +
  // 55 + 6 = 66 characters.
  if (prefix.size() + 1 + data.size() + bech32m::kChecksumLength > bech32m::kMaxLength) {
    crypto::fatal_error("address fits bech32 limits");
  }
  return bech32m::encode(prefix, data);
}

}  // namespace kzr::core
