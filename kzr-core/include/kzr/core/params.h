// Networks, their parameters and their genesis blocks.
//
// `Network` is a one-byte index with fixed constants (name, 4-byte magic, address prefix).
// `network_params` and `genesis_block` return process-wide values that are built on first use,
// once per network, by whichever thread asks first (concurrent callers wait for that build and
// share its result); afterwards they are immutable, read without locking and never freed.
// These are the chain core's only shared values.
//
// The test networks' genesis blocks pay the development treasury, a 2-of-3 multisig policy over
// three keys derived from a domain tag built into the program. Anyone can rebuild those keys:
// they are insecure public test keys by design. They exist only while their public-key hashes
// are taken and are wiped at once; they are never derived for mainnet, which has parameters but
// no genesis block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/target.h"
#include "kzr/crypto/signature.h"

namespace kzr::core {

enum class Network : uint8_t { Localnet = 0, Devnet = 1, Testnet = 2, Mainnet = 3 };

inline constexpr std::array<Network, 4> kAllNetworks = {Network::Localnet, Network::Devnet,
                                                        Network::Testnet, Network::Mainnet};

// "localnet", "devnet", "testnet", "mainnet": also the display form of a network.
[[nodiscard]] std::string_view network_name(Network network);
// "KZRL", "KZRD", "KZRT", "KZRM", in this byte order (read as a little-endian u32 where the
// magic is handled as one number).
[[nodiscard]] std::array<uint8_t, 4> network_magic(Network network);
// "lkzr", "dkzr", "tkzr", "kzr".
[[nodiscard]] std::string_view address_prefix(Network network);

// A network name that names none of the four; holds the lowercased input.
struct UnknownNetwork {
  std::string name;

  friend bool operator==(const UnknownNetwork&, const UnknownNetwork&) = default;
};

// "unknown network '{name}'"
[[nodiscard]] std::string to_string(const UnknownNetwork& error);

// Lowercases the ASCII letters of the text, then compares it with the four names.
[[nodiscard]] std::expected<Network, UnknownNetwork> parse_network(std::string_view text);

struct NetworkParams {
  Network network;
  std::vector<Hash256> treasury_key_hashes;  // pubkey_hash of the three treasury keys; none on
                                             // mainnet
  uint8_t treasury_threshold;                // signatures the treasury policy requires
  uint64_t genesis_time;                     // Unix seconds
  uint64_t target_block_time;                // seconds
  U256 pow_limit;                            // the easiest allowed target
  uint64_t coinbase_maturity;                // blocks
  uint64_t lwma_window;                      // solve times the difficulty rule averages
  uint64_t median_time_span;                 // timestamps in the median time past
  uint64_t max_future_drift;                 // seconds
  uint64_t randomx_epoch;                    // blocks between RandomX key changes
  uint64_t randomx_lag;                      // blocks a key change lags its epoch boundary
};

// The network's parameters, built on first call (deriving the treasury keys on test networks).
[[nodiscard]] const NetworkParams& network_params(Network network);

// The network's genesis block, built on first call; nullptr for mainnet.
[[nodiscard]] const Block* genesis_block(Network network);

// Development treasury key `index` of a test network: seed = tagged_hash(domain tag,
// network name ‖ index byte). Nothing for mainnet or an index above 2.
[[nodiscard]] std::optional<crypto::SigningKey> derive_dev_treasury_key(Network network,
                                                                        size_t index);

// pubkey_hash of treasury keys 0, 1, 2 (each key wiped as soon as its hash is taken); empty for
// mainnet.
[[nodiscard]] std::vector<Hash256> dev_treasury_key_hashes(Network network);

}  // namespace kzr::core
