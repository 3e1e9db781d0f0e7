// The public chain-read routes and the status answer they share with the administrative
// overview.
//
//   GET /api/status                   handle_status            (not heavy: answered in place)
//   GET /api/blocks                   handle_blocks            heavy
//   GET /api/block/{id}               handle_block             heavy
//   GET /api/tx/{txid}                handle_tx                heavy
//   GET /api/address/{addr}           handle_address           heavy
//   GET /api/validate-address/{addr}  handle_validate_address  (no chain read)
//   GET /api/search/{q}               handle_search            heavy
//
// Heavy routes build their answers on the node's blocking pool (chain_reads.h), each request with
// a `ChainReader` of its own; the others answer on the handler's thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kzr/node/rpc/api_state.h"
#include "kzr/node/rpc/chain_reads.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

// The status object of the node, or 500 with the chain database's text when the tip cannot be
// read. Reads the chain database, the peer table and the memory pool, each under its own lock
// in turn; changes nothing but the hash-rate cache of `state`. `node_time` and `uptime` read
// `state.clock` when they are filled; `uptime` is 0 when that clock reads before the node's start.
[[nodiscard]] JsonResult status_json(Node& node, ApiState& state);

// A reader of the node's chain database and memory pool for one request.
[[nodiscard]] ChainReader chain_reader(const Node& node);

asio::awaitable<HttpResponse> handle_status(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_blocks(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_block(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_tx(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_address(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_validate_address(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_search(ApiContext context, HttpRequest request);

}  // namespace kzr::node::rpc
