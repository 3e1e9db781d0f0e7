#include "kzr/node/rpc/mining_routes.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

std::vector<Route> api_routes() {
  std::vector<Route> routes;
  routes.push_back({"GET", "/api/mining/template", handle_mining_template});
  routes.push_back({"POST", "/api/mining/submit", handle_mining_submit, RequestBody::Json});
  routes.push_back({"GET", "/admin/mining", handle_admin_mining});
  routes.push_back({"POST", "/admin/mining/start", handle_admin_mining_start, RequestBody::Json});
  routes.push_back({"POST", "/admin/mining/stop", handle_admin_mining_stop});
  return routes;
}

}  // namespace kzr::node::rpc
