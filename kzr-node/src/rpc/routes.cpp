#include "kzr/node/rpc/chain_routes.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

std::vector<Route> api_routes() {
  std::vector<Route> routes;
  routes.push_back({"GET", "/api/status", handle_status});
  routes.push_back({"GET", "/api/blocks", handle_blocks});
  routes.push_back({"GET", "/api/block/{id}", handle_block});
  routes.push_back({"GET", "/api/tx/{txid}", handle_tx});
  routes.push_back({"GET", "/api/address/{addr}", handle_address});
  routes.push_back({"GET", "/api/validate-address/{addr}", handle_validate_address});
  routes.push_back({"GET", "/api/search/{q}", handle_search});
  return routes;
}

}  // namespace kzr::node::rpc
