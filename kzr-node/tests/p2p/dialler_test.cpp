#include "kzr/node/p2p/dialler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kzr::node::p2p {
namespace {

using Texts = std::vector<std::string>;

constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kSeed = 0x1234'5678'9abc'def1;

network::SocketAddr addr(std::string_view text) {
  const auto parsed = network::parse_socket_addr(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(network::SocketAddr{});
}

// A table on a fixed clock, filled by hand; nothing is ever dialled.
class SelectDialsTest : public ::testing::Test {
 protected:
  void peer(uint64_t id, std::string_view address, bool inbound,
            std::optional<std::string> listen = std::nullopt) {
    PeerEntry entry;
    entry.id = id;
    entry.addr = addr(address);
    entry.inbound = inbound;
    entry.listen_addr = std::move(listen);
    table.lock()->peers.insert_or_assign(id, std::move(entry));
  }
  // Book entries in distinct public groups 30.{first}.x .. 30.{first + count - 1}.x.
  void book(int first, int count, std::string_view source = "v4:99.1") {
    auto locked = table.lock();
    for (int i = first; i < first + count; ++i) {
      ASSERT_TRUE(locked->addrman.add("30." + std::to_string(i) + ".0.1:39330", source, kNow - 1));
    }
  }
  void anchor(std::string_view text, std::string_view source = kManualSource) {
    auto locked = table.lock();
    locked->addrman.add(text, source, kNow - 1);
    locked->anchors.emplace_back(text);
  }
  Texts select(uint64_t max_outbound, bool stale = false) {
    return select_dials(table, DialSettings{max_outbound, own}, stale, kNow, state);
  }

  PeerTable table{[] { return kNow; }};
  network::SocketAddr own = addr("127.0.0.1:39330");
  uint64_t state = kSeed;
};

TEST_F(SelectDialsTest, FreeSlotsCountEachOutboundConnectionOnce) {
  book(1, 12);
  struct Case {
    const char* name;
    uint64_t max_outbound;
    bool stale;
    int outbound_peers;  // registered, their texts still in `dialing`
    int dials;           // in `dialing` without a peer yet
    size_t selected;
  };
  const std::vector<Case> cases = {
      {"no outbound at all, even when stale", 0, true, 0, 0, 0},
      {"four connected of eight", 8, false, 4, 0, 4},
      {"eight connected", 8, false, 8, 0, 0},
      {"two connected, two connecting", 8, false, 2, 2, 4},
      {"stale tip adds exactly one", 8, true, 4, 0, 5},
      {"stale tip on a full node", 2, true, 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto locked = table.lock();
      locked->peers.clear();
      locked->dialing.clear();
    }
    for (int i = 0; i < c.outbound_peers; ++i) {
      const std::string text = "20." + std::to_string(i) + ".0.1:39330";
      peer(static_cast<uint64_t>(i) + 1, text, false, text);
      table.lock()->dialing.insert(text);
    }
    for (int i = 0; i < c.dials; ++i)
      table.lock()->dialing.insert("21.0.0." + std::to_string(i) + ":1");
    const Texts chosen = select(c.max_outbound, c.stale);
    EXPECT_EQ(chosen.size(), c.selected);
    // Undo the choice so that every case sees the whole book again.
    auto locked = table.lock();
    for (const std::string& text : chosen) locked->addrman.find(text)->last_try = 0;
  }
}

TEST_F(SelectDialsTest, AnchorsWaitOutTheirBackOffButManualOnesAtMostAMinute) {
  for (const char* source : {"v4:99.1", "manual"}) {
    SCOPED_TRACE(source);
    table.lock()->addrman = AddrMan{};
    anchor("40.1.0.1:1", source);
    {
      auto locked = table.lock();
      AddrInfo* info = locked->addrman.find("40.1.0.1:1");
      info->failures = 3;  // 80 s, capped at 60 s for "manual"
      info->last_try = kNow - 50;
    }
    EXPECT_EQ(select(8), Texts{});
    table.lock()->addrman.find("40.1.0.1:1")->last_try = kNow - 70;
    EXPECT_EQ(select(8), source == std::string_view("manual") ? Texts{"40.1.0.1:1"} : Texts{});
    table.lock()->anchors.clear();
    table.lock()->dialing.clear();
  }
}

TEST_F(SelectDialsTest, AtMostOneAnchorPerPublicGroup) {
  anchor("1.2.0.1:1");
  anchor("1.2.0.2:1");
  anchor("10.0.0.1:1");
  anchor("10.0.0.2:1");
  EXPECT_EQ(select(8), (Texts{"1.2.0.1:1", "10.0.0.1:1", "10.0.0.2:1"}));
  // The other one of the group waits for a later round.
  EXPECT_EQ(table.lock()->anchors, Texts{"1.2.0.2:1"});
  // A group already used by a connection being dialled counts too.
  table.lock()->dialing.insert("1.2.9.9:1");
  table.lock()->dialing.erase("1.2.0.1:1");
  EXPECT_EQ(select(8), Texts{});
}

TEST_F(SelectDialsTest, ConnectedAndOwnAddressesAreSkippedAndStayListed) {
  anchor("50.1.0.1:1");         // a peer's address
  anchor("50.2.0.1:1");         // a peer's listen address
  anchor("127.0.0.1:39330");    // our own listen address
  anchor("192.168.7.7:39330");  // our own IP, learned from a dial to ourselves
  anchor("50.3.0.1:1");
  peer(1, "50.1.0.1:1", true);
  peer(2, "60.0.0.1:5000", true, "50.2.0.1:1");
  table.lock()->self_ips.insert(addr("192.168.7.7:1").address());

  EXPECT_EQ(select(8), Texts{"50.3.0.1:1"});
  EXPECT_EQ(table.lock()->anchors,
            (Texts{"50.1.0.1:1", "50.2.0.1:1", "127.0.0.1:39330", "192.168.7.7:39330"}));
}

TEST_F(SelectDialsTest, AnchorsFirstThenTheBookAndEveryChoiceIsMarked) {
  book(1, 6);
  anchor("45.1.0.1:1");
  anchor("45.2.0.1:1");
  table.lock()->addrman.find("45.2.0.1:1")->last_try = kNow - 10'000;
  anchor("45.3.0.1:1");
  table.lock()->anchors.emplace_back("45.4.0.1:1");  // not in the book: skipped, kept

  const Texts chosen = select(4);
  ASSERT_EQ(chosen.size(), 4U);
  EXPECT_EQ((Texts{chosen.begin(), chosen.begin() + 3}),
            (Texts{"45.1.0.1:1", "45.2.0.1:1", "45.3.0.1:1"}));
  EXPECT_TRUE(chosen[3].starts_with("30."));
  EXPECT_NE(state, kSeed);  // the book's choice drew from the random state

  auto locked = table.lock();
  EXPECT_EQ(locked->anchors, Texts{"45.4.0.1:1"});
  EXPECT_EQ(locked->dialing.size(), 4U);
  for (const std::string& text : chosen) {
    EXPECT_TRUE(locked->dialing.contains(text)) << text;
    EXPECT_EQ(locked->addrman.find(text)->last_try, kNow) << text;
  }
}

TEST(TipIsStale, AgeAgainstFifteenTargetTimes) {
  struct Case {
    std::optional<uint64_t> tip_time;
    uint64_t now;
    uint64_t target;
    bool stale;
  };
  const std::vector<Case> cases = {
      {1'000, 1'000 + 15 * 60, 60, false},
      {1'000, 1'000 + 15 * 60 + 1, 60, true},
      {1'000, 1'016, 0, true},  // a target of 0 counts as 1 s
      {1'000, 1'015, 0, false},
      {5'000, 1'000, 60, false},  // from the future: age 0
      {std::nullopt, 1'000'000, 60, false},
      {0, UINT64_MAX, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tip_is_stale(c.tip_time, c.now, c.target), c.stale)
        << c.tip_time.value_or(0) << " " << c.now << " " << c.target;
  }
}

}  // namespace
}  // namespace kzr::node::p2p
