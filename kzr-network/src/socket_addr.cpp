/*
 * Parses and prints IPv4 and IPv6 socket addresses in a strict literal form and sorts addresses
 * into routable and grouping classes. Parsing accepts only "a.b.c.d:port" and "[v6%scope]:port",
 * with decimal octets without leading zeros and no host names. Formatting writes lowercase hex
 * with the longest zero run compressed, and IPv4-mapped IPv6 addresses as ::ffff: with a dotted
 * tail. net_group keys a peer by its /16 for IPv4 and /32 for IPv6, and puts loopback and LAN
 * addresses in "local:" or "lan:" groups; IPv4-mapped addresses are treated as IPv4.
 */
#include "kzr/network/socket_addr.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kzr::network {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// A non-empty run of decimal digits whose value is at most `max`; leading zeros allowed.
std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<address_v4::bytes_type> parse_ipv4(std::string_view text) {
  address_v4::bytes_type bytes{};
  for (size_t i = 0; i < 4; ++i) {
    // The first three octets end at a dot and the last takes the rest, so "1.2.3.4.5" fails on a
    // last octet of "4.5", and "1.2.3" fails for the missing dot.
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view octet = text.substr(0, dot);
    // "01" is refused: a leading zero reads as octal in some parsers.
    if (octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return std::nullopt;
    const auto value = parse_decimal(octet, 255);
    if (!value) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(*value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return bytes;
}

// Fields of one side of "::", appended to `groups`: hex groups of 1 to 4 digits separated by
// ':', the last possibly a dotted IPv4 address (two groups) when `ipv4_tail_allowed`.
bool parse_ipv6_fields(std::string_view text, bool ipv4_tail_allowed,
                       std::vector<uint16_t>& groups) {
  // An empty side gives no groups, as both sides of a bare "::" do.
  if (text.empty()) return true;
  while (true) {
    const size_t colon = text.find(':');
    const std::string_view field = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && ipv4_tail_allowed && field.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4(field);
      if (!v4) return false;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    // Refuses an empty field, as from a trailing colon or ":::", and any field longer than four
    // digits.
    if (field.empty() || field.size() > 4) return false;
    unsigned value = 0;
    for (const char c : field) {
      const auto digit = hex_value(c);
      if (!digit) return false;
      value = value * 16 + *digit;
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (last) return true;
    text.remove_prefix(colon + 1);
  }
}

std::optional<address_v6::bytes_type> parse_ipv6(std::string_view text) {
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    // Without "::", exactly eight groups are needed.
    if (!parse_ipv6_fields(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // At most one "::", standing for at least one zero group.
    if (!parse_ipv6_fields(text.substr(0, gap), false, head) ||
        !parse_ipv6_fields(text.substr(gap + 2), true, tail) || head.size() + tail.size() > 7) {
      return std::nullopt;
    }
  }
  std::array<uint16_t, 8> groups{};
  std::copy(head.begin(), head.end(), groups.begin());
  // The tail goes to the end of the array, and the groups between stay zero.
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<ptrdiff_t>(tail.size()));
  address_v6::bytes_type bytes{};
  for (size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return bytes;
}

bool is_ipv4_mapped(const address_v6::bytes_type& b) {
  for (size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  // True only for ::ffff:a.b.c.d, with ten zero bytes and then two 0xff bytes.
  return b[10] == 0xff && b[11] == 0xff;
}

address_v4::bytes_type mapped_ipv4(const address_v6::bytes_type& b) {
  return {b[12], b[13], b[14], b[15]};
}

std::string format_ipv4(const address_v4::bytes_type& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string format_ipv6(const address_v6::bytes_type& b) {
  if (is_ipv4_mapped(b)) return "::ffff:" + format_ipv4(mapped_ipv4(b));
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of at least two zero groups; the first one among equals.
  size_t best_start = 8;
  // Starting at 1 leaves a lone zero group uncompressed, and the strict > keeps the first of equal
  // runs: 1:0:0:2:0:0:0:3 prints as "1:0:0:2::3".
  size_t best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // Skips the rest of the run; the next group gets no extra colon because the text already
      // ends in ':'. All zeros print as "::".
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

bool is_unspecified_or_local_v4(const address_v4::bytes_type& b) {
  return b == address_v4::bytes_type{0, 0, 0, 0} || b[0] == 127;
}

// 10/8, 172.16/12 (the second byte's top nibble is 1), 192.168/16 and 169.254/16.
bool is_lan_v4(const address_v4::bytes_type& b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

std::string ipv4_group(const address_v4::bytes_type& b, const SocketAddr& addr) {
  // The full address with its port goes into the group, so each local address is a group of its
  // own.
  if (is_unspecified_or_local_v4(b)) return "local:" + format_socket_addr(addr);
  if (is_lan_v4(b)) return "lan:" + format_ipv4(b);
  // A public address is grouped by its first two octets, its /16.
  return fmt::format("v4:{}.{}", b[0], b[1]);
}

bool is_routable_v4(const address_v4::bytes_type& b) {
  const uint32_t value = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  const auto in = [value](uint8_t a0, uint8_t a1, uint8_t a2, unsigned prefix) {
    const uint32_t base = uint32_t{a0} << 24 | uint32_t{a1} << 16 | uint32_t{a2} << 8;
    // The mask keeps the top prefix bits; the prefixes used here are 8 to 24, so the shift is
    // never 32.
    return (value & ~uint32_t{0} << (32 - prefix)) == base;
  };
  if (b == address_v4::bytes_type{0, 0, 0, 0} || b == address_v4::bytes_type{255, 255, 255, 255}) {
    return false;
  }
  // Private, loopback, link-local, shared and documentation ranges are refused.
  if (in(10, 0, 0, 8) || in(127, 0, 0, 8) || in(172, 16, 0, 12) || in(192, 168, 0, 16) ||
      in(169, 254, 0, 16) || in(100, 64, 0, 10) || in(192, 0, 2, 24) || in(198, 51, 100, 24) ||
      in(203, 0, 113, 24)) {
    return false;
  }
  // Leaves out 224 to 239, the multicast range.
  return b[0] < 224 || b[0] > 239;
}

}  // namespace

std::string_view socket_addr_error_text(SocketAddrError error) {
  switch (error) {
    case SocketAddrError::Invalid:
      return "invalid socket address syntax";
  }
  // Reached only for a value outside the enumerators, which gets the same text.
  return "invalid socket address syntax";
}

std::expected<SocketAddr, SocketAddrError> parse_socket_addr(std::string_view text) {
  const auto invalid = std::unexpected(SocketAddrError::Invalid);
  if (text.empty()) return invalid;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    // The ']' must be followed directly by ':' and the port.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return invalid;
    std::string_view host = text.substr(1, close - 1);
    uint32_t scope = 0;
    if (const size_t percent = host.find('%'); percent != std::string_view::npos) {
      // An empty or non-decimal scope fails; a scope of 0 is the same as none.
      const auto scope_id = parse_decimal(host.substr(percent + 1), UINT32_MAX);
      if (!scope_id) return invalid;
      scope = *scope_id;
      host = host.substr(0, percent);
    }
    const auto bytes = parse_ipv6(host);
    // Port 0 is accepted.
    const auto port = parse_decimal(text.substr(close + 2), 65535);
    if (!bytes || !port) return invalid;
    return SocketAddr(address_v6(*bytes, scope), static_cast<uint16_t>(*port));
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return invalid;
  const auto bytes = parse_ipv4(text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!bytes || !port) return invalid;
  return SocketAddr(address_v4(*bytes), static_cast<uint16_t>(*port));
}

std::string format_ip(const IpAddr& ip) {
  if (ip.is_v4()) return format_ipv4(ip.to_v4().to_bytes());
  return format_ipv6(ip.to_v6().to_bytes());
}

std::string format_socket_addr(const SocketAddr& addr) {
  const IpAddr ip = addr.address();
  if (ip.is_v4()) return fmt::format("{}:{}", format_ip(ip), addr.port());
  const address_v6 v6 = ip.to_v6();
  // The scope is printed only when nonzero, in the form parse_socket_addr reads back.
  if (v6.scope_id() != 0) {
    return fmt::format("[{}%{}]:{}", format_ip(ip), v6.scope_id(), addr.port());
  }
  return fmt::format("[{}]:{}", format_ip(ip), addr.port());
}

IpAddr unmap_ip(const IpAddr& ip) {
  if (ip.is_v6()) {
    const auto bytes = ip.to_v6().to_bytes();
    // An IPv4-mapped address becomes plain IPv4; anything else is returned unchanged.
    if (is_ipv4_mapped(bytes)) return address_v4(mapped_ipv4(bytes));
  }
  return ip;
}

bool is_loopback_ip(const IpAddr& ip) {
  // All of 127/8 counts for IPv4, but for IPv6 only ::1; a mapped address isn't unmapped first.
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  const auto bytes = ip.to_v6().to_bytes();
  address_v6::bytes_type loopback{};
  loopback[15] = 1;
  return bytes == loopback;
}

std::string net_group(const SocketAddr& addr) {
  const IpAddr ip = addr.address();
  if (ip.is_v4()) return ipv4_group(ip.to_v4().to_bytes(), addr);
  const auto bytes = ip.to_v6().to_bytes();
  if (is_ipv4_mapped(bytes)) return ipv4_group(mapped_ipv4(bytes), addr);
  address_v6::bytes_type head{};
  head[15] = bytes[15];
  // head keeps only the last byte, so equality means the first 15 bytes are zero; with the last
  // byte at most 1, this covers :: and ::1.
  if (bytes == head && bytes[15] <= 1) return "local:" + format_socket_addr(addr);
  // fc00::/7 and fe80::/10.
  if ((bytes[0] & 0xfe) == 0xfc || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80)) {
    return "lan:" + format_ip(ip);
  }
  // The first two groups in hex, so 2001:db8:1::5 groups as "v6:2001:db8".
  return fmt::format("v6:{:x}:{:x}", bytes[0] << 8 | bytes[1], bytes[2] << 8 | bytes[3]);
}

// True for both the "local:" and the "lan:" groups that net_group makes.
bool is_local_group(std::string_view group) {
  return group.starts_with("local:") || group.starts_with("lan:");
}

bool is_routable(const IpAddr& ip) {
  if (ip.is_v4()) return is_routable_v4(ip.to_v4().to_bytes());
  const auto b = ip.to_v6().to_bytes();
  if (is_ipv4_mapped(b)) return is_routable_v4(mapped_ipv4(b));
  address_v6::bytes_type low{};
  low[15] = b[15];
  if (b == low && b[15] <= 1) return false;  // :: and ::1
  // Multicast, unique local, link-local and the 2001:db8::/32 documentation prefix are refused.
  if (b[0] == 0xff) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  return true;
}

}  // namespace kzr::network
