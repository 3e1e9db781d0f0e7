// The static file service of one web application: the files below web-dir/<app>/dist, served
// at "/<app>/…".
//
// The `dist` folder is opened by its path on every request; below it each percent-decoded
// segment of the request path is opened relative to its parent without following symbolic links,
// so no spelling of a path ("..", "%2e%2e", "%2f") and no link inside `dist` reaches a file
// outside it. Only regular files are sent. A path ending in "/" serves the folder's index.html; a
// folder named without the final "/" is redirected (307) to the path with it; a path that names no
// file answers the application's own index.html with status 404, so that the client-side routes of
// a single-page application still load.
//
// Opening is done with POSIX `openat`; this file is the platform layer of the static service.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kzr/node/rpc/http.h"

namespace kzr::node::rpc {

struct StaticApp {
  std::string prefix;  // "/" followed by the application's name
  std::filesystem::path dist;
};

// Answers a request whose path is `prefix` or begins with `prefix` followed by "/".
[[nodiscard]] HttpResponse serve_static(const StaticApp& app, const HttpRequest& request);

// The media type of a file name by its extension; "application/octet-stream" when unknown.
[[nodiscard]] std::string_view media_type_for(std::string_view file_name);

}  // namespace kzr::node::rpc
