// The host-and-port split and the local-host test shared by the node's HTTP API and the monitor.
//
// Both programs refuse requests whose Host names anything but this machine, and let only pages of
// local plain-HTTP origins read their answers; these two functions are the whole of what those
// checks agree on. Pure functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kzr::hostport {

// A host text and its optional port. `host` views into the text given to `parse_host_port`.
struct HostPort {
  std::string_view host;
  std::optional<uint16_t> port;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". Empty text and text holding "/", "?", "#",
// "@" or a space are invalid, as are a "[" without "]", anything but ":" after the "]", and a port
// text that is not 1 to 5 ASCII digits worth at most 65535 (leading zeros are allowed). The host
// is not examined further: "a:1:2" is invalid only because "1:2" is not a port. Brackets stay
// part of the host. Returns nothing for invalid text.
[[nodiscard]] std::optional<HostPort> parse_host_port(std::string_view text);

// True for exactly "localhost" (any ASCII letter case), "127.0.0.1" and "[::1]".
[[nodiscard]] bool is_local_host(std::string_view host);

}  // namespace kzr::hostport
