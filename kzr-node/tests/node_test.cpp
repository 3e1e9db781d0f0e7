/*
 * Tests Node::open on fresh and reused data directories, and the RecentTxids set. Opening creates
 * missing directories, opens the chain store, then reads or creates the identity seed and the
 * admin token, each a file with mode 0600, and logs one node_started event. The NodeOpenTest
 * fixture opens nodes over its own io_context and a one-thread pool, which it joins in its
 * destructor. Failures come back as error texts, and a store of another network or a disabled
 * network fails before any secret file is written.
 */
#include "kzr/node/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/node/secrets.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/test_chain.h"
#include "support/chain_fixture.h"
#include "support/node_fixture.h"

namespace kzr::node {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::test_config;

// Reads the whole file as raw bytes, with no text-mode translation.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks off the file type bits, keeping the permission, setuid, setgid and sticky bits, so an
  // owner-only read-write file gives 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // directory_iterator has no set order, so the names are sorted for a stable comparison.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class NodeOpenTest : public ::testing::Test {
 protected:
  // Joins the pool before the members, the temporary directory among them, are destroyed, so no
  // blocking task outlives them.
  ~NodeOpenTest() override { pool->join(); }

  std::expected<std::shared_ptr<Node>, std::string> open(
      const fs::path& data_dir, core::Network network = core::Network::Localnet) {
    NodeConfig config = test_config(data_dir);
    config.network = network;
    return Node::open(std::move(config),
                      Runtime{io.get_executor(), pool, storage::testing::shared_randomx_cache()});
  }

  TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(1);
};

TEST_F(NodeOpenTest, FreshDataDirectory) {
  const fs::path data_dir = dir.path() / "new" / "localnet";  // parents are created too
  auto node = open(data_dir);
  ASSERT_TRUE(node.has_value()) << node.error();

  EXPECT_EQ(names_in(data_dir),
            (std::vector<std::string>{"admin.token", "chain.vost", "node_identity.key"}));
  // The identity file holds the 32-byte seed itself, byte for byte the seed the node uses.
  const std::string seed = read_bytes(data_dir / kIdentityFile);
  ASSERT_EQ(seed.size(), 32u);
  // The file's chars are cast to uint8_t so bytes above 0x7f compare equal to the seed.
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), (*node)->identity.seed().begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  // The token is 64 lower-case hex digits, and admin_token returns the file's text unchanged.
  const std::string token = read_bytes(data_dir / kAdminTokenFile);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*node)->admin_token(), token);
  EXPECT_EQ(mode_of(data_dir / kIdentityFile), 0600u);
  EXPECT_EQ(mode_of(data_dir / kAdminTokenFile), 0600u);

  const crypto::Hash256 genesis = (*node)->chain->genesis_hash();
  EXPECT_EQ((*node)->tip_watch.get(), genesis);
  const auto events = (*node)->events.list(0, 10, std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].kind, "node_started");
  EXPECT_EQ(events[0].message, "node started on localnet at height 0");
  EXPECT_EQ(events[0].data,
            (nlohmann::json{{"height", 0}, {"network", "localnet"}, {"tip", genesis.to_hex()}}));
  // The dump also pins the sorted key order of the event data.
  EXPECT_EQ(events[0].data.dump(),
            "{\"height\":0,\"network\":\"localnet\",\"tip\":\"" + genesis.to_hex() + "\"}");

  // The in-memory parts start empty.
  EXPECT_EQ((*node)->mempool.lock()->size(), 0u);
  EXPECT_EQ((*node)->orphan_pool.lock()->size(), 0u);
  EXPECT_EQ((*node)->recent_txids.lock()->size(), 0u);
  EXPECT_TRUE((*node)->peer_table.infos().empty());
  EXPECT_FALSE((*node)->miner.lock()->enabled);
  EXPECT_FALSE((*node)->shutdown.notified());
  EXPECT_GT((*node)->started_at, 0u);
}

TEST_F(NodeOpenTest, SecondOpenReusesBothSecrets) {
  auto first = open(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  const crypto::PublicKey key = crypto::public_key_of((*first)->identity);
  const std::string token = (*first)->admin_token();
  const uint64_t nonce = (*first)->nonce;
  // Releases the first node before the same directory is opened again.
  first->reset();
  const std::string seed_bytes = read_bytes(dir.path() / kIdentityFile);
  const std::string token_bytes = read_bytes(dir.path() / kAdminTokenFile);

  auto second = open(dir.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(crypto::public_key_of((*second)->identity), key);
  EXPECT_EQ((*second)->admin_token(), token);
  EXPECT_EQ(read_bytes(dir.path() / kIdentityFile), seed_bytes);
  EXPECT_EQ(read_bytes(dir.path() / kAdminTokenFile), token_bytes);
  EXPECT_NE((*second)->nonce, nonce);  // drawn anew: equal once in 2^64 runs
  // Event sequence numbers start at 1 again on the second open.
  EXPECT_EQ((*second)->events.list(0, 10, std::nullopt).at(0).seq, 1u);
}

TEST_F(NodeOpenTest, IdentityOfTheWrongLengthGivesANewKey) {
  auto first = open(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  const crypto::PublicKey key = crypto::public_key_of((*first)->identity);
  first->reset();
  {
    std::ofstream out(dir.path() / kIdentityFile, std::ios::binary | std::ios::trunc);
    // 33 bytes is not a seed's length, so the next open makes a new key and rewrites the file with
    // 32 bytes.
    out << std::string(33, 'k');
  }
  auto second = open(dir.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(crypto::public_key_of((*second)->identity), key);
  EXPECT_EQ(read_bytes(dir.path() / kIdentityFile).size(), 32u);
}

TEST_F(NodeOpenTest, StoreOfAnotherNetworkFailsBeforeTheSecrets) {
  {
    auto devnet = storage::open_chain_store(dir.path() / kChainFile, core::Network::Devnet,
                                            storage::testing::shared_randomx_cache());
    ASSERT_TRUE(devnet.has_value());
  }
  const auto node = open(dir.path());
  ASSERT_FALSE(node.has_value());
  // The store check comes first: neither secret file is created when it fails.
  EXPECT_EQ(node.error(), "database belongs to a different network/genesis");
  EXPECT_FALSE(fs::exists(dir.path() / kIdentityFile));
  EXPECT_FALSE(fs::exists(dir.path() / kAdminTokenFile));
}

TEST_F(NodeOpenTest, FailuresGiveTheirTexts) {
  {
    std::ofstream out(dir.path() / "plain-file");
    out << "x";
  }
  const auto below_file = open(dir.path() / "plain-file" / "data");
  ASSERT_FALSE(below_file.has_value());
  // The error follows the "text (os error N)" form, here for a path below a plain file.
  EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");

  const auto mainnet = open(dir.path() / "main", core::Network::Mainnet);
  ASSERT_FALSE(mainnet.has_value());
  // Mainnet is refused before any identity file is written in its directory.
  EXPECT_EQ(mainnet.error(), "network mainnet is disabled");
  EXPECT_FALSE(fs::exists(dir.path() / "main" / kIdentityFile));
}

TEST(RecentTxids, KeepsTheNewestTenThousandInArrivalOrder) {
  RecentTxids recent;
  // Writes n little-endian into the first four bytes, so each n gives a distinct hash.
  const auto numbered = [](uint32_t n) {
    crypto::Hash256::Bytes bytes{};
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    return crypto::Hash256(bytes);
  };
  // Fills the set exactly to capacity with 0 .. capacity - 1 in order.
  for (uint32_t n = 0; n < kRecentTxidsCapacity; ++n) recent.insert(numbered(n));
  recent.insert(numbered(0));  // already held: keeps its place at the front
  EXPECT_EQ(recent.size(), kRecentTxidsCapacity);
  EXPECT_EQ(recent.order().front(), numbered(0));

  recent.insert(numbered(10'000));  // the 10,001st evicts the oldest
  EXPECT_EQ(recent.size(), kRecentTxidsCapacity);
  EXPECT_FALSE(recent.contains(numbered(0)));
  EXPECT_TRUE(recent.contains(numbered(1)));
  EXPECT_TRUE(recent.contains(numbered(10'000)));
  EXPECT_EQ(recent.order().front(), numbered(1));
  EXPECT_EQ(recent.order().back(), numbered(10'000));

  // clear empties both the membership and the order, so a held txid is no longer found.
  recent.clear();
  EXPECT_EQ(recent.size(), 0u);
  EXPECT_FALSE(recent.contains(numbered(1)));
}

}  // namespace
}  // namespace kzr::node
