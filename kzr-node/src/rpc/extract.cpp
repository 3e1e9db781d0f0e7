/*
 * Helpers that pull typed inputs out of an HttpRequest, each returning either the value or a ready
 * HttpResponse for the handler to send back. A missing client attachment or an unknown route
 * segment name is reported as 500, while bad client input, such as non-UTF-8 path text, becomes
 * 400. read_json_body checks the media type first and then buffers the body against kBodyLimit.
 * Its caller gets back a request whose body field holds the whole payload and whose body_reader is
 * gone.
 */
#include "kzr/node/rpc/extract.h"

#include <fmt/format.h>

#include <algorithm>

#include "kzr/core/utf8.h"

namespace kzr::node::rpc {
namespace {

// Value of one hexadecimal digit in either case, or -1 so callers can tell a non-digit apart.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Strips only spaces and tabs from both ends; an all-blank or empty input gives an empty view.
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

constexpr std::string_view kBufferFailed = "Failed to buffer the request body";

}  // namespace

std::expected<asio::ip::tcp::endpoint, HttpResponse> client_address(const HttpRequest& request) {
  if (!request.client) {
    return std::unexpected(
        text_response(500,
                      "Missing request extension: the client socket address is not attached to the "
                      "request"));
  }
  return *request.client;
}

std::expected<std::string, HttpResponse> path_segment(const HttpRequest& request,
                                                      std::string_view name) {
  for (const PathParam& param : request.path_params) {
    if (param.name != name) continue;
    // Decoding comes before the UTF-8 check, so a segment like "%FF" is rejected with 400 even
    // though its raw text is plain ASCII.
    std::string decoded = percent_decode(param.raw);
    if (!core::is_utf8(decoded)) {
      return std::unexpected(
          text_response(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)));
    }
    return decoded;
  }
  // A handler asking for a segment its pattern does not name is a programming fault.
  return std::unexpected(
      text_response(500, fmt::format("No path segment named `{}` in the matched route", name)));
}

// Each "%" followed by two hex digits becomes one byte, and everything else, including "+", is
// copied unchanged. A "%" without two valid digits after it stays literal: "a%2" and "%zz" come
// out as written, while "%41" becomes "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_json_media_type(std::string_view content_type) {
  // Parameters after ";" are dropped, so "application/json; charset=utf-8" is judged by
  // "application/json".
  const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!equals_ignoring_ascii_case(type, "application") || subtype.empty()) return false;
  // The subtype must be a single token, so "application/json extra" or "application/a/json" fail
  // here.
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  if (equals_ignoring_ascii_case(subtype, "json")) return true;
  // Structured suffixes count too: "application/vnd.x+json" passes, but a bare "application/+json"
  // fails the length test.
  return subtype.size() > 5 &&
         equals_ignoring_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

asio::awaitable<std::expected<HttpRequest, HttpResponse>> read_json_body(HttpRequest request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_visible_ascii(*content_type) || !is_json_media_type(*content_type)) {
    co_return std::unexpected(
        text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  // Every over-limit path returns 413 with close set, whether the limit was hit by an already
  // buffered body, a declared length or the read itself.
  const auto too_large = [] {
    HttpResponse response =
        text_response(413, fmt::format("{}: length limit exceeded", kBufferFailed));
    response.close = true;
    return response;
  };
  // Without a reader the body is already in memory, so only its size is checked.
  if (!request.body_reader) {
    if (request.body.size() > kBodyLimit) co_return std::unexpected(too_large());
    co_return std::move(request);
  }
  const auto declared = request.body_reader->content_length();
  // A declared Content-Length over the limit is refused before any byte is read.
  if (declared && *declared > kBodyLimit) co_return std::unexpected(too_large());
  auto body = co_await request.body_reader->read(kBodyLimit);
  // The reader is dropped on both success and failure, so the returned request carries its body
  // only in the body field.
  request.body_reader.reset();
  if (!body) {
    if (body.error().kind == BodyReadError::Kind::TooLarge) co_return std::unexpected(too_large());
    HttpResponse response =
        text_response(400, fmt::format("{}: {}", kBufferFailed, body.error().message));
    response.close = true;
    co_return std::unexpected(std::move(response));
  }
  request.body = std::move(*body);
  co_return std::move(request);
}

}  // namespace kzr::node::rpc
