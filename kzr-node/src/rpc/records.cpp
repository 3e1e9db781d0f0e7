/*
 * Converts peer, ban and event records to JSON for the API; each list function maps its
 * single-record function over the span in order. event_entry_stream_text writes the same six
 * fields as event_entry_json, but formats the text directly in a fixed key order.
 */
#include "kzr/node/rpc/records.h"

#include <fmt/format.h>

#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {

using nlohmann::json;

json peer_info_json(const p2p::PeerInfo& peer) {
  json out = json::object();
  out["id"] = peer.id;
  out["addr"] = peer.addr;
  out["peer_id"] = peer.peer_id;
  out["inbound"] = peer.inbound;
  out["height"] = peer.height;
  out["user_agent"] = peer.user_agent;
  // An absent listen address gives null rather than a missing key.
  out["listen_addr"] = peer.listen_addr ? json(*peer.listen_addr) : json(nullptr);
  out["connected_at"] = peer.connected_at;
  out["last_seen"] = peer.last_seen;
  out["ban_score"] = peer.ban_score;
  out["msgs_in"] = peer.msgs_in;
  out["msgs_out"] = peer.msgs_out;
  out["group"] = peer.group;
  out["last_block_at"] = peer.last_block_at;
  out["last_tx_at"] = peer.last_tx_at;
  return out;
}

json peer_infos_json(std::span<const p2p::PeerInfo> peers) {
  json out = json::array();
  for (const p2p::PeerInfo& peer : peers) out.push_back(peer_info_json(peer));
  return out;
}

json banned_json(std::span<const p2p::BanEntry> bans) {
  json out = json::array();
  // Each ban becomes a two-element array [key, expiry], not an object.
  for (const p2p::BanEntry& ban : bans) out.push_back(json::array({ban.key, ban.expiry}));
  return out;
}

json event_entry_json(const EventEntry& entry) {
  json out = json::object();
  out["seq"] = entry.seq;
  out["time"] = entry.time;
  out["level"] = entry.level;
  out["kind"] = entry.kind;
  out["message"] = entry.message;
  out["data"] = entry.data;
  return out;
}

json event_entries_json(std::span<const EventEntry> entries) {
  json out = json::array();
  for (const EventEntry& entry : entries) out.push_back(event_entry_json(entry));
  return out;
}

std::string event_entry_stream_text(const EventEntry& entry) {
  // Doubled braces are fmt escapes for literal ones. Strings go through json_text so they come out
  // quoted and escaped, numbers are written bare, and `data` is inserted as its own JSON text.
  return fmt::format(R"({{"seq":{},"time":{},"level":{},"kind":{},"message":{},"data":{}}})",
                     entry.seq, entry.time, json_text(json(entry.level)),
                     json_text(json(entry.kind)), json_text(json(entry.message)),
                     json_text(entry.data));
}

}  // namespace kzr::node::rpc
