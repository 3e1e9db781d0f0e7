/*
 * Tests how socket addresses are parsed and formatted, and the IpAddr helpers built on them.
 * parse_socket_addr accepts a dotted IPv4 address, or a bracketed IPv6 address with an optional
 * numeric scope, followed by a colon and a decimal port. format_socket_addr writes one canonical
 * text that parses back to an equal value. The other tests pin down unmapping, loopback detection,
 * net_group strings and routability at the edges of each range.
 */
#include "kzr/network/socket_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace kzr::network {
namespace {

// Records a failure when the text does not parse, but still returns a default SocketAddr so the
// test can continue.
SocketAddr parse(std::string_view text) {
  const auto addr = parse_socket_addr(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(SocketAddr{});
}

// Text containing ':' is treated as IPv6 and bracketed, so ip("::1") parses "[::1]:1".
IpAddr ip(std::string_view text) {
  // Any port: only the address matters.
  return parse(std::string(text).find(':') == std::string::npos ? std::string(text) + ":1"
                                                                : "[" + std::string(text) + "]:1")
      .address();
}

TEST(SocketAddr, CanonicalTexts) {
  // The canonical form lowercases hex, drops leading zeros and compresses the longest run of two
  // or more zero groups, taking the first run on a tie as in 2001:db8::1:0:0:1. It never
  // compresses a single zero group and keeps dotted IPv4 only after ::ffff:. It also drops a %0
  // scope and strips leading zeros from the port.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"[0:0:0:0:0:0:0:1]:39330", "[::1]:39330"},
      {"[::FFFF:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"[::ffff:102:304]:5", "[::ffff:1.2.3.4]:5"},
      {"[::1.2.3.4]:5", "[::102:304]:5"},
      {"[2001:db8:0:0:1:0:0:1]:5", "[2001:db8::1:0:0:1]:5"},
      {"[2001:DB8:0:1:1:1:1:1]:5", "[2001:db8:0:1:1:1:1:1]:5"},
      {"[0:0:1:0:0:0:1:0]:5", "[0:0:1::1:0]:5"},
      {"[fe80::1%3]:5", "[fe80::1%3]:5"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"[::]:1", "[::]:1"},
      {"[1::]:1", "[1::]:1"},
      {"[1:0:0:0:0:0:0:0]:1", "[1::]:1"},
      {"[0:1:2:3:4:5:6:7]:1", "[0:1:2:3:4:5:6:7]:1"},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[1:2:3:4:5:6:1.2.3.4]:1", "[1:2:3:4:5:6:102:304]:1"},
      {"[0001:0a0B::00C]:1", "[1:a0b::c]:1"},
      {"[::ffff:0.0.0.0]:1", "[::ffff:0.0.0.0]:1"},
      {"[::fffe:1.2.3.4]:1", "[::fffe:102:304]:1"},
      {"[fe80::1%0]:1", "[fe80::1]:1"},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
  };
  for (const auto& c : cases) {
    const auto addr = parse_socket_addr(c.in);
    ASSERT_TRUE(addr.has_value()) << c.in;
    EXPECT_EQ(format_socket_addr(*addr), c.out) << c.in;
    // The canonical text reads back as the same address.
    const auto again = parse_socket_addr(c.out);
    ASSERT_TRUE(again.has_value()) << c.out;
    EXPECT_EQ(*again, *addr) << c.out;
  }
}

TEST(SocketAddr, RefusedTexts) {
  // Refused forms include IPv4 octets with leading zeros, a missing, signed or out-of-range port,
  // and hostnames or spaces. They also include unbracketed IPv6, named scopes or 4294967296 (one
  // past the largest accepted scope), and the wrong number of IPv6 groups.
  for (const std::string_view text : {"01.2.3.4:5",
                                      "256.1.1.1:5",
                                      "1.2.3.4",
                                      "1.2.3.4:",
                                      "1.2.3.4:65536",
                                      "localhost:5",
                                      " 1.2.3.4:5",
                                      "[1.2.3.4]:5",
                                      "::1:5",
                                      "[::1]",
                                      "[fe80::1%eth0]:5",
                                      "",
                                      "1.2.3.4:5 ",
                                      "1.2.3.4:+5",
                                      "1.2.3.4:-5",
                                      "1.2.3:5",
                                      "1.2.3.4.5:5",
                                      "1.2.3.004:5",
                                      "1.2.3.4:99999999999999999999",
                                      "[::1]:",
                                      "[::1]5",
                                      "[::1:5",
                                      "::1]:5",
                                      "[1:2:3:4:5:6:7]:5",
                                      "[1:2:3:4:5:6:7:8:9]:5",
                                      "[1::2::3]:5",
                                      "[:::]:5",
                                      "[12345::]:5",
                                      "[:1::]:5",
                                      "[1.2.3.4::]:5",
                                      "[1:2:3:4:5:6:7:1.2.3.4]:5",
                                      "[1:2:3:4:5:6:7::1.2.3.4]:5",
                                      "[::1%]:5",
                                      "[::1%4294967296]:5",
                                      "[::g]:5",
                                      "[::1%-1]:5",
                                      "1.2.3.4:5:6"}) {
    EXPECT_FALSE(parse_socket_addr(text).has_value()) << '"' << text << '"';
  }
  EXPECT_EQ(socket_addr_error_text(parse_socket_addr("x").error()),
            "invalid socket address syntax");
}

TEST(SocketAddr, FormatIpHasNoScopeOrBrackets) {
  // format_ip drops both the brackets and the scope id, but keeps a mapped address in its ::ffff:
  // dotted form.
  EXPECT_EQ(format_ip(parse("[fe80::1%3]:5").address()), "fe80::1");
  EXPECT_EQ(format_ip(parse("[::ffff:10.0.0.1]:5").address()), "::ffff:10.0.0.1");
  EXPECT_EQ(format_ip(parse("10.0.0.1:5").address()), "10.0.0.1");
}

TEST(SocketAddr, UnmapAndLoopback) {
  // Only the ::ffff: prefix is unmapped; ::102:304 stays an IPv6 address.
  EXPECT_EQ(unmap_ip(ip("::ffff:1.2.3.4")), ip("1.2.3.4"));
  EXPECT_EQ(unmap_ip(ip("::102:304")), ip("::102:304"));
  EXPECT_EQ(unmap_ip(ip("1.2.3.4")), ip("1.2.3.4"));
  EXPECT_TRUE(is_loopback_ip(ip("127.255.0.1")));
  EXPECT_TRUE(is_loopback_ip(ip("::1")));
  EXPECT_FALSE(is_loopback_ip(ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_ip(ip("128.0.0.1")));
  EXPECT_FALSE(is_loopback_ip(ip("::2")));
}

TEST(SocketAddr, NetGroups) {
  // Local groups keep the full address and port, and lan groups keep the IP without port or scope.
  // Other IPv4 addresses are grouped by their first two octets and other IPv6 by the first two
  // groups. Mapped addresses are classified by their IPv4 address, yet a local group keeps the
  // mapped text.
  const struct {
    std::string_view addr;
    std::string_view group;
  } cases[] = {
      {"127.0.0.1:39330", "local:127.0.0.1:39330"},
      {"0.0.0.0:7", "local:0.0.0.0:7"},
      {"10.1.2.3:1", "lan:10.1.2.3"},
      {"172.16.0.1:1", "lan:172.16.0.1"},
      {"172.31.255.255:1", "lan:172.31.255.255"},
      {"172.32.0.1:1", "v4:172.32"},
      {"192.168.1.1:1", "lan:192.168.1.1"},
      {"169.254.1.1:1", "lan:169.254.1.1"},
      {"100.64.0.1:1", "v4:100.64"},
      {"[::1]:39330", "local:[::1]:39330"},
      {"[::]:1", "local:[::]:1"},
      {"[fe80::1%2]:1", "lan:fe80::1"},
      {"[fd00::1]:1", "lan:fd00::1"},
      {"[fc00::1]:1", "lan:fc00::1"},
      {"[2001:0:0::1]:1", "v6:2001:0"},
      {"[2001:DB8:ab::1]:1", "v6:2001:db8"},
      {"[fec0::1]:1", "v6:fec0:0"},
      {"[::2]:1", "v6:0:0"},
      {"[::ffff:127.0.0.1]:5", "local:[::ffff:127.0.0.1]:5"},
      {"[::ffff:10.0.0.1]:5", "lan:10.0.0.1"},
      {"[::ffff:8.8.8.8]:5", "v4:8.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(net_group(parse(c.addr)), c.group) << c.addr;
  // Group texts starting with local: or lan: count as local, while v4: and a bare name do not.
  EXPECT_TRUE(is_local_group("local:1.2.3.4:5"));
  EXPECT_TRUE(is_local_group("lan:10.0.0.1"));
  EXPECT_FALSE(is_local_group("v4:8.8"));
  EXPECT_FALSE(is_local_group("manual"));
}

TEST(SocketAddr, Routability) {
  const struct {
    std::string_view ip;
    bool routable;
  } cases[] = {
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"172.15.0.1", true},
      {"172.32.0.1", true},
      {"192.0.2.1", false},
      {"192.0.3.1", true},
      {"::ffff:10.0.0.1", false},
      {"2001:db9::1", true},
      {"fd00::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", true},
      {"255.255.255.255", false},
      {"255.255.255.254", true},
      {"240.0.0.1", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"127.0.0.1", false},
      {"10.9.9.9", false},
      {"172.16.0.1", false},
      {"192.168.0.1", false},
      {"169.254.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fc00::1", false},
      {"2001:db8::1", false},
      {"2001:db8:ffff::1", false},
      {"2002::1", true},
      {"::ffff:8.8.8.8", true},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_routable(ip(c.ip)), c.routable) << c.ip;
}

}  // namespace
}  // namespace kzr::network
