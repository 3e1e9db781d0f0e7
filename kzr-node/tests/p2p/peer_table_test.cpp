#include "kzr/node/p2p/peer_table.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <string>
#include <vector>

#include "kzr/node/events.h"

namespace kzr::node::p2p {
namespace {

using crypto::Hash256;
using network::NetMessage;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace msg = network::msg;

constexpr uint64_t kStart = 1'700'000'000;

Hash256 filled(uint8_t fill) {
  Hash256::Bytes bytes;
  bytes.fill(fill);
  return Hash256(bytes);
}

Hash256 numbered(uint32_t n) {
  Hash256::Bytes bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  bytes[31] = 0xee;
  return Hash256(bytes);
}

network::SocketAddr addr(std::string_view text) {
  const auto parsed = network::parse_socket_addr(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(network::SocketAddr{});
}

boost::asio::awaitable<void> pop_all(std::shared_ptr<network::OutboundQueue> queue, size_t count,
                                     std::vector<NetMessage>& out) {
  for (size_t i = 0; i < count; ++i) {
    auto message = co_await queue->pop();
    if (!message) co_return;
    out.push_back(std::move(*message));
  }
}

// A table on hand-driven clocks, with peers that have real queues and stop signals.
class PeerTableTest : public ::testing::Test {
 protected:
  PeerEntry& add_peer(uint64_t id, std::string_view address, bool inbound = true,
                      size_t queue_capacity = network::kOutboundQueueCapacity) {
    PeerEntry entry{
        .id = id,
        .peer_id = filled(static_cast<uint8_t>(id)),
        .addr = addr(address),
        .inbound = inbound,
        .connected_at = now,
        .last_seen = now,
        .sender = std::make_shared<network::OutboundQueue>(io.get_executor(), queue_capacity),
        .stop = std::make_shared<network::DisconnectSignal>(io.get_executor())};
    auto locked = table.lock();
    return locked->peers.insert_or_assign(id, std::move(entry)).first->second;
  }

  // The messages waiting in peer `id`'s queue, taken out in order.
  std::vector<NetMessage> drain(uint64_t id) {
    const auto queue = table.sender_of(id);
    std::vector<NetMessage> out;
    boost::asio::co_spawn(io, pop_all(queue, queue->size(), out), boost::asio::detached);
    io.restart();
    io.run();
    return out;
  }

  // Reads a field of a peer under the lock.
  template <typename Fn>
  auto peek(uint64_t id, Fn&& fn) {
    auto locked = table.lock();
    return fn(locked->peers.at(id));
  }

  std::vector<std::pair<std::string, std::string>> events_seen() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events.list(0, 100, std::nullopt)) {
      out.emplace_back(std::string(e.kind), e.message);
    }
    return out;
  }

  boost::asio::io_context io;
  uint64_t now = kStart;
  MonoTime mono{};
  PeerTable table{[this] { return now; }, [this] { return mono; }};
  EventLog events{100};
};

std::vector<Hash256> numbered_range(uint32_t from, uint32_t count) {
  std::vector<Hash256> hashes;
  for (uint32_t i = 0; i < count; ++i) hashes.push_back(numbered(from + i));
  return hashes;
}

// At most 32 blocks are in flight from one peer; what a request names beyond that joins the
// peer's offers, asked once its blocks in flight are down to 16.
TEST_F(PeerTableTest, BlocksInFlightFromOnePeerAreBounded) {
  add_peer(1, "8.8.8.8:1");
  const std::vector<Hash256> hashes = numbered_range(0, kMaxBlocksInFlight + 8);
  EXPECT_EQ(table.request_data(1, hashes, {filled(9)}), kMaxBlocksInFlight);
  EXPECT_EQ(
      drain(1),
      (std::vector<NetMessage>{msg::GetData{numbered_range(0, kMaxBlocksInFlight), {filled(9)}}}));
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.in_flight(); }), kMaxBlocksInFlight);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.blocks_asked; }), kMaxBlocksInFlight);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.block_offers.size(); }), 8u);
  EXPECT_TRUE(table.pick_offered_blocks(1).empty()) << "all in flight";

  const auto answered_before_refill =
      static_cast<uint32_t>(kMaxBlocksInFlight - kBlockRefillAt - 1);
  for (uint32_t n = 0; n < answered_before_refill; ++n) table.answer_block(1, numbered(n));
  EXPECT_TRUE(table.pick_offered_blocks(1).empty()) << "one above the refill mark";
  table.answer_block(1, numbered(answered_before_refill));
  EXPECT_EQ(table.pick_offered_blocks(1), numbered_range(kMaxBlocksInFlight, 8));
  EXPECT_EQ(table.request_data(7, {numbered(9000)}, {}), std::nullopt) << "unknown id";
}

// A peer holds at most 4000 block hashes requested (live or not); the rest are cut.
TEST(RequestedBlocks, HoldsAtMost4000Hashes) {
  RequestedBlocks requested;
  std::vector<Hash256> first = numbered_range(0, 3990);
  requested.ask(first, MonoTime{});
  EXPECT_EQ(first.size(), 3990u);
  std::vector<Hash256> more = numbered_range(5000, 50);
  requested.ask(more, MonoTime{});
  EXPECT_EQ(more, numbered_range(5000, 10));
  EXPECT_EQ(requested.size(), 4000u);
  EXPECT_EQ(requested.live_count(), 4000u);
}

// A block asked and not answered is not asked of the same peer again, until its request
// expires; every copy asked is counted, so each copy that arrives is a requested one.
TEST_F(PeerTableTest, ABlockIsAskedOnceUntilAnsweredOrExpiredAndEveryCopyIsCounted) {
  add_peer(1, "8.8.8.8:1");
  add_peer(2, "8.8.4.4:1");
  const Hash256 a = numbered(1);
  const Hash256 b = numbered(2);
  const Hash256 c = numbered(3);
  EXPECT_EQ(table.request_data(1, {a, b, a}, {}), 2u) << "a hash named twice is asked once";
  EXPECT_EQ(table.request_data(1, {b, c}, {}), 1u);
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{msg::GetData{{a, b}, {}}, msg::GetData{{c}, {}}}));
  EXPECT_EQ(table.request_data(1, {a, b, c}, {}), std::nullopt);
  EXPECT_TRUE(drain(1).empty()) << "everything is in flight already";
  EXPECT_EQ(table.request_data(2, {a, numbered(4)}, {}), 1u)
      << "a block on its way from one peer is not asked of another";

  // `a` arrives: it may be asked again, of any peer. The requests expire 120 s after their ask:
  // `b` and `c` may be asked again, and then arrive twice, both times as requested blocks.
  table.answer_block(1, a);
  EXPECT_EQ(table.request_data(2, {a}, {}), 1u);
  mono += kBlockRequestExpiry;
  EXPECT_EQ(peek(1, [&](PeerEntry& e) { return e.requested.expire(mono, kBlockRequestExpiry); }),
            2u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.in_flight(); }), 0u);
  EXPECT_EQ(table.request_data(1, {a, b, c}, {}), 2u) << "`a` is on its way from peer 2";
  EXPECT_EQ(peek(1, [&](PeerEntry& e) { return e.requested.copies(b); }), 2u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.in_flight(); }), 2u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.blocks_asked; }), 5u);
  for (int copy = 0; copy < 2; ++copy) {
    EXPECT_TRUE(peek(1, [&](PeerEntry& e) { return e.requested.answer(b); })) << copy;
  }
  EXPECT_FALSE(peek(1, [&](PeerEntry& e) { return e.requested.answer(b); })) << "a third copy";
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.in_flight(); }), 1u) << "`c`";

  // `NotFound` answers what it names, one copy each: `c` is no longer in flight, but the copy
  // asked before the expiry may still come.
  table.on_not_found(1, std::vector<Hash256>{c, numbered(77)}, {});
  EXPECT_EQ(peek(1, [&](PeerEntry& e) { return e.requested.copies(c); }), 1u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.in_flight(); }), 0u);

  // A hash no longer live for 120 s, neither asked again nor answered, is forgotten.
  mono += kBlockRequestExpiry;
  peek(1, [&](PeerEntry& e) { return e.requested.expire(mono, kBlockRequestExpiry); });
  EXPECT_TRUE(peek(1, [](PeerEntry& e) { return e.requested.empty(); }));
}

// A request the queue refuses is not recorded: the blocks are asked when next named.
TEST_F(PeerTableTest, ARefusedRequestRecordsNothing) {
  add_peer(1, "8.8.8.8:1", true, 1);
  EXPECT_TRUE(table.send_to(1, msg::Ping{1}));
  EXPECT_EQ(table.request_data(1, {numbered(1)}, {}), std::nullopt);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.requested.size(); }), 0u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.in_flight(); }), 0u);
  (void)drain(1);
  EXPECT_EQ(table.request_data(1, {numbered(1)}, {}), 1u);
}

NetMessage tx_inv(std::vector<Hash256> txids) { return msg::Inv{{}, std::move(txids)}; }
NetMessage tx_getdata(std::vector<Hash256> txids) { return msg::GetData{{}, std::move(txids)}; }

// An admitted transaction waits for the next flush, which sends each peer one `Inv` of what it
// lacks: never to the peer it came from, nor to one known to have it (it announced or sent it,
// or it was announced to it already).
TEST_F(PeerTableTest, TransactionsAreAnnouncedOnceToThePeersThatLackThem) {
  for (uint64_t id = 1; id <= 4; ++id) add_peer(id, "8.8.8." + std::to_string(id) + ":1");
  const Hash256 a = numbered(1);
  const Hash256 b = numbered(2);
  const Hash256 c = numbered(3);
  table.note_known_txs(2, std::vector<Hash256>{b});
  table.tx_sent_by(3, c);
  EXPECT_TRUE(table.announce_tx(a, 1));
  EXPECT_TRUE(table.announce_tx(b, std::nullopt));
  EXPECT_TRUE(table.announce_tx(c, std::nullopt));
  EXPECT_TRUE(drain(4).empty()) << "nothing before the flush";
  EXPECT_FALSE(table.flush_tx_announcements());
  EXPECT_EQ(drain(1), std::vector<NetMessage>{tx_inv({b, c})});
  EXPECT_EQ(drain(2), std::vector<NetMessage>{tx_inv({a, c})});
  EXPECT_EQ(drain(3), std::vector<NetMessage>{tx_inv({a, b})});
  EXPECT_EQ(drain(4), std::vector<NetMessage>{tx_inv({a, b, c})});

  EXPECT_FALSE(table.announce_tx(a, std::nullopt)) << "admitted again, every peer has it";
  const Hash256 d = numbered(4);
  EXPECT_TRUE(table.announce_tx(d, std::nullopt));
  table.note_known_txs(4, std::vector<Hash256>{d});
  EXPECT_FALSE(table.flush_tx_announcements());
  EXPECT_TRUE(drain(4).empty()) << "announced by the peer while its announcement waited";
  EXPECT_EQ(drain(1), std::vector<NetMessage>{tx_inv({d})});
}

// Waiting txids go out in order in `Inv`s of at most 2000; what a full queue refuses waits for
// the next run.
TEST_F(PeerTableTest, AnnouncementsGoInInvsOfAtMost2000AndWaitForRoom) {
  add_peer(1, "8.8.8.8:1", true, 2);
  const std::vector<Hash256> txids = numbered_range(0, 4500);
  for (const Hash256& txid : txids) EXPECT_TRUE(table.announce_tx(txid, std::nullopt));
  const auto part = [&](size_t from, size_t to) {
    return tx_inv({txids.begin() + static_cast<std::ptrdiff_t>(from),
                   txids.begin() + static_cast<std::ptrdiff_t>(to)});
  };
  EXPECT_TRUE(table.flush_tx_announcements()) << "two fit in the queue, the rest waits";
  EXPECT_EQ(drain(1), (std::vector<NetMessage>{part(0, 2000), part(2000, 4000)}));
  EXPECT_FALSE(table.flush_tx_announcements());
  EXPECT_EQ(drain(1), std::vector<NetMessage>{part(4000, 4500)});
  EXPECT_FALSE(table.flush_tx_announcements());
  EXPECT_TRUE(drain(1).empty());
}

// A transaction is asked of one peer at a time. The others that announce it meanwhile are its
// next sources, asked in turn when the peer reports it missing, leaves it unanswered for a
// minute, or goes away; with none left it is dropped, and asked again when next announced.
TEST_F(PeerTableTest, ATransactionIsAskedOfOnePeerAndThenOfItsNextSources) {
  for (uint64_t id = 1; id <= 4; ++id) add_peer(id, "8.8.8." + std::to_string(id) + ":1");
  const Hash256 t = numbered(1);
  const Hash256 u = numbered(2);
  EXPECT_EQ(table.request_data(1, {}, {t}), 0u);
  EXPECT_EQ(drain(1), std::vector<NetMessage>{tx_getdata({t})});
  EXPECT_EQ(table.request_data(2, {}, {t}), std::nullopt);
  EXPECT_EQ(table.request_data(3, {}, {t}), std::nullopt);
  EXPECT_TRUE(drain(2).empty());
  EXPECT_TRUE(table.awaits_tx(1, t));
  EXPECT_FALSE(table.awaits_tx(2, t));

  table.on_not_found(1, {}, std::vector<Hash256>{t});
  EXPECT_EQ(drain(2), std::vector<NetMessage>{tx_getdata({t})});
  EXPECT_FALSE(table.awaits_tx(1, t));
  EXPECT_TRUE(table.awaits_tx(2, t));

  mono += seconds(30);
  EXPECT_EQ(table.request_data(1, {}, {u}), 0u);
  (void)drain(1);
  mono += seconds(30);
  table.sweep_tx_requests();
  EXPECT_EQ(drain(3), std::vector<NetMessage>{tx_getdata({t})}) << "unanswered for a minute";
  EXPECT_TRUE(drain(1).empty()) << "`u` was asked half a minute ago";

  table.lock()->peers.erase(3);
  table.sweep_tx_requests();
  for (uint64_t id : {1, 2, 4}) EXPECT_TRUE(drain(id).empty()) << "no source left for `t`";
  EXPECT_EQ(table.request_data(4, {}, {t}), 0u);
  EXPECT_EQ(drain(4), std::vector<NetMessage>{tx_getdata({t})});

  table.tx_sent_by(4, t);
  EXPECT_FALSE(table.awaits_tx(4, t)) << "answered";
  table.announce_tx(u, 2);
  EXPECT_FALSE(table.awaits_tx(1, u)) << "admitted: no longer asked";
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.txs_asked; }), 0u);
  EXPECT_EQ(peek(4, [](PeerEntry& e) { return e.txs_asked; }), 0u);
}

// At most kMaxTxRequests transactions are asked of one peer at a time.
TEST_F(PeerTableTest, TransactionRequestsOfOnePeerAreBounded) {
  add_peer(1, "8.8.8.8:1");
  EXPECT_EQ(table.request_data(1, {}, numbered_range(0, kMaxTxRequests + 5)), 0u);
  const auto sent = drain(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<msg::GetData>(sent[0]).txs, numbered_range(0, kMaxTxRequests));
  EXPECT_EQ(table.request_data(1, {}, {numbered(kMaxTxRequests + 9)}), std::nullopt);
  table.tx_sent_by(1, numbered(0));
  EXPECT_EQ(table.request_data(1, {}, {numbered(kMaxTxRequests + 9)}), 0u);
}

// A peer with a block request that has waited longer than the stall timeout from its ask, while
// another peer offers that block, stalls the download: its requests are taken back (a late
// copy still counts as requested), its offers dropped and its session told to end; the timeout
// doubles. Blocks read off its connection no longer wait on it; with no other peer offering, it
// is waited for.
TEST_F(PeerTableTest, AStallIsTakenBackOnlyWhileAnotherPeerOffersTheBlock) {
  for (uint64_t id = 1; id <= 3; ++id) add_peer(id, "8.8.8." + std::to_string(id) + ":1");
  const auto stop_raised = [&](uint64_t id) {
    return peek(id, [](PeerEntry& e) { return e.stop->raised(); });
  };
  const auto timeout = [&] { return table.lock()->block_stall_timeout; };
  EXPECT_EQ(table.request_data(1, numbered_range(0, 3), {}), 3u);
  table.offer_blocks(1, std::vector<Hash256>{numbered(50)});
  table.block_arrived(1, numbered(0));
  mono += seconds(30);
  EXPECT_TRUE(table.take_back_stalled().empty()) << "no other peer offers the blocks";
  table.offer_blocks(2, std::vector<Hash256>{numbered(0), numbered(9)});
  EXPECT_TRUE(table.take_back_stalled().empty()) << "block 0 arrived; the others are not offered";

  table.offer_blocks(2, std::vector<Hash256>{numbered(1)});
  EXPECT_EQ(table.take_back_stalled(), std::vector<uint64_t>{1});
  EXPECT_TRUE(stop_raised(1));
  EXPECT_FALSE(stop_raised(2));
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.in_flight(); }), 0u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.block_offers.size(); }), 0u);
  EXPECT_EQ(peek(1, [&](PeerEntry& e) { return e.requested.copies(numbered(2)); }), 1u);
  EXPECT_EQ(timeout(), std::chrono::milliseconds(4'000));
  EXPECT_TRUE(table.take_back_stalled().empty()) << "nothing left to take back";
  EXPECT_EQ(table.pick_offered_blocks(2),
            (std::vector<Hash256>{numbered(0), numbered(9), numbered(1)}));

  // Peer 3 now has 4 s, from its ask, before peer 2's offer makes it a staller, unless an
  // asked-for block of its arrived within those 4 s.
  EXPECT_EQ(table.request_data(3, {numbered(20), numbered(21)}, {}), 2u);
  table.offer_blocks(2, std::vector<Hash256>{numbered(20)});
  mono += seconds(4);
  EXPECT_TRUE(table.take_back_stalled().empty());
  mono += milliseconds(1);
  table.block_arrived(3, numbered(21));
  EXPECT_TRUE(table.take_back_stalled().empty()) << "a block of its just arrived";
  mono += seconds(4);
  EXPECT_TRUE(table.take_back_stalled().empty());
  mono += milliseconds(1);
  EXPECT_EQ(table.take_back_stalled(), std::vector<uint64_t>{3});
  EXPECT_EQ(timeout(), std::chrono::milliseconds(8'000));

  // Blocks that connect shrink it again, by 15% each, to no less than 2 s.
  table.block_download_succeeded();
  EXPECT_EQ(timeout(), std::chrono::milliseconds(6'800));
  for (int i = 0; i < 20; ++i) table.block_download_succeeded();
  EXPECT_EQ(timeout(), kBlockStallTimeoutMin);
}

TEST_F(PeerTableTest, BlockArrivalUpdatesHeightAndStamps) {
  add_peer(1, "8.8.8.8:1");
  {
    auto locked = table.lock();
    locked->peers.at(1).height = 50;
    locked->peers.at(1).stalls = 3;
  }

  now = kStart + 10;
  table.on_block_received(1, 40, false);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.height; }), 50u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.last_block_at; }), 0u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.stalls; }), 3u);

  now = kStart + 20;
  table.on_block_received(1, 60, true);
  table.on_block_received(1, 61, true);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.height; }), 61u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.last_block_at; }), kStart + 20);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.stalls; }), 0u);

  now = kStart + 30;
  table.on_tx_received(1);
  table.count_msg_in(1);
  table.count_msg_in(1);
  table.count_msg_out(1);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.last_tx_at; }), kStart + 30);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.last_seen; }), kStart + 30);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.msgs_in; }), 2u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.msgs_out; }), 1u);
  EXPECT_EQ(table.height_of(1), 61u);
  EXPECT_EQ(table.height_of(2), std::nullopt);
}

TEST_F(PeerTableTest, ScoreReachingOneHundredBansBothKeysAndStopsTheSession) {
  PeerEntry& peer = add_peer(4, "8.8.4.4:39330");
  peer.ban_score = 90;
  auto stop = peer.stop;
  table.misbehave(events, 4, 20, "rate limit exceeded");

  EXPECT_EQ(peek(4, [](PeerEntry& e) { return e.ban_score; }), 110u);
  EXPECT_TRUE(stop->try_wait());
  auto bans = table.banned_list();
  std::sort(bans.begin(), bans.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  EXPECT_EQ(bans, (std::vector<BanEntry>{{"id:" + filled(4).to_hex(), kStart + 86'400},
                                         {"ip:8.8.4.4", kStart + 86'400}}));
  EXPECT_EQ(events_seen(), (std::vector<std::pair<std::string, std::string>>{
                               {"peer_misbehaviour", "peer 4: rate limit exceeded (+20)"},
                               {"peer_banned", "peer 4 (8.8.4.4:39330) banned for 24h"}}));
  const auto listed = events.list(0, 10, std::nullopt);
  EXPECT_EQ(listed[0].level, "warn");
  EXPECT_EQ(listed[0].data.dump(), R"({"peer":4,"points":20,"reason":"rate limit exceeded"})");
  EXPECT_EQ(listed[1].level, "warn");
  EXPECT_EQ(listed[1].data.dump(), R"({"addr":"8.8.4.4:39330","peer":4})");

  // Further points before the session ends ban again with a fresh expiry.
  now = kStart + 100;
  table.misbehave(events, 4, 5, "repeated version message");
  EXPECT_EQ(table.banned_list().front().expiry, kStart + 100 + 86'400);
  EXPECT_EQ(events.list(0, 10, "peer_banned").size(), 2u);
}

TEST_F(PeerTableTest, ScoreBelowOneHundredOnlyRecordsMisbehaviour) {
  PeerEntry& peer = add_peer(2, "8.8.4.4:1");
  peer.ban_score = 80;
  auto stop = peer.stop;
  table.misbehave(events, 2, 10, "invalid tx: bad");
  table.misbehave(events, 99, 100, "invalid block: x");  // unknown id: the event still
  EXPECT_EQ(peek(2, [](PeerEntry& e) { return e.ban_score; }), 90u);
  EXPECT_FALSE(stop->try_wait());
  EXPECT_TRUE(table.banned_list().empty());
  EXPECT_EQ(events_seen(), (std::vector<std::pair<std::string, std::string>>{
                               {"peer_misbehaviour", "peer 2: invalid tx: bad (+10)"},
                               {"peer_misbehaviour", "peer 99: invalid block: x (+100)"}}));
}

TEST_F(PeerTableTest, BanKeysByAddressKind) {
  const struct {
    std::string_view addr;
    std::vector<std::string> ip_keys;
  } cases[] = {
      {"127.0.0.1:39330", {}},
      {"127.8.9.10:1", {}},
      {"[::1]:5", {}},
      {"[::ffff:127.0.0.1]:5", {}},
      {"[::ffff:1.2.3.4]:5", {"ip:1.2.3.4"}},
      {"10.0.0.1:5", {"ip:10.0.0.1"}},
      {"[2001:DB8::1%4]:5", {"ip:2001:db8::1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected{"id:" + filled(9).to_hex()};
    expected.insert(expected.end(), c.ip_keys.begin(), c.ip_keys.end());
    EXPECT_EQ(ban_keys(addr(c.addr), filled(9)), expected) << c.addr;
  }

  // A loopback peer reaching 100 points is banned by identity only.
  add_peer(1, "127.0.0.1:39330").ban_score = 99;
  table.misbehave(events, 1, 1, "x");
  ASSERT_EQ(table.banned_list().size(), 1u);
  EXPECT_EQ(table.banned_list().front().key, "id:" + filled(1).to_hex());
}

TEST_F(PeerTableTest, ScoreSaturatesInsteadOfWrapping) {
  add_peer(1, "8.8.8.8:1").ban_score = std::numeric_limits<uint32_t>::max() - 10;
  table.misbehave(events, 1, 100, "invalid block: x");
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.ban_score; }),
            std::numeric_limits<uint32_t>::max());
  table.misbehave(events, 1, std::numeric_limits<uint32_t>::max(), "invalid block: y");
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.ban_score; }),
            std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(events.list(0, 10, "peer_banned").size(), 2u);
}

TEST_F(PeerTableTest, BansEndAtTheirExpiry) {
  {
    auto locked = table.lock();
    locked->bans = {{"ip:1.1.1.1", kStart - 1}, {"ip:2.2.2.2", kStart}, {"ip:3.3.3.3", kStart + 1}};
  }
  const auto banned = [&](const char* key) {
    return table.is_banned(std::vector<std::string>{key});
  };
  EXPECT_FALSE(banned("ip:1.1.1.1"));
  EXPECT_FALSE(banned("ip:2.2.2.2"));
  EXPECT_TRUE(banned("ip:3.3.3.3"));
  EXPECT_FALSE(banned("ip:4.4.4.4"));
  EXPECT_TRUE(table.is_banned(std::vector<std::string>{"ip:4.4.4.4", "ip:3.3.3.3"}));
  EXPECT_FALSE(table.is_banned(std::vector<std::string>{}));
  EXPECT_EQ(table.banned_list(), (std::vector<BanEntry>{{"ip:3.3.3.3", kStart + 1}}));

  table.prune_bans();
  EXPECT_EQ(table.lock()->bans.size(), 1u);
  EXPECT_TRUE(banned("ip:3.3.3.3"));
  now = kStart + 1;
  EXPECT_FALSE(banned("ip:3.3.3.3"));
  table.prune_bans();
  EXPECT_TRUE(table.lock()->bans.empty());

  table.lock()->bans = {{"ip:1.1.1.1", kStart - 1}, {"ip:3.3.3.3", kStart + 50}};
  table.unban_all();
  EXPECT_TRUE(table.lock()->bans.empty());
}

TEST_F(PeerTableTest, BroadcastCountsOnlyWhatTheQueuesTook) {
  add_peer(1, "8.8.8.1:1");
  add_peer(2, "8.8.8.2:1");  // left out
  add_peer(3, "8.8.8.3:1", true, 1);
  ASSERT_TRUE(table.send_to(3, msg::Verack{}));  // now full
  add_peer(4, "8.8.8.4:1").sender->close();
  std::shared_ptr<network::OutboundQueue> queues[5];
  for (uint64_t id = 1; id <= 4; ++id) queues[id] = table.sender_of(id);

  table.broadcast(msg::Ping{77}, 2);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.msgs_out; }), 1u);
  EXPECT_EQ(peek(2, [](PeerEntry& e) { return e.msgs_out; }), 0u);
  EXPECT_EQ(peek(3, [](PeerEntry& e) { return e.msgs_out; }), 1u);  // the Verack only
  EXPECT_EQ(peek(4, [](PeerEntry& e) { return e.msgs_out; }), 0u);
  EXPECT_EQ(queues[1]->size(), 1u);
  EXPECT_EQ(queues[2]->size(), 0u);
  EXPECT_EQ(queues[3]->size(), 1u);

  table.broadcast(msg::Pong{1}, std::nullopt);
  EXPECT_EQ(queues[2]->size(), 1u);
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.msgs_out; }), 2u);

  EXPECT_FALSE(table.send_to(3, msg::Ping{1}));
  EXPECT_FALSE(table.send_to(4, msg::Ping{1}));
  EXPECT_FALSE(table.send_to(9, msg::Ping{1}));
  EXPECT_EQ(table.sender_of(9), nullptr);
}

TEST_F(PeerTableTest, VersionInfoKeepsSixtyFourCharacters) {
  add_peer(1, "8.8.8.8:1", false).listen_addr = "8.8.8.8:1";
  // 70 characters, six of them two, three or four bytes long; the 65th is a two-byte one.
  const std::string wide = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // é € 😀
  const std::string agent = wide + std::string(61, 'a') + wide + "aaa";
  table.set_version_info(1, 12, agent, std::nullopt);
  const std::string kept = peek(1, [](PeerEntry& e) { return e.user_agent; });
  EXPECT_EQ(kept, wide + std::string(61, 'a'));
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.listen_addr; }), "8.8.8.8:1");
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.height; }), 12u);

  table.set_version_info(1, 3, "kzr-node/0.1.0/b", "8.8.8.8:39330");
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.user_agent; }), "kzr-node/0.1.0/b");
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.listen_addr; }), "8.8.8.8:39330");
  EXPECT_EQ(peek(1, [](PeerEntry& e) { return e.height; }), 3u);
}

TEST_F(PeerTableTest, InfosAreSortedRowsAndCountsSplitByDirection) {
  for (const uint64_t id : {7, 3, 12}) add_peer(id, "[::ffff:10.0.0.1]:39330", id != 3);
  {
    auto locked = table.lock();
    PeerEntry& e = locked->peers.at(3);
    e.listen_addr = "10.0.0.1:39330";
    e.height = 1ULL << 60;
    e.msgs_in = 5;
    e.ban_score = 20;
    e.last_block_at = 9;
    e.last_tx_at = 8;
    e.user_agent = "ua";
  }
  const auto rows = table.infos();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 3u);
  EXPECT_EQ(rows[1].id, 7u);
  EXPECT_EQ(rows[2].id, 12u);
  EXPECT_EQ(rows[0], (PeerInfo{.id = 3,
                               .addr = "[::ffff:10.0.0.1]:39330",
                               .peer_id = filled(3).to_hex(),
                               .inbound = false,
                               .height = 1ULL << 60,
                               .user_agent = "ua",
                               .listen_addr = "10.0.0.1:39330",
                               .connected_at = kStart,
                               .last_seen = kStart,
                               .ban_score = 20,
                               .msgs_in = 5,
                               .msgs_out = 0,
                               .group = "lan:10.0.0.1",
                               .last_block_at = 9,
                               .last_tx_at = 8}));
  EXPECT_EQ(rows[1].listen_addr, std::nullopt);
  EXPECT_EQ(table.counts(), (PeerCounts{.inbound = 2, .outbound = 1}));
}

TEST_F(PeerTableTest, DisconnectSignalsOnlyThatPeer) {
  auto one = add_peer(1, "8.8.8.1:1").stop;
  auto two = add_peer(2, "8.8.8.2:1").stop;
  table.disconnect(1);
  table.disconnect(5);
  EXPECT_TRUE(one->try_wait());
  EXPECT_FALSE(two->try_wait());
  EXPECT_EQ(table.counts().inbound, 2u);  // the session removes its own entry
}

TEST_F(PeerTableTest, AddressSummaryCountsTriedEntriesAndOutboundGroups) {
  add_peer(1, "8.8.1.1:1", false);
  add_peer(2, "8.8.2.2:1", false);  // same group as 1
  add_peer(3, "9.9.9.9:1", false);
  add_peer(4, "7.7.7.7:1", true);  // inbound: not counted
  {
    auto locked = table.lock();
    ASSERT_TRUE(locked->addrman.add("1.1.1.1:1", "manual", now));
    ASSERT_TRUE(locked->addrman.add("2.2.2.2:1", "manual", now));
    locked->addrman.mark_good("2.2.2.2:1", now);
  }
  EXPECT_EQ(table.addr_summary(), (AddrSummary{.entries = 2, .tried = 1, .outbound_groups = 2}));
}

TEST(TokenBucket, RefillsFractionallyUpToCapacity) {
  const MonoTime t0{};
  TokenBucket bucket = TokenBucket::full(6, 0.2, t0);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(bucket.take(1.0));
  EXPECT_FALSE(bucket.take(1.0));
  bucket.refill(t0 + milliseconds(2500));
  EXPECT_DOUBLE_EQ(bucket.tokens, 0.5);
  bucket.refill(t0 + milliseconds(1000));  // backwards: nothing accrues
  EXPECT_DOUBLE_EQ(bucket.tokens, 0.5);
  bucket.refill(t0 + seconds(1000));
  EXPECT_DOUBLE_EQ(bucket.tokens, 6.0);
  EXPECT_FALSE(bucket.take(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(bucket.take(6.5));
  EXPECT_DOUBLE_EQ(bucket.tokens, 6.0);
}

network::IpAddr ip(std::string_view text) {
  return addr(text.find(':') == text.npos ? std::string(text) + ":1"
                                          : "[" + std::string(text) + "]:1")
      .address();
}

network::IpAddr nth_ip(uint32_t n) {
  return network::IpAddr(boost::asio::ip::address_v4(0x0b000000u + n));  // 11.x.y.z
}

TEST(AcceptLimiter, SixFromOneAddressThenOneEveryFiveSeconds) {
  AcceptLimiter limiter;
  MonoTime t{};
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limiter.check(ip("8.8.8.8"), t)) << i;
  EXPECT_FALSE(limiter.check(ip("8.8.8.8"), t));
  EXPECT_TRUE(limiter.check(ip("8.8.4.4"), t));  // another address has its own bucket
  t += milliseconds(4900);
  EXPECT_FALSE(limiter.check(ip("8.8.8.8"), t));
  t += milliseconds(200);
  EXPECT_TRUE(limiter.check(ip("8.8.8.8"), t));
  EXPECT_FALSE(limiter.check(ip("8.8.8.8"), t));
  // The mapped form is the same address.
  EXPECT_FALSE(limiter.check(ip("::ffff:8.8.8.8"), t));
}

TEST(AcceptLimiter, SixtyDistinctAddressesInABurstThenTwentyASecond) {
  AcceptLimiter limiter;
  MonoTime t{};
  for (uint32_t i = 0; i < 60; ++i) EXPECT_TRUE(limiter.check(nth_ip(i), t)) << i;
  EXPECT_FALSE(limiter.check(nth_ip(60), t));
  t += milliseconds(1000);
  uint32_t passed = 0;
  for (uint32_t i = 100; i < 140; ++i) passed += limiter.check(nth_ip(i), t) ? 1 : 0;
  EXPECT_EQ(passed, 20u);
}

TEST(AcceptLimiter, LoopbackAsItArrivedIsFree) {
  AcceptLimiter limiter;
  const MonoTime t{};
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(limiter.check(ip("127.0.0.1"), t));
    EXPECT_TRUE(limiter.check(ip("127.3.2.1"), t));
    EXPECT_TRUE(limiter.check(ip("::1"), t));
  }
  EXPECT_EQ(limiter.tracked_ips(), 0u);
  // A mapped loopback address spends tokens, under its IPv4 form.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limiter.check(ip("::ffff:127.0.0.1"), t)) << i;
  EXPECT_FALSE(limiter.check(ip("::ffff:127.0.0.1"), t));
  EXPECT_EQ(limiter.tracked_ips(), 1u);
  // The global bucket paid for those seven: 53 distinct addresses are left in this instant.
  for (uint32_t i = 0; i < 53; ++i) EXPECT_TRUE(limiter.check(nth_ip(i), t)) << i;
  EXPECT_FALSE(limiter.check(nth_ip(53), t));
}

TEST(AcceptLimiter, PerAddressMapStartsOverPastItsLimit) {
  AcceptLimiter limiter;
  MonoTime t{};
  for (uint32_t i = 0; i < 4095; ++i) {
    t += seconds(1);  // keeps the global bucket full
    ASSERT_TRUE(limiter.check(nth_ip(i), t));
  }
  EXPECT_EQ(limiter.tracked_ips(), 4095u);
  EXPECT_TRUE(limiter.check(nth_ip(4095), t));
  EXPECT_EQ(limiter.tracked_ips(), 4096u);
  // Past 4095 entries the next check empties the map before taking its own bucket.
  EXPECT_TRUE(limiter.check(nth_ip(7), t));
  EXPECT_EQ(limiter.tracked_ips(), 1u);
}

// Anyone can present the node's public key, so claimed own addresses are bounded.
TEST(PeerTableState, OwnAddressesStopAtTheirLimit) {
  PeerTableState state;
  for (uint32_t i = 0; i < kMaxSelfIps; ++i) ASSERT_TRUE(state.add_self_ip(nth_ip(i)));
  EXPECT_FALSE(state.add_self_ip(nth_ip(0))) << "already known";
  EXPECT_FALSE(state.add_self_ip(nth_ip(kMaxSelfIps))) << "past the limit";
  EXPECT_EQ(state.self_ips.size(), kMaxSelfIps);
  EXPECT_FALSE(state.self_ips.contains(nth_ip(kMaxSelfIps)));
}

}  // namespace
}  // namespace kzr::node::p2p
