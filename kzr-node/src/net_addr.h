// Literal socket addresses as start-up meets them.
//
// The node has one parser and one formatter for socket-address texts, in
// kzr/network/socket_addr.h (`parse_socket_addr`, `format_socket_addr`): the command line, the
// address book, the peer table and the HTTP inputs all use them. This file adds what start-up
// does with the `--peer` values: a value that is a literal socket address goes straight into the
// address book, any other value (a host name with a port) is resolved later.
//
// Pure functions; callable from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kzr/network/socket_addr.h"

namespace kzr::node {

using network::format_socket_addr;
using network::parse_socket_addr;
using network::SocketAddr;

// The `--peer` values split in two, each list in command-line order and holding the texts as
// given.
struct PeerValues {
  std::vector<std::string> literal;  // parse as socket addresses
  std::vector<std::string> names;    // everything else: resolved by the peer start-up task
};

[[nodiscard]] PeerValues sort_peer_values(std::span<const std::string> peers);

}  // namespace kzr::node
