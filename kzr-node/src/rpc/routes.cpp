#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

std::vector<Route> api_routes() {
  std::vector<Route> routes;
  return routes;
}

}  // namespace kzr::node::rpc
