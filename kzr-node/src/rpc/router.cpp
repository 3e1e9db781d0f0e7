/*
 * Routes each HttpRequest to a handler through a fixed chain. handle first runs a host check when
 * the listen address calls for one, then the rate-limit gate and, for heavy requests, a permit.
 * CORS comes next, then dispatch, which tries the compiled routes in order, then the static web
 * apps, then the root redirect. add_route splits each pattern once into literal and parameter
 * segments. build_router registers the routes and every web app whose dist directory exists. The
 * finished router is shared as shared_ptr<const Router>, and each layer passes `self` on so the
 * router outlives the request.
 */
#include "kzr/node/rpc/router.h"

#include <system_error>
#include <utility>

#include "kzr/node/log.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/guards.h"
#include "kzr/node/rpc/response.h"
#include "static_files.h"

namespace kzr::node::rpc {

struct Router::CompiledRoute {
  struct Segment {
    bool param;
    std::string text;  // the literal, or the parameter's name
  };

  Route route;
  std::vector<Segment> segments;

  // Whether `path` fits the pattern; the named segments go to `params`.
  bool match(std::string_view path, std::vector<PathParam>& params) const {
    if (!path.starts_with('/')) return false;
    // Cleared on each attempt, so a partial match of an earlier route leaves nothing behind.
    params.clear();
    size_t start = 1;
    for (size_t i = 0; i < segments.size(); ++i) {
      const size_t slash = path.find('/', start);
      const bool last = i + 1 == segments.size();
      // A slash in the last segment means extra segments; no slash before the last means too few.
      if (last != (slash == std::string_view::npos)) return false;
      const std::string_view segment = path.substr(start, slash - start);
      if (segments[i].param) {
        if (segment.empty()) return false;
        params.push_back({segments[i].text, std::string(segment)});
      } else if (segment != segments[i].text) {
        return false;
      }
      start = slash + 1;
    }
    return true;
  }

  bool accepts(std::string_view method) const {
    // GET routes also serve HEAD.
    return method == route.method || (method == "HEAD" && route.method == "GET");
  }
};

struct Router::StaticAppEntry {
  StaticApp app;

  // A prefix "/app" covers "/app" and "/app/x" but not "/apps".
  bool covers(std::string_view path) const {
    return path.starts_with(app.prefix) &&
           (path.size() == app.prefix.size() || path[app.prefix.size()] == '/');
  }
};

Router::Router(std::shared_ptr<Node> node, RouterSettings settings)
    : node_(std::move(node)), state_(std::make_shared<ApiState>(std::move(settings.gate))) {
  // host_check_port_ stays empty unless wants_host_check asks for it, and handle then skips the
  // check.
  if (wants_host_check(settings.rpc_listen.address())) {
    host_check_port_ = settings.rpc_listen.port();
  }
}

Router::~Router() = default;

// A pattern must start with '/'. A part in braces with a non-empty name becomes a parameter, so
// "/api/block/{id}" compiles to api, block, {id}, while "{}" stays a literal.
void Router::add_route(Route route) {
  CompiledRoute compiled;
  std::string_view pattern = route.pattern;
  if (!pattern.starts_with('/')) fatal("route pattern must begin with \"/\"");
  pattern.remove_prefix(1);
  while (true) {
    const size_t slash = pattern.find('/');
    const std::string_view part = pattern.substr(0, slash);
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      compiled.segments.push_back({true, std::string(part.substr(1, part.size() - 2))});
    } else {
      compiled.segments.push_back({false, std::string(part)});
    }
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  compiled.route = std::move(route);
  routes_.push_back(std::move(compiled));
}

void Router::add_static_app(std::string_view name, std::filesystem::path dist) {
  apps_.push_back({StaticApp{"/" + std::string(name), std::move(dist)}});
}

void Router::add_start_redirect() { start_redirect_ = true; }

asio::awaitable<HttpResponse> Router::handle(std::shared_ptr<const Router> self,
                                             HttpRequest request) {
  // Runs before the gate, so a refused host charges no bucket.
  if (self->host_check_port_ && !host_allowed(request, *self->host_check_port_)) {
    co_return host_not_allowed();
  }
  co_return co_await rate_limit_middleware(std::move(self), std::move(request));
}

asio::awaitable<HttpResponse> Router::rate_limit_middleware(std::shared_ptr<const Router> self,
                                                            HttpRequest request) {
  ApiLimits& limits = self->state_->limits;
  auto pass = gate_request(limits, request);
  if (!pass) co_return std::move(pass.error());
  // Only Heavy passes wait for a permit; Untouched and Limited go straight on.
  if (*pass != GatePass::Heavy) co_return co_await cors_layer(std::move(self), std::move(request));
  // The permit is held until the response is produced and given back before it is written.
  // `self` stays here with the permit, keeping its semaphore alive.
  const auto permit = co_await limits.heavy.acquire(limits.settings.heavy_wait);
  // No permit within heavy_wait gives 503 with Retry-After.
  if (!permit) co_return server_busy();
  co_return co_await cors_layer(self, std::move(request));
}

asio::awaitable<HttpResponse> Router::cors_layer(std::shared_ptr<const Router> self,
                                                 HttpRequest request) {
  std::optional<std::string> origin;
  if (const auto value = request.headers.get("origin")) origin.emplace(*value);
  // OPTIONS is answered as a preflight for any path and never reaches a route.
  if (request.method == "OPTIONS") co_return cors_preflight(origin);
  HttpResponse response = co_await dispatch(std::move(self), std::move(request));
  // CORS headers go on every dispatched answer, 404 and 405 included.
  add_cors_headers(origin, response);
  co_return response;
}

asio::awaitable<HttpResponse> Router::dispatch(std::shared_ptr<const Router> self,
                                               HttpRequest request) {
  const std::string_view path = request_path(request.target);
  std::string allow;
  std::vector<PathParam> params;
  // The first route that matches both path and method wins. Routes that match only the path add
  // their methods to Allow, e.g. GET /api/tx gives 405 with "Allow: POST".
  for (size_t i = 0; i < self->routes_.size(); ++i) {
    const CompiledRoute& route = self->routes_[i];
    if (!route.match(path, params)) continue;
    if (route.accepts(request.method)) {
      request.path_params = std::move(params);
      co_return co_await call_route(std::move(self), i, std::move(request));
    }
    const std::string_view methods =
        route.route.method == "GET" ? std::string_view("GET,HEAD") : route.route.method;
    if (!allow.empty()) allow += ',';
    allow += methods;
  }
  // A path some route matches gives 405 and shadows the static apps.
  if (!allow.empty()) {
    HttpResponse response = empty_response(405);
    response.headers.add("allow", std::move(allow));
    co_return response;
  }
  for (const StaticAppEntry& entry : self->apps_) {
    if (entry.covers(path)) co_return serve_static(entry.app, request);
  }
  // Only active when a "start" app was found; other methods on "/" get 405.
  if (self->start_redirect_ && path == "/") {
    if (request.method == "GET" || request.method == "HEAD") co_return redirect_to_start();
    HttpResponse response = empty_response(405);
    response.headers.add("allow", "GET,HEAD");
    co_return response;
  }
  co_return empty_response(404);
}

asio::awaitable<HttpResponse> Router::call_route(std::shared_ptr<const Router> self, size_t index,
                                                 HttpRequest request) {
  const Route& route = self->routes_[index].route;
  // The JSON body is read before the handler runs; a read failure's response is returned as is.
  if (route.body == RequestBody::Json) {
    auto read = co_await read_json_body(std::move(request));
    if (!read) co_return std::move(read.error());
    request = std::move(*read);
  }
  // Built before the co_await: GCC 12 destroys some temporaries of a co_await expression twice.
  asio::awaitable<HttpResponse> answer =
      route.handler(ApiContext{self->node_, self->state_}, std::move(request));
  co_return co_await std::move(answer);
}

// web_dir is copied before settings move into the Router. Each app in kWebApps is added only when
// web_dir/app/dist exists, and an error from exists counts as absent. The root redirect is added
// only if "start" was among them.
std::shared_ptr<const Router> build_router(std::shared_ptr<Node> node, RouterSettings settings,
                                           std::vector<Route> routes) {
  const std::optional<std::filesystem::path> web_dir = settings.web_dir;
  auto router = std::make_shared<Router>(std::move(node), std::move(settings));
  for (Route& route : routes) router->add_route(std::move(route));
  if (web_dir) {
    bool start = false;
    for (const std::string_view app : kWebApps) {
      std::filesystem::path dist = *web_dir / app / "dist";
      std::error_code ec;
      if (!std::filesystem::exists(dist, ec)) continue;
      router->add_static_app(app, std::move(dist));
      start = start || app == "start";
    }
    if (start) router->add_start_redirect();
  }
  return router;
}

HttpResponse redirect_to_start() {
  // 307 keeps the method of the redirected request.
  HttpResponse response = empty_response(307);
  response.headers.add("location", "/start/");
  return response;
}

}  // namespace kzr::node::rpc
