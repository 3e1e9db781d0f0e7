// The host check and the cross-origin layer: the two guards that keep web pages of other origins
// away from a node listening on the loopback interface.
//
// The host check (installed only when the RPC listener is on 127.x.x.x or ::1) refuses every
// request whose host is not "localhost", "127.0.0.1" or "[::1]" with the listener's own port, so
// that a page whose domain name was rebound to 127.0.0.1 still cannot reach the node. The
// cross-origin layer lets only pages of plain-HTTP local origins read the answers in a browser,
// and answers every preflight (OPTIONS) itself.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kzr/node/rpc/http.h"

namespace kzr::node::rpc {

// Whether a listener on `address` gets the host check.
[[nodiscard]] bool wants_host_check(const asio::ip::address& address);

// The host of the `host` header (when it is present once and visible ASCII), else the authority
// of an absolute-form target, split and checked: a local host name with `rpc_port` (80 when no
// port is given). Two `host` headers are refused.
[[nodiscard]] bool host_allowed(const HttpRequest& request, uint16_t rpc_port);

// 403 "host not allowed", plain text.
[[nodiscard]] HttpResponse host_not_allowed();

// An origin of "http://" followed by a local host name and any port.
[[nodiscard]] bool is_cors_origin_allowed(std::string_view origin);

// The value of the `vary` header that every answer through the layer carries.
inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

// The preflight answer to a request with that `origin` header: 200, empty body, the
// cross-origin headers plus `access-control-allow-methods` "*" and `access-control-allow-headers`
// "*".
[[nodiscard]] HttpResponse cors_preflight(std::optional<std::string_view> origin);

// Adds `vary` (appended to an existing one) and, for an allowed origin,
// `access-control-allow-origin` echoing it.
void add_cors_headers(std::optional<std::string_view> origin, HttpResponse& response);

}  // namespace kzr::node::rpc
