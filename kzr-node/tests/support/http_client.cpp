/*
 * Implements the test HTTP client. Requests are built as raw text by request_text and written to
 * one TCP socket, and replies are parsed with Beast's response parser. The parser is held in Impl,
 * so read_head, read_body and read_rest can carry one answer across several calls. Each
 * asynchronous step goes through Impl::run_until on the connection's private io_context, so a
 * stalled server makes a call fail instead of block. Header names are lowered when copied into a
 * reply, which is why header and header_count compare names exactly.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace kzr::node::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Lowers ASCII letters only and leaves every other byte as it is, so "Content-Length" becomes
// "content-length".
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `name` must already be lower case, because only the header keys are lowered before the
// comparison.
bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (lower(key) == name) return true;
  }
  return false;
}

}  // namespace

// The match is exact, so `name` must be lower case, as head_of stores it; when a header repeats,
// the first one wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

size_t HttpReply::header_count(std::string_view name) const {
  size_t count = 0;
  for (const auto& [key, value] : headers) count += key == name ? 1 : 0;
  return count;
}

std::string request_text(std::string_view method, std::string_view target,
                         const HeaderList& headers, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value) += "\r\n";
  // The length is added only when the caller gave neither framing header, so a test can send a
  // wrong or conflicting framing on purpose. An empty body gets no length at all. For example,
  // body "abc" with no headers adds "content-length: 3".
  if (!body.empty() && !has_header(headers, "content-length") &&
      !has_header(headers, "transfer-encoding")) {
    text.append("content-length: ").append(std::to_string(body.size())) += "\r\n";
  }
  text.append("\r\n").append(body);
  return text;
}

struct HttpConnection::Impl {
  using Clock = std::chrono::steady_clock;

  explicit Impl(std::chrono::milliseconds limit) : timeout(limit) {}

  // Runs one asynchronous operation, started by `start(handler)`, on the connection's own context
  // until `deadline`; one still pending then is cancelled and fails with `timed_out`.
  // (Blocking socket calls cannot be bounded: Asio waits again when a receive timeout fires.)
  template <typename Start>
  boost::system::error_code run_until(Clock::time_point deadline, Start start,
                                      size_t* transferred = nullptr) {
    // Stays empty until the handler runs, which tells an operation that completed (even with an
    // error) apart from one still pending at the deadline.
    std::optional<boost::system::error_code> result;
    // The previous run leaves the context stopped; without restart, run_until would return at once
    // and every call would time out.
    io.restart();
    start([&](boost::system::error_code ec, size_t n) {
      result = ec;
      if (transferred != nullptr) *transferred = n;
    });
    io.run_until(deadline);
    if (result) return *result;
    boost::system::error_code ignored;
    // Cancelling makes the pending operation complete with an abort error, and run() drains that
    // handler so it never fires later, after `result` has gone out of scope.
    socket.cancel(ignored);
    io.run();
    return asio::error::timed_out;
  }
  template <typename Start>
  boost::system::error_code run_bounded(Start start, size_t* transferred = nullptr) {
    return run_until(Clock::now() + timeout, std::move(start), transferred);
  }

  // This is the bound for each single operation; read_body spreads one such bound across all its
  // partial reads.
  const std::chrono::milliseconds timeout;
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  // The buffer is kept across calls. Bytes read past one answer stay here for the next parse, and
  // closed_by_server takes a non-empty buffer as proof that more data came.
  beast::flat_buffer buffer;
  // read_reply and read_head each create a fresh parser; read_body and read_rest continue the one
  // that read_head left.
  std::optional<http::response_parser<http::string_body>> parser;

  HttpReply head_of(const http::response_parser<http::string_body>& p) {
    HttpReply reply;
    reply.status = p.get().result_int();
    for (const auto& field : p.get()) {
      reply.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    return reply;
  }
};

HttpConnection::HttpConnection(const asio::ip::tcp::endpoint& server,
                               std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(timeout)) {
  // Connects synchronously, outside the timeout that bounds every later call.
  impl_->socket.connect(server);
}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::send(std::string_view bytes) {
  // run_bounded returns an error code, so its negation is true only on success.
  return !impl_->run_bounded([&](auto handler) {
    asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
}

std::optional<HttpReply> HttpConnection::read_reply(bool head_request) {
  auto& parser = impl_->parser.emplace();
  // With no body limit, large answers are read whole. skip(true) tells the parser that a HEAD
  // answer has no body despite its content-length.
  parser.body_limit(boost::none);
  parser.skip(head_request);
  if (impl_->run_bounded([&](auto handler) {
        http::async_read(impl_->socket, impl_->buffer, parser, std::move(handler));
      })) {
    return std::nullopt;
  }
  HttpReply reply = impl_->head_of(parser);
  reply.body = std::move(parser.get().body());
  return reply;
}

std::optional<HttpReply> HttpConnection::read_head() {
  auto& parser = impl_->parser.emplace();
  parser.body_limit(boost::none);
  if (impl_->run_bounded([&](auto handler) {
        http::async_read_header(impl_->socket, impl_->buffer, parser, std::move(handler));
      })) {
    return std::nullopt;
  }
  return impl_->head_of(parser);
}

std::optional<std::string> HttpConnection::read_body(size_t at_least) {
  if (!impl_->parser) return std::nullopt;
  auto& parser = *impl_->parser;
  const auto deadline = Impl::Clock::now() + impl_->timeout;
  // Reads in parts until the message ends or `at_least` body bytes are held. All reads share
  // `deadline`, so the whole call is bounded by one timeout. With at_least 0 it returns at once
  // with what has already arrived.
  while (!parser.is_done() && parser.get().body().size() < at_least) {
    if (impl_->run_until(deadline, [&](auto handler) {
          http::async_read_some(impl_->socket, impl_->buffer, parser, std::move(handler));
        })) {
      return std::nullopt;
    }
  }
  return parser.get().body();
}

std::optional<std::string> HttpConnection::read_rest() {
  if (!impl_->parser) return std::nullopt;
  if (impl_->run_bounded([&](auto handler) {
        http::async_read(impl_->socket, impl_->buffer, *impl_->parser, std::move(handler));
      })) {
    return std::nullopt;
  }
  return std::move(impl_->parser->get().body());
}

bool HttpConnection::closed_by_server() {
  // Data already in the buffer means the server sent more, so the connection did not close before
  // anything arrived.
  if (impl_->buffer.size() != 0) return false;
  size_t n = 0;
  const auto ec = impl_->run_bounded(
      [&](auto handler) {
        // Reads straight into the buffer's free space; commit(n) keeps whatever arrived, so a
        // later read can still parse it.
        impl_->socket.async_read_some(impl_->buffer.prepare(4096), std::move(handler));
      },
      &n);
  impl_->buffer.commit(n);
  // Received data or a timeout both count as not closed.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

uint16_t HttpConnection::local_port() const { return impl_->socket.local_endpoint().port(); }

std::optional<HttpReply> http_request(const asio::ip::tcp::endpoint& server,
                                      std::string_view method, std::string_view target,
                                      HeaderList headers, std::string_view body) {
  // The added host header goes first, ahead of the caller's headers.
  if (!has_header(headers, "host")) headers.insert(headers.begin(), {"host", host_of(server)});
  HttpConnection connection(server);
  if (!connection.send(request_text(method, target, headers, body))) return std::nullopt;
  // The connection is destroyed when this function returns, so each call uses a fresh socket.
  return connection.read_reply(method == "HEAD");
}

std::string host_of(const asio::ip::tcp::endpoint& server) {
  const std::string address = server.address().to_string();
  const std::string port = std::to_string(server.port());
  // IPv6 addresses are bracketed so the port's colon is not taken as part of the address; ::1 on
  // port 8080 gives "[::1]:8080".
  return server.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

}  // namespace kzr::node::testing
