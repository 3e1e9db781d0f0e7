#include "kzr/node/p2p/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kzr/node/p2p/addr_files.h"
#include "kzr/storage/queries.h"
#include "support/manual_clock.h"
#include "support/node_fixture.h"

namespace kzr::node::p2p {
namespace {

using testing::ManualClock;
namespace msg = network::msg;

constexpr uint64_t kStart = 1'700'000'000;

// The monotonic time that goes with Unix time `unix` in these tests: both clocks move together.
MonoTime at(uint64_t unix) { return MonoTime(std::chrono::seconds(unix)); }

// The scan over peers put straight into a table state.
class StallScanTest : public ::testing::Test {
 protected:
  PeerEntry& peer(uint64_t id, uint64_t height) {
    PeerEntry entry;
    entry.id = id;
    entry.height = height;
    return state.peers.insert_or_assign(id, std::move(entry)).first->second;
  }

  PeerTableState state;
};

TEST_F(StallScanTest, AsksOncePerMinuteAndGivesUpAfterThreeUnansweredRequests) {
  PeerEntry& tall = peer(1, 100);
  EXPECT_EQ(stall_scan(state, 90, kStart, at(kStart)), 1U);
  EXPECT_EQ(tall.sync_req_at, kStart);
  // Not again while the request is open.
  EXPECT_EQ(stall_scan(state, 90, kStart + 5, at(kStart + 5)), std::nullopt);
  EXPECT_EQ(stall_scan(state, 90, kStart + 59, at(kStart + 59)), std::nullopt);

  // Each unanswered minute is a stall, and the peer is asked again on the same scan.
  EXPECT_EQ(stall_scan(state, 90, kStart + 60, at(kStart + 60)), 1U);
  EXPECT_EQ(tall.stalls, 1U);
  EXPECT_EQ(tall.sync_req_at, kStart + 60);
  EXPECT_EQ(stall_scan(state, 90, kStart + 120, at(kStart + 120)), 1U);
  EXPECT_EQ(tall.stalls, 2U);
  // The third: its claim is lowered to our height and it is no longer asked.
  EXPECT_EQ(stall_scan(state, 90, kStart + 180, at(kStart + 180)), std::nullopt);
  EXPECT_EQ(tall.stalls, 3U);
  EXPECT_EQ(tall.height, 90U);
  EXPECT_EQ(tall.sync_req_at, 0U);
  EXPECT_EQ(stall_scan(state, 90, kStart + 240, at(kStart + 240)), std::nullopt);
}

TEST_F(StallScanTest, ABlockDeliveredAfterTheRequestIsNoStall) {
  PeerEntry& tall = peer(1, 100);
  ASSERT_EQ(stall_scan(state, 90, kStart, at(kStart)), 1U);
  tall.last_block_at = kStart;  // not earlier than the request
  EXPECT_EQ(stall_scan(state, 90, kStart + 60, at(kStart + 60)), 1U);
  EXPECT_EQ(tall.stalls, 0U);

  // A peer that fell back to our height while the request was open is not blamed either.
  tall.height = 90;
  EXPECT_EQ(stall_scan(state, 90, kStart + 120, at(kStart + 120)), std::nullopt);
  EXPECT_EQ(tall.stalls, 0U);
}

TEST_F(StallScanTest, ChoosesFewestStallsThenTallestThenSmallestId) {
  struct Case {
    const char* name;
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> peers;  // id, height, stalls
    std::optional<uint64_t> chosen;
  };
  const std::vector<Case> cases = {
      {"taller wins", {{1, 100, 0}, {2, 120, 0}}, 2},
      {"equal heights: smaller id", {{7, 100, 0}, {3, 100, 0}, {5, 100, 0}}, 3},
      {"fewer stalls beat height", {{1, 500, 2}, {2, 95, 1}}, 2},
      {"not ahead of us", {{1, 90, 0}, {2, 80, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.peers.clear();
    for (const auto& [id, height, stalls] : c.peers) peer(id, height).stalls = stalls;
    EXPECT_EQ(stall_scan(state, 90, kStart, at(kStart)), c.chosen);
  }
}

TEST_F(StallScanTest, PeersWithBlocksInFlightAreNeverChosenUntilTheRequestExpires) {
  PeerEntry& busy = peer(1, 200);
  std::vector<crypto::Hash256> asked{crypto::Hash256{}};
  busy.requested.ask(asked, at(kStart));
  peer(2, 100);
  EXPECT_EQ(stall_scan(state, 90, kStart + 119, at(kStart + 119)), 2U);
  EXPECT_EQ(busy.in_flight(), 1U);
  EXPECT_EQ(busy.sync_req_at, 0U);

  // 120 seconds from its ask without an answer: the request expires, the peer can be asked
  // again, and a copy that still arrives counts as requested.
  EXPECT_EQ(stall_scan(state, 90, kStart + 120, at(kStart + 120)), 1U);
  EXPECT_EQ(busy.in_flight(), 0U);
  EXPECT_FALSE(busy.requested.live(crypto::Hash256{}));
  EXPECT_EQ(busy.requested.copies(crypto::Hash256{}), 1U);
  // Asked of nobody again for another 120 seconds, it is forgotten.
  (void)stall_scan(state, 90, kStart + 240, at(kStart + 240));
  EXPECT_TRUE(busy.requested.empty());
}

TEST_F(StallScanTest, AClockSetBackSettlesAndExpiresNothing) {
  PeerEntry& busy = peer(1, 200);
  std::vector<crypto::Hash256> hashes{crypto::Hash256{}};
  busy.requested.ask(hashes, at(kStart));
  PeerEntry& asked = peer(2, 100);
  asked.sync_req_at = kStart;
  EXPECT_EQ(stall_scan(state, 90, kStart - 1'000, at(kStart - 1'000)), std::nullopt);
  EXPECT_EQ(busy.in_flight(), 1U);
  EXPECT_EQ(asked.sync_req_at, kStart);
  EXPECT_EQ(asked.stalls, 0U);
}

// The timer's ticks driven one by one on a node whose peer table reads a hand-set clock that
// moves 5 seconds per tick.
class TimerTickTest : public testing::NodeFixture {
 protected:
  TimerTickTest() : TimerTickTest(ManualClock(kStart)) {}

  void tick(uint64_t ticks) {
    clock.set(kStart + 5 * ticks);
    boost::asio::co_spawn(io, timer_tick(node, ticks), boost::asio::detached);
    io.restart();
    io.run();
  }

  [[nodiscard]] std::optional<std::string> peers_file() const {
    std::ifstream in(dir.path() / "peers.json");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ManualClock clock;

 private:
  explicit TimerTickTest(ManualClock c) : NodeFixture(c.clock()), clock(std::move(c)) {}
};

TEST_F(TimerTickTest, TicksOneToOneHundredThirty) {
  add_peer(1);  // at our height: pinged only
  add_peer(2);
  node->peer_table.lock()->peers.at(2).height = 100;
  {
    auto locked = node->peer_table.lock();
    locked->bans.insert_or_assign("ip:1.2.3.4", kStart + 30);     // expired from tick 6 on
    locked->bans.insert_or_assign("ip:5.6.7.8", kStart + 9'999);  // still in force at the end
  }
  const auto genesis = storage::chain_tip(*node->chain);
  ASSERT_TRUE(genesis.has_value());
  ASSERT_EQ(genesis->record.header.height, 0U);

  std::vector<uint64_t> nonces;
  std::vector<uint64_t> asked_at;  // ticks at which peer 2 got GetBlocks
  std::optional<std::string> saved_at_60;
  for (uint64_t t = 1; t <= 130; ++t) {
    tick(t);
    for (const network::NetMessage& m : drain(1)) {
      ASSERT_TRUE(std::holds_alternative<msg::Ping>(m)) << "tick " << t;
      nonces.push_back(std::get<msg::Ping>(m).nonce);
    }
    size_t pings = 0;
    for (const network::NetMessage& m : drain(2)) {
      if (const auto* blocks = std::get_if<msg::GetBlocks>(&m)) {
        EXPECT_EQ(blocks->locator, std::vector{genesis->hash});
        asked_at.push_back(t);
      } else {
        ASSERT_TRUE(std::holds_alternative<msg::Ping>(m));
        ++pings;
      }
    }
    EXPECT_EQ(pings, t % 6 == 0 ? 1U : 0U) << "tick " << t;

    if (t < 60) {
      EXPECT_EQ(peers_file(), std::nullopt) << "tick " << t;
    }
    if (t == 60) {
      saved_at_60 = peers_file();
      ASSERT_EQ(saved_at_60, "[]");
      add_address_locked(node->peer_table, "10.9.9.9:39330");
    }
    if (t > 60 && t < 120) {
      EXPECT_EQ(peers_file(), saved_at_60) << "tick " << t;
    }
    if (t == 120) {
      ASSERT_TRUE(peers_file().has_value());
      EXPECT_NE(peers_file()->find("10.9.9.9:39330"), std::string::npos);
    }

    if (t == 11 || t == 12) {
      const bool expired_kept = node->peer_table.lock()->bans.contains("ip:1.2.3.4");
      EXPECT_EQ(expired_kept, t == 11);
      EXPECT_TRUE(node->peer_table.lock()->bans.contains("ip:5.6.7.8"));
    }
  }
  std::vector<uint64_t> expected_nonces;
  for (uint64_t n = 6; n <= 130; n += 6) expected_nonces.push_back(n);
  EXPECT_EQ(nonces, expected_nonces);
  // Asked at once, then again every 60 s (12 ticks) without an answer, until the third stall
  // lowers its height to ours.
  EXPECT_EQ(asked_at, (std::vector<uint64_t>{1, 13, 25}));
  EXPECT_EQ(node->peer_table.lock()->peers.at(2).height, 0U);
}

}  // namespace
}  // namespace kzr::node::p2p
