/*
 * Request guards for the RPC listener: a Host check for loopback connections, and CORS headers
 * that echo back only local http origins. host_allowed and is_cors_origin_allowed both rely on
 * hostport::parse_host_port and hostport::is_local_host. add_cors_headers sets Vary whether or not
 * the origin is allowed.
 */
#include "kzr/node/rpc/guards.h"

#include "kzr/hostport/hostport.h"
#include "kzr/network/socket_addr.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

// Names are stored lowercased, so the first "vary" field is found and extended with kCorsVary. set
// then replaces every vary field with that one joined value; with no vary field present, a new one
// is added.
void add_vary(HttpResponse& response) {
  for (const auto& field : response.headers.fields()) {
    if (field.name != "vary") continue;
    std::string joined =
        field.value.empty() ? std::string(kCorsVary) : field.value + ", " + std::string(kCorsVary);
    response.headers.set("vary", std::move(joined));
    return;
  }
  response.headers.add("vary", std::string(kCorsVary));
}

}  // namespace

bool wants_host_check(const asio::ip::address& address) { return network::is_loopback_ip(address); }

bool host_allowed(const HttpRequest& request, uint16_t rpc_port) {
  // Repeated Host headers are refused outright rather than picking one.
  if (request.headers.count("host") > 1) return false;
  std::optional<std::string_view> host = request.headers.get("host");
  if (host && !is_visible_ascii(*host)) host.reset();
  if (!host) host = split_target(request.target).authority;
  if (!host) return false;
  const auto split = hostport::parse_host_port(*host);
  if (!split || !hostport::is_local_host(split->host)) return false;
  // A missing port counts as 80: "localhost" passes only when rpc_port is 80, and "localhost:8080"
  // only when it is 8080.
  return split->port.value_or(80) == rpc_port;
}

HttpResponse host_not_allowed() { return text_response(403, "host not allowed"); }

bool is_cors_origin_allowed(std::string_view origin) {
  if (!is_visible_ascii(origin)) return false;
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  const auto split = hostport::parse_host_port(origin.substr(kScheme.size()));
  return split && hostport::is_local_host(split->host);
}

HttpResponse cors_preflight(std::optional<std::string_view> origin) {
  HttpResponse response = empty_response(200);
  add_cors_headers(origin, response);
  response.headers.add("access-control-allow-methods", "*");
  response.headers.add("access-control-allow-headers", "*");
  return response;
}

void add_cors_headers(std::optional<std::string_view> origin, HttpResponse& response) {
  add_vary(response);
  if (origin && is_cors_origin_allowed(*origin)) {
    response.headers.set("access-control-allow-origin", std::string(*origin));
  }
}

}  // namespace kzr::node::rpc
