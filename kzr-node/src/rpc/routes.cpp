#include "kzr/node/rpc/mempool_view.h"
#include "kzr/node/rpc/network_view.h"
#include "kzr/node/rpc/router.h"
#include "kzr/node/rpc/supply.h"

namespace kzr::node::rpc {

std::vector<Route> api_routes() {
  std::vector<Route> routes;
  routes.push_back({"POST", "/api/tx", handle_submit_tx, RequestBody::Json});
  routes.push_back({"GET", "/api/mempool", handle_mempool});
  routes.push_back({"GET", "/api/fee-estimate", handle_fee_estimate});
  routes.push_back({"GET", "/api/supply", handle_supply});
  routes.push_back({"GET", "/api/tokenomics", handle_tokenomics});
  routes.push_back({"GET", "/api/emission", handle_emission});
  routes.push_back({"GET", "/api/network", handle_network});
  routes.push_back({"GET", "/api/difficulty", handle_difficulty});
  return routes;
}

}  // namespace kzr::node::rpc
