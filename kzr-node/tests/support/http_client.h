// A blocking HTTP/1.1 client for tests of the node's HTTP server, with bounded waits: every send
// and read gives up after the connection's timeout, so a test never hangs on a server that does
// not answer. The default timeout only catches a hang: a route may verify the chain or hash
// before it answers, slowly on a loaded machine or under the sanitizers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait_bounds.h"

namespace kzr::node::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  unsigned status = 0;
  HeaderList headers;  // names in lower case, in arrival order
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] size_t header_count(std::string_view name) const;
};

// One request's text: the request line, `headers` in order, "content-length" when `body` is not
// empty and no length or transfer coding was given, then the body.
[[nodiscard]] std::string request_text(std::string_view method, std::string_view target,
                                       const HeaderList& headers, std::string_view body = {});

class HttpConnection {
 public:
  explicit HttpConnection(const boost::asio::ip::tcp::endpoint& server,
                          std::chrono::milliseconds timeout = kWorkWait);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Writes raw bytes; false when the write failed.
  bool send(std::string_view bytes);
  // Reads one whole answer; nothing when the connection ended or the time ran out first.
  // `head_request`: the answer to a HEAD request, which has no body whatever its headers say.
  std::optional<HttpReply> read_reply(bool head_request = false);
  // Reads the head of an answer only; `read_body` then reads its body until at least `at_least`
  // bytes of it have arrived (or it ended) and returns what arrived so far, `read_rest` reads it
  // to the end and returns it whole.
  std::optional<HttpReply> read_head();
  std::optional<std::string> read_body(size_t at_least);
  std::optional<std::string> read_rest();
  // True when the server closes the connection (end of stream or reset) before anything more
  // arrives and before the timeout.
  bool closed_by_server();
  // The local port of this connection.
  [[nodiscard]] uint16_t local_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection; a "host" header naming the server is added unless
// `headers` has one.
[[nodiscard]] std::optional<HttpReply> http_request(const boost::asio::ip::tcp::endpoint& server,
                                                    std::string_view method,
                                                    std::string_view target,
                                                    HeaderList headers = {},
                                                    std::string_view body = {});

// "127.0.0.1:port" or "[::1]:port", as a host header names the server.
[[nodiscard]] std::string host_of(const boost::asio::ip::tcp::endpoint& server);

}  // namespace kzr::node::testing
