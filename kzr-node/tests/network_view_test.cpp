/*
 * Tests the RPC views of network_view: network_json, which describes the network a node runs on
 * and its peers; difficulty_window, which picks the range of heights to report; and
 * difficulty_json, which lists per-block difficulty rows over such a range. Results are checked as
 * exact JSON text through json_text, so key order and number formats count.
 */
#include "kzr/node/rpc/network_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kzr/node/rpc/response.h"
#include "support/chain_fixture.h"

namespace kzr::node::rpc {
namespace {

TEST(NetworkView, LocalnetWithoutPeers) {
  // With no peers, peer_count is 0 and peer_heights an empty array, while the transport text stays
  // fixed.
  EXPECT_EQ(
      json_text(network_json(core::Network::Localnet, 39333, {})),
      R"({"magic":"4b5a524c","network":"localnet","p2p_port":39333,"peer_count":0,"peer_heights":[],"transport":"KZR-PQ-1: ML-KEM-1024 + ChaCha20-Poly1305, ML-DSA-87 node identity"})");
}

TEST(NetworkView, MagicAndNameOfEveryNetwork) {
  const std::tuple<core::Network, const char*, const char*> cases[] = {
      {core::Network::Localnet, "4b5a524c", "localnet"},
      {core::Network::Devnet, "4b5a5244", "devnet"},
      {core::Network::Testnet, "4b5a5254", "testnet"},
      {core::Network::Mainnet, "4b5a524d", "mainnet"},
  };
  for (const auto& [network, magic, name] : cases) {
    const nlohmann::json view = network_json(network, 1, {});
    EXPECT_EQ(view["magic"], magic) << name;
    EXPECT_EQ(view["network"], name);
  }
}

// Heights follow the order of the peer list, not sorted by id or height, and repeated heights
// stay.
TEST(NetworkView, PeerHeightsInListingOrder) {
  std::vector<p2p::PeerInfo> peers(3);
  peers[0].id = 2;
  peers[0].height = 40;
  peers[1].id = 5;
  peers[1].height = 7;
  peers[2].id = 9;
  peers[2].height = 40;
  const nlohmann::json view = network_json(core::Network::Devnet, 0, peers);
  EXPECT_EQ(view["peer_count"], 3u);
  EXPECT_EQ(view["peer_heights"], nlohmann::json({40, 7, 40}));
  EXPECT_EQ(view["p2p_port"], 0u);
}

// From the rows: without a limit the window spans 100 heights below the tip; a given limit is
// capped at 200 when is_public and at 1000 otherwise; the start never drops below 0. So tip 50
// with limit 120 gives {0, 50}, and tip 201 with limit 201, public, gives {1, 201}.
TEST(DifficultyWindow, Table) {
  struct Case {
    uint64_t tip;
    std::optional<uint64_t> limit;
    bool is_public;
    HeightWindow window;
  };
  const Case cases[] = {
      {500, std::nullopt, true, {400, 500}},
      {500, std::nullopt, false, {400, 500}},
      {5000, 5000, true, {4800, 5000}},
      {5000, 5000, false, {4000, 5000}},
      {50, 120, true, {0, 50}},
      {13, std::nullopt, true, {0, 13}},
      {13, 0, true, {13, 13}},
      {13, 5, false, {8, 13}},
      {0, std::nullopt, false, {0, 0}},
      {200, 200, true, {0, 200}},
      {201, 201, true, {1, 201}},
      {UINT64_MAX, UINT64_MAX, false, {UINT64_MAX - 1000, UINT64_MAX}},
  };
  // The last row shows tip UINT64_MAX minus the 1000 cap, with no overflow at the end of the
  // window.
  for (const Case& c : cases) {
    EXPECT_EQ(difficulty_window(c.tip, c.limit, c.is_public), c.window)
        << c.tip << " " << c.limit.value_or(999'999) << " " << c.is_public;
  }
}

TEST(DifficultyJson, RowsOfAShortChain) {
  testing::TestChain chain;
  const uint64_t genesis = chain.store().params().genesis_time;
  chain.builder().extend();
  chain.builder().extend();
  // Above the median time past (genesis + 10) yet 5 s before its parent.
  chain.builder().extend({}, storage::testing::BuildOptions::at_time(genesis + 15));
  const auto all = difficulty_json(chain.store(), std::nullopt, true);
  ASSERT_TRUE(all);
  // Only height, solve_time and timestamp differ between rows; each block holds just its coinbase,
  // so txs is 1.
  const auto row = [](uint64_t height, std::string_view solve, uint64_t time) {
    return fmt::format(R"({{"difficulty":2.0,"height":{},"solve_time":{},"timestamp":{},"txs":1}})",
                       height, solve, time);
  };
  // Rows run from low to high height; solve_time is the timestamp minus the previous row's, so
  // block 3 at genesis + 15 after genesis + 20 shows -5.
  EXPECT_EQ(json_text(*all), "{\"blocks\":[" + row(0, "null", genesis) + "," +
                                 row(1, "10", genesis + 10) + "," + row(2, "10", genesis + 20) +
                                 "," + row(3, "-5", genesis + 15) + "]}");

  // The first listed row has a null solve_time even when its parent exists, as height 3 here;
  // limit 0 gives the tip alone, limit 1 the tip and one block below.
  const auto tip_only = difficulty_json(chain.store(), 0, false);
  ASSERT_TRUE(tip_only);
  EXPECT_EQ(json_text(*tip_only), "{\"blocks\":[" + row(3, "null", genesis + 15) + "]}");
  const auto two = difficulty_json(chain.store(), 1, true);
  ASSERT_TRUE(two);
  EXPECT_EQ(json_text(*two), "{\"blocks\":[" + row(2, "null", genesis + 20) + "," +
                                 row(3, "-5", genesis + 15) + "]}");
}

}  // namespace
}  // namespace kzr::node::rpc
