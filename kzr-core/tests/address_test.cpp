/*
 * Tests the bech32m codec against a file of published vectors and against its 1023-character
 * limit. It then tests the address layer on top of the codec: round trips on every network and
 * lock kind, checksum, prefix and case rules, payload checks, ignored padding bits, error texts
 * and the network check of parse_address_on. Helpers build raw bech32m strings over hand-made
 * 34-byte payloads, so that each parse failure can be provoked one rule at a time.
 */
#include "kzr/core/address.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bech32m.h"
#include "kzr/core/ids.h"
#include "test_values.h"

namespace kzr::core {
namespace {

using testing::filled_hash;
using Kind = AddressError::Kind;

// Turns the \xNN escapes of the vector file into bytes.
std::string unescape(const std::string& text) {
  // Four characters starting with \x become one byte, so "a\x41" gives "aA"; a backslash without
  // two characters after the x is copied as is.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// When parsing wrongly succeeds, returning a kind no test expects makes the caller's EXPECT_EQ
// fail as well.
Kind parse_error(std::string_view text) {
  const auto parsed = parse_address(text);
  EXPECT_FALSE(parsed.has_value()) << text;
  return parsed ? Kind::WrongNetwork : parsed.error().kind;  // WrongNetwork is never parsed
}

std::string upper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A bech32m string over an arbitrary payload, as an address would carry it.
std::string encode_payload(std::string_view prefix, const std::vector<uint8_t>& payload) {
  return bech32m::encode(prefix, bech32m::to_5bit(payload));
}

// A version byte, a kind byte and 32 fill bytes: the 34-byte payload an address carries.
std::vector<uint8_t> payload_of(uint8_t version, uint8_t kind, uint8_t fill) {
  std::vector<uint8_t> payload = {version, kind};
  payload.resize(34, fill);
  return payload;
}

TEST(Bech32m, PublishedVectors) {
  // Each line holds a verdict, valid or invalid, and an escaped string; the minimum counts at the
  // end catch an empty or cut-short file.
  std::ifstream file(std::string(KZR_TESTVECTORS_DIR) + "/bech32m.txt");
  ASSERT_TRUE(file.good());
  std::string line;
  size_t valid = 0;
  size_t invalid = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string verdict;
    std::string escaped;
    fields >> verdict >> escaped;
    const std::string text = unescape(escaped);
    const auto decoded = bech32m::decode(text);
    if (verdict == "valid") {
      ++valid;
      ASSERT_TRUE(decoded.has_value()) << line;
      // Re-encoding the decoded parts gives the text back in lowercase.
      std::string lower_prefix = decoded->prefix;
      for (auto& c : lower_prefix) c = static_cast<char>(std::tolower(c));
      std::string lower_text = text;
      for (auto& c : lower_text) c = static_cast<char>(std::tolower(c));
      EXPECT_EQ(bech32m::encode(lower_prefix, decoded->data), lower_text);
    } else {
      ASSERT_EQ(verdict, "invalid") << line;
      ++invalid;
      EXPECT_FALSE(decoded.has_value()) << line;
    }
  }
  EXPECT_GE(valid, 7u);
  EXPECT_GE(invalid, 15u);
}

TEST(Bech32m, LengthLimitIs1023Characters) {
  // 1023 characters are one prefix character, the separator, six checksum characters and 1015 data
  // symbols; one symbol more must fail.
  const std::vector<uint8_t> longest(1023 - 1 - 1 - 6, 0);
  const std::string at_limit = bech32m::encode("a", longest);
  ASSERT_EQ(at_limit.size(), 1023u);
  EXPECT_TRUE(bech32m::decode(at_limit).has_value());
  const std::vector<uint8_t> too_long(longest.size() + 1, 0);
  EXPECT_FALSE(bech32m::decode(bech32m::encode("a", too_long)).has_value());
}

TEST(Address, FormatThenParseRoundTripsOnEveryNetworkAndKind) {
  for (const Network network : kAllNetworks) {
    for (const LockKind kind : {LockKind::KeyHash, LockKind::Multisig}) {
      // A fill byte that differs per network keeps the hashes of different networks apart.
      const Address address{kind, filled_hash(static_cast<uint8_t>(0x40 + int(network))), network};
      const std::string text = format_address(address);
      // 34 bytes make 272 bits, padded to 55 five-bit symbols; with the separator and six checksum
      // symbols that is 65 characters after kzr and 66 after the four-character test prefixes.
      EXPECT_EQ(text.size(), network == Network::Mainnet ? 65u : 66u);
      EXPECT_EQ(text.substr(0, address_prefix(network).size() + 1),
                std::string(address_prefix(network)) + "1");
      EXPECT_EQ(text, [&] {
        std::string lower = text;
        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
        return lower;
      }());
      const auto parsed = parse_address(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(*parsed, address);
      EXPECT_EQ(parsed->lock(), (Lock{kind, address.hash}));
    }
  }
}

TEST(Address, EveryChangedCharacterBreaksTheChecksum) {
  const std::string text = format_address({LockKind::KeyHash, filled_hash(0x5c), Network::Devnet});
  // Starting at 5 skips dkzr1, so only data and checksum characters change; swapping q and p
  // always gives a different character.
  for (size_t i = 5; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] = changed[i] == 'q' ? 'p' : 'q';
    EXPECT_EQ(parse_error(changed), Kind::InvalidEncoding) << i;
  }
  // The same data under the bech32 (BIP 173) constant.
  const auto data = bech32m::to_5bit(payload_of(0, 0, 0x5c));
  EXPECT_EQ(parse_error(bech32m::encode("dkzr", data, bech32m::kBech32Constant)),
            Kind::InvalidEncoding);
}

TEST(Address, PrefixIsMatchedCaseSensitively) {
  const std::string text = format_address({LockKind::Multisig, filled_hash(1), Network::Localnet});
  EXPECT_EQ(parse_error(encode_payload("xkzr", payload_of(0, 0, 1))), Kind::UnknownPrefix);
  EXPECT_EQ(parse_error(encode_payload("lkzrx", payload_of(0, 0, 1))), Kind::UnknownPrefix);
  // All-uppercase text still decodes, but LKZR then matches no prefix; mixed case, checked below,
  // fails as encoding instead.
  EXPECT_EQ(parse_error(upper(text)), Kind::UnknownPrefix);
  std::string mixed = text;
  mixed[text.size() - 1] = static_cast<char>(std::toupper(mixed.back()));
  ASSERT_NE(mixed, text);
  EXPECT_EQ(parse_error(mixed), Kind::InvalidEncoding);
  EXPECT_EQ(parse_error(""), Kind::InvalidEncoding);
  // Padding the text to 1024 characters crosses the length limit.
  EXPECT_EQ(parse_error(text + std::string(1024 - text.size(), 'q')), Kind::InvalidEncoding);
}

TEST(Address, PayloadMustBeVersion0AndAKnownKind) {
  std::vector<uint8_t> short_payload = payload_of(0, 0, 3);
  short_payload.pop_back();
  std::vector<uint8_t> long_payload = payload_of(0, 0, 3);
  long_payload.push_back(3);
  // A 33-byte payload, a 35-byte payload, version 1 and kind 2 all fail with the same kind.
  for (const auto& payload :
       {short_payload, long_payload, payload_of(1, 0, 3), payload_of(0, 2, 3)}) {
    EXPECT_EQ(parse_error(encode_payload("tkzr", payload)), Kind::UnsupportedKind)
        << payload.size() << " " << int{payload[0]} << " " << int{payload[1]};
  }
}

TEST(Address, PaddingBitsAreNotExamined) {
  const Address address{LockKind::KeyHash, filled_hash(0xee), Network::Testnet};
  auto data = bech32m::to_5bit(payload_of(0, 0, 0xee));
  // 55 symbols carry 275 bits for a 272-bit payload, leaving 3 low padding bits; setting two of
  // them changes the text but not the address.
  ASSERT_EQ(data.size(), 55u);
  ASSERT_EQ(data.back() & 0x7, 0);  // 272 bits leave 3 padding bits
  data.back() |= 0x5;
  const std::string padded = bech32m::encode("tkzr", data);
  ASSERT_NE(padded, format_address(address));
  EXPECT_EQ(parse_address(padded), address);
}

TEST(Address, ErrorTextsAndTheCallersNetworkCheck) {
  EXPECT_EQ(to_string(AddressError{Kind::InvalidEncoding}), "invalid bech32m encoding or checksum");
  EXPECT_EQ(to_string(AddressError{Kind::UnknownPrefix}), "unknown address prefix");
  EXPECT_EQ(to_string(AddressError{Kind::UnsupportedKind}), "unsupported address version or kind");
  const auto parsed =
      parse_address(format_address({LockKind::KeyHash, filled_hash(9), Network::Localnet}));
  ASSERT_TRUE(parsed.has_value());
  // wrong_network takes the address's network first and the expected one second.
  EXPECT_EQ(to_string(AddressError::wrong_network(parsed->network, Network::Devnet)),
            "address belongs to network localnet, expected devnet");
  const std::string text = format_address(*parsed);
  EXPECT_EQ(parse_address_on(text, Network::Localnet), parsed);
  EXPECT_EQ(parse_address_on(text, Network::Devnet),
            std::unexpected(AddressError::wrong_network(Network::Localnet, Network::Devnet)));
  // kzr1 holds no data or checksum, so it fails as encoding before any network comparison.
  EXPECT_EQ(parse_address_on("kzr1", Network::Localnet),
            std::unexpected(AddressError{Kind::InvalidEncoding}));
}

TEST(Address, MultisigPolicyAddressCarriesThePolicyHash) {
  const std::vector<Hash256> keys = {filled_hash(0xa1), filled_hash(0xa2), filled_hash(0xa3)};
  // A 2-of-3 policy hash travels as an ordinary Multisig address.
  const Address address{LockKind::Multisig, multisig_policy_hash(2, keys), Network::Mainnet};
  const auto parsed = parse_address(format_address(address));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->network, Network::Mainnet);
  EXPECT_EQ(parsed->lock(), (Lock{LockKind::Multisig, multisig_policy_hash(2, keys)}));
}

}  // namespace
}  // namespace kzr::core
