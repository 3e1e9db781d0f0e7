// The message handlers on one node, without traffic: registered peers with real queues that the
// test drains, fabricated remote addresses, and the budget's costs.
#include "kzr/node/p2p/handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/core/tx.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/p2p/session.h"
#include "kzr/node/p2p/sync.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/chain_fixture.h"
#include "support/node_fixture.h"

namespace kzr::node::p2p {
namespace {

using crypto::Hash256;
using network::NetMessage;
using network::SocketAddr;
using testing::coins_of;
using testing::fan_out;
using testing::pay_test;
using testing::signed_spend;
using testing::Spendable;
namespace msg = network::msg;

// Dereferences the parse without a check; every caller passes a literal that parses.
SocketAddr addr(std::string_view text) { return *network::parse_socket_addr(text); }

Hash256 hash_of(const core::Block& block) { return core::block_hash(block.header); }

// The low four bytes carry `n`, least significant first, and the last byte is fixed: numbered(258)
// begins 0x02, 0x01, 0, 0 and ends with 0xab. Distinct `n` give distinct hashes.
Hash256 numbered(uint32_t n) {
  Hash256::Bytes bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  bytes[31] = 0xab;
  return Hash256(bytes);
}

// Hashes for `from`, `from + 1`, ...: numbered_range(100, 3) gives numbered(100), numbered(101),
// numbered(102).
std::vector<Hash256> numbered_range(uint32_t from, uint32_t count) {
  std::vector<Hash256> hashes;
  for (uint32_t i = 0; i < count; ++i) hashes.push_back(numbered(from + i));
  return hashes;
}

// A transaction spending an output nobody has seen.
core::Transaction spend_of_unknown() {
  // 50,000 in and 40,000 out; the tests that put it in the orphan pool name numbered(999) as its
  // missing parent.
  const Spendable unknown{.out_point = {.txid = core::Hash256Ser{numbered(999)}, .vout = 0},
                          .out = pay_test(50'000)};
  const Spendable inputs[] = {unknown};
  return signed_spend(inputs, {pay_test(40'000)});
}

class HandlersTest : public testing::NodeFixture {
 protected:
  // Every test starts with peer 1 registered, with a queue that `drain` empties.
  HandlersTest() { add_peer(1); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    // A previous `run` left the context stopped once it ran out of work; without `restart` this
    // `run` would return at once and `get` would block.
    io.restart();
    io.run();
    // Rethrows any exception the task ended with.
    return result.get();
  }

  PeerEntry entry(uint64_t id) {
    // The row is copied under the lock, so the test reads it after the lock is gone.
    auto locked = node->peer_table.lock();
    return locked->peers.at(id);
  }

  [[nodiscard]] std::vector<std::pair<uint32_t, std::string>> scores(uint64_t after) const {
    std::vector<std::pair<uint32_t, std::string>> out;
    // Only events after sequence `after`, so each check sees just the points its own step gave;
    // `points` and `reason` come from the event's JSON data.
    for (const EventEntry& e : node->events.list(after, 1000, "peer_misbehaviour")) {
      out.emplace_back(e.data["points"].get<uint32_t>(), e.data["reason"].get<std::string>());
    }
    return out;
  }

  [[nodiscard]] std::vector<std::string> book() const {
    std::vector<std::string> texts;
    for (const auto& [text, _] : node->peer_table.lock()->addrman.entries()) texts.push_back(text);
    // Sorted so that comparisons do not depend on the order the book keeps.
    std::ranges::sort(texts);
    return texts;
  }
  void clear_book() { node->peer_table.lock()->addrman = AddrMan{}; }

  Hash256 genesis() const { return node->chain->genesis_hash(); }

  // Asks peer `id` for `blocks` as the `Inv` handler does, and takes the `GetData` sent.
  void ask(uint64_t id, std::vector<Hash256> blocks) {
    const std::vector<Hash256> expected = blocks;
    // Registers the hashes as in flight for the peer, then checks that exactly one `GetData`
    // naming them was queued.
    EXPECT_EQ(node->peer_table.request_data(id, std::move(blocks), {}), expected.size());
    EXPECT_EQ(drain(id), (std::vector<NetMessage>{msg::GetData{expected, {}}}));
  }
};

TEST_F(HandlersTest, AddrFiltersBySenderRoutabilityAndOwnAddress) {
  node->set_p2p_listen_addr(addr("127.0.0.1:39330"));
  // One text is the node's own listen address, one public, one unparseable and never kept.
  const msg::Addr offered{{"127.0.0.1:39330", "8.8.8.8:39330", "not an address"}};
  struct Case {
    const char* remote;
    bool own_ip_known;
    std::vector<std::string> kept;
  };
  for (const Case& c : {
           Case{"8.8.8.8:5000", false, {"8.8.8.8:39330"}},
           Case{"127.0.0.1:5000", false, {"127.0.0.1:39330", "8.8.8.8:39330"}},
           Case{"127.0.0.1:5000", true, {"8.8.8.8:39330"}},
       }) {
    SCOPED_TRACE(c.remote + std::string(c.own_ip_known ? " own" : ""));
    clear_book();
    // Reset so the per-peer quota does not build up across cases.
    node->peer_table.lock()->peers.at(1).addr_count = 0;
    if (c.own_ip_known) node->peer_table.lock()->self_ips.insert(addr("127.0.0.1:1").address());
    handle_addr(*node, 1, addr(c.remote), offered);
    EXPECT_EQ(book(), c.kept);
    EXPECT_EQ(entry(1).addr_count, 3u) << "skipped texts count too";
    const auto* added = node->peer_table.lock()->addrman.find("8.8.8.8:39330");
    ASSERT_NE(added, nullptr);
    // The source booked is the group of the sender's address, not of the address offered.
    EXPECT_EQ(added->source, network::net_group(addr(c.remote)));
  }
}

TEST_F(HandlersTest, AddrQuotaOfOneHundredPerMessageAndAThousandPerPeer) {
  // Loopback texts from a loopback sender: no routability filter, no per-group limits.
  const auto texts = [](uint32_t from, uint32_t count) {
    msg::Addr addr;
    for (uint32_t i = from; i < from + count; ++i) {
      addr.addrs.push_back(fmt::format("127.1.{}.{}:1000", i / 250, i % 250));
    }
    return addr;
  };
  const SocketAddr remote = addr("127.0.0.1:5000");
  // Eleven messages of 120: only the first 100 of each are taken, so ten messages reach 1000 and
  // the eleventh, starting at i = 1200, finds the quota used up.
  for (uint32_t m = 0; m < 11; ++m) handle_addr(*node, 1, remote, texts(m * 120, 120));
  EXPECT_EQ(entry(1).addr_count, 1000u);
  EXPECT_EQ(book().size(), 1000u);
  // i = 100 is the 101st text of the first message.
  EXPECT_EQ(node->peer_table.lock()->addrman.find("127.1.0.100:1000"), nullptr)
      << "beyond the first 100 of a message";
  EXPECT_NE(node->peer_table.lock()->addrman.find("127.1.4.179:1000"), nullptr)
      << "the last taken of the tenth message";
  EXPECT_EQ(node->peer_table.lock()->addrman.find("127.1.4.200:1000"), nullptr)
      << "the eleventh message is discarded";

  clear_book();
  // With 950 counted, only 50 more fit: i = 0 to 49 are booked, i = 50 is not.
  node->peer_table.lock()->peers.at(1).addr_count = 950;
  handle_addr(*node, 1, remote, texts(0, 100));
  EXPECT_EQ(entry(1).addr_count, 1000u);
  EXPECT_EQ(book().size(), 50u);
  EXPECT_NE(node->peer_table.lock()->addrman.find("127.1.0.49:1000"), nullptr);
  EXPECT_EQ(node->peer_table.lock()->addrman.find("127.1.0.50:1000"), nullptr);
}

TEST_F(HandlersTest, VersionRecordsThePeerAndAsksForWhatItLacks) {
  const std::vector<Hash256> locator{genesis()};
  struct Case {
    const char* name;
    uint64_t height;
    uint16_t port;
    std::optional<std::string> listen;
    std::vector<NetMessage> replies;
  };
  // A peer at our height gets `Verack` and `GetAddr`; a peer ahead also gets `GetBlocks` with our
  // locator, here only genesis. Port 0 leaves no listen address; a port is joined to the remote
  // IP, 10.0.0.9.
  const std::vector<Case> cases{
      {"equal height, no port", 0, 0, std::nullopt, {msg::Verack{}, msg::GetAddr{}}},
      {"ahead, with a port",
       5,
       40000,
       "10.0.0.9:40000",
       {msg::Verack{}, msg::GetAddr{}, msg::GetBlocks{locator}}},
  };
  // A fresh id per case, so each peer's first `Version` really is its first.
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_book();
    add_peer(id);
    // A nonce one off the node's own, so it is not taken for a connection to itself.
    const msg::Version version{.height = c.height,
                               .best_hash = {},
                               .user_agent = "kzr-node/0.1.0/other",
                               .nonce = node->nonce + 1,
                               .listen_port = c.port};
    const uint64_t mark = last_seq();
    EXPECT_TRUE(handle_version(*node, id, addr("10.0.0.9:51000"), version));
    EXPECT_EQ(drain(id), c.replies);
    const PeerEntry row = entry(id);
    EXPECT_EQ(row.height, c.height);
    EXPECT_EQ(row.user_agent, "kzr-node/0.1.0/other");
    EXPECT_EQ(row.listen_addr, c.listen);
    // The row stays inbound, as the peer was registered, whatever the `Version` says.
    EXPECT_TRUE(row.inbound);
    EXPECT_EQ(book(), c.listen ? std::vector<std::string>{*c.listen} : std::vector<std::string>{});
    if (c.listen) {
      EXPECT_EQ(node->peer_table.lock()->addrman.find(*c.listen)->source, "lan:10.0.0.9");
    }

    // Every later Version costs 5 points and changes nothing.
    msg::Version again = version;
    // Different height and port show that a repeat neither updates the row nor books a new
    // address.
    again.height = 99;
    again.listen_port = 1234;
    EXPECT_TRUE(handle_version(*node, id, addr("10.0.0.9:51000"), again));
    EXPECT_TRUE(drain(id).empty());
    EXPECT_EQ(entry(id).height, c.height);
    EXPECT_EQ(scores(mark),
              (std::vector<std::pair<uint32_t, std::string>>{{5, "repeated version message"}}));
    ++id;
  }
}

TEST_F(HandlersTest, VersionWithTheOwnNonceEndsTheSessionQuietly) {
  const uint64_t mark = last_seq();
  const msg::Version version{
      .height = 3, .best_hash = {}, .user_agent = "me", .nonce = node->nonce, .listen_port = 39330};
  // False ends the session; nothing is queued, no event is logged, the peer is not marked as
  // having sent a `Version` and no address is booked.
  EXPECT_FALSE(handle_version(*node, 1, addr("10.0.0.1:5000"), version));
  EXPECT_TRUE(drain(1).empty());
  EXPECT_EQ(last_seq(), mark);
  EXPECT_FALSE(entry(1).version_seen);
  EXPECT_TRUE(book().empty());
}

TEST_F(HandlersTest, GetAddrAnswersWithTriedAddressesEvenWhenThereAreNone) {
  handle_getaddr(*node, 1);
  // An empty `Addr` is still sent when no address has been tried.
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{msg::Addr{}}));
  {
    auto locked = node->peer_table.lock();
    ASSERT_TRUE(locked->addrman.add("10.1.1.1:39330", "manual", 1));
    ASSERT_TRUE(locked->addrman.add("10.1.1.2:39330", "manual", 1));
    // Only the address marked good is listed below; the one only added is left out.
    locked->addrman.mark_good("10.1.1.2:39330", 2);
  }
  handle_getaddr(*node, 1);
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{msg::Addr{{"10.1.1.2:39330"}}}));
}

TEST_F(HandlersTest, InvAsksForUnknownBlocksAndTransactionsWithinTheRequestLimit) {
  const core::Block stored = builder->extend();
  const core::Transaction pooled = fan_out(2, 1'000'000);
  ASSERT_TRUE(node->submit_tx(pooled, "rpc", std::nullopt).has_value());
  const core::Transaction orphan = spend_of_unknown();
  ASSERT_TRUE(node->orphan_pool.lock()->insert(orphan, {numbered(999)}, std::nullopt));
  const Hash256 unknown_tx = numbered(5000);
  (void)drain(1);  // the pooled transaction's announcement

  struct Case {
    const char* name;
    // Hashes numbered(10'000) onwards are put in flight before each case, so the peer's load is
    // known.
    size_t in_flight;  // blocks 10'000, 10'001, ... asked already
    msg::Inv inv;
    std::optional<msg::GetData> asked;
    // Blocks announced but not asked, left in the peer's offers for later.
    size_t offers_left;
  };
  // With 10 in flight, only `kMaxBlocksInFlight - 10` of the new blocks are asked and the other 8
  // kept; above the refill mark no block is asked but the unknown transaction is; numbered(10'001)
  // is already in flight, so only numbered(3) goes out.
  const std::vector<Case> cases{
      {"three blocks, one stored",
       0,
       {{numbered(1), hash_of(stored), numbered(2)}, {}},
       msg::GetData{{numbered(1), numbered(2)}, {}},
       0},
      {"ten in flight, more new than room: up to the most in flight",
       10,
       {numbered_range(100, kMaxBlocksInFlight - 10 + 8), {}},
       msg::GetData{numbered_range(100, kMaxBlocksInFlight - 10), {}},
       8},
      {"more than the refill mark in flight: the blocks wait, a transaction does not",
       kBlockRefillAt + 4,
       {numbered_range(100, 5), {unknown_tx}},
       msg::GetData{{}, {unknown_tx}},
       5},
      {"one of two in flight already",
       2,
       {{numbered(10'001), numbered(3)}, {}},
       msg::GetData{{numbered(3)}, {}},
       0},
      {"all known",
       0,
       {{hash_of(stored)}, {core::txid(pooled), core::txid(orphan)}},
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto locked = node->peer_table.lock();
      PeerEntry& peer = locked->peers.at(1);
      // Requests and offers are reset so each case starts from its own `in_flight` count only.
      peer.requested = RequestedBlocks{};
      peer.block_offers.clear();
      std::vector<Hash256> held = numbered_range(10'000, c.in_flight);
      peer.requested.ask(held, MonoTime{});
    }
    handle_inv(*node, 1, c.inv);
    const auto sent = drain(1);
    if (c.asked) {
      EXPECT_EQ(sent, std::vector<NetMessage>{*c.asked});
    } else {
      EXPECT_TRUE(sent.empty());
    }
    const PeerEntry peer = entry(1);
    // In flight grows by exactly the blocks asked; transactions are not counted.
    EXPECT_EQ(peer.in_flight(), c.in_flight + (c.asked ? c.asked->blocks.size() : 0));
    EXPECT_EQ(peer.block_offers.size(), c.offers_left);
  }
}

TEST_F(HandlersTest, GetBlocksAnswersWithTheMainChainAfterTheLocator) {
  const core::Block b1 = builder->extend();
  const core::Block b2 = builder->extend();
  // The unknown first locator entry is skipped; from genesis the answer lists b1 and b2.
  handle_getblocks(*node, 1, msg::GetBlocks{{numbered(7), genesis()}});
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{msg::Inv{{hash_of(b1), hash_of(b2)}, {}}}));
  handle_getblocks(*node, 1, msg::GetBlocks{{hash_of(b2)}});
  EXPECT_TRUE(drain(1).empty()) << "nothing after the tip";
}

TEST_F(HandlersTest, GetDataServesEachItemOnceAndNamesWhatIsMissing) {
  const core::Block stored = builder->extend();
  const core::Transaction pooled = fan_out(2, 1'000'000);
  ASSERT_TRUE(node->submit_tx(pooled, "rpc", std::nullopt).has_value());
  const core::Transaction orphan = spend_of_unknown();
  ASSERT_TRUE(node->orphan_pool.lock()->insert(orphan, {numbered(999)}, std::nullopt));
  (void)drain(1);
  const NetMessage block_reply = msg::Block{core::encode_block(stored)};
  const NetMessage tx_reply = msg::Tx{core::encode_tx(pooled)};

  struct Case {
    const char* name;
    msg::GetData request;
    std::vector<NetMessage> replies;
  };
  const Hash256 pooled_id = core::txid(pooled);
  const Hash256 orphan_id = core::txid(orphan);
  // A hash named twice, or in both lists, is served once; a block hash in the transaction list
  // finds no pooled transaction and is not served again. Orphans are not served and land in
  // `NotFound` with missing blocks, after all replies.
  const std::vector<Case> cases{
      {"a block named twice", {{hash_of(stored), hash_of(stored)}, {}}, {block_reply}},
      {"the same hash in both lists", {{hash_of(stored)}, {hash_of(stored)}}, {block_reply}},
      {"an unknown block", {{numbered(3)}, {}}, {msg::NotFound{{numbered(3)}, {}}}},
      {"a pooled and an orphan transaction",
       {{}, {pooled_id, orphan_id, pooled_id}},
       {tx_reply, msg::NotFound{{}, {orphan_id}}}},
      {"everything at once",
       {{numbered(3), hash_of(stored)}, {orphan_id, pooled_id}},
       {block_reply, tx_reply, msg::NotFound{{numbered(3)}, {orphan_id}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each reply queued raises the peer's `msgs_out` by one.
    const uint64_t out_before = entry(1).msgs_out;
    EXPECT_TRUE(run(handle_getdata(node, 1, c.request)));
    EXPECT_EQ(drain(1), c.replies);
    EXPECT_EQ(entry(1).msgs_out, out_before + c.replies.size()) << "timed sends are counted";
  }
}

TEST_F(HandlersTest, GetDataEndsTheSessionWhenAReplyCannotBeQueued) {
  const core::Block stored = builder->extend();
  // With peer 1's sender closed, the first reply cannot be queued and the handler reports failure.
  node->peer_table.sender_of(1)->close();
  EXPECT_FALSE(run(handle_getdata(node, 1, msg::GetData{{hash_of(stored), numbered(3)}, {}})));
  EXPECT_FALSE(run(handle_getdata(node, 2, msg::GetData{{hash_of(stored)}, {}})))
      << "an unknown peer cannot be served";
}

TEST_F(HandlersTest, TransactionsAreScoredOnlyForTheirOwnFaults) {
  const core::Transaction valid = fan_out(2, 1'000'000);
  std::vector<uint8_t> tampered_bytes = core::encode_tx(fan_out(3, 1'000'000));
  // One bit flipped 3000 bytes from the end of a three-input transaction; the check below confirms
  // it still decodes and that `check_inputs` refuses it.
  tampered_bytes[tampered_bytes.size() - 3000] ^= 0x01;
  const core::Transaction tampered = *core::decode_tx_exact(tampered_bytes);
  const auto refusal = node->mempool.lock()->check_inputs(tampered, *node->chain);
  ASSERT_FALSE(refusal.has_value());

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, std::string>> scored;
  };
  // Decoding faults cost 50 and an invalid transaction 10, with the check's own reason; missing
  // inputs, acceptance and a transaction already pooled cost nothing.
  const std::vector<Case> cases{
      {"undecodable", {1}, {{50, "undecodable tx: unexpected end of input"}}},
      {"trailing byte",
       [&] {
         auto bytes = core::encode_tx(valid);
         bytes.push_back(0);
         return bytes;
       }(),
       {{50, "undecodable tx: trailing bytes after value"}}},
      {"missing inputs", core::encode_tx(spend_of_unknown()), {}},
      {"bad signature", tampered_bytes, {{10, "invalid tx: " + refusal.error().reason}}},
      {"accepted", core::encode_tx(valid), {}},
      {"already pooled", core::encode_tx(valid), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t mark = last_seq();
    run(handle_tx(node, 1, msg::Tx{c.bytes}));
    EXPECT_EQ(scores(mark), c.scored);
  }
  EXPECT_TRUE(node->mempool.lock()->contains(core::txid(valid)));
  // Set by the accepted transaction.
  EXPECT_NE(entry(1).last_tx_at, 0u);
}

TEST_F(HandlersTest, RequestedBlocksDriveTheNextGetBlocks) {
  // Blocks of a longer chain that the node has not seen, built on a store of their own.
  testing::TestChain other;
  const core::Block b1 = other.builder().extend();
  const core::Block b2 = other.builder().extend();
  const core::Block b3 = other.builder().extend();
  // Height 10 puts the peer well ahead of the node.
  node->peer_table.set_version_info(1, 10, "peer", std::nullopt);

  // A requested block whose parent is unknown is kept as an orphan and, with nothing else in
  // flight, sync goes on at once.
  ask(1, {hash_of(b2)});
  EXPECT_EQ(run(handle_block(node, 1, msg::Block{core::encode_block(b2)})),
            BlockJudgement::Neutral);
  ASSERT_EQ(node->events.list(0, 100, "orphan_block").size(), 1u);
  const auto locator = storage::block_locator(*node->chain);
  ASSERT_TRUE(locator.has_value());
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{msg::GetBlocks{*locator}}));

  // Two requested blocks: the continuation follows the last of them only.
  ask(1, {hash_of(b1), hash_of(b3)});
  EXPECT_EQ(run(handle_block(node, 1, msg::Block{core::encode_block(b1)})),
            BlockJudgement::Connected);
  EXPECT_EQ(hash_of(b2), tip()) << "the orphan followed its parent";
  // Only the new tip b2 is announced: b3 is still in flight, so no `GetBlocks` yet.
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{msg::Inv{{hash_of(b2)}, {}}}));
  run(handle_block(node, 1, msg::Block{core::encode_block(b3)}));
  const auto sent = drain(1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], NetMessage(msg::Inv{{hash_of(b3)}, {}}));
  // Once nothing is in flight and the peer, at height 10, is still ahead, sync goes on from the
  // new locator.
  EXPECT_EQ(sent[1], NetMessage(msg::GetBlocks{*storage::block_locator(*node->chain)}));
  EXPECT_EQ(entry(1).in_flight(), 0u);
  EXPECT_TRUE(entry(1).requested.empty());
  EXPECT_EQ(scores(0), (std::vector<std::pair<uint32_t, std::string>>{}));

  // A block the peer sends again is a duplicate: no points, and with the peer still ahead and
  // nothing in flight, another GetBlocks.
  EXPECT_EQ(run(handle_block(node, 1, msg::Block{core::encode_block(b3)})),
            BlockJudgement::Neutral);
  EXPECT_EQ(drain(1),
            (std::vector<NetMessage>{msg::GetBlocks{*storage::block_locator(*node->chain)}}));
  // Height 3 equals the node's own, so the peer is no longer ahead.
  node->peer_table.set_version_info(1, 3, "peer", std::nullopt);
  run(handle_block(node, 1, msg::Block{core::encode_block(b3)}));
  EXPECT_TRUE(drain(1).empty()) << "the peer is no longer ahead";
}

// An orphan among blocks still in flight waits for them: its parent may be one of them, and
// asking for the branch again would only ask for them twice.
TEST_F(HandlersTest, AnOrphanWaitsForTheBlocksStillInFlight) {
  testing::TestChain other;
  const core::Block b1 = other.builder().extend();
  const core::Block b2 = other.builder().extend();
  node->peer_table.set_version_info(1, 2, "peer", std::nullopt);

  // b1 stays in flight after b2 arrives, which holds back the `GetBlocks`.
  ask(1, {hash_of(b2), hash_of(b1)});
  EXPECT_EQ(run(handle_block(node, 1, msg::Block{core::encode_block(b2)})),
            BlockJudgement::Neutral);
  EXPECT_EQ(node->events.list(0, 100, "orphan_block").size(), 1u);
  EXPECT_TRUE(drain(1).empty()) << "b1 is still in flight";
  EXPECT_EQ(run(handle_block(node, 1, msg::Block{core::encode_block(b1)})),
            BlockJudgement::Connected);
  EXPECT_EQ(tip(), hash_of(b2));
  // The peer's height 2 equals the node's tip, so nothing more is asked.
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{msg::Inv{{hash_of(b2)}, {}}}))
      << "caught up: no GetBlocks";
  EXPECT_TRUE(scores(0).empty());
}

// A block asked twice of one peer (the second time after the first request was taken back) is
// a requested block each time it arrives, even when it arrives as an orphan.
TEST_F(HandlersTest, EveryCopyAskedArrivesAsARequestedBlock) {
  testing::TestChain other;
  (void)other.builder().extend();  // b2's parent, never sent: b2 stays an orphan
  const core::Block b2 = other.builder().extend();
  ask(1, {hash_of(b2)});
  // Takes back the first request, so the second `ask` registers b2 anew.
  node->peer_table.lock()->peers.at(1).requested.take_back(MonoTime{});
  ask(1, {hash_of(b2)});
  for (int copy = 0; copy < 2; ++copy) {
    run(handle_block(node, 1, msg::Block{core::encode_block(b2)}));
  }
  EXPECT_TRUE(scores(0).empty());
  run(handle_block(node, 1, msg::Block{core::encode_block(b2)}));
  // Two asks allow two arrivals; the third copy costs 5 points.
  EXPECT_EQ(scores(0),
            (std::vector<std::pair<uint32_t, std::string>>{{5, "unrequested orphan block"}}))
      << "a third copy was never asked for";
}

// `NotFound` answers the blocks it names; the others stay requested and in flight, so that they
// arrive as requested blocks.
TEST_F(HandlersTest, NotFoundAnswersTheBlocksItNames) {
  const std::vector<Hash256> asked = numbered_range(1, 3);
  ask(1, asked);
  // Only asked[0] was requested of this peer; numbered(50) was never asked and numbered(60) is a
  // transaction, so in flight drops from 3 to 2.
  handle_notfound(*node, 1, msg::NotFound{{asked[0], numbered(50)}, {numbered(60)}});
  EXPECT_EQ(entry(1).in_flight(), 2u);
  EXPECT_EQ(entry(1).requested.size(), 2u);
  EXPECT_FALSE(entry(1).requested.live(asked[0]));
  EXPECT_TRUE(entry(1).requested.live(asked[1]));
  handle_notfound(*node, 1, msg::NotFound{{}, {numbered(60)}});
  EXPECT_EQ(entry(1).in_flight(), 2u) << "a missing transaction answers no block";
}

TEST_F(HandlersTest, DispatchAnswersPingsAndEndsOnlyOnTheOwnNonce) {
  const SocketAddr remote = addr("10.0.0.1:5000");
  EXPECT_TRUE(run(handle_message(node, 1, remote, msg::Ping{12})));
  EXPECT_TRUE(run(handle_message(node, 1, remote, msg::Pong{12})));
  EXPECT_TRUE(run(handle_message(node, 1, remote, msg::Verack{})));
  // Only the `Ping` is answered, with a `Pong` carrying its nonce; `Pong` and `Verack` queue
  // nothing.
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{msg::Pong{12}}));
  const NetMessage own = msg::Version{
      .height = 0, .best_hash = {}, .user_agent = "", .nonce = node->nonce, .listen_port = 0};
  EXPECT_FALSE(run(handle_message(node, 1, remote, own)));
}

// A refusal that comes from this node's own chain database costs the peer nothing.
TEST_F(HandlersTest, LocalStoreFailureIsNotThePeersFault) {
  const core::Block a1 = builder->extend();
  builder->extend();
  // Damage a1's header record: the next block's context (which the pool's input check reads)
  // needs it, opening does not.
  builder.reset();
  node.reset();
  ASSERT_TRUE(testing::damage_header_record(dir.path() / kChainFile, hash_of(a1)));
  auto reopened = Node::open(testing::test_config(dir.path()), runtime());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  node = std::move(*reopened);
  // The reopened node has no peers, so peer 1 is registered again.
  add_peer(1);

  const core::Transaction tx = fan_out(2, 1'000'000);
  const auto refused = node->mempool.lock()->check_inputs(tx, *node->chain);
  ASSERT_FALSE(refused.has_value());
  // The refusal is marked local: it comes from the node's own chain database, not from the
  // transaction.
  EXPECT_TRUE(refused.error().local);
  EXPECT_TRUE(refused.error().reason.starts_with("corrupt record")) << refused.error().reason;

  const uint64_t mark = last_seq();
  run(handle_tx(node, 1, msg::Tx{core::encode_tx(tx)}));
  // The rejection is logged as an event while the peer is not scored.
  EXPECT_EQ(node->events.list(mark, 10, "tx_rejected").size(), 1u);
  EXPECT_TRUE(scores(mark).empty());
}

TEST(MessageCost, TableOfCosts) {
  // Counts of hashes and texts, and payload sizes, raise the cost, while a `NotFound` stays at 1
  // however many hashes it names.
  const std::vector<std::pair<NetMessage, double>> cases{
      {msg::Ping{}, 1.0},
      {msg::Version{}, 1.0},
      {msg::NotFound{numbered_range(0, 2000), {}}, 1.0},
      {msg::Addr{std::vector<std::string>(250, "1.2.3.4:5")}, 3.5},
      {msg::Inv{numbered_range(0, 2000), numbered_range(0, 2000)}, 121.0},
      {msg::GetBlocks{{}}, 5.0},
      {msg::GetData{numbered_range(0, 2), numbered_range(0, 10)}, 3.0},
      {msg::Block{std::vector<uint8_t>(4'000'000)}, 41.0},
      {msg::Tx{std::vector<uint8_t>(50'000)}, 1.5},
  };
  for (const auto& [message, cost] : cases) {
    EXPECT_DOUBLE_EQ(message_cost(message), cost) << "kind " << message.index();
  }
  // More than a full budget holds: always refused.
  const NetMessage huge = msg::GetData{numbered_range(0, 2000), {}};
  // A `GetData` for 2000 blocks costs 1001, more than a full budget holds, so `take` fails even on
  // a full bucket.
  EXPECT_DOUBLE_EQ(message_cost(huge), 1001.0);
  TokenBucket budget = TokenBucket::full(kBudgetCapacity, kBudgetRate, MonoTime{});
  EXPECT_FALSE(budget.take(message_cost(huge)));
}

TEST(VersionMessage, ListenPortHiddenOnlyForLoopbackOnPublicTestNetworks) {
  struct Case {
    core::Network network;
    const char* listen;
    uint16_t port;
  };
  for (const Case& c : {
           Case{core::Network::Localnet, "127.0.0.1:39330", 39330},
           Case{core::Network::Devnet, "127.0.0.1:29330", 29330},
           Case{core::Network::Testnet, "127.0.0.1:19330", 0},
           Case{core::Network::Testnet, "127.5.0.1:19330", 0},
           Case{core::Network::Testnet, "[::1]:19330", 0},
           Case{core::Network::Testnet, "0.0.0.0:19330", 19330},
           Case{core::Network::Mainnet, "127.0.0.1:9330", 0},
           Case{core::Network::Mainnet, "10.0.0.1:9330", 9330},
       }) {
    EXPECT_EQ(advertised_listen_port(c.network, addr(c.listen)), c.port) << c.listen;
  }
}

TEST(VersionMessage, UserAgentIsCutAtACharacterBoundary) {
  // The prefix is 15 bytes, leaving 49 for the name within 64.
  EXPECT_EQ(user_agent("node"), "kzr-node/0.1.0/node");
  std::string long_name;
  for (int i = 0; i < 30; ++i) long_name += "\xc3\xa9";  // é, two bytes
  std::string expected = "kzr-node/0.1.0/";
  // 24 two-byte characters fill 48 bytes; a 25th would need bytes 49 and 50, so it is cut.
  for (int i = 0; i < 24; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(user_agent(long_name), expected) << "64 bytes would split a character";
  // 49 one-byte characters fill the 64 bytes exactly.
  EXPECT_EQ(user_agent(std::string(49, 'n')).size(), 64u);
}

TEST_F(HandlersTest, VersionCarriesTheTipTheNameAndTheBoundPort) {
  const core::Block b1 = builder->extend();
  node->set_p2p_listen_addr(addr("127.0.0.1:45678"));
  const msg::Version version = version_message(*node);
  EXPECT_EQ(version.height, 1u);
  EXPECT_EQ(version.best_hash, hash_of(b1));
  EXPECT_EQ(version.user_agent, "kzr-node/0.1.0/node");
  EXPECT_EQ(version.nonce, node->nonce);
  // The listen port is taken from the address set with `set_p2p_listen_addr`.
  EXPECT_EQ(version.listen_port, 45678) << "the bound port, not the configured 0";
}

}  // namespace
}  // namespace kzr::node::p2p
