// The wire side of the HTTP API: the only place (with the tests' client) that speaks HTTP through
// Boost.Beast. Everything above it sees `HttpRequest` and `HttpResponse`.
#include "kzr/node/rpc/serve.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kzr/network/socket_addr.h"
#include "kzr/node/guarded.h"
#include "kzr/node/log.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/ratelimit.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogTarget = "kzr_node::rpc";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One accepted connection. Its members are touched only on its strand.
struct Connection {
  Connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote_endpoint,
             std::chrono::steady_clock::duration write_limit)
      : stream(std::move(socket)),
        remote(remote_endpoint),
        write_timeout(write_limit),
        stop_timer(stream.get_executor()) {
    stop_timer.expires_at(asio::steady_timer::time_point::max());
  }

  // Shutdown: an idle connection closes now; a stream ends at its next wait.
  void on_shutdown() {
    stopping = true;
    if (idle) stream.close();
    stop_timer.cancel();
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  asio::ip::tcp::endpoint remote;
  std::chrono::steady_clock::duration write_timeout;
  asio::steady_timer stop_timer;  // never expires; cancelled to wake a waiting stream
  bool idle = false;              // waiting for the first byte of a request
  bool stopping = false;
};

// The server's bookkeeping of live connections, shared with every connection task.
class ServerState {
 public:
  ServerState(const ServeOptions& options, const asio::any_io_executor& executor)
      : options(options), all_closed(executor, 1) {}

  // Counts one connection in, or refuses it when a limit is reached. Returns its id.
  std::optional<uint64_t> admit(const std::shared_ptr<Connection>& connection) {
    const asio::ip::address address = connection->remote.address();
    const bool loopback = network::is_loopback_ip(address);
    const asio::ip::address key = normalize_client_ip(address);
    auto state = state_.lock();
    if (loopback) {
      if (state->loopback >= options.max_loopback_connections) return std::nullopt;
      ++state->loopback;
    } else {
      size_t& per_client = state->per_client[key];
      if (state->remote >= options.max_remote_connections ||
          per_client >= options.max_connections_per_client) {
        if (per_client == 0) state->per_client.erase(key);
        return std::nullopt;
      }
      ++state->remote;
      ++per_client;
    }
    const uint64_t id = state->next_id++;
    state->live.emplace(id, connection);
    return id;
  }

  void release(uint64_t id, const asio::ip::address& address) {
    auto state = state_.lock();
    state->live.erase(id);
    if (network::is_loopback_ip(address)) {
      --state->loopback;
    } else {
      const asio::ip::address key = normalize_client_ip(address);
      --state->remote;
      if (--state->per_client[key] == 0) state->per_client.erase(key);
    }
    if (state->stopping && state->live.empty()) all_closed.try_send(error_code{});
  }

  // Marks the server stopping; the connections alive at this moment.
  std::vector<std::shared_ptr<Connection>> begin_stop() {
    auto state = state_.lock();
    state->stopping = true;
    stopping_flag.store(true, std::memory_order_release);
    return live_locked(*state);
  }

  std::vector<std::shared_ptr<Connection>> live() {
    auto state = state_.lock();
    return live_locked(*state);
  }

  [[nodiscard]] bool stopping() const { return stopping_flag.load(std::memory_order_acquire); }

  const ServeOptions options;
  // Receives one message once the server is stopping and its last connection is gone.
  asio::experimental::concurrent_channel<void(error_code)> all_closed;

 private:
  struct State {
    size_t loopback = 0;
    size_t remote = 0;
    std::unordered_map<asio::ip::address, size_t, ClientKeyHash> per_client;
    std::unordered_map<uint64_t, std::weak_ptr<Connection>> live;
    uint64_t next_id = 1;
    bool stopping = false;
  };

  static std::vector<std::shared_ptr<Connection>> live_locked(const State& state) {
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& [id, weak] : state.live) {
      if (auto connection = weak.lock()) out.push_back(std::move(connection));
    }
    return out;
  }

  Guarded<State> state_;
  std::atomic<bool> stopping_flag{false};
};

// Keeps a connection counted while its task runs.
class Admission {
 public:
  Admission(std::shared_ptr<ServerState> server, uint64_t id, asio::ip::address address)
      : server_(std::move(server)), id_(id), address_(address) {}
  Admission(Admission&& other) noexcept
      : server_(std::move(other.server_)), id_(other.id_), address_(other.address_) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (server_) server_->release(id_, address_);
  }

 private:
  std::shared_ptr<ServerState> server_;
  uint64_t id_;
  asio::ip::address address_;
};

using Parser = http::request_parser<http::string_body>;

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The request being served: its parser and what is left of its body on the connection.
class RequestReader final : public BodyReader {
 public:
  RequestReader(std::shared_ptr<Connection> connection, const ServeOptions& options)
      : connection_(std::move(connection)),
        deadline_(std::chrono::steady_clock::now() + options.request_timeout) {
    parser_.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // No limit while the head is read: a large declared length must reach the route, which
    // answers 415 or 413 before anything of the body is read.
    parser_.body_limit(boost::none);
  }

  Parser& parser() { return parser_; }
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  [[nodiscard]] std::optional<uint64_t> content_length() const override {
    const auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  asio::awaitable<std::expected<std::string, BodyReadError>> read(size_t limit) override {
    if (consumed_) {
      co_return std::unexpected(BodyReadError{BodyReadError::Kind::Failed, "body already read"});
    }
    consumed_ = true;
    if (waits_for_continue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      connection_->stream.expires_after(connection_->write_timeout);
      const auto [ec, n] = co_await asio::async_write(
          connection_->stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (ec) co_return std::unexpected(BodyReadError{BodyReadError::Kind::Failed, ec.message()});
      continue_sent_ = true;
    }
    parser_.body_limit(limit);
    connection_->stream.expires_at(deadline_);
    const auto [ec, n] =
        co_await http::async_read(connection_->stream, connection_->buffer, parser_, kTuple);
    connection_->stream.expires_never();
    if (ec == http::error::body_limit) {
      co_return std::unexpected(BodyReadError{BodyReadError::Kind::TooLarge, {}});
    }
    if (ec) co_return std::unexpected(BodyReadError{BodyReadError::Kind::Failed, ec.message()});
    co_return std::move(parser_.get().body());
  }

  // Reads and drops a body nobody read, when that is cheap; false when the connection must close
  // instead (too large, the client still waits for "100 Continue", or the read failed).
  asio::awaitable<bool> drain() {
    if (parser_.is_done()) co_return true;
    if (consumed_ || waits_for_continue()) co_return false;
    const auto declared = content_length();
    if (declared && *declared > kBodyLimit) co_return false;
    consumed_ = true;
    parser_.body_limit(kBodyLimit);
    connection_->stream.expires_at(deadline_);
    const auto [ec, n] =
        co_await http::async_read(connection_->stream, connection_->buffer, parser_, kTuple);
    connection_->stream.expires_never();
    parser_.get().body().clear();
    co_return !ec;
  }

 private:
  bool waits_for_continue() const {
    const auto& head = parser_.get();
    return !continue_sent_ && head.version() >= 11 &&
           iequals(head[http::field::expect], "100-continue");
  }

  std::shared_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point deadline_;
  Parser parser_;
  bool consumed_ = false;
  bool continue_sent_ = false;
};

HttpRequest to_request(const Parser& parser, const asio::ip::tcp::endpoint& remote) {
  const auto& head = parser.get();
  HttpRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.add(field.name_string(), std::string(field.value()));
  }
  request.client = remote;
  return request;
}

template <typename Body>
void copy_head(const HttpResponse& response, bool close, unsigned version,
               http::response<Body>& out) {
  out.version(version);
  out.result(response.status);
  for (const auto& field : response.headers.fields()) out.insert(field.name, field.value);
  if (close) {
    out.set(http::field::connection, "close");
  } else if (version < 11) {
    out.set(http::field::connection, "keep-alive");
  }
}

// Writes a whole message, each write bounded by the write timeout.
template <typename Body>
asio::awaitable<bool> write_message(Connection& connection, http::response<Body>& message) {
  http::response_serializer<Body> serializer(message);
  while (!serializer.is_done()) {
    connection.stream.expires_after(connection.write_timeout);
    const auto [ec, n] = co_await http::async_write_some(connection.stream, serializer, kTuple);
    if (ec) co_return false;
  }
  connection.stream.expires_never();
  co_return true;
}

// The head of an answer without its body; `length` as its content length when known.
asio::awaitable<bool> write_head_only(std::shared_ptr<Connection> connection, HttpResponse response,
                                      bool close, unsigned version,
                                      std::optional<uint64_t> length) {
  http::response<http::empty_body> out;
  copy_head(response, close, version, out);
  if (length) out.content_length(*length);
  co_return co_await write_message(*connection, out);
}

asio::awaitable<void> wait_for_stop(std::shared_ptr<Connection> connection) {
  co_await connection->stop_timer.async_wait(kTuple);
}

// A body of unknown length, sent in chunks until the source ends it or the server stops. The
// connection closes afterwards.
asio::awaitable<bool> write_stream(std::shared_ptr<Connection> connection,
                                   std::unique_ptr<StreamSource> source, HttpResponse response,
                                   unsigned version) {
  http::response<http::empty_body> out;
  copy_head(response, true, version, out);
  out.chunked(true);
  http::response_serializer<http::empty_body> serializer(out);
  connection->stream.expires_after(connection->write_timeout);
  if (const auto [ec, n] =
          co_await http::async_write_header(connection->stream, serializer, kTuple);
      ec) {
    co_return false;
  }
  while (!connection->stopping) {
    connection->stream.expires_never();
    auto next = co_await (source->next() || wait_for_stop(connection));
    if (next.index() != 0) break;
    const std::optional<std::string>& piece = std::get<0>(next);
    if (!piece) break;
    if (piece->empty()) continue;  // an empty chunk would end the body
    connection->stream.expires_after(connection->write_timeout);
    const auto [ec, n] = co_await asio::async_write(connection->stream,
                                                    http::make_chunk(asio::buffer(*piece)), kTuple);
    if (ec) co_return false;
  }
  connection->stream.expires_after(connection->write_timeout);
  co_await asio::async_write(connection->stream, http::make_chunk_last(), kTuple);
  co_return false;
}

// Writes `response`; false when the connection cannot go on.
asio::awaitable<bool> write_answer(std::shared_ptr<Connection> connection, HttpResponse response,
                                   bool head, bool close, unsigned version) {
  if (auto* text = std::get_if<std::string>(&response.body)) {
    if (head) {
      const uint64_t length = text->size();
      co_return co_await write_head_only(connection, std::move(response), close, version, length);
    }
    http::response<http::string_body> out;
    copy_head(response, close, version, out);
    out.body() = std::move(*text);
    out.prepare_payload();
    co_return co_await write_message(*connection, out);
  }
  if (auto* file = std::get_if<FileBody>(&response.body)) {
    const uint64_t length = file->size();
    if (head) {
      co_return co_await write_head_only(connection, std::move(response), close, version, length);
    }
    beast::file body_file;
    body_file.native_handle(file->release());
    http::response<http::file_body> out;
    copy_head(response, close, version, out);
    error_code ec;
    out.body().reset(std::move(body_file), ec);
    if (ec) co_return false;
    out.content_length(length);
    co_return co_await write_message(*connection, out);
  }
  auto source = std::move(std::get<std::unique_ptr<StreamSource>>(response.body));
  if (head) {
    co_await write_head_only(connection, std::move(response), true, version, std::nullopt);
    co_return false;
  }
  co_return co_await write_stream(connection, std::move(source), std::move(response), version);
}

// The router's answer; a handler that threw is answered 500.
asio::awaitable<HttpResponse> answer(std::shared_ptr<const Router> router, HttpRequest request) {
  try {
    co_return co_await Router::handle(std::move(router), std::move(request));
  } catch (const std::exception& e) {
    log_fmt(LogLevel::Error, kLogTarget, "HTTP handler failed: {}", e.what());
    co_return text_response(500, "internal error");
  }
}

bool is_http_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection,
                                     std::shared_ptr<const Router> router,
                                     std::shared_ptr<ServerState> server,
                                     [[maybe_unused]] Admission admission) {
  constexpr size_t kReadChunk = 4096;
  const ServeOptions& options = server->options;
  beast::tcp_stream& stream = connection->stream;
  while (true) {
    if (connection->buffer.size() == 0) {
      if (connection->stopping) break;
      connection->idle = true;
      stream.expires_after(options.idle_timeout);
      const auto [ec, n] =
          co_await stream.async_read_some(connection->buffer.prepare(kReadChunk), kTuple);
      connection->idle = false;
      if (ec) break;
      connection->buffer.commit(n);
    }

    auto reader = std::make_shared<RequestReader>(connection, options);
    stream.expires_at(reader->deadline());
    const auto [ec, n] =
        co_await http::async_read_header(stream, connection->buffer, reader->parser(), kTuple);
    if (ec == http::error::header_limit) {
      co_await write_answer(connection, text_response(431, "Request Header Fields Too Large"),
                            false, true, 11);
      break;
    }
    if (ec) {
      if (is_http_error(ec)) {
        co_await write_answer(connection, text_response(400, "Bad Request"), false, true, 11);
      }
      break;
    }
    stream.expires_never();

    const auto& head = reader->parser().get();
    const bool is_head = head.method() == http::verb::head;
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    HttpRequest request = to_request(reader->parser(), connection->remote);
    if (!reader->parser().is_done()) request.body_reader = reader;

    HttpResponse response = co_await answer(router, std::move(request));
    bool close = response.close || !keep_alive;
    if (!close) close = !co_await reader->drain();
    if (server->stopping() || connection->stopping) close = true;
    if (!co_await write_answer(connection, std::move(response), is_head, close, version) || close) {
      break;
    }
  }
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
}

bool is_descriptor_exhaustion(const error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<const Router> router,
                                  std::shared_ptr<ServerState> server) {
  bool exhaustion_logged = false;
  while (true) {
    const asio::any_io_executor strand = asio::make_strand(acceptor->get_executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!is_descriptor_exhaustion(ec)) continue;
      if (!exhaustion_logged) {
        log_fmt(
            LogLevel::Warn, kLogTarget, "HTTP accept failed ({}); retrying every {} ms",
            ec.message(),
            std::chrono::duration_cast<std::chrono::milliseconds>(server->options.accept_backoff)
                .count());
        exhaustion_logged = true;
      }
      asio::steady_timer backoff(acceptor->get_executor(), server->options.accept_backoff);
      if (const auto [wait_ec] = co_await backoff.async_wait(kTuple); wait_ec) co_return;
      continue;
    }
    error_code endpoint_ec;
    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(endpoint_ec);
    if (endpoint_ec) continue;
    socket.set_option(asio::ip::tcp::no_delay(true), endpoint_ec);
    auto connection =
        std::make_shared<Connection>(std::move(socket), remote, server->options.write_timeout);
    const auto id = server->admit(connection);
    if (!id) continue;  // over a limit: the socket closes with `connection`
    asio::co_spawn(
        strand,
        run_connection(connection, router, server, Admission(server, *id, remote.address())),
        asio::detached);
  }
}

}  // namespace

asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                            asio::awaitable<void> shutdown, ServeOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerState>(options, executor);
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(listener));
  co_await (accept_loop(acceptor, router, server) || std::move(shutdown));

  error_code ignored;
  acceptor->close(ignored);
  const auto live = server->begin_stop();
  for (const auto& connection : live) {
    asio::post(connection->stream.get_executor(), [connection] { connection->on_shutdown(); });
  }
  if (live.empty()) co_return;
  asio::steady_timer grace(executor, options.shutdown_grace);
  co_await (server->all_closed.async_receive(kTuple) || grace.async_wait(kTuple));
  for (const auto& connection : server->live()) {
    asio::post(connection->stream.get_executor(), [connection] { connection->stream.close(); });
  }
}

}  // namespace kzr::node::rpc
