/*
 * Tests the resolution of configured peer names into dial requests. FakeResolver answers from a
 * table guarded by a mutex and counts its calls. PeerNamesTest::pass runs one resolve_peer_names
 * coroutine to its end and keeps the ResolvedNames it returns. That result is handed to the next
 * pass, so each pass compares against what the previous one learned. Results are read from the
 * node's event log and from the peer table's anchors. The last tests cover p2p_startup_task's
 * first pass and how resolve_peer_name parses names with the system resolver.
 */
#include "kzr/node/p2p/peer_names.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/node_fixture.h"
#include "support/wait_bounds.h"

namespace kzr::node::p2p {
namespace {

using Texts = std::vector<std::string>;

// Answers from a table the test edits between passes; runs on the blocking pool.
struct FakeResolver {
  // Guards both `answers` and `calls`: the resolver runs on the blocking pool while the test edits
  // the table from its own thread.
  std::mutex mutex;
  std::map<std::string, ResolveResult> answers;
  int calls = 0;

  void set(const std::string& name, ResolveResult result) {
    std::lock_guard lock(mutex);
    answers.insert_or_assign(name, std::move(result));
  }
  // The returned function holds its own shared_ptr, so the fake lives as long as any call still
  // running.
  [[nodiscard]] static PeerResolver resolver(std::shared_ptr<FakeResolver> self) {
    return [self](const std::string& name) -> ResolveResult {
      std::lock_guard lock(self->mutex);
      ++self->calls;
      const auto it = self->answers.find(name);
      // A name never set fails with "unknown name" rather than resolving to nothing.
      if (it == self->answers.end()) return std::unexpected("unknown name");
      return it->second;
    };
  }
};

std::vector<network::SocketAddr> addrs(const Texts& texts) {
  std::vector<network::SocketAddr> out;
  // The parse result is dereferenced unchecked, so every text must be a valid socket address.
  for (const std::string& text : texts) out.push_back(*network::parse_socket_addr(text));
  return out;
}

class PeerNamesTest : public testing::NodeFixture {
 protected:
  // One pass over `names`, run to its end.
  void pass(const Texts& names) {
    // The completion handler stores the pass's result as `remembered` for the next pass; an
    // exception fails the test.
    boost::asio::co_spawn(io,
                          resolve_peer_names(node, names, FakeResolver::resolver(fake), remembered),
                          [this](std::exception_ptr error, ResolvedNames result) {
                            ASSERT_FALSE(error);
                            remembered = std::move(result);
                          });
    // A previous run() left the context stopped, and it will not run again until it is restarted.
    io.restart();
    io.run();
  }
  Texts anchors() { return node->peer_table.lock()->anchors; }
  void clear_anchors() { node->peer_table.lock()->anchors.clear(); }

  std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>();
  ResolvedNames remembered;
};

TEST_F(PeerNamesTest, NewAddressesAreAnnouncedAndAskedForOnce) {
  const std::string name = "seed.example:39330";
  fake->set(name, addrs({"5.6.7.8:39330", "1.2.3.4:39330"}));
  uint64_t seq = last_seq();
  pass({name});
  auto events = events_after(seq);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].kind, "seed_resolved");
  EXPECT_EQ(events[0].level, "info");
  // The message and data list the addresses sorted, while the anchors below keep the resolver's
  // order.
  EXPECT_EQ(events[0].message, "seed.example:39330 resolved to 1.2.3.4:39330, 5.6.7.8:39330");
  EXPECT_EQ(events[0].data,
            (nlohmann::json{{"name", name}, {"addrs", {"1.2.3.4:39330", "5.6.7.8:39330"}}}));
  // Each went through request_connect: dialled first, as an operator-given address.
  EXPECT_EQ(anchors(), (Texts{"5.6.7.8:39330", "1.2.3.4:39330"}));
  EXPECT_EQ(node->peer_table.lock()->addrman.find("1.2.3.4:39330")->source, kManualSource);

  // The same answer again: nothing.
  clear_anchors();
  seq = last_seq();
  // An unchanged answer emits no event and dials nothing.
  pass({name});
  EXPECT_TRUE(events_after(seq).empty());
  EXPECT_EQ(anchors(), Texts{});

  // One address changed: announced again, only the new one asked for.
  fake->set(name, addrs({"1.2.3.4:39330", "9.9.9.9:39330"}));
  seq = last_seq();
  pass({name});
  events = events_after(seq);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "seed.example:39330 resolved to 1.2.3.4:39330, 9.9.9.9:39330");
  EXPECT_EQ(anchors(), Texts{"9.9.9.9:39330"});
}

TEST_F(PeerNamesTest, FailuresAreRecordedAtEveryPassAndKeepTheRememberedSet) {
  const std::string name = "seed.example:1";
  fake->set(name, addrs({"1.2.3.4:1"}));
  pass({name, "10.0.0.5:39330"});
  EXPECT_EQ(fake->calls, 1);  // the literal address needs no resolver
  // The anchors follow the order of `names`, so the literal address comes before the resolved one.
  EXPECT_EQ(anchors(), (Texts{"10.0.0.5:39330", "1.2.3.4:1"}));
  clear_anchors();

  fake->set(name, std::unexpected("Name or service not known"));
  const uint64_t seq = last_seq();
  // Each failing pass emits its own warning, and the remembered set from the first pass is kept.
  pass({name});
  pass({name});
  const auto events = events_after(seq);
  ASSERT_EQ(events.size(), 2U);
  for (const EventEntry& e : events) {
    EXPECT_EQ(e.kind, "seed_resolve_failed");
    EXPECT_EQ(e.level, "warn");
    EXPECT_EQ(e.message, "could not resolve peer seed.example:1: Name or service not known");
    EXPECT_EQ(e.data, (nlohmann::json{{"name", name}, {"error", "Name or service not known"}}));
  }
  // Back with the old answer: it was remembered, so nothing happens.
  fake->set(name, addrs({"1.2.3.4:1"}));
  // The answer equals the remembered set, so no event and no dial follow; the count stays at the
  // two failures.
  pass({name});
  EXPECT_EQ(events_after(seq).size(), 2U);
  EXPECT_EQ(anchors(), Texts{});
}

TEST_F(PeerNamesTest, TheTaskMakesItsFirstPassAtOnce) {
  fake->set("seed.example:7", addrs({"7.7.7.7:7"}));
  boost::asio::co_spawn(io,
                        p2p_startup_task(node, {"seed.example:7"}, FakeResolver::resolver(fake)),
                        boost::asio::detached);
  io.restart();
  // Far below the interval between passes, so only the first pass can have filled the anchors.
  static_assert(testing::kIoWait < kPeerNamesInterval);
  const auto deadline = std::chrono::steady_clock::now() + testing::kIoWait;
  // Runs the context in 20 ms slices until the anchors fill or kIoWait elapses.
  while (anchors().empty() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(anchors(), Texts{"7.7.7.7:7"});
  // The latest event in the whole log is the first pass's announcement.
  EXPECT_EQ(kinds_after(0).back(), "seed_resolved");
}

TEST(ResolvePeerName, LocalhostWithTheSystemResolver) {
  const auto resolved = resolve_peer_name("localhost:39330");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  Texts texts;
  for (const network::SocketAddr& addr : *resolved)
    texts.push_back(network::format_socket_addr(addr));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1:39330"), texts.end())
      << ::testing::PrintToString(texts);
}

TEST(ResolvePeerName, MalformedNamesFailWithoutALookup) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost", "invalid socket address"},   {"localhost:", "invalid port value"},
      {"localhost:65536", "invalid port value"}, {"localhost:-1", "invalid port value"},
      {"localhost:1x", "invalid port value"},    {"localhost: 1", "invalid port value"},
  };
  for (const auto& [name, error] : cases) {
    const auto resolved = resolve_peer_name(name);
    ASSERT_FALSE(resolved.has_value()) << name;
    EXPECT_EQ(resolved.error(), error) << name;
  }
  // Split at the last colon, leading zeros allowed.
  const auto ok = resolve_peer_name("localhost:0065535");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->front().port(), 65535);
}

}  // namespace
}  // namespace kzr::node::p2p
