/*
 * Tests that request_connect puts the canonical form of a socket address text once at the front of
 * the table's anchors and records it in addrman as a manual entry. A repeated request clears its
 * back-off but keeps its history. Text that does not parse as a numeric socket address changes
 * nothing.
 */
#include "kzr/node/p2p/request_connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzr/node/p2p/peer_table.h"

namespace kzr::node::p2p {
namespace {

using Texts = std::vector<std::string>;

TEST(RequestConnect, ListsTheCanonicalTextOnceAtTheFrontWithoutBackOff) {
  uint64_t now = 1'000;
  // The clock captures now by reference, so later assignments to now move the table's time.
  PeerTable table([&] { return now; });
  table.lock()->anchors = {"1.2.3.4:39330"};

  request_connect(table, "10.0.0.5:39330");
  {
    auto locked = table.lock();
    EXPECT_EQ(locked->anchors, (Texts{"10.0.0.5:39330", "1.2.3.4:39330"}));
    const AddrInfo* info = locked->addrman.find("10.0.0.5:39330");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->source, kManualSource);
    EXPECT_EQ(info->added, 1'000U);
    // Sets last_try to 2000 so the second request has a back-off to clear.
    locked->addrman.mark_failed("10.0.0.5:39330", 2'000);
    EXPECT_EQ(info->last_try, 2'000U);
  }

  // Asked again after a failed attempt: not listed twice, and tried again at once.
  now = 3'000;
  request_connect(table, "10.0.0.5:39330");
  {
    auto locked = table.lock();
    EXPECT_EQ(locked->anchors, (Texts{"10.0.0.5:39330", "1.2.3.4:39330"}));
    const AddrInfo* info = locked->addrman.find("10.0.0.5:39330");
    ASSERT_NE(info, nullptr);
    // last_try returns to 0 so it is tried at once, while failures and added keep their recorded
    // values.
    EXPECT_EQ(info->last_try, 0U);
    EXPECT_EQ(info->failures, 1U);
    EXPECT_EQ(info->added, 1'000U);
  }

  // An IPv6 text is listed in its canonical form, so another spelling is the same address.
  request_connect(table, "[0:0::1]:39330");
  request_connect(table, "[::1]:39330");
  auto locked = table.lock();
  EXPECT_EQ(locked->anchors, (Texts{"[::1]:39330", "10.0.0.5:39330", "1.2.3.4:39330"}));
  EXPECT_NE(locked->addrman.find("[::1]:39330"), nullptr);
  EXPECT_EQ(locked->addrman.size(), 2U);
}

TEST(RequestConnect, TextThatIsNoSocketAddressChangesNothing) {
  PeerTable table([] { return uint64_t{1'000}; });
  // These are a hostname, a missing port, a port above 65535, a leading space, a zone index and
  // empty text.
  for (const char* text : {"localhost:39330", "127.0.0.1", "127.0.0.1:70000", " 127.0.0.1:1",
                           "[fe80::1%eth0]:1", ""}) {
    request_connect(table, text);
  }
  auto locked = table.lock();
  EXPECT_TRUE(locked->anchors.empty());
  EXPECT_EQ(locked->addrman.size(), 0U);
}

}  // namespace
}  // namespace kzr::node::p2p
