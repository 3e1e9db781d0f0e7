/*
 * Wraps libcurl. `ParsedUrl` owns a parsed CURLU handle whose host and credentials can be read and
 * which `post_json` sends to; `HttpClient` owns one easy handle that is reused for every request.
 * `get` and `post_json` set the URL, method and headers, then share `perform`, which attaches a
 * stack `BodySink` and a header list for one transfer and detaches both afterwards. Both handles
 * sit behind unique_ptr, so moving a wrapper leaves the addresses libcurl holds, such as the error
 * buffer, in place.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

namespace kzr::guardian {
namespace {

struct BodySink {
  std::string body;
  size_t limit = 0;
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90
  // bytes held, a 20-byte chunk marks overflow and none of it is kept.
  if (bytes > sink.limit - sink.body.size()) {
    sink.overflow = true;
    return 0;  // any short count makes libcurl abort the transfer
  }
  sink.body.append(data, bytes);
  return bytes;
}

struct HeaderList {
  curl_slist* list = nullptr;
  // Frees the list on every return path of get and post_json, including the early error returns.
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

struct ParsedUrl::Handle {
  CURLU* url = nullptr;
  ~Handle() {
    if (url != nullptr) curl_url_cleanup(url);
  }
};

namespace {

// One part of the URL, or nothing when the URL lacks it (or memory ran out).
std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  // libcurl allocates the returned text, so it is copied into a std::string and then released with
  // curl_free.
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

ParsedUrl::ParsedUrl(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ParsedUrl::~ParsedUrl() = default;
ParsedUrl::ParsedUrl(ParsedUrl&&) noexcept = default;
ParsedUrl& ParsedUrl::operator=(ParsedUrl&&) noexcept = default;

std::expected<ParsedUrl, std::string> ParsedUrl::parse(const std::string& url) {
  auto handle = std::make_unique<Handle>();
  handle->url = curl_url();
  if (handle->url == nullptr) return std::unexpected(std::string("out of memory"));
  if (const CURLUcode code = curl_url_set(handle->url, CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }
  return ParsedUrl(std::move(handle));
}

std::optional<std::string> ParsedUrl::host() const {
  return url_part(handle_->url, CURLUPART_HOST);
}

bool ParsedUrl::has_credentials() const {
  // Anything but a plain "there is none" counts as present, so that a failed read fails closed.
  const auto absent = [&](CURLUPart which, CURLUcode none) {
    char* text = nullptr;
    const CURLUcode code = curl_url_get(handle_->url, which, &text, 0);
    curl_free(text);
    return code == none;
  };
  return !absent(CURLUPART_USER, CURLUE_NO_USER) || !absent(CURLUPART_PASSWORD, CURLUE_NO_PASSWORD);
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(settings), handle_(std::make_unique<Handle>()) {
  CURL* curl = curl_easy_init();
  // When init or any option fails, handle_->curl stays null, and every later request returns
  // "could not create an HTTP client".
  if (curl == nullptr) return;
  // A handle whose restrictions could not all be set is not used at all.
  const bool configured =
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count())) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body) == CURLE_OK;
  // The handle refuses redirects and every protocol but http and https. NOSIGNAL keeps the timeout
  // from relying on signals, which matters for a handle used off the main thread, and loopback
  // hosts bypass any proxy.
  if (!configured) {
    curl_easy_cleanup(curl);
    return;
  }
  handle_->curl = curl;
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

std::expected<HttpReply, std::string> HttpClient::get(
    const std::string& url, const std::optional<std::string>& bearer_token, size_t max_body_bytes) {
  CURL* curl = handle_->curl;
  if (curl == nullptr) return std::unexpected(std::string("could not create an HTTP client"));

  HeaderList headers;
  if (bearer_token) {
    const std::string line = "Authorization: Bearer " + *bearer_token;
    headers.list = curl_slist_append(nullptr, line.c_str());
    if (headers.list == nullptr) return std::unexpected(std::string("out of memory"));
  }
  // A refused URL would leave the previous request's URL in place.
  if (const CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()); code != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  // HTTPGET switches a handle last used for a POST back to GET.
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  return perform(headers.list, max_body_bytes);
}

std::expected<HttpReply, std::string> HttpClient::post_json(const ParsedUrl& url,
                                                            const std::string& body) {
  CURL* curl = handle_->curl;
  if (curl == nullptr) return std::unexpected(std::string("could not create an HTTP client"));

  HeaderList headers;
  // libcurl's default type for a posted body is the form type; "Expect:" keeps it from waiting
  // for a "100 Continue" before sending a larger body.
  for (const char* line : {"Content-Type: application/json", "Expect:"}) {
    curl_slist* const longer = curl_slist_append(headers.list, line);
    if (longer == nullptr) return std::unexpected(std::string("out of memory"));
    headers.list = longer;
  }
  // The parsed handle takes precedence over any URL text of an earlier request.
  if (const CURLcode code = curl_easy_setopt(curl, CURLOPT_CURLU, url.handle_->url);
      code != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl reads POSTFIELDS from `body` during the transfer without copying it, and the explicit
  // size sends the body whole even if it holds zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  auto reply = perform(headers.list, SIZE_MAX);
  // Both are cleared after the transfer, so the handle keeps no reference to `body` or to the
  // caller's ParsedUrl once they are gone.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);
  return reply;
}

std::expected<HttpReply, std::string> HttpClient::perform(curl_slist* headers,
                                                          size_t max_body_bytes) {
  CURL* curl = handle_->curl;
  // The effective cap is the smaller of the call's cap and the settings' cap; post_json passes
  // SIZE_MAX, so only the settings' cap applies there.
  BodySink sink{{}, std::min(max_body_bytes, settings_.max_body_bytes), false};
  // Cleared so that a message left by an earlier failure is not reported for this transfer.
  handle_->error[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  // Overflow is checked first because the aborted write also makes curl_easy_perform fail, and the
  // size message says more than libcurl's write error.
  if (sink.overflow) {
    return std::unexpected(fmt::format("response larger than {} bytes", sink.limit));
  }
  if (code != CURLE_OK) {
    return std::unexpected(
        std::string(handle_->error[0] != '\0' ? handle_->error : curl_easy_strerror(code)));
  }
  long status = 0;
  // Any HTTP status, including 4xx and 5xx, comes back as a reply; only transport failures are
  // errors.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{status, std::move(sink.body)};
}

}  // namespace kzr::guardian
