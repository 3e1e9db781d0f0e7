#include "net_addr.h"

#include <gtest/gtest.h>

namespace kzr::node {
namespace {

// Literal addresses go to the address book as given; everything else is a name to resolve.
TEST(PeerValues, SortedIntoLiteralAddressesAndNamesKeepingOrder) {
  const std::vector<std::string> peers = {
      "10.0.0.5:39330", "seed.example:39330", "[::1]:1", "localhost:1",
      "127.0.0.01:1",   "[0:0::1]:2",         ""};
  const PeerValues sorted = sort_peer_values(peers);
  EXPECT_EQ(sorted.literal, (std::vector<std::string>{"10.0.0.5:39330", "[::1]:1", "[0:0::1]:2"}));
  EXPECT_EQ(sorted.names,
            (std::vector<std::string>{"seed.example:39330", "localhost:1", "127.0.0.01:1", ""}));
}

}  // namespace
}  // namespace kzr::node
