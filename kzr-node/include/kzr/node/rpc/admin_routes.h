// The administrative routes for peers, the event log, chain verification, shutdown and the host
// snapshot. Each handler reads its input first (a malformed body or query is refused before
// anything else), then runs the administrative access check (admin.h) and does nothing more
// when it refuses.
//
//   GET  /admin/peers             connected peers, bans in force and an address-book summary
//   POST /admin/peers/connect     {"addr": "ip:port"}: listed for the dialler (request_connect.h)
//   POST /admin/peers/disconnect  {"id": n}: the peer's session told to stop; unknown ids ignored
//   POST /admin/peers/unban       every ban lifted
//   GET  /admin/events            ?after=&limit=&kind=: the event log, oldest first
//   POST /admin/verify-chain      the main chain replayed from genesis on the blocking pool,
//                                 recorded as `chain_verified`
//   POST /admin/shutdown          `shutdown` recorded and the node's shutdown notification raised
//   GET  /admin/system            the host snapshot (system_snapshot.h) on the blocking pool
//
// Action routes answer {"ok":true}. Handlers run on the server's threads; the peer table, the
// event log and the shutdown notification guard themselves, and each handler holds at most one
// of their locks at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

// The most events one `/admin/events` answer holds, and how many when no limit is given.
inline constexpr uint64_t kEventsLimitMax = 5000;
inline constexpr uint64_t kEventsLimitDefault = 500;

asio::awaitable<HttpResponse> handle_admin_peers(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_peers_connect(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_peers_disconnect(ApiContext context,
                                                            HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_peers_unban(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_events(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_verify_chain(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_shutdown(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_system(ApiContext context, HttpRequest request);

}  // namespace kzr::node::rpc
