// Socket-address texts, network groups and routability: the one parser and the one formatter
// for every address text of the node (address-book keys, peer rows, ban keys, listen addresses,
// anchors, command-line and HTTP inputs).
//
// A socket address is an `asio::ip::tcp::endpoint`. Accepted texts:
//
//   a.b.c.d:port          four decimal octets 0-255; a multi-digit octet has no leading zero
//   [ipv6]:port           RFC 4291 text (1-4 hex digits per group, at most one "::", an
//   [ipv6%scope]:port     optional dotted IPv4 tail), an optional decimal scope id after "%"
//
// The port is decimal and at most 65535. Host names, interface names, spaces and signs are
// refused.
//
// Written texts are canonical: IPv4 in dotted decimal; IPv6 per RFC 5952 (lowercase, no leading
// zeros, the longest run of two or more zero groups written "::", the first of equal runs; only
// ::ffff:0:0/96 is written with a dotted IPv4 tail), inside brackets with "%n" for a scope id;
// then ":" and the port. Parsing a written text gives the same address back, and every address
// has exactly one text.
//
// All functions are pure and callable from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace kzr::network {

using SocketAddr = boost::asio::ip::tcp::endpoint;
using IpAddr = boost::asio::ip::address;

enum class SocketAddrError { Invalid };

[[nodiscard]] std::string_view socket_addr_error_text(SocketAddrError error);

[[nodiscard]] std::expected<SocketAddr, SocketAddrError> parse_socket_addr(std::string_view text);

// The canonical text of the address, port and scope id included.
[[nodiscard]] std::string format_socket_addr(const SocketAddr& addr);

// The canonical text of the IP alone: no brackets, no scope id, no port.
[[nodiscard]] std::string format_ip(const IpAddr& ip);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address a.b.c.d; any other address
// unchanged.
[[nodiscard]] IpAddr unmap_ip(const IpAddr& ip);

// 127.0.0.0/8 or ::1, looking at the address as given (an IPv4-mapped loopback is not one).
[[nodiscard]] bool is_loopback_ip(const IpAddr& ip);

// The network group of an address, which limits how many addresses of one neighbourhood the
// address book keeps and the dialler connects to:
//
//   IPv4 0.0.0.0, 127.0.0.0/8                      "local:" + the socket-address text
//   IPv4 10/8, 172.16/12, 192.168/16, 169.254/16   "lan:" + the IPv4 text
//   other IPv4                                     "v4:" + first and second octet ("v4:8.8")
//   IPv6 ::, ::1                                   "local:" + the socket-address text
//   IPv6 fc00::/7, fe80::/10                       "lan:" + the IPv6 text
//   other IPv6                                     "v6:" + first and second group in hex
//
// An IPv4-mapped address is grouped by the IPv4 rules; its "local:" form keeps the IPv6
// socket-address text. Groups beginning with "local:" or "lan:" are local groups.
[[nodiscard]] std::string net_group(const SocketAddr& addr);

[[nodiscard]] bool is_local_group(std::string_view group);

// Whether an address may be relayed to and by peers on the public internet. False for the
// unspecified, loopback, private, shared (100.64/10), link-local, documentation, multicast and
// broadcast ranges, and for IPv6 unique-local addresses; an IPv4-mapped address is judged as
// its IPv4 address.
[[nodiscard]] bool is_routable(const IpAddr& ip);

}  // namespace kzr::network
