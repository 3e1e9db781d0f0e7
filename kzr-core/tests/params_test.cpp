/*
 * Tests the per-network constants: names, magic bytes, address prefixes and name parsing. It also
 * covers the NetworkParams table, the derived treasury keys of the test networks, and each test
 * network's genesis block. network_params and genesis_block return a reference or pointer to a
 * value built once and shared, which one test checks across two threads with a build counter.
 * Pinned hex values fix the genesis hashes and treasury key hashes, so any change to the
 * parameters, encoding or hashing that feeds them fails here.
 */
#include "kzr/core/params.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/crypto/hex.h"
#include "params_internal.h"

namespace kzr::core {
namespace {

// network_magic returns bytes. Copying them into a string lets the four-letter magic compare as
// text.
std::string magic_text(Network network) {
  const auto magic = network_magic(network);
  return std::string(magic.begin(), magic.end());
}

TEST(Network, ConstantsAndNames) {
  struct Case {
    Network network;
    const char* name;
    const char* magic;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {Network::Localnet, "localnet", "KZRL", "lkzr"},
      {Network::Devnet, "devnet", "KZRD", "dkzr"},
      {Network::Testnet, "testnet", "KZRT", "tkzr"},
      {Network::Mainnet, "mainnet", "KZRM", "kzr"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each enum value's ordinal matches its row in the table, 0 through 3.
    EXPECT_EQ(static_cast<size_t>(c.network), i);
    EXPECT_EQ(network_name(c.network), c.name);
    EXPECT_EQ(magic_text(c.network), c.magic);
    EXPECT_EQ(address_prefix(c.network), c.prefix);
    // Every canonical name parses back to its network.
    EXPECT_EQ(parse_network(c.name), c.network);
  }
}

TEST(Network, ParsingLowercasesFirst) {
  // Case is folded before matching, so mixed-case and upper-case names are accepted.
  EXPECT_EQ(parse_network("DevNet"), Network::Devnet);
  EXPECT_EQ(parse_network("TESTNET"), Network::Testnet);
  struct Case {
    const char* input;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{"Foo", "unknown network 'foo'"},
                                         {"", "unknown network ''"},
                                         {" devnet", "unknown network ' devnet'"},
                                         {"devnet\n", "unknown network 'devnet\n'"},
                                         {"DÉVNET", "unknown network 'dÉvnet'"}}) {
    // Case folding is the only normalisation: spaces and newlines are kept, and the error quotes
    // the lowercased input. The É is left as it is, so only ASCII letters are folded.
    const auto parsed = parse_network(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(to_string(parsed.error()), c.text);
  }
}

TEST(NetworkParams, TableOfValues) {
  struct Case {
    Network network;
    uint64_t genesis_time, target_block_time, coinbase_maturity;
    int pow_limit_bits;  // pow_limit = 2^bits - 1
    uint32_t compact;
  };
  const std::vector<Case> cases = {
      {Network::Localnet, 1796083200, 10, 10, 255, 0x207fffff},
      {Network::Devnet, 1796083200, 120, 100, 244, 0x1f0fffff},
      {Network::Testnet, 1796515200, 120, 100, 240, 0x1f00ffff},
      {Network::Mainnet, 0, 120, 100, 236, 0x1e0fffff},
  };
  for (const auto& c : cases) {
    const NetworkParams& p = network_params(c.network);
    EXPECT_EQ(p.network, c.network);
    EXPECT_EQ(p.genesis_time, c.genesis_time);
    EXPECT_EQ(p.target_block_time, c.target_block_time);
    EXPECT_EQ(p.coinbase_maturity, c.coinbase_maturity);
    // pow_limit is all ones below a per-network bit count, for example 2^244 − 1 on devnet, and
    // its compact form is pinned alongside it.
    EXPECT_EQ(p.pow_limit, (U256(1) << c.pow_limit_bits) - 1);
    EXPECT_EQ(target_to_compact(p.pow_limit), c.compact);
    // The window, median span, drift and epoch values are the same on every network.
    EXPECT_EQ(p.lwma_window, 60u);
    EXPECT_EQ(p.median_time_span, 11u);
    EXPECT_EQ(p.max_future_drift, 720u);
    EXPECT_EQ(p.randomx_epoch, 2048u);
    EXPECT_EQ(p.randomx_lag, 64u);
    if (c.network == Network::Mainnet) {
      // Mainnet has no treasury keys and a threshold of 0.
      EXPECT_TRUE(p.treasury_key_hashes.empty());
      EXPECT_EQ(p.treasury_threshold, 0);
    } else {
      EXPECT_EQ(p.treasury_key_hashes, dev_treasury_key_hashes(c.network));
      // Test networks use their three derived keys under a threshold of 2.
      EXPECT_EQ(p.treasury_threshold, 2);
    }
  }
}

TEST(NetworkParams, ConcurrentFirstCallsShareOneBuild) {
  // Two threads make the first call at once. Getting the same address from each, and a build count
  // of 1, shows the parameters are built once and shared.
  const NetworkParams* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = &network_params(Network::Devnet); });
  std::thread b([&] { seen[1] = &network_params(Network::Devnet); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &network_params(Network::Devnet));
  EXPECT_EQ(internal::network_params_build_count(Network::Devnet), 1u);
}

TEST(TreasuryKeys, DerivedOnlyForTestNetworksAndIndicesBelow3) {
  // Derivation is refused on mainnet and for any index of 3 or more, including 256.
  EXPECT_FALSE(derive_dev_treasury_key(Network::Mainnet, 0).has_value());
  EXPECT_FALSE(derive_dev_treasury_key(Network::Devnet, 3).has_value());
  EXPECT_FALSE(derive_dev_treasury_key(Network::Devnet, 256).has_value());
  EXPECT_TRUE(dev_treasury_key_hashes(Network::Mainnet).empty());

  const auto first = derive_dev_treasury_key(Network::Devnet, 1);
  const auto again = derive_dev_treasury_key(Network::Devnet, 1);
  ASSERT_TRUE(first.has_value() && again.has_value());
  // The same network and index give the same seed and the same public key.
  EXPECT_EQ(first->seed(), again->seed());
  EXPECT_EQ(crypto::public_key_of(*first), crypto::public_key_of(*again));
  // seed = tagged_hash(domain tag, network name ‖ index byte)
  const uint8_t index = 1;
  const std::string_view name = "devnet";
  // Rebuilds the seed by hand: the domain tag over the network name's bytes followed by one index
  // byte.
  const Hash256 seed =
      crypto::tagged_hash("KZR/dev-treasury/insecure-keys/1",
                          {std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()),
                           std::span<const uint8_t>(&index, 1)});
  EXPECT_EQ(first->seed(), seed.bytes());
  // The derived key's pubkey_hash is the treasury key hash at the same index.
  EXPECT_EQ(dev_treasury_key_hashes(Network::Devnet)[1],
            pubkey_hash(crypto::public_key_of(*first)));
}

// Pinned: these values fix every test network's chain id, so a change here splits the network.
struct Pinned {
  Network network;
  // Expected bits field of the genesis header.
  uint32_t bits;
  // Expected block hash of the genesis header, as hex.
  const char* genesis_hash;
  // Expected treasury key hashes, in index order.
  std::array<const char*, 3> treasury_key_hashes;
};

// A function-local static, built on first use and returned by reference.
const std::vector<Pinned>& pinned() {
  static const std::vector<Pinned> values = {
      {Network::Localnet,
       0x207fffff,
       "bb4d7d4513db8e86da0479e6f544137514ee7fc28a52a7671d7746d3207b98c0",
       {"3df625c950e3ee8289e8799a40e2f972be6186e0f4106563e3fb6ca0cee0a76b",
        "0a83e3ff037e66f9d9429492796b00ac800b0195c0a92baf4759e887d91f1401",
        "ee22a960d7b7a6d7de2aa0d6915fc2b503fc088f5b50133acf087266ac2c7b30"}},
      {Network::Devnet,
       0x1f0fffff,
       "9e1bce4bf39c154d05319e154e6b76124c29f671eb40282b1f7850f0fad50cbd",
       {"de4b01b69bade33d6164b6a042061c33f48c4b7fd0774bc4a6a1c2cab6246d32",
        "8c332f9d93df29f8a477d18c476de07978ec12aff687696e537b562520100df3",
        "540a60b289bc82073def4cdf5ce9cc52ad27b7845353aba1a4d33ca2cd1183f0"}},
      {Network::Testnet,
       0x1f00ffff,
       "569f84f33786e8385416f8ed7a468e05fd4ca0e77ae9f44f7213f2a8ca93ab10",
       {"7b480f3ecc2f72e4718843f5f67c09344d37bed3b451eec3caa2635d9cd33d84",
        "e38b4967456ddda7533372365d1b066bf93700c0da0a6c633adab66598d96c19",
        "946810f6318c8cd0c735c50577ccd1d2a0afdea20e73a76bdc11da973162492c"}},
  };
  return values;
}

TEST(Genesis, PinnedHashesAndTreasuryKeys) {
  for (const auto& p : pinned()) {
    const NetworkParams& params = network_params(p.network);
    // Each test network has exactly three treasury keys.
    ASSERT_EQ(params.treasury_key_hashes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(params.treasury_key_hashes[i].to_hex(), p.treasury_key_hashes[i])
          << network_name(p.network) << " key " << i;
    }
    const Block* block = genesis_block(p.network);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->header.bits, p.bits);
    EXPECT_EQ(block_hash(block->header).to_hex(), p.genesis_hash) << network_name(p.network);
  }
  // Mainnet builds no genesis block and returns a null pointer.
  EXPECT_EQ(genesis_block(Network::Mainnet), nullptr);
}

TEST(Genesis, BlockLayout) {
  for (const Network network : {Network::Localnet, Network::Devnet, Network::Testnet}) {
    SCOPED_TRACE(std::string(network_name(network)));
    const NetworkParams& params = network_params(network);
    const Block* block = genesis_block(network);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(genesis_block(network), block);  // built once, shared

    const BlockHeader& h = block->header;
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.height, 0u);
    EXPECT_TRUE(h.prev_hash.is_zero());
    EXPECT_EQ(h.time, params.genesis_time);
    EXPECT_EQ(h.nonce, 0u);
    // The header's merkle_root matches its transaction list.
    EXPECT_EQ(h.merkle_root, merkle_root(block->txs));

    ASSERT_EQ(block->txs.size(), 1u);
    const Transaction& tx = block->txs[0];
    EXPECT_EQ(tx.version, 1);
    EXPECT_EQ(tx.kind, TxKind::Genesis);
    EXPECT_EQ(tx.height, 0u);
    EXPECT_TRUE(tx.inputs.empty());
    EXPECT_TRUE(tx.witnesses.empty());
    const std::string name(network_name(network));
    // The message is built from the network name with its first letter upper-cased, and it must
    // fit within kMaxTxExtra.
    const std::string message = std::string(1, static_cast<char>(std::toupper(name[0]))) +
                                "VORKAN " + name +
                                " genesis - post-quantum proof of work for test networks";
    EXPECT_EQ(std::string(tx.extra.begin(), tx.extra.end()), message);
    EXPECT_LE(tx.extra.size(), kMaxTxExtra);

    // All four outputs lock to the 2-of-3 treasury policy hash.
    const Lock treasury{LockKind::Multisig, multisig_policy_hash(2, params.treasury_key_hashes)};
    ASSERT_EQ(tx.outputs.size(), 4u);
    // Output k unlocks at height k × 262,800 and at genesis_time plus k × 31,536,000. Output 0 has
    // both locks at 0.
    const uint64_t heights[4] = {0, 262'800, 525'600, 788'400};
    const uint64_t times[4] = {0, params.genesis_time + 31'536'000,
                               params.genesis_time + 63'072'000, params.genesis_time + 94'608'000};
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(tx.outputs[k], (TxOut{.value = 5'000'000'000'000,
                                      .lock = treasury,
                                      .lock_height = heights[k],
                                      .lock_time = times[k]}))
          << k;
    }

    // With no witnesses the wtxid covers the body and a zero witness count.
    Encoder enc;
    encode_tx_body(enc, tx);
    enc.put_u32(0);
    EXPECT_EQ(wtxid(tx), crypto::tagged_hash("KZR/wtxid/v1", {enc.view()}));
    // The block survives the whole-slice reader unchanged.
    const auto bytes = encode_block(*block);
    // encode_block followed by decode_block_exact must return an equal block.
    EXPECT_EQ(decode_block_exact(bytes), *block);
  }
  // Localnet and devnet share a genesis time but nothing that makes their blocks equal.
  EXPECT_NE(network_params(Network::Localnet).treasury_key_hashes,
            network_params(Network::Devnet).treasury_key_hashes);
  EXPECT_NE(block_hash(genesis_block(Network::Localnet)->header),
            block_hash(genesis_block(Network::Devnet)->header));
}

}  // namespace
}  // namespace kzr::core
