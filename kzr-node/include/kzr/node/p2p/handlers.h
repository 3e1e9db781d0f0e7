// Message handling: the dispatch of the twelve message kinds, and the handlers of the control
// and address messages (`Version`, `Verack`, `Ping`, `Pong`, `GetAddr`, `Addr`). The inventory,
// block and transaction handlers are in sync.h.
//
// A peer session calls `handle_message` for every message its budget lets through, in arrival
// order, and awaits it before reading the next; the answer says whether the session goes on.
// Replies are queued with `PeerTable::send_to` (dropped when the peer's queue is full).
//
// Misbehaviour points charged here and in sync.h (the texts are exact):
//   5   "repeated version message"           a second `Version` on the session
//   50  "undecodable block: {}"               a `Block` that does not decode exactly
//   5   "unrequested orphan block"            an unasked block whose parent is unknown
//   5   "block too far in the future"         invalid with TimeTooNew
//   100 "invalid block: {}"                   invalid for any other reason
//   5   "block on a branch forking too deep"  TooLittleWork
//   50  "undecodable tx: {}"                  a `Tx` that does not decode exactly
//   10  "invalid tx: {}"                      refused as Invalid for the transaction itself,
//                                             unless the reason mentions "missing", "time-locked"
//                                             or "maturity"
// The session itself charges 20 "rate limit exceeded" and 50 "malformed message: {}".
//
// Threads: handlers run on the session's strand; they take the peer-table, memory-pool and
// orphan-pool locks for short sections only (never across an await), the last two only
// together in that order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "kzr/network/message.h"
#include "kzr/network/socket_addr.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::p2p {

namespace asio = boost::asio;

inline constexpr size_t kGetAddrReply = 100;    // addresses in the reply to `GetAddr`
inline constexpr size_t kAddrPerMessage = 100;  // addresses taken from one `Addr`
inline constexpr uint64_t kAddrPerPeer = 1000;  // addresses taken from one peer in all
inline constexpr uint64_t kFallbackSeed = 0x0707070707070707;

// Hands the message to the handler of its kind; false when the session must end.
asio::awaitable<bool> handle_message(std::shared_ptr<Node> node, uint64_t peer,
                                     network::SocketAddr remote, network::NetMessage message);

// `Version`: the node's own nonce ends the session (false). A repeat costs 5 points and changes
// nothing. Otherwise the peer's height, user agent and listen address (its remote IP with a
// non-zero `listen_port`) are recorded, the listen address is offered to the address book
// (source: the peer's network group), `Verack` and `GetAddr` are queued, and `GetBlocks` with
// the block locator when the peer is ahead of the local tip.
bool handle_version(Node& node, uint64_t peer, const network::SocketAddr& remote,
                    const network::msg::Version& version);

// `Ping`: `Pong` with the same nonce.
void handle_ping(Node& node, uint64_t peer, const network::msg::Ping& ping);

// `GetAddr`: `Addr` with up to 100 addresses sampled from the book under a fresh odd seed (also
// when there are none).
void handle_getaddr(Node& node, uint64_t peer);

// `Addr`: under one lock hold, takes the first min(100, 1000 - already taken) texts (none for an
// unknown peer), skips those a peer on a routable address may not pass (unparsable or not
// routable) and the node's own address (an own IP with the own port), and offers the rest to
// the address book; every taken text counts against the peer's 1000.
void handle_addr(Node& node, uint64_t peer, const network::SocketAddr& remote,
                 const network::msg::Addr& addr);

}  // namespace kzr::node::p2p
