// The JSON forms of records that other parts of the node own: a peer table row (`PeerInfo`), a
// ban (`BanEntry`) and an event log entry (`EventEntry`).
//
// Value forms are JSON values, so their members come out in ascending byte order of the key
// wherever a handler places them:
//
//   PeerInfo    addr, ban_score, connected_at, group, height, id, inbound, last_block_at,
//               last_seen, last_tx_at, listen_addr (null when none was announced), msgs_in,
//               msgs_out, peer_id, user_agent
//   EventEntry  data, kind, level, message, seq, time
//   BanEntry    the two-element array [key, end time]
//
// The event-stream text of an entry is written directly, members in declaration order, compact:
//
//   {"seq":7,"time":1796083210,"level":"info","kind":"block_connected","message":"...","data":{...}}
//
// with `data` as compact JSON (its objects ordered by key). Integers are exact over 64 bits;
// texts are UTF-8 (bytes that are not become U+FFFD). Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "kzr/node/events.h"
#include "kzr/node/p2p/peer_table.h"

namespace kzr::node::rpc {

[[nodiscard]] nlohmann::json peer_info_json(const p2p::PeerInfo& peer);
// An array of the peers' value forms, in list order.
[[nodiscard]] nlohmann::json peer_infos_json(std::span<const p2p::PeerInfo> peers);

// An array of the bans' array forms, in list order.
[[nodiscard]] nlohmann::json banned_json(std::span<const p2p::BanEntry> bans);

[[nodiscard]] nlohmann::json event_entry_json(const EventEntry& entry);
// An array of the entries' value forms, in list order.
[[nodiscard]] nlohmann::json event_entries_json(std::span<const EventEntry> entries);

// The one-line compact text of `entry` with its members in declaration order.
[[nodiscard]] std::string event_entry_stream_text(const EventEntry& entry);

}  // namespace kzr::node::rpc
