// Peer sessions between real nodes over TCP on 127.0.0.1: connection, sync and relay, and the
// topology decisions (duplicate connections, self-connections, full inbound slots, handshake
// failures, id assignment).
#include "kzr/node/p2p/session.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/crypto/signature.h"
#include "kzr/node/p2p/peer_table.h"
#include "support/chain_fixture.h"
#include "support/node_fixture.h"
#include "support/p2p_fixture.h"

namespace kzr::node::p2p {
namespace {

using namespace testing;
using network::NetMessage;
using std::chrono::milliseconds;
namespace msg = network::msg;

// Formats an address as the text that keys address-manager entries and appears in event data and
// messages, so the expectations below compare against this exact form.
std::string addr_text(const network::SocketAddr& addr) { return network::format_socket_addr(addr); }

// Hash of the node identity's public key; its hex form is what a remote peer reports as `peer_id`,
// and the simultaneous-dial test orders nodes by it.
crypto::Hash256 identity_hash(const TestNode& node) {
  return core::pubkey_hash(crypto::public_key_of(node.node->identity));
}

// Each test builds its nodes on a fresh `P2pNet`, so events, rows and peer ids start from nothing.
class SessionTest : public ::testing::Test {
 protected:
  P2pNet net;
};

TEST_F(SessionTest, TwoNodesRegisterEachOtherAndAnswerAPing) {
  TestNode& a = net.add_node({.name = "alpha"});
  TestNode& b = net.add_node({.name = "beta"});
  {
    auto locked = a.table().lock();
    // The address is added and then marked failed at time 2, so the later checks of `tried()` and
    // zero failures show that the successful handshake cleared the failure and moved the address
    // to tried.
    ASSERT_TRUE(locked->addrman.add(addr_text(b.listen_addr()), "manual", 1));
    locked->addrman.mark_failed(addr_text(b.listen_addr()), 2);
  }
  net.dial(a, b.listen_addr());

  const auto on_a = net.wait_event(a, "peer_connected");
  const auto on_b = net.wait_event(b, "peer_connected");
  ASSERT_TRUE(on_a && on_b);
  // Each node numbers its own peers from 1, so both ends see this connection as peer 1 even though
  // the two ids are unrelated.
  EXPECT_EQ(on_a->data["peer"], 1);
  EXPECT_EQ(on_a->data["inbound"], false);
  EXPECT_EQ(on_a->data["addr"], addr_text(b.listen_addr()));
  EXPECT_EQ(on_a->message, "peer 1 connected (" + addr_text(b.listen_addr()) + ", outbound)");
  EXPECT_EQ(on_b->data["peer"], 1);
  EXPECT_EQ(on_b->data["inbound"], true);

  // Each side sends Version, Verack, GetAddr and Addr (equal heights: no GetBlocks).
  ASSERT_TRUE(net.run_until([&] { return a.row(1).msgs_in == 4 && b.row(1).msgs_in == 4; }));
  // B's row for A, who is inbound there; its listen address is built from the port in A's Version,
  // not from the connection's source port.
  const PeerInfo row = b.row(1);
  EXPECT_TRUE(row.inbound);
  EXPECT_EQ(row.user_agent, "kzr-node/0.1.0/alpha");
  EXPECT_EQ(row.listen_addr, "127.0.0.1:" + std::to_string(a.listen_addr().port()));
  EXPECT_EQ(row.height, a.height());
  EXPECT_EQ(row.peer_id, identity_hash(a).to_hex());
  // On the dialling side the listen address is simply the address that was dialled.
  EXPECT_EQ(a.row(1).listen_addr, addr_text(b.listen_addr())) << "the dialled address";
  EXPECT_EQ(a.row(1).user_agent, "kzr-node/0.1.0/beta");
  {
    // The dialled address worked; B learned A's listen address from its Version.
    auto locked = a.table().lock();
    const AddrInfo* dialled = locked->addrman.find(addr_text(b.listen_addr()));
    ASSERT_NE(dialled, nullptr);
    EXPECT_TRUE(dialled->tried());
    EXPECT_EQ(dialled->failures, 0u);
  }
  // B stored A's advertised listen address in its own address manager.
  EXPECT_NE(b.table().lock()->addrman.find(*row.listen_addr), nullptr);

  // The Ping is B's fifth message in, and B's Pong is its fifth message out and A's fifth message
  // in, so all three counters reach 5.
  ASSERT_TRUE(a.table().send_to(1, msg::Ping{77}));
  ASSERT_TRUE(net.run_until([&] { return a.row(1).msgs_in == 5; }));
  EXPECT_EQ(b.row(1).msgs_in, 5u);
  EXPECT_EQ(b.row(1).msgs_out, 5u);

  // A disconnect ends both ends of the connection.
  a.table().disconnect(1);
  const auto gone_a = net.wait_event(a, "peer_disconnected");
  const auto gone_b = net.wait_event(b, "peer_disconnected");
  ASSERT_TRUE(gone_a && gone_b);
  EXPECT_EQ(gone_a->message, "peer 1 disconnected (" + addr_text(b.listen_addr()) + ")");
  // Both tables drop the peer's row by the time the disconnect events are seen.
  EXPECT_TRUE(a.rows().empty());
  EXPECT_TRUE(b.rows().empty());
}

TEST_F(SessionTest, ConnectingNodeSyncsThenFollowsRelayedBlocksAndTransactions) {
  TestNode& a = net.add_node({.name = "a"});
  TestNode& b = net.add_node({.name = "b"});
  // A is 20 blocks ahead before B connects, so B has to sync the whole chain from peer 1.
  for (int i = 0; i < 20; ++i) net.mine(a);
  ASSERT_EQ(a.height(), 20u);

  net.dial(b, a.listen_addr());
  ASSERT_TRUE(net.run_until([&] { return b.tip() == a.tip(); }));
  EXPECT_EQ(b.height(), 20u);
  EXPECT_EQ(b.row(1).height, 20u) << "A's height from its Version and its blocks";
  // Exactly 20 connections, one per block, the last of them credited to peer 1.
  EXPECT_EQ(b.events("block_connected").size(), 20u);
  EXPECT_EQ(b.events("block_connected").back().data["source"], "peer 1");

  // A new block is announced by its hash and fetched.
  const core::Block next = net.mine(a);
  // After the sync, a block mined on A reaches B only through relay.
  ASSERT_TRUE(net.run_until([&] { return b.tip() == core::block_hash(next.header); }));

  // A transaction admitted by A is announced and fetched into B's pool.
  const core::Transaction tx = fan_out(3, 1'000'000);
  // The transaction enters A's pool from "rpc"; a refusal stops the test with the formatted
  // mempool error.
  const auto txid = a.node->submit_tx(tx, "rpc", std::nullopt);
  ASSERT_TRUE(txid.has_value()) << mempool_error_fmt(txid.error());
  ASSERT_TRUE(net.run_until([&] { return b.node->mempool.lock()->contains(*txid); }));
  const auto accepted = net.wait_event(b, "tx_accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->data["source"], "peer 1");
  // Neither side scores the other for a normal sync and relay.
  EXPECT_EQ(b.row(1).ban_score, 0u);
  EXPECT_EQ(a.row(1).ban_score, 0u);
}

TEST_F(SessionTest, SimultaneousDialsKeepTheConnectionOfTheSmallerIdentity) {
  TestNode& x = net.add_node({.name = "x"});
  TestNode& y = net.add_node({.name = "y"});
  // Which identity is smaller decides whose outbound connection must survive, so the roles are
  // worked out before dialling.
  const bool x_smaller = identity_hash(x) < identity_hash(y);
  TestNode& smaller = x_smaller ? x : y;
  TestNode& larger = x_smaller ? y : x;

  net.dial(x, y.listen_addr());
  net.dial(y, x.listen_addr());
  // Two live sessions means one connection with both its ends; the duplicate has been closed on
  // both nodes, leaving one row each.
  ASSERT_TRUE(net.run_until(
      [&] { return net.live_sessions() == 2 && x.rows().size() == 1 && y.rows().size() == 1; }));
  const PeerInfo kept_by_smaller = smaller.rows().at(0);
  const PeerInfo kept_by_larger = larger.rows().at(0);
  EXPECT_FALSE(kept_by_smaller.inbound) << "the smaller identity's own dial survives";
  EXPECT_TRUE(kept_by_larger.inbound);
  // The surviving connection is the one the smaller node dialled, to the larger node's listen
  // address.
  EXPECT_EQ(kept_by_smaller.addr, addr_text(larger.listen_addr()));
}

TEST_F(SessionTest, DialsToTheOwnListenerAreRecognisedOnce) {
  TestNode& a = net.add_node({.name = "a"});
  const std::string own = addr_text(a.listen_addr());
  {
    auto locked = a.table().lock();
    // The node's own address is put in the address manager and the anchors, so the test can check
    // that recognising it removes it from both.
    ASSERT_TRUE(locked->addrman.add(own, "manual", 1));
    locked->anchors.push_back(own);
  }
  // The node dials itself twice; both connections end without a session, and the events below show
  // the address is reported once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    net.dial(a, a.listen_addr());
    ASSERT_TRUE(net.run_until([&] { return net.live_sessions() == 0; }));
  }
  const auto self = a.events("p2p_self_address");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].message, own + " is this node's own address; it will not be dialled");
  EXPECT_EQ(self[0].level, "info");
  EXPECT_TRUE(a.events("p2p_handshake_failed").empty());
  EXPECT_TRUE(a.events("peer_connected").empty());
  auto locked = a.table().lock();
  // The own address is purged, its IP is remembered in `self_ips`, and the self-connection leaves
  // no pending inbound count behind.
  EXPECT_EQ(locked->addrman.find(own), nullptr);
  EXPECT_TRUE(locked->anchors.empty());
  EXPECT_TRUE(locked->self_ips.contains(a.listen_addr().address()));
  EXPECT_EQ(locked->pending_inbound, 0u);
  EXPECT_TRUE(locked->pending_by_ip.empty());
}

TEST_F(SessionTest, FullInboundSlotsWithoutAVictimTurnANewPeerAwaySilently) {
  // One inbound slot, taken by A; C's connection then finds the slots full.
  TestNode& b = net.add_node({.name = "b", .max_inbound = 1});
  TestNode& a = net.add_node({.name = "a"});
  TestNode& c = net.add_node({.name = "c"});
  net.dial(a, b.listen_addr());
  ASSERT_TRUE(net.wait_event(b, "peer_connected"));
  // Sequence mark taken after A registers, so any later event on B would move it.
  const uint64_t mark = b.last_seq();

  net.dial(c, b.listen_addr());
  // C's handshake succeeds, so C registers B, and B then closes the connection.
  ASSERT_TRUE(net.wait_event(c, "peer_disconnected"));
  EXPECT_EQ(b.last_seq(), mark) << "no event on B";
  ASSERT_EQ(b.rows().size(), 1u);
  EXPECT_EQ(b.rows()[0].id, 1u);
  // Turning C away assigns no id: `next_id` is unchanged at 1.
  EXPECT_EQ(b.table().lock()->next_id, 1u) << "ids are not advanced";
  EXPECT_EQ(b.table().lock()->pending_inbound, 0u);
}

TEST_F(SessionTest, FullInboundSlotsEvictTheNewestOfTheMostCrowdedGroup) {
  // Every accepted connection stands for a peer in the public group "v4:8.8".
  int accepted = 0;
  // The hook gives the Nth accepted connection the address 8.8.N.1, so all peers share one group
  // while keeping distinct IPs.
  TestNode& b = net.add_node(
      {.name = "b", .max_inbound = 5, .inbound_remote = [&](const network::SocketAddr& real) {
         ++accepted;
         return network::SocketAddr(
             asio::ip::make_address_v4("8.8." + std::to_string(accepted) + ".1"), real.port());
       }});
  std::vector<ScriptedPeer> peers;
  // Six scripted peers with identities 30 to 35 against five slots; waiting for each registration
  // makes ids 1 to 6 follow connection order.
  for (uint8_t i = 0; i < 6; ++i) {
    auto peer = net.await(ScriptedPeer::connect(b.listen_addr(), peer_identity(30 + i),
                                                b.node->chain->genesis_hash()));
    ASSERT_TRUE(peer.has_value());
    peers.push_back(std::move(*peer));
    ASSERT_TRUE(net.run_until([&] { return b.events("peer_connected").size() == i + 1u; }));
  }
  // The four longest connected are protected; of the rest, the newest of the crowded group goes.
  const std::string newcomer = b.events("peer_connected").back().data["addr"];
  const auto evicted = net.wait_event(b, "peer_evicted");
  ASSERT_TRUE(evicted);
  // Ids 1 to 4 are protected as the longest connected; apart from the newcomer that leaves peer 5,
  // the newest of the crowded group.
  EXPECT_EQ(evicted->message, "inbound slots full: peer 5 evicted for " + newcomer);
  EXPECT_EQ(evicted->data,
            (nlohmann::json{{"evicted", 5}, {"for", newcomer}, {"group", "v4:8.8"}}));
  // Searches from sequence 0 for the disconnect of peer 5 specifically.
  ASSERT_TRUE(net.wait_event(b, "peer_disconnected", 0,
                             [](const EventEntry& e) { return e.data["peer"] == 5; }));
  std::vector<uint64_t> ids;
  for (const PeerInfo& row : b.rows()) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 6}));
}

TEST_F(SessionTest, PeerIdsGrowAcrossReconnects) {
  TestNode& a = net.add_node({.name = "a"});
  TestNode& b = net.add_node({.name = "b"});
  for (uint64_t id = 1; id <= 3; ++id) {
    const uint64_t mark_b = b.last_seq();
    net.dial(a, b.listen_addr());
    const auto connected = net.wait_event(b, "peer_connected", mark_b);
    ASSERT_TRUE(connected);
    // Ids keep counting up across reconnects: 1, 2, 3, none reused after a disconnect.
    EXPECT_EQ(connected->data["peer"], id);
    b.table().disconnect(id);
    ASSERT_TRUE(net.run_until([&] { return net.live_sessions() == 0; }));
    EXPECT_TRUE(b.rows().empty());
    EXPECT_TRUE(a.rows().empty());
  }
  EXPECT_EQ(a.events("peer_connected").back().data["peer"], 3);
}

// A server that accepts and never says anything.
struct SilentServer {
  // Binds an ephemeral loopback port and accepts one connection with an empty handler; it never
  // reads or writes, so a dialler waits in vain for a Version.
  explicit SilentServer(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), accepted(io) {
    acceptor.async_accept(accepted, [](const boost::system::error_code&) {});
  }
  tcp::acceptor acceptor;
  // Holds the accepted connection open for the server's lifetime, so the client sees silence
  // rather than a close.
  tcp::socket accepted;
};

// Two handshake timeouts and the failure reason expected when the shorter of them fires first.
struct HandshakeTimeoutCase {
  milliseconds limit;
  milliseconds deadline;
  std::string reason;
};

// Case one: the 300 ms deadline passes before the 5 s limit, giving "handshake timed out". Case
// two: the 300 ms limit passes first, giving "io: handshake timeout".
TEST(SessionHandshake, OutboundSilentServerFailsWithTheFirstLimitToPass) {
  for (const HandshakeTimeoutCase& c : {
           HandshakeTimeoutCase{milliseconds(5'000), milliseconds(300), "handshake timed out"},
           HandshakeTimeoutCase{milliseconds(300), milliseconds(5'000), "io: handshake timeout"},
       }) {
    SCOPED_TRACE(c.reason);
    P2pTimings timings = short_timings();
    timings.handshake_limit = c.limit;
    timings.handshake_deadline = c.deadline;
    P2pNet net(timings);
    TestNode& a = net.add_node({.name = "a"});
    SilentServer server(net.io);
    // Port 0 at bind chose a free port; the dial target is read back from the acceptor.
    const network::SocketAddr target = server.acceptor.local_endpoint();
    const std::string text = addr_text(target);
    ASSERT_TRUE(a.table().lock()->addrman.add(text, "manual", 1));

    net.dial(a, target);
    const auto failed = net.wait_event(a, "p2p_handshake_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, "warn");
    EXPECT_EQ(failed->message, "handshake with " + text + " failed: " + c.reason);
    EXPECT_EQ(failed->data,
              (nlohmann::json{{"addr", text}, {"inbound", false}, {"reason", c.reason}}));
    // The failed handshake counts as exactly one failure for the dialled address.
    EXPECT_EQ(a.table().lock()->addrman.find(text)->failures, 1u);
  }
}

// A raw client that connects and never speaks is cut off by the 300 ms handshake deadline without
// a failure event.
TEST(SessionHandshake, SilentInboundClientRecordsNothing) {
  P2pTimings timings = short_timings();
  timings.handshake_deadline = milliseconds(300);
  P2pNet net(timings);
  TestNode& a = net.add_node({.name = "a"});
  tcp::socket client(net.io);
  client.connect(a.listen_addr());
  // The inbound session appears and then ends at the deadline.
  ASSERT_TRUE(net.run_until([&] { return net.live_sessions() == 1; }));
  ASSERT_TRUE(net.run_until([&] { return net.live_sessions() == 0; }));
  EXPECT_TRUE(a.events("p2p_handshake_failed").empty());
  auto locked = a.table().lock();
  // The pending counts taken for the connection are handed back.
  EXPECT_EQ(locked->pending_inbound, 0u);
  EXPECT_TRUE(locked->pending_by_ip.empty());
}

// Pops one message from `queue` after `delay`, as a writer catching up would.
asio::awaitable<void> pop_later(std::shared_ptr<network::OutboundQueue> queue, milliseconds delay) {
  // The timer runs on the coroutine's own executor, so the pop happens on the same io context as
  // the sends under test.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  (void)co_await queue->pop();
}

TEST(TimedSend, WaitsForAnAlmostEmptyQueueAndAFreeSlotWithinOneLimit) {
  P2pTimings timings = short_timings();
  timings.timed_send_limit = milliseconds(300);
  P2pNet net(timings);
  TestNode& a = net.add_node({.name = "a"});
  // Puts a peer straight into the table with a queue of `capacity` prefilled with `queued` pings;
  // no session drains it, so only the test's pops free space.
  const auto register_peer = [&](uint64_t id, size_t capacity, size_t queued) {
    auto queue = std::make_shared<network::OutboundQueue>(net.io.get_executor(), capacity);
    for (size_t i = 0; i < queued; ++i) EXPECT_TRUE(queue->try_push(msg::Ping{i}));
    PeerEntry entry;
    entry.id = id;
    entry.sender = queue;
    entry.stop = std::make_shared<network::DisconnectSignal>(net.io.get_executor());
    a.table().lock()->peers.insert_or_assign(id, std::move(entry));
    return queue;
  };
  const NetMessage reply = msg::Tx{{1, 2, 3}};

  // Eight queued: the reply waits for the queue to drain to seven, and gives up at the limit.
  const auto busy = register_peer(1, 256, 8);
  // With eight queued the send waits for seven, which never comes, and fails at the 300 ms limit,
  // leaving the queue untouched.
  EXPECT_FALSE(net.await(send_with_timeout(a.node, 1, reply)));
  EXPECT_EQ(busy->size(), 8u);
  // A pop after 50 ms brings the queue to seven within the limit, so the next send goes through
  // and refills it to eight.
  asio::co_spawn(net.io, pop_later(busy, milliseconds(50)), asio::detached);
  EXPECT_TRUE(net.await(send_with_timeout(a.node, 1, reply)));
  EXPECT_EQ(busy->size(), 8u);
  // Only the successful send is counted; the prefilled pings were pushed around the counter.
  EXPECT_EQ(a.row(1).msgs_out, 1u);

  // A small queue that stays full: the wait for a slot counts against the same limit.
  register_peer(2, 4, 4);
  // Capacity 4 with 4 queued: no slot frees within the limit, so the send fails.
  EXPECT_FALSE(net.await(send_with_timeout(a.node, 2, reply)));
}

// An unknown peer or a closed queue: false at once. The limit is longer than the test waits for
// an answer, so a send that waited for it would fail the test.
TEST(TimedSend, AnUnknownPeerOrAClosedQueueIsFalseAtOnce) {
  P2pTimings timings = short_timings();
  timings.timed_send_limit = std::chrono::hours(1);
  P2pNet net(timings);
  TestNode& a = net.add_node({.name = "a"});
  const NetMessage reply = msg::Tx{{1, 2, 3}};
  // Peer 3 was never registered.
  EXPECT_FALSE(net.await(send_with_timeout(a.node, 3, reply)));
  auto queue = std::make_shared<network::OutboundQueue>(net.io.get_executor(), 256);
  // A closed queue under a registered peer must also be refused without waiting.
  queue->close();
  PeerEntry entry;
  entry.id = 4;
  entry.sender = queue;
  entry.stop = std::make_shared<network::DisconnectSignal>(net.io.get_executor());
  a.table().lock()->peers.insert_or_assign(4, std::move(entry));
  EXPECT_FALSE(net.await(send_with_timeout(a.node, 4, reply)));
}

// A session destroyed in the middle of its handshake (its runtime going away) still gives the
// listener's pending counts back.
class SessionTeardownTest : public NodeFixture {};

TEST_F(SessionTeardownTest, PendingCountsComeBackWhenTheSessionIsDestroyed) {
  // A separately owned runtime, so it can be destroyed while the session is still in its
  // handshake.
  auto runtime = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor(std::in_place, *runtime,
                                        tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::optional<tcp::socket> client(std::in_place, *runtime);
  client->connect(acceptor->local_endpoint());
  tcp::socket accepted = acceptor->accept();
  const tcp::endpoint remote = accepted.remote_endpoint();
  {
    auto locked = node->peer_table.lock();
    // Counts set as a listener would set them before starting the session.
    locked->pending_inbound = 1;
    locked->pending_by_ip[remote.address()] = 1;
  }
  asio::co_spawn(asio::make_strand(*runtime),
                 peer_session(node, std::move(accepted), remote, Direction::Inbound),
                 asio::detached);
  // `poll` runs only ready handlers, so the session stops waiting for the client's Version.
  runtime->poll();
  EXPECT_EQ(node->peer_table.lock()->pending_inbound, 1u) << "still in the handshake";
  client.reset();
  acceptor.reset();
  // Destroying the runtime destroys the suspended session, which must return both pending counts.
  runtime.reset();
  auto locked = node->peer_table.lock();
  EXPECT_EQ(locked->pending_inbound, 0u);
  EXPECT_TRUE(locked->pending_by_ip.empty());
}

}  // namespace
}  // namespace kzr::node::p2p
