/*
 * Answers one parsed HTTP request without touching sockets. respond applies the optional host
 * check, builds cross-origin headers from the first Origin header and answers OPTIONS itself.
 * Otherwise it routes by path to the report or history handler and appends the cross-origin
 * headers to that response. Header names are compared exactly, so lookups rely on names arriving
 * in lower case.
 */
#include "service.h"

#include "kzr/hostport/hostport.h"

namespace kzr::guardian {
namespace {

using hostport::is_local_host;
using hostport::parse_host_port;

constexpr std::string_view REPORT_PATH = "/guardian/report";
constexpr std::string_view HISTORY_PATH = "/guardian/history";
constexpr std::string_view VARY =
    "origin, access-control-request-method, access-control-request-headers";

// Tab and bytes 0x20 to 0x7E pass; every other byte fails, including any non-ASCII byte.
bool is_visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// The views point into the request and are valid only while it lives.
std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : request.headers) {
    if (key == name) values.emplace_back(value);
  }
  return values;
}

// The authority of an absolute-form target ("scheme://authority/..."), if it is one.
std::optional<std::string_view> target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

HttpResponse json_response(const json& value) {
  return HttpResponse{200, {{"content-type", "application/json"}}, to_json_text(value), false};
}

HttpResponse route(const SharedState& state, const HttpRequest& request) {
  const std::string_view path = target_path(request.target);
  // The path is checked before the method, so an unknown path answers 404 for any method.
  if (path != REPORT_PATH && path != HISTORY_PATH) return HttpResponse{404, {}, {}, false};
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    return HttpResponse{405, {{"allow", "GET,HEAD"}}, {}, false};
  }
  // HEAD builds the full response so its length is known, then only marks the body as not sent.
  HttpResponse response = path == REPORT_PATH ? handle_report(state) : handle_history(state);
  response.omit_body = head;
  return response;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

ServiceConfig service_config_for(const boost::asio::ip::tcp::endpoint& listen) {
  const auto address = listen.address();
  const bool loopback = address.is_v4()
                            ? address.to_v4().to_bytes()[0] == 127
                            : address.to_v6() == boost::asio::ip::address_v6::loopback();
  if (!loopback) return ServiceConfig{};
  return ServiceConfig{listen.port()};
}

std::string_view target_path(std::string_view target) {
  // The origin form is cut only at '?', so a '#' stays in the path.
  if (!target.empty() && target.front() == '/') return target.substr(0, target.find('?'));
  const auto authority = target_authority(target);
  if (!authority) return target;
  const size_t start = static_cast<size_t>(authority->data() + authority->size() - target.data());
  const std::string_view rest = target.substr(start);
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  return path.empty() ? std::string_view("/") : path;
}

bool host_check(uint16_t listen_port, const HttpRequest& request) {
  const auto hosts = header_values(request, "host");
  // Several Host headers are refused. A Host with bytes outside visible ASCII or tab is ignored in
  // favour of the target's authority, and with neither the check fails.
  if (hosts.size() > 1) return false;
  std::optional<std::string_view> text;
  if (hosts.size() == 1 && is_visible_ascii_or_tab(hosts.front())) {
    text = hosts.front();
  } else {
    text = target_authority(request.target);
  }
  if (!text) return false;
  const auto split = parse_host_port(*text);
  return split && is_local_host(split->host) && split->port.value_or(80) == listen_port;
}

bool is_allowed_origin(std::string_view origin) {
  if (!is_visible_ascii_or_tab(origin)) return false;
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  const auto split = parse_host_port(origin.substr(scheme.size()));
  return split && is_local_host(split->host);
}

HttpResponse respond(const ServiceConfig& config, const SharedState& state,
                     const HttpRequest& request) {
  // A refused host gets 403 with no cross-origin headers.
  if (config.host_check_port && !host_check(*config.host_check_port, request)) {
    return HttpResponse{
        403, {{"content-type", "text/plain; charset=utf-8"}}, "host not allowed", false};
  }

  Headers cors{{"vary", std::string(VARY)}};
  const auto origins = header_values(request, "origin");
  // Only the first Origin header is considered, and an allowed one is echoed back verbatim.
  if (!origins.empty() && is_allowed_origin(origins.front())) {
    cors.emplace_back("access-control-allow-origin", std::string(origins.front()));
  }
  // Preflights are answered before routing, for any path.
  if (request.method == "OPTIONS") {
    cors.emplace_back("access-control-allow-methods", "GET");
    return HttpResponse{200, std::move(cors), {}, false};
  }

  HttpResponse response = route(state, request);
  response.headers.insert(response.headers.end(), cors.begin(), cors.end());
  return response;
}

HttpResponse handle_report(const SharedState& state) {
  // Holding the shared pointer keeps this report alive while it is serialised, even if the poll
  // loop swaps in a new one.
  const auto report = state.report();
  return json_response(*report);
}

HttpResponse handle_history(const SharedState& state) {
  return json_response(state.history_json());
}

}  // namespace kzr::guardian
