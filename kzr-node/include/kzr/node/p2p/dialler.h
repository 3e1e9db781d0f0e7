// Outbound connections: the dialler that keeps the node connected up to `--max-outbound`, and
// the task that connects to one address and runs the peer session on it.
//
// Every round (the first at start, then 3 seconds after the previous one ended) the dialler
// counts the free outbound slots, one more while the chain tip is stale (older than 15 target
// block times), and fills them: first from `anchors` in order (the addresses asked for by the
// operator, the `--peer` names and the previous run's outbound peers), then from the address
// book's own choice. It never dials an address that is connected (as a peer's address or listen
// address), being dialled, or this node's own, nor two addresses of one public network group.
// A chosen address is in `dialing`, has `last_try` now and has left `anchors` until its
// connection task ends, which is after the connection's whole life when it succeeds.
//
// Each outbound connection counts once in the free slots: a text of `dialing` that is already a
// registered peer's address is not counted a second time.
//
// Threads: the tasks run on the node's runtime; every read or change of the table happens under
// its lock, never across a wait. Connection tasks run concurrently, each on a strand of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzr/network/socket_addr.h"
#include "kzr/node/p2p/peer_table.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::p2p {

inline constexpr uint64_t kStaleTipTargets = 15;  // tip age, in target block times
inline constexpr uint64_t kFallbackDialState = 0x0707070707070707;

// Whether a tip made at `tip_time` is stale at `now`: older than 15 target block times (a target
// of 0 counts as 1 second; a tip from the future is new). An unreadable tip is not stale.
[[nodiscard]] bool tip_is_stale(std::optional<uint64_t> tip_time, uint64_t now,
                                uint64_t target_block_time);

// What the dialler knows of itself.
struct DialSettings {
  uint64_t max_outbound = 0;
  network::SocketAddr own_listen{};  // this node's bound listen address
};

// One round's choice, under one hold of the table's lock: the address texts to dial now, in
// order, each already entered in `dialing` with `last_try` = `now` and taken out of `anchors`.
// `state` is the address book's random state, carried from round to round.
[[nodiscard]] std::vector<std::string> select_dials(PeerTable& table, const DialSettings& settings,
                                                    bool tip_stale, uint64_t now, uint64_t& state);

// The dialler's first random state: odd, from the operating system's random source, or
// kFallbackDialState when that fails.
[[nodiscard]] uint64_t initial_dial_state();

// One round: reads the tip, chooses (`select_dials`) and starts an outbound connection task on a
// strand of its own for each chosen address; returns the chosen texts. `state` carries over.
std::vector<std::string> dial_round(const std::shared_ptr<Node>& node, const DialSettings& settings,
                                    uint64_t& state);

// Dials forever, a round at once and then `P2pTimings::dialler_round` after each round ended;
// ends with its runtime.
boost::asio::awaitable<void> dialler_task(std::shared_ptr<Node> node);

// Connects to `addr` (its text `text`) within `P2pTimings::connect_limit` and runs the outbound
// peer session on the connection until it ends; a failed or timed-out connect is a failed attempt
// in the address book. `text` leaves `dialing` at the end in every case.
boost::asio::awaitable<void> outbound_connection_task(std::shared_ptr<Node> node, std::string text,
                                                      network::SocketAddr addr);

}  // namespace kzr::node::p2p
