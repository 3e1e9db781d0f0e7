// The answers of the node's API: a JSON success object, a JSON error object, and the plain-text
// refusals of the layers and extractors.
//
// JSON is written compact (no white space between tokens, no final newline), objects with their
// keys in ascending byte order, text as UTF-8 without escaping beyond what JSON requires (bytes
// that are not UTF-8 become U+FFFD), integers exact over 64 bits, doubles in their shortest
// round-trip form and non-finite doubles as null. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kzr/node/rpc/http.h"

namespace kzr::node::rpc {

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

// The compact JSON text of `value`.
[[nodiscard]] std::string json_text(const nlohmann::json& value);

// Status 200, `content-type` "application/json", the compact text of `value`. Should the value
// not serialize, status 500 with the writer's text as plain text.
[[nodiscard]] HttpResponse json_response(const nlohmann::json& value);

// `status` with the body {"error": message}, `content-type` "application/json".
[[nodiscard]] HttpResponse api_error(unsigned status, std::string message);

// `status` with `text` as a plain-text body.
[[nodiscard]] HttpResponse text_response(unsigned status, std::string text);

// `status` with an empty body and no `content-type`.
[[nodiscard]] HttpResponse empty_response(unsigned status);

}  // namespace kzr::node::rpc
