/*
 * These are table-driven checks of both functions. Each split case pairs an input with the exact
 * HostPort, or no value, that is expected. The defaulted equality compares both the host text and
 * the port, so a wrong split with the right port still fails.
 */
#include "kzr/hostport/hostport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kzr::hostport {
namespace {

struct SplitCase {
  std::string_view text;
  std::optional<HostPort> expected;
};

// The table probes the port rules at their edges: leading zeros are kept within five digits
// ("a:00000" is 0), six digits fail even when the value is small, and 65536 is the first value
// that fails. Signs, spaces and an empty port after a colon also fail.
TEST(ParseHostPort, SplitsHostAndPort) {
  const SplitCase cases[] = {
      {"127.0.0.1:39331", HostPort{"127.0.0.1", 39331}},
      {"localhost:39331", HostPort{"localhost", 39331}},
      {"LOCALHOST:39331", HostPort{"LOCALHOST", 39331}},
      {"[::1]:39331", HostPort{"[::1]", 39331}},
      {"[::1]:8080", HostPort{"[::1]", 8080}},
      {"[::1]", HostPort{"[::1]", std::nullopt}},
      {"127.0.0.1", HostPort{"127.0.0.1", std::nullopt}},
      {"192.168.1.5:39331", HostPort{"192.168.1.5", 39331}},
      {"a:080", HostPort{"a", 80}},
      {"a:0", HostPort{"a", 0}},
      {"a:65535", HostPort{"a", 65535}},
      {"a:00000", HostPort{"a", 0}},
      // The host itself is not examined.
      {"[x]:1", HostPort{"[x]", 1}},
      {"[]", HostPort{"[]", std::nullopt}},
      {"::1", std::nullopt},  // "::1" after the first colon is no port
      {"", std::nullopt},
      {"a:", std::nullopt},
      {"a:1:2", std::nullopt},
      {"localhost:039331", std::nullopt},  // six port digits
      {"localhost:65536", std::nullopt},
      {"a:+1", std::nullopt},
      {"a:-1", std::nullopt},
      {"a: 1", std::nullopt},
      {"u@h", std::nullopt},
      {"user@localhost:39331", std::nullopt},
      {"localhost/x", std::nullopt},
      {"localhost?x", std::nullopt},
      {"localhost#x", std::nullopt},
      {"local host", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:1x", std::nullopt},
  };
  // The input is quoted in the failure message, so an empty case shows as "" rather than as
  // nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_host_port(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(IsLocalHost, AcceptsOnlyTheThreeLocalNames) {
  for (const std::string_view host :
       {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "[::1]"}) {
    EXPECT_TRUE(is_local_host(host)) << host;
  }
  // The rejections are near misses: trailing dots, the unbracketed or longhand spellings of the
  // IPv6 loopback, another 127 address, and prefixes or extensions of "localhost". These show that
  // the test compares exact texts and does not resolve addresses.
  for (const std::string_view host :
       {"127.0.0.2", "::1", "localhost.", "0.0.0.0", "[::1", "127.0.0.1.", "", "localhos",
        "localhostt", "[0:0:0:0:0:0:0:1]", "192.168.1.5"}) {
    EXPECT_FALSE(is_local_host(host)) << host;
  }
}

}  // namespace
}  // namespace kzr::hostport
