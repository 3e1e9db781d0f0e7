// The node's stop closes its peer sessions: every registered session and its writer end before
// the runtime goes, and none registers behind the stop.
#include <gtest/gtest.h>

#include <string>

#include "startup.h"
#include "support/p2p_fixture.h"
#include "support/wait_bounds.h"

namespace kzr::node::p2p {
namespace {

using namespace testing;

TEST(StopSessions, EverySessionEndsAndNoneRegistersAfterTheStop) {
  P2pNet net;
  TestNode& a = net.add_node({.name = "alpha"});
  TestNode& b = net.add_node({.name = "beta"});
  TestNode& c = net.add_node({.name = "gamma"});
  net.dial(b, a.listen_addr());
  net.dial(a, c.listen_addr());
  ASSERT_TRUE(net.run_until([&] { return a.rows().size() == 2; }));

  // The close's own bound only catches a hang; it stays below `await`'s.
  EXPECT_TRUE(net.await(close_peer_sessions(a.node, kIoWait)));
  EXPECT_TRUE(a.rows().empty());
  EXPECT_EQ(a.events("peer_disconnected").size(), 2u);
  EXPECT_TRUE(net.wait_event(b, "peer_disconnected").has_value());
  EXPECT_TRUE(net.wait_event(c, "peer_disconnected").has_value());

  // A handshake that completes after the stop is turned away: the other side sees the
  // connection end, the stopped node registers nothing.
  const uint64_t seen = b.last_seq();
  net.dial(b, a.listen_addr());
  EXPECT_TRUE(net.wait_event(b, "peer_disconnected", seen).has_value());
  EXPECT_TRUE(a.rows().empty());
  EXPECT_EQ(a.events("peer_connected").size(), 2u);
}

}  // namespace
}  // namespace kzr::node::p2p
