// The monitor's HTTP client: blocking GET and JSON POST requests over libcurl (http and https
// only).
//
// One client owns one libcurl easy handle and reuses it (and its connections) for the requests of
// one poll cycle; it is used by one thread at a time. Redirects are not followed (a 3xx is just a
// non-2xx answer), no proxy is used for loopback addresses, no encodings are asked for, https
// uses the system's CA store. Each request has an overall time limit and the body a size cap,
// the client's own or a smaller one given with the request (counted as it arrives, so a chunked
// body cannot exceed it either). `curl_global_init` must have run (the program's `main` does it;
// tests do it once per process).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

struct curl_slist;

namespace kzr::guardian {

// A URL as libcurl's own parser reads it. A request made with it goes to exactly the parts read
// here, so a check of `host()` is a check of where the request goes. Owns its libcurl handle;
// read-only after `parse`, safe to read from any thread.
class ParsedUrl {
 public:
  // The parsed URL, or the parser's description of why the text is not a URL.
  [[nodiscard]] static std::expected<ParsedUrl, std::string> parse(const std::string& url);

  ~ParsedUrl();
  ParsedUrl(ParsedUrl&&) noexcept;
  ParsedUrl& operator=(ParsedUrl&&) noexcept;

  // The host as the request will name it (an IPv6 address in brackets), if the URL has one.
  [[nodiscard]] std::optional<std::string> host() const;
  // True when the URL carries a user name or a password before its host.
  [[nodiscard]] bool has_credentials() const;

 private:
  friend class HttpClient;
  struct Handle;
  explicit ParsedUrl(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

struct HttpClientSettings {
  std::chrono::milliseconds timeout{20'000};  // connecting to reading the whole body
  size_t max_body_bytes = 16 * 1024 * 1024;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends GET with "Authorization: Bearer {token}" when a token is given. Any status is a reply;
  // the error is a one-line description of a transport failure, a time-out or a body larger than
  // `max_body_bytes` or the client's cap, whichever is smaller.
  [[nodiscard]] std::expected<HttpReply, std::string> get(
      const std::string& url, const std::optional<std::string>& bearer_token,
      size_t max_body_bytes = SIZE_MAX);

  // Sends POST with `body` and "Content-Type: application/json". Replies and errors as for `get`.
  [[nodiscard]] std::expected<HttpReply, std::string> post_json(const ParsedUrl& url,
                                                                const std::string& body);

 private:
  [[nodiscard]] std::expected<HttpReply, std::string> perform(curl_slist* headers,
                                                              size_t max_body_bytes);

  struct Handle;
  HttpClientSettings settings_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace kzr::guardian
