// The router: the node's whole HTTP surface behind its layers.
//
// A request meets, in this order: the host check (only for a listener on 127.x.x.x or ::1), the
// request gate (ratelimit.h), the cross-origin layer (guards.h; it answers every OPTIONS), then
// the routes:
//
//   - the JSON routes of the route table, matched by method and pattern against the raw path
//     (`request_path`; nothing is decoded first). A `{name}` in a pattern matches one non-empty
//     segment, handed to the handler raw and read with `path_segment` (extract.h). A GET route
//     answers HEAD with the same handler (the server then sends the headers only); a route
//     registered with a JSON body gets it read first (`read_json_body`, extract.h);
//   - the static web applications found under the web directory (static_files.h), each at
//     "/<app>" and below;
//   - GET "/" redirected to "/start/", when the start application exists.
//
// A path that matches nothing is answered 404 with an empty body; a known path with a method it
// does not take, 405 with `allow` ("GET,HEAD" for a GET route, "POST" for a POST route).
//
// Handlers are named coroutines `asio::awaitable<HttpResponse> (ApiContext, HttpRequest)`:
//
//   asio::awaitable<HttpResponse> handle_status(ApiContext context, HttpRequest request);
//   routes.push_back({"GET", "/api/status", handle_status});
//
// (a capturing lambda must not be the coroutine itself: it may only call one).
//
// The router is built once, then shared read-only (`std::shared_ptr<const Router>`) by every
// connection; each request runs on its connection's strand. It owns the `ApiState` and holds a
// reference to the node for its whole life.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/node/rpc/api_state.h"
#include "kzr/node/rpc/http.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::rpc {

// What every handler receives besides its request.
struct ApiContext {
  std::shared_ptr<Node> node;
  std::shared_ptr<ApiState> state;
};

using Handler = std::function<asio::awaitable<HttpResponse>(ApiContext, HttpRequest)>;

enum class RequestBody : uint8_t { None, Json };

struct Route {
  std::string method;   // "GET" (HEAD too) or "POST"
  std::string pattern;  // "/api/tx/{txid}"
  Handler handler;
  RequestBody body = RequestBody::None;
};

// The web applications, in the order they are looked for.
inline constexpr std::array<std::string_view, 6> kWebApps = {"start",  "explorer", "control-center",
                                                             "wallet", "miner",    "demo-exchange"};

struct RouterSettings {
  // The RPC listen address: its address decides on the host check, its port is the one allowed.
  asio::ip::tcp::endpoint rpc_listen;
  std::optional<std::filesystem::path> web_dir;
  GateSettings gate;
};

class Router {
 public:
  Router(std::shared_ptr<Node> node, RouterSettings settings);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // Adds a route after those added before; a later route never shadows an earlier one.
  void add_route(Route route);
  // Serves `dist` at "/<name>" and below.
  void add_static_app(std::string_view name, std::filesystem::path dist);
  // Answers GET "/" with `redirect_to_start`.
  void add_start_redirect();

  // Runs one request through every layer to its answer.
  static asio::awaitable<HttpResponse> handle(std::shared_ptr<const Router> self,
                                              HttpRequest request);

  [[nodiscard]] const std::shared_ptr<ApiState>& state() const { return state_; }

 private:
  struct CompiledRoute;
  struct StaticAppEntry;

  static asio::awaitable<HttpResponse> rate_limit_middleware(std::shared_ptr<const Router> self,
                                                             HttpRequest request);
  static asio::awaitable<HttpResponse> cors_layer(std::shared_ptr<const Router> self,
                                                  HttpRequest request);
  static asio::awaitable<HttpResponse> dispatch(std::shared_ptr<const Router> self,
                                                HttpRequest request);
  static asio::awaitable<HttpResponse> call_route(std::shared_ptr<const Router> self, size_t index,
                                                  HttpRequest request);

  std::shared_ptr<Node> node_;
  std::shared_ptr<ApiState> state_;
  std::optional<uint16_t> host_check_port_;
  std::vector<CompiledRoute> routes_;
  std::vector<StaticAppEntry> apps_;
  bool start_redirect_ = false;
};

// The node's route table, public routes then administrative ones, in table order.
[[nodiscard]] std::vector<Route> api_routes();

// The router of `routes`, the web applications whose `dist` folder exists under the web
// directory (looked for once, now), and "/" when the start application is one of them.
[[nodiscard]] std::shared_ptr<const Router> build_router(std::shared_ptr<Node> node,
                                                         RouterSettings settings,
                                                         std::vector<Route> routes);
[[nodiscard]] inline std::shared_ptr<const Router> build_router(std::shared_ptr<Node> node,
                                                                RouterSettings settings) {
  return build_router(std::move(node), std::move(settings), api_routes());
}

// 307 with `location` "/start/" and an empty body.
[[nodiscard]] HttpResponse redirect_to_start();

}  // namespace kzr::node::rpc
