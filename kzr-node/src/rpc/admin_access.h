// The access check of the administrative handlers over the node's token and event log, its
// refusals counted in the API's state.
#pragma once

#include <optional>

#include "kzr/node/node.h"
#include "kzr/node/rpc/admin.h"
#include "kzr/node/rpc/api_state.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

// The refusal to answer with, or nothing when the request may go on.
[[nodiscard]] inline std::optional<HttpResponse> admin_refusal(
    const ApiContext& context, const HttpRequest& request, const asio::ip::tcp::endpoint& client) {
  ApiState& state = *context.state;
  auto allowed =
      admin_guard(context.node->admin_token(), context.node->events, state.admin_refusals,
                  state.limits.settings.now(), request.headers, client);
  if (allowed) return std::nullopt;
  return api_error(allowed.error().status, std::move(allowed.error().message));
}

}  // namespace kzr::node::rpc
