// The `--peer` values that are host names: resolved at start and again every 600 seconds, each
// newly seen address asked to be dialled (`request_connect`).
//
// A pass takes the names in order. A name that is a socket address stands for itself; any other
// is resolved ("host:port", split at the last ':'). A failure records `seed_resolve_failed` (warn,
// "could not resolve peer {name}: {error}", data name, error) at every pass and keeps what the
// name resolved to before. A result that differs from the remembered one records
// `seed_resolved` (info, "{name} resolved to {addrs joined by ", "}", data name, addrs) and asks
// for each address not remembered; an unchanged result does nothing. Address sets are ordered
// by text.
//
// Threads: the task runs on the node's runtime; the resolver, which blocks, runs on the node's
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzr/network/socket_addr.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::p2p {

inline constexpr std::chrono::seconds kPeerNamesInterval{600};

// A name's addresses, or the error's text.
using ResolveResult = std::expected<std::vector<network::SocketAddr>, std::string>;
// Resolves one "host:port" text; may block.
using PeerResolver = std::function<ResolveResult(const std::string& name)>;

// The system resolver (getaddrinfo) on "host:port" split at the last ':'. Without a ':' the
// error is "invalid socket address"; a port that is not a decimal number up to 65535 is
// "invalid port value"; a lookup failure is the resolver's own text.
[[nodiscard]] ResolveResult resolve_peer_name(const std::string& name);

// Per configured name, the address texts it resolved to last time.
using ResolvedNames = std::map<std::string, std::set<std::string>>;

// One pass over `names`; returns the updated memory.
boost::asio::awaitable<ResolvedNames> resolve_peer_names(std::shared_ptr<Node> node,
                                                         std::vector<std::string> names,
                                                         PeerResolver resolver,
                                                         ResolvedNames remembered);

// A pass at once, then one every 600 seconds, forever; ends with its runtime.
boost::asio::awaitable<void> p2p_startup_task(std::shared_ptr<Node> node,
                                              std::vector<std::string> names,
                                              PeerResolver resolver = resolve_peer_name);

}  // namespace kzr::node::p2p
