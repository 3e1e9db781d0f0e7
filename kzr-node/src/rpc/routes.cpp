/*
 * Lists every API and admin route, in the order dispatch tries them. Routes marked
 * RequestBody::Json have their body read by the router before the handler runs. The gate limits
 * all /api/ paths and may mark them heavy, while /admin/ paths are charged only to the general
 * limiter.
 */
#include "kzr/node/node.h"
#include "kzr/node/rpc/admin_overview.h"
#include "kzr/node/rpc/admin_routes.h"
#include "kzr/node/rpc/chain_routes.h"
#include "kzr/node/rpc/event_stream.h"
#include "kzr/node/rpc/mempool_view.h"
#include "kzr/node/rpc/mining_routes.h"
#include "kzr/node/rpc/network_view.h"
#include "kzr/node/rpc/router.h"
#include "kzr/node/rpc/supply.h"

namespace kzr::node::rpc {

std::vector<Route> api_routes() {
  std::vector<Route> routes;
  routes.push_back({"GET", "/api/status", handle_status});
  routes.push_back({"GET", "/api/blocks", handle_blocks});
  routes.push_back({"GET", "/api/block/{id}", handle_block});
  routes.push_back({"GET", "/api/tx/{txid}", handle_tx});
  // Its pattern has one segment fewer than "/api/tx/{txid}", so the two never match the same path.
  routes.push_back({"POST", "/api/tx", handle_submit_tx, RequestBody::Json});
  routes.push_back({"GET", "/api/address/{addr}", handle_address});
  routes.push_back({"GET", "/api/validate-address/{addr}", handle_validate_address});
  routes.push_back({"GET", "/api/supply", handle_supply});
  routes.push_back({"GET", "/api/tokenomics", handle_tokenomics});
  routes.push_back({"GET", "/api/emission", handle_emission});
  routes.push_back({"GET", "/api/mempool", handle_mempool});
  routes.push_back({"GET", "/api/network", handle_network});
  routes.push_back({"GET", "/api/difficulty", handle_difficulty});
  routes.push_back({"GET", "/api/search/{q}", handle_search});
  routes.push_back({"GET", "/api/fee-estimate", handle_fee_estimate});
  routes.push_back({"GET", "/api/mining/template", handle_mining_template});
  routes.push_back({"POST", "/api/mining/submit", handle_mining_submit, RequestBody::Json});
  // event_stream_route sets this route's method and pattern; the lambda tells it which EventLog to
  // read, here the node's own.
  routes.push_back(event_stream_route(
      [](const ApiContext& context) -> EventLog& { return context.node->events; }));
  routes.push_back({"GET", "/admin/overview", handle_admin_overview});
  routes.push_back({"GET", "/admin/mining", handle_admin_mining});
  routes.push_back({"POST", "/admin/mining/start", handle_admin_mining_start, RequestBody::Json});
  routes.push_back({"POST", "/admin/mining/stop", handle_admin_mining_stop});
  routes.push_back({"GET", "/admin/peers", handle_admin_peers});
  routes.push_back({"POST", "/admin/peers/connect", handle_admin_peers_connect, RequestBody::Json});
  routes.push_back(
      {"POST", "/admin/peers/disconnect", handle_admin_peers_disconnect, RequestBody::Json});
  // Unlike connect and disconnect, this route is not marked for a JSON body, so the router reads
  // none before the handler.
  routes.push_back({"POST", "/admin/peers/unban", handle_admin_peers_unban});
  routes.push_back({"GET", "/admin/events", handle_admin_events});
  routes.push_back({"GET", "/admin/system", handle_admin_system});
  routes.push_back({"POST", "/admin/verify-chain", handle_admin_verify_chain});
  routes.push_back({"POST", "/admin/shutdown", handle_admin_shutdown});
  return routes;
}

}  // namespace kzr::node::rpc
