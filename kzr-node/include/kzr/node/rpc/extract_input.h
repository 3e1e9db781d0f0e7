// The JSON-body and query extractors: a route's input read into its type (inputs.h), or the
// plain-text refusal that ends the request before the handler's own code runs.
//
//   auto body = json_body<SubmitTx>(request);
//   if (!body) co_return std::move(body.error());
//
// A route registered with `RequestBody::Json` has its body collected by the router first (media
// type, size: extract.h), so `json_body` only reads `request.body`. Administrative handlers call
// these before the access check, so malformed input is refused the same for every client.
// Pure functions of the request; safe from any thread.
#pragma once

#include <expected>
#include <utility>

#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/inputs.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {

// The refusal as a plain-text answer.
[[nodiscard]] inline HttpResponse input_refusal(InputRejection rejection) {
  return text_response(rejection.status, std::move(rejection.text));
}

// The request body as one `T`: 400 for text that is not one JSON value, 422 for JSON that is not
// a `T`.
template <typename T>
[[nodiscard]] std::expected<T, HttpResponse> json_body(const HttpRequest& request) {
  auto record = read_json_input<T>(request.body);
  if (!record) return std::unexpected(input_refusal(json_body_rejection(record.error())));
  return std::move(*record);
}

// The target's query (none: empty) as one `T`: 400 when it does not fit.
template <typename T>
[[nodiscard]] std::expected<T, HttpResponse> query_string(const HttpRequest& request) {
  auto record = read_query_input<T>(split_target(request.target).query.value_or(""));
  if (!record) return std::unexpected(input_refusal(query_rejection(record.error())));
  return std::move(*record);
}

}  // namespace kzr::node::rpc
