#include "kzr/core/params.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kzr/core/ids.h"
#include "params_internal.h"

namespace kzr::core {

namespace {

// Fixes the development treasury keys, and through them every test network's genesis block
// and chain id: all nodes of a network must be built with the same tag.
constexpr std::string_view kDevTreasuryDomainTag = "KZR/dev-treasury/insecure-keys/1";
static_assert(kDevTreasuryDomainTag.size() == 32);

// Ends every test network's genesis message; like the tag, it is part of the chain id.
constexpr std::string_view kGenesisSlogan = "post-quantum proof of work for test networks";

constexpr size_t kTreasuryKeys = 3;
constexpr uint8_t kTreasuryThreshold = 2;
constexpr uint64_t kTrancheValue = 5'000'000'000'000;
constexpr uint64_t kTrancheBlocks = 262'800;      // 365 days at 120 seconds a block
constexpr uint64_t kTrancheSeconds = 31'536'000;  // 365 days

struct NetworkConstants {
  std::string_view name;
  std::array<uint8_t, 4> magic;
  std::string_view prefix;
  uint8_t genesis_letter;  // 0: no genesis block
};

constexpr std::array<NetworkConstants, 4> kConstants = {{
    {"localnet", {'K', 'Z', 'R', 'L'}, "lkzr", 'L'},
    {"devnet", {'K', 'Z', 'R', 'D'}, "dkzr", 'D'},
    {"testnet", {'K', 'Z', 'R', 'T'}, "tkzr", 'T'},
    {"mainnet", {'K', 'Z', 'R', 'M'}, "kzr", 0},
}};

const NetworkConstants& constants(Network network) {
  return kConstants[static_cast<size_t>(network)];
}

bool is_test_network(Network network) { return network != Network::Mainnet; }

// A run of one bits: the given top 64 bits over 192 one bits.
U256 pow_limit_with_top(uint64_t top) { return (U256(top) << 192) | ((U256(1) << 192) - 1); }

NetworkParams build_params(Network network) {
  NetworkParams params{
      .network = network,
      .treasury_key_hashes = dev_treasury_key_hashes(network),
      .treasury_threshold = is_test_network(network) ? kTreasuryThreshold : uint8_t{0},
      .genesis_time = 0,
      .target_block_time = 120,
      .pow_limit = 0,
      .coinbase_maturity = 100,
      .lwma_window = 60,
      .median_time_span = 11,
      .max_future_drift = 720,
      .randomx_epoch = 2048,
      .randomx_lag = 64,
  };
  switch (network) {
    case Network::Localnet:
      params.genesis_time = 1796083200;  // 2026-12-01 00:00:00 UTC
      params.target_block_time = 10;
      params.pow_limit = pow_limit_with_top(0x7fffffffffffffff);
      params.coinbase_maturity = 10;
      break;
    case Network::Devnet:
      params.genesis_time = 1796083200;  // 2026-12-01 00:00:00 UTC
      params.pow_limit = pow_limit_with_top(0x000fffffffffffff);
      break;
    case Network::Testnet:
      params.genesis_time = 1796515200;  // 2026-12-06 00:00:00 UTC
      params.pow_limit = pow_limit_with_top(0x0000ffffffffffff);
      break;
    case Network::Mainnet:
      params.pow_limit = pow_limit_with_top(0x00000fffffffffff);
      break;
  }
  return params;
}

Block build_genesis(const NetworkParams& params) {
  const auto& c = constants(params.network);
  const Lock lock{LockKind::Multisig,
                  multisig_policy_hash(params.treasury_threshold, params.treasury_key_hashes)};

  Transaction tx;
  tx.version = 1;
  tx.kind = TxKind::Genesis;
  tx.height = 0;
  const std::string message = fmt::format("VORKAN {} genesis - {}", c.name, kGenesisSlogan);
  tx.extra.push_back(c.genesis_letter);
  tx.extra.insert(tx.extra.end(), message.begin(), message.end());
  for (uint64_t k = 0; k < 4; ++k) {
    tx.outputs.push_back(TxOut{
        .value = kTrancheValue,
        .lock = lock,
        .lock_height = k * kTrancheBlocks,
        .lock_time = k == 0 ? 0 : params.genesis_time + k * kTrancheSeconds,
    });
  }

  Block block;
  block.txs.push_back(std::move(tx));
  block.header = BlockHeader{
      .version = 1,
      .height = 0,
      .prev_hash = Hash256{},
      .merkle_root = merkle_root(block.txs),
      .time = params.genesis_time,
      .bits = target_to_compact(params.pow_limit),
      .nonce = 0,
  };
  return block;
}

// One lazily built value per network. std::call_once makes concurrent first callers wait for
// the single build; after it the value is only read. The value is built in place and never
// destroyed, so threads still running while the process exits can keep reading it.
template <typename T>
class LazySlot {
 public:
  template <typename Build>
  const T& get(Build&& build) {
    std::call_once(once_, [&] { std::construct_at(reinterpret_cast<T*>(storage_), build()); });
    return *std::launder(reinterpret_cast<const T*>(storage_));
  }

 private:
  std::once_flag once_;
  alignas(T) unsigned char storage_[sizeof(T)];
};

std::array<LazySlot<NetworkParams>, 4> g_params;
std::array<LazySlot<Block>, 4> g_genesis;
std::array<std::atomic<size_t>, 4> g_params_builds{};

}  // namespace

std::string_view network_name(Network network) { return constants(network).name; }

std::array<uint8_t, 4> network_magic(Network network) { return constants(network).magic; }

std::string_view address_prefix(Network network) { return constants(network).prefix; }

std::string to_string(const UnknownNetwork& error) {
  return fmt::format("unknown network '{}'", error.name);
}

std::expected<Network, UnknownNetwork> parse_network(std::string_view text) {
  std::string lowered(text);
  for (auto& ch : lowered) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const Network network : kAllNetworks) {
    if (lowered == network_name(network)) return network;
  }
  return std::unexpected(UnknownNetwork{std::move(lowered)});
}

const NetworkParams& network_params(Network network) {
  const size_t i = static_cast<size_t>(network);
  return g_params[i].get([&] {
    g_params_builds[i].fetch_add(1, std::memory_order_relaxed);
    return build_params(network);
  });
}

const Block* genesis_block(Network network) {
  if (!is_test_network(network)) return nullptr;
  return &g_genesis[static_cast<size_t>(network)].get(
      [&] { return build_genesis(network_params(network)); });
}

std::optional<crypto::SigningKey> derive_dev_treasury_key(Network network, size_t index) {
  if (!is_test_network(network) || index >= kTreasuryKeys) return std::nullopt;
  const auto name = network_name(network);
  const uint8_t index_byte = static_cast<uint8_t>(index);
  Hash256 digest = crypto::tagged_hash(
      kDevTreasuryDomainTag, {std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()),
                              std::span<const uint8_t>(&index_byte, 1)});
  crypto::Seed seed = digest.bytes();
  auto key = crypto::signing_key_from_seed(seed);
  // The key keeps (and wipes) its own copy of the seed; these temporaries go now.
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(const_cast<uint8_t*>(digest.bytes().data()), Hash256::kSize);
  return key;
}

std::vector<Hash256> dev_treasury_key_hashes(Network network) {
  std::vector<Hash256> hashes;
  if (!is_test_network(network)) return hashes;
  hashes.reserve(kTreasuryKeys);
  for (size_t i = 0; i < kTreasuryKeys; ++i) {
    // Scoped so that each key is wiped (by its destructor) as soon as its hash is taken.
    const auto key = derive_dev_treasury_key(network, i);
    hashes.push_back(pubkey_hash(crypto::public_key_of(*key)));
  }
  return hashes;
}

namespace internal {

size_t network_params_build_count(Network network) {
  return g_params_builds[static_cast<size_t>(network)].load(std::memory_order_relaxed);
}

}  // namespace internal

}  // namespace kzr::core
