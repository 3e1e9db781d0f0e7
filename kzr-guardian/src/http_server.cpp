// The monitor's only use of Beast: reading requests and writing responses on sockets.
#include "http_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <optional>

namespace kzr::guardian {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr uint32_t HEAD_LIMIT = 8 * 1024;
constexpr uint64_t BODY_LIMIT = 64 * 1024;
constexpr auto ACCEPT_PAUSE = 100ms;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Strand = asio::strand<asio::any_io_executor>;

// One accepted connection, shared by its session and, while it is open, the table.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  beast::tcp_stream stream;
  bool open = true;
  bool waiting = false;                                         // for a request
  std::list<std::shared_ptr<Connection>>::iterator waiting_at;  // valid while waiting
};

// The open connections of one listener. Used only on the listener's strand.
class ConnectionTable {
 public:
  explicit ConnectionTable(size_t capacity) : capacity_(capacity) {}

  // Takes `connection`, waiting for its first request. At capacity the connection that has waited
  // longest for a request is closed first; when none is waiting, `connection` is closed instead
  // and false returned.
  bool admit(const std::shared_ptr<Connection>& connection) {
    if (open_ >= capacity_) {
      if (waiting_.empty()) {
        beast::error_code ignored;
        connection->stream.socket().close(ignored);
        return false;
      }
      close(*waiting_.front());
    }
    ++open_;
    wait(connection);
    return true;
  }

  // The connection waits for its next request from now on: last in the order of closing.
  void wait(const std::shared_ptr<Connection>& connection) {
    stop_waiting(*connection);
    connection->waiting_at = waiting_.insert(waiting_.end(), connection);
    connection->waiting = true;
  }

  void stop_waiting(Connection& connection) {
    if (!connection.waiting) return;
    waiting_.erase(connection.waiting_at);
    connection.waiting = false;
  }

  // Closes the socket (ending any read or write on it) and forgets the connection.
  void close(Connection& connection) {
    stop_waiting(connection);
    if (!connection.open) return;
    connection.open = false;
    --open_;
    beast::error_code ignored;
    connection.stream.socket().close(ignored);
  }

 private:
  size_t capacity_;
  size_t open_ = 0;
  std::list<std::shared_ptr<Connection>> waiting_;  // longest waiting first
};

HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    request.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return request;
}

template <class Body>
void add_headers(http::response<Body>& message, const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) message.insert(name, value);
}

// The answer to a request that could not be read, or nothing when the connection just ends.
std::optional<unsigned> status_for_read_error(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  // The peer closed the connection, between requests or inside one: nobody to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::short_read) {
    return std::nullopt;
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return 400;
  return std::nullopt;
}

asio::awaitable<void> write_refusal(beast::tcp_stream& stream, unsigned status,
                                    std::chrono::milliseconds timeout) {
  http::response<http::empty_body> message{static_cast<http::status>(status), 11};
  message.keep_alive(false);
  message.content_length(0);
  stream.expires_after(timeout);
  co_await http::async_write(stream, message, tuple_awaitable);
}

// Forgets the connection in its table however the session ends.
class TableExit {
 public:
  TableExit(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Connection> connection)
      : table_(std::move(table)), connection_(std::move(connection)) {}
  ~TableExit() { table_->close(*connection_); }
  TableExit(const TableExit&) = delete;
  TableExit& operator=(const TableExit&) = delete;

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<Connection> connection_;
};

asio::awaitable<void> run_session(std::shared_ptr<Connection> connection,
                                  std::shared_ptr<ConnectionTable> table, ServiceConfig config,
                                  std::shared_ptr<const SharedState> state, ServerLimits limits) {
  const TableExit leave(table, connection);
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEAD_LIMIT);
    parser.body_limit(BODY_LIMIT);
    stream.expires_after(first ? limits.first_request_timeout : limits.idle_timeout);
    const auto [read_error, read_bytes] =
        co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    table->stop_waiting(*connection);
    if (!connection->open) co_return;  // closed to make room for a newer connection
    if (read_error) {
      if (const auto status = status_for_read_error(read_error)) {
        co_await write_refusal(stream, *status, limits.idle_timeout);
      }
      break;
    }
    const auto& message = parser.get();
    const bool keep_alive = message.keep_alive();
    const HttpResponse response = respond(config, *state, to_request(message));

    stream.expires_after(limits.idle_timeout);
    beast::error_code write_error;
    if (response.omit_body) {
      http::response<http::empty_body> out{static_cast<http::status>(response.status),
                                           message.version()};
      add_headers(out, response);
      out.content_length(response.body.size());
      out.keep_alive(keep_alive);
      std::tie(write_error, std::ignore) = co_await http::async_write(stream, out, tuple_awaitable);
    } else {
      http::response<http::string_body> out{static_cast<http::status>(response.status),
                                            message.version()};
      add_headers(out, response);
      out.body() = response.body;
      out.prepare_payload();
      out.keep_alive(keep_alive);
      std::tie(write_error, std::ignore) = co_await http::async_write(stream, out, tuple_awaitable);
    }
    if (write_error || !keep_alive) break;
    table->wait(connection);
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Runs on `strand`, as do the sessions it starts.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Strand strand, ServiceConfig config,
                                  std::shared_ptr<const SharedState> state, ServerLimits limits) {
  const auto table = std::make_shared<ConnectionTable>(limits.max_connections);
  asio::steady_timer pause(strand);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(strand, tuple_awaitable);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      pause.expires_after(ACCEPT_PAUSE);
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    auto connection = std::make_shared<Connection>(tcp::socket(std::move(socket)));
    if (!table->admit(connection)) continue;
    auto session = run_session(std::move(connection), table, config, state, limits);
    asio::co_spawn(strand, std::move(session), asio::detached);
  }
}

}  // namespace

std::expected<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor,
                                                        const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

ServerLimits server_limits_for(std::optional<uint64_t> open_files) {
  ServerLimits limits;
  if (open_files) {
    const uint64_t spare =
        *open_files > RESERVED_DESCRIPTORS ? *open_files - RESERVED_DESCRIPTORS : 0;
    limits.max_connections = static_cast<size_t>(
        std::clamp<uint64_t>(spare, MIN_SERVICE_CONNECTIONS, MAX_SERVICE_CONNECTIONS));
  }
  return limits;
}

void serve(tcp::acceptor acceptor, ServiceConfig config, std::shared_ptr<const SharedState> state,
           ServerLimits limits, std::function<void(std::exception_ptr)> on_failure) {
  // The timeout handler of a stream must not run beside the read or write it interrupts, and a
  // connection closed to make room must not be in use elsewhere: one strand serves them all.
  Strand strand = asio::make_strand(acceptor.get_executor());
  auto loop = accept_loop(std::move(acceptor), strand, config, std::move(state), limits);
  asio::co_spawn(strand, std::move(loop),
                 [on_failure = std::move(on_failure)](std::exception_ptr failure) {
                   if (failure) on_failure(failure);
                 });
}

}  // namespace kzr::guardian
