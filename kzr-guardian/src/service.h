// The monitor's read-only HTTP service as a function from request to response.
//
// A request meets, in this order: the host check (only when the service listens on a loopback
// address), the cross-origin layer (which answers every OPTIONS itself), then the two routes
// GET/HEAD /guardian/report and /guardian/history. Unknown paths get 404 with an empty body,
// another method on a route 405 with `allow` "GET,HEAD". Routing looks at the path of an
// origin-form or absolute-form target; a query is ignored. Nothing here changes state. The
// socket side lives in http_server.h; these functions are pure apart from reading SharedState
// and are safe from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared_state.h"

namespace kzr::guardian {

// Header names in lower case; repeated headers kept in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  Headers headers;
};

struct HttpResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // A HEAD answer: send the headers with the body's length, but not the body.
  bool omit_body = false;

  // The first value of a header, by lower-case name.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct ServiceConfig {
  // The port Host must name; the host check is installed only when this is set.
  std::optional<uint16_t> host_check_port;
};

// The host check is installed exactly for an IPv4 listen address in 127.0.0.0/8 or for ::1.
[[nodiscard]] ServiceConfig service_config_for(const boost::asio::ip::tcp::endpoint& listen);

[[nodiscard]] HttpResponse respond(const ServiceConfig& config, const SharedState& state,
                                   const HttpRequest& request);

// True when the request may pass: one Host header (visible ASCII or tab) or else the authority of
// an absolute-form target, naming a local host with `listen_port` (80 when no port is given).
[[nodiscard]] bool host_check(uint16_t listen_port, const HttpRequest& request);

// True for "http://" followed by a local host with any port, or none.
[[nodiscard]] bool is_allowed_origin(std::string_view origin);

// The path of a target: before "?" for the origin form, after the authority for the absolute
// form ("/" when nothing follows it). Other targets are returned unchanged and match no route.
[[nodiscard]] std::string_view target_path(std::string_view target);

[[nodiscard]] HttpResponse handle_report(const SharedState& state);
[[nodiscard]] HttpResponse handle_history(const SharedState& state);

}  // namespace kzr::guardian
