#include "kzr/node/rpc/admin_routes.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

std::vector<Route> api_routes() {
  std::vector<Route> routes;
  routes.push_back({"GET", "/admin/peers", handle_admin_peers});
  routes.push_back({"POST", "/admin/peers/connect", handle_admin_peers_connect, RequestBody::Json});
  routes.push_back(
      {"POST", "/admin/peers/disconnect", handle_admin_peers_disconnect, RequestBody::Json});
  routes.push_back({"POST", "/admin/peers/unban", handle_admin_peers_unban});
  routes.push_back({"GET", "/admin/events", handle_admin_events});
  routes.push_back({"GET", "/admin/system", handle_admin_system});
  routes.push_back({"POST", "/admin/verify-chain", handle_admin_verify_chain});
  routes.push_back({"POST", "/admin/shutdown", handle_admin_shutdown});
  return routes;
}

}  // namespace kzr::node::rpc
