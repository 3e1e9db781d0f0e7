// GET /admin/overview: the node's whole state for its operator, the local web applications and
// the monitor in one answer. Read only.
//
// The object has exactly these keys (ascending, as every JSON object of the node):
//
//   banned      bans in force, each [key, end time]
//   data_dir    the data directory as UTF-8 (bytes that are not become U+FFFD)
//   db_bytes    length of data-dir/chain.vost; 0 when its metadata cannot be read
//   events      the newest kOverviewEvents event log entries, newest first
//   mining      the miner status (MinerState::status_json)
//   node_id     the hex peer id other nodes see for this node: pubkey_hash of its identity
//   node_name   the node's name
//   p2p_listen  the peer-to-peer listener's address, rpc_listen the HTTP API's ("[::1]:39331")
//   peers       the peer table's rows, by id
//   status      the object of GET /api/status
//
// Threads: the answer is built on the node's blocking pool, since it takes the miner lock (which
// a stop holds while joining the miner's threads). It takes the node's locks one after another,
// never two at once, so its parts may come from slightly different moments.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "kzr/node/node.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

inline constexpr size_t kOverviewEvents = 50;

// The overview around an already built `status` object. Blocks on the miner lock.
[[nodiscard]] nlohmann::json admin_overview_json(Node& node, nlohmann::json status);

asio::awaitable<HttpResponse> handle_admin_overview(ApiContext context, HttpRequest request);

}  // namespace kzr::node::rpc
