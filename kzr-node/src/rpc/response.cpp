/*
 * Builds HttpResponse values; json_response serializes compactly and labels the body as JSON,
 * api_error wraps a message as {"error": ...} with a chosen status, and the text and empty
 * builders set only what they are given.
 */
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {

std::string json_text(const nlohmann::json& value) {
  // Compact output; invalid UTF-8 in strings is replaced with U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpResponse json_response(const nlohmann::json& value) {
  std::string text;
  try {
    text = json_text(value);
  } catch (const nlohmann::json::exception& e) {
    // Any other serialization exception becomes a plain-text 500 instead of propagating.
    return text_response(500, e.what());
  }
  HttpResponse response;
  response.headers.add("content-type", std::string(kContentTypeJson));
  response.body = std::move(text);
  return response;
}

HttpResponse api_error(unsigned status, std::string message) {
  HttpResponse response = json_response(nlohmann::json{{"error", std::move(message)}});
  // Set after json_response, which leaves the status at its default.
  response.status = status;
  return response;
}

HttpResponse text_response(unsigned status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.headers.add("content-type", std::string(kContentTypeText));
  response.body = std::move(text);
  return response;
}

// No content-type and an empty body.
HttpResponse empty_response(unsigned status) {
  HttpResponse response;
  response.status = status;
  return response;
}

}  // namespace kzr::node::rpc
