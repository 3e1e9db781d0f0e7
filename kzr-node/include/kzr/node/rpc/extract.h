// What handlers take from a request before their own code runs, and the refusals when that fails.
//
// A handler calls the extractors it needs first, in the order it lists them, and returns the
// first refusal unchanged:
//
//   auto client = client_address(request);
//   if (!client) co_return std::move(client.error());
//   auto txid = path_segment(request, "txid");
//   if (!txid) co_return std::move(txid.error());
//
// The shared node state and the API state come with the handler's context (router.h), the
// request headers are `request.headers`, and the `Public` marker of the request gate is
// `request.is_public`. A route registered with a JSON body gets its body read by the router before
// the handler runs (`request.body`), refused with 415, 413 or 400 as `read_json_body` says.
//
// Refusals are plain text (`content-type` "text/plain; charset=utf-8"). Pure functions apart
// from `read_json_body` and `respond_blocking`; safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "kzr/node/blocking.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {

// The most body bytes a request may carry.
inline constexpr size_t kBodyLimit = 2'097'152;

// The remote socket address of the connection. Refused with 500 when the server attached none.
[[nodiscard]] std::expected<asio::ip::tcp::endpoint, HttpResponse> client_address(
    const HttpRequest& request);

// The named segment of the matched route, percent-decoded. Refused with 400 "Invalid URL:
// Invalid UTF-8 in `{name}`" when the decoded bytes are not UTF-8.
[[nodiscard]] std::expected<std::string, HttpResponse> path_segment(const HttpRequest& request,
                                                                    std::string_view name);

// Decodes every "%" followed by two hexadecimal digits; anything else, "+" included, is kept.
[[nodiscard]] std::string percent_decode(std::string_view text);

// "application/json", or an "application/" type whose subtype ends in "+json"; letter case and
// parameters ("; charset=utf-8") do not matter.
[[nodiscard]] bool is_json_media_type(std::string_view content_type);

// The JSON-body plumbing, in this order: a `content-type` that is missing, not visible ASCII or
// not a JSON media type is refused with 415 (body unread); a declared length above `kBodyLimit`
// with 413 (body unread, connection to close); then the body is read into `request.body`, more
// than `kBodyLimit` bytes giving 413 and a failed read 400 (both closing the connection).
// Gives the request back with its body in `request.body`, or the refusal.
asio::awaitable<std::expected<HttpRequest, HttpResponse>> read_json_body(HttpRequest request);

// Runs `fn` (returning an `HttpResponse`) on the blocking pool; a job that failed to run answers
// 500 with the runtime's text of the failure.
template <typename Fn>
asio::awaitable<HttpResponse> respond_blocking(asio::thread_pool& pool, Fn fn) {
  auto result = co_await run_blocking(pool, std::move(fn));
  if (!result) co_return api_error(500, join_error_fmt(result.error()));
  co_return std::move(*result);
}

}  // namespace kzr::node::rpc
