// The access check of the administrative handlers over the node's token and event log.
#pragma once

#include <optional>

#include "kzr/node/node.h"
#include "kzr/node/rpc/admin.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {

// The refusal to answer with, or nothing when the request may go on.
[[nodiscard]] inline std::optional<HttpResponse> admin_refusal(
    Node& node, const HttpRequest& request, const asio::ip::tcp::endpoint& client) {
  auto allowed = admin_guard(node.admin_token(), node.events, request.headers, client);
  if (allowed) return std::nullopt;
  return api_error(allowed.error().status, std::move(allowed.error().message));
}

}  // namespace kzr::node::rpc
