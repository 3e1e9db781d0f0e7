/*
 * Tests inbound admission and the binding of the peer-to-peer listener. AdmitTest runs
 * admit_connection against a PeerTable whose wall clock is fixed and whose monotonic clock the
 * test moves by hand. It also plays the session's part, lowering the pending counters when a
 * handshake ends. Between them the tests cover an inbound limit of zero, bans, a per-IP cap of two
 * pending handshakes with loopback exempt, a global cap of 64, and per-IP and global token
 * buckets. The last test checks the socket options that bind_p2p_listener sets and the error it
 * returns for a port in use.
 */
#include "kzr/node/p2p/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace kzr::node::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A parse failure fails the test, but whatever make_address returned is still handed back, so the
// caller goes on.
network::IpAddr ip(std::string_view text) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(text, error);
  EXPECT_FALSE(error) << text;
  return parsed;
}

// A table whose monotonic clock the test moves by hand.
class AdmitTest : public ::testing::Test {
 protected:
  bool admit(std::string_view address, uint64_t max_inbound = 32) {
    return admit_connection(table, ip(address), max_inbound);
  }
  // The session's part: the handshake of one connection from `address` ended.
  void handshake_ended(std::string_view address) {
    // Precondition: a handshake from `address` must be pending, since the iterator is used without
    // a check. The per-IP key is the unmapped form, as admission uses it.
    auto locked = table.lock();
    --locked->pending_inbound;
    const auto it = locked->pending_by_ip.find(network::unmap_ip(ip(address)));
    // Erasing at zero lets pending() report 0 through its not-found branch.
    if (--it->second == 0) locked->pending_by_ip.erase(it);
  }
  size_t pending(std::string_view address) {
    auto locked = table.lock();
    const auto it = locked->pending_by_ip.find(network::unmap_ip(ip(address)));
    return it == locked->pending_by_ip.end() ? 0 : it->second;
  }

  // The tests only ever add to this clock, so each bucket's refill is measured from this point.
  MonoTime mono = MonoTime{} + std::chrono::hours(1);
  // The wall clock is fixed at 1'700'000'000; ban expiries are compared against it.
  PeerTable table{[] { return uint64_t{1'700'000'000}; }, [this] { return mono; }};
};

TEST_F(AdmitTest, NoInboundPeersAtAllNotEvenFromLoopback) {
  EXPECT_FALSE(admit("127.0.0.1", 0));
  EXPECT_FALSE(admit("::1", 0));
  EXPECT_FALSE(admit("8.8.8.8", 0));
  EXPECT_EQ(table.lock()->pending_inbound, 0U);
}

TEST_F(AdmitTest, TwoPendingHandshakesPerRoutableIpButLoopbackIsExempt) {
  EXPECT_TRUE(admit("8.8.8.8"));
  EXPECT_TRUE(admit("8.8.8.8"));
  EXPECT_FALSE(admit("8.8.8.8"));
  EXPECT_EQ(pending("8.8.8.8"), 2U);
  // The mapped form of the same IP counts under it.
  EXPECT_FALSE(admit("::ffff:8.8.8.8"));
  EXPECT_TRUE(admit("8.8.4.4"));

  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admit("127.0.0.1"));
  EXPECT_EQ(pending("127.0.0.1"), 5U);
  // Loopback as it arrived only: a mapped loopback address is not exempt.
  EXPECT_FALSE(admit("::ffff:127.0.0.1"));
  EXPECT_EQ(table.lock()->pending_inbound, 8U);

  handshake_ended("8.8.8.8");
  EXPECT_TRUE(admit("8.8.8.8"));
}

TEST_F(AdmitTest, SixtyFifthPendingHandshakeIsRefusedWhateverItsAddress) {
  // Loopback is free of the per-IP cap but still counts toward the global 64.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(admit("127.0.0.1")) << i;
  EXPECT_FALSE(admit("127.0.0.1"));
  EXPECT_FALSE(admit("9.9.9.9"));
  handshake_ended("127.0.0.1");
  EXPECT_TRUE(admit("9.9.9.9"));
}

TEST_F(AdmitTest, PerIpBucketSixThenOneEveryFiveSeconds) {
  // Ending each handshake at once keeps the pending cap out of play, so only the bucket's six
  // tokens are spent.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(admit("8.8.8.8")) << i;
    handshake_ended("8.8.8.8");
  }
  EXPECT_FALSE(admit("8.8.8.8"));
  // At one token every five seconds, 4.9 s accrues too little and 5.1 s accrues one token.
  mono += milliseconds(4'900);
  EXPECT_FALSE(admit("8.8.8.8"));
  mono += milliseconds(200);
  EXPECT_TRUE(admit("8.8.8.8"));
  // Other IPs have buckets of their own.
  EXPECT_TRUE(admit("8.8.4.4"));
}

TEST_F(AdmitTest, GlobalBucketSixtyAtOnceThenTwentyASecond) {
  const auto routable = [](int i) {
    // The last octet runs from 1 to 250 with the third octet carrying over, so every attempt uses
    // a fresh IP and no per-IP bucket can refuse.
    return "11.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  };
  // Each handshake ends at once, so only the buckets can refuse.
  const auto attempt = [&](int i) {
    if (!admit(routable(i))) return false;
    handshake_ended(routable(i));
    return true;
  };
  int n = 0;
  for (; n < 60; ++n) ASSERT_TRUE(attempt(n)) << n;
  // The refused 61st attempt still uses up its address index.
  EXPECT_FALSE(attempt(n++));
  mono += seconds(1);
  int passed = 0;
  for (int i = 0; i < 30; ++i) passed += attempt(n++) ? 1 : 0;
  // One second refills 20 global tokens, so exactly 20 of the 30 pass.
  EXPECT_EQ(passed, 20);
}

TEST_F(AdmitTest, ABannedIpIsRefusedBeforeTheLimiterSpendsAnything) {
  // The ban expires 60 s after the fixed wall clock, so it is in force for the whole test.
  table.lock()->bans.insert_or_assign("ip:8.8.8.8", uint64_t{1'700'000'000} + 60);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(admit("8.8.8.8"));
  EXPECT_FALSE(admit("::ffff:8.8.8.8"));
  auto locked = table.lock();
  EXPECT_EQ(locked->accept_limiter.tracked_ips(), 0U);
  EXPECT_EQ(locked->pending_inbound, 0U);
  // All 60 global tokens are still there.
  for (int i = 0; i < 60; ++i) {
    // The lock from above is still held here, so the state-level admit_inbound is called with the
    // monotonic time passed in.
    ASSERT_TRUE(admit_inbound(*locked, ip("12.0.0." + std::to_string(i + 1)), 32, mono)) << i;
  }
}

TEST(BindP2pListener, IPv6ListenersAreIPv6OnlyAndAddressesAreReusable) {
  boost::asio::io_context io;
  // Port 0 lets the operating system choose a free port.
  auto v6 = bind_p2p_listener(io.get_executor(), *network::parse_socket_addr("[::1]:0"));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message();
  boost::asio::ip::v6_only only;
  v6->get_option(only);
  EXPECT_TRUE(only.value());

  auto v4 = bind_p2p_listener(io.get_executor(), *network::parse_socket_addr("127.0.0.1:0"));
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  boost::asio::socket_base::reuse_address reuse;
  v4->get_option(reuse);
  EXPECT_TRUE(reuse.value());

  // A port in use is the operating system's error.
  const auto taken = bind_p2p_listener(io.get_executor(), v4->local_endpoint());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), std::errc::address_in_use);
}

}  // namespace
}  // namespace kzr::node::p2p
