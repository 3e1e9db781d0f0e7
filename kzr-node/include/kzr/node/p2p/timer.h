// The peer timer: one task that every 5 seconds does what no incoming message triggers.
//
//   every tick      drives block sync: `stall_scan` picks at most one peer that claims a longer
//                   chain and is sent `GetBlocks` with our block locator; transactions asked of
//                   a peer that went away or left them unanswered for 60 s are asked of the next
//                   peer that announced them (`PeerTable::sweep_tx_requests`)
//   every 6th       `Ping` to every peer, with the tick count as nonce (keeps sessions from their
//                   idle limit)
//   every 12th      forgets expired bans
//   every 60th      saves the address book on the blocking pool, and waits for it
//
// A sync request is settled 60 seconds after it was sent: a peer that delivered no new block by
// then, while still claiming more than we have, collects a stall, and at 3 stalls its claimed
// height is lowered to ours, so it stops being asked. Block requests unanswered for 120 seconds
// from their ask expire (no longer in flight, and free to be asked again; a copy that still
// arrives counts as requested), so that a dropped or ignored `GetData` never keeps a peer out of
// sync for good. Each tick also takes back the requests of a peer that stalls a download that
// another peer could serve, and asks offered blocks of the peers that offer them
// (`resume_downloads`, sync.h).
//
// Threads: the task runs on the node's runtime; `stall_scan` runs with the peer table locked,
// messages go through the peers' bounded queues (a full queue drops that peer's copy).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "kzr/node/p2p/peer_table.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::p2p {

inline constexpr uint64_t kPingEveryTicks = 6;
inline constexpr uint64_t kPruneBansEveryTicks = 12;
inline constexpr uint64_t kSaveEveryTicks = 60;
inline constexpr uint64_t kSyncSettleSeconds = 60;
inline constexpr uint32_t kStallLimit = 3;

// With the table locked, at our chain height `height`, Unix time `now` and monotonic time
// `monotonic_now`: expires block requests unanswered for kBlockRequestExpiry, settles the sync
// requests that are due, then chooses the peer to ask for blocks (ahead of us, nothing in
// flight, no request open; fewest stalls, then greatest height, then smallest id), marks it
// asked at `now` and returns its id.
[[nodiscard]] std::optional<uint64_t> stall_scan(PeerTableState& state, uint64_t height,
                                                 uint64_t now, MonoTime monotonic_now);

// The work of tick number `ticks` (counted from 1).
boost::asio::awaitable<void> timer_tick(std::shared_ptr<Node> node, uint64_t ticks);

// Runs `timer_tick` every `P2pTimings::timer_tick` forever; ends with its runtime.
boost::asio::awaitable<void> p2p_timer_task(std::shared_ptr<Node> node);

}  // namespace kzr::node::p2p
