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

namespace kzr::guardian {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr uint32_t HEAD_LIMIT = 8 * 1024;
constexpr uint64_t BODY_LIMIT = 64 * 1024;
constexpr auto IDLE_TIMEOUT = 30s;
constexpr auto ACCEPT_PAUSE = 100ms;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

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

asio::awaitable<void> write_refusal(beast::tcp_stream& stream, unsigned status) {
  http::response<http::empty_body> message{static_cast<http::status>(status), 11};
  message.keep_alive(false);
  message.content_length(0);
  stream.expires_after(IDLE_TIMEOUT);
  co_await http::async_write(stream, message, tuple_awaitable);
}

asio::awaitable<void> run_session(tcp::socket socket, ServiceConfig config,
                                  std::shared_ptr<const SharedState> state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEAD_LIMIT);
    parser.body_limit(BODY_LIMIT);
    stream.expires_after(IDLE_TIMEOUT);
    const auto [read_error, read_bytes] =
        co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (read_error) {
      if (const auto status = status_for_read_error(read_error)) {
        co_await write_refusal(stream, *status);
      }
      break;
    }
    const auto& message = parser.get();
    const bool keep_alive = message.keep_alive();
    const HttpResponse response = respond(config, *state, to_request(message));

    stream.expires_after(IDLE_TIMEOUT);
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
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, ServiceConfig config,
                                  std::shared_ptr<const SharedState> state) {
  const auto executor = acceptor.get_executor();
  asio::steady_timer pause(executor);
  for (;;) {
    // Each connection lives on a strand of its own: the service runs on several threads, and a
    // stream's timeout handler must not run beside the read or write it interrupts.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(executor), tuple_awaitable);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      pause.expires_after(ACCEPT_PAUSE);
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    const auto strand = socket.get_executor();
    auto session = run_session(tcp::socket(std::move(socket)), config, state);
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

void serve(tcp::acceptor acceptor, ServiceConfig config, std::shared_ptr<const SharedState> state,
           std::function<void(std::exception_ptr)> on_failure) {
  const auto executor = acceptor.get_executor();
  auto loop = accept_loop(std::move(acceptor), config, std::move(state));
  asio::co_spawn(executor, std::move(loop),
                 [on_failure = std::move(on_failure)](std::exception_ptr failure) {
                   if (failure) on_failure(failure);
                 });
}

}  // namespace kzr::guardian
