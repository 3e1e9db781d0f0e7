#include "http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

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
  if (bytes > sink.limit - sink.body.size()) {
    sink.overflow = true;
    return 0;  // any short count makes libcurl abort the transfer
  }
  sink.body.append(data, bytes);
  return bytes;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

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
    const std::string& url, const std::optional<std::string>& bearer_token) {
  CURL* curl = handle_->curl;
  if (curl == nullptr) return std::unexpected(std::string("could not create an HTTP client"));

  HeaderList headers;
  if (bearer_token) {
    const std::string line = "Authorization: Bearer " + *bearer_token;
    headers.list = curl_slist_append(nullptr, line.c_str());
    if (headers.list == nullptr) return std::unexpected(std::string("out of memory"));
  }
  BodySink sink{{}, settings_.max_body_bytes, false};
  handle_->error[0] = '\0';
  // A refused URL would leave the previous request's URL in place.
  if (const CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()); code != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  if (sink.overflow) {
    return std::unexpected(fmt::format("response larger than {} bytes", settings_.max_body_bytes));
  }
  if (code != CURLE_OK) {
    return std::unexpected(
        std::string(handle_->error[0] != '\0' ? handle_->error : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{status, std::move(sink.body)};
}

}  // namespace kzr::guardian
