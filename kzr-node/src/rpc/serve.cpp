// The wire side of the HTTP API: the only place (with the tests' client) that speaks HTTP through
// Boost.Beast. Everything above it sees `HttpRequest` and `HttpResponse`.
#include "kzr/node/rpc/serve.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kzr/network/socket_addr.h"
#include "kzr/node/descriptors.h"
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

// One accepted connection.
//
// Its task alone uses the socket and the buffers. Other tasks reach it only through `interrupt`
// (a shutdown of the socket under `mutex`, so that pending and later operations fail, and never of
// a socket the task has already closed), the other calls under `mutex`, the atomic fields, and
// `stop`, which ends a running event stream.
//
// `stop` is closed, never sent to: a closed channel ends every wait on it, the ones already
// pending and all later ones. A message would not do: Asio (1.81) leaves a buffered channel whose
// one waiting receive was cancelled (as each pass of a stream cancels its stop wait once the
// source has its piece) refusing sends while nobody waits, so a shutdown between two waits would
// be lost and the stream kept open until the grace runs out.
//
// Time limits cost no timer per operation: the task stores the deadline of its current phase, and
// the server's watchdog, looking every `watch_period`, interrupts the connections whose deadline
// has passed. A limit is thus enforced within one period of its moment.
struct Connection {
  using Clock = std::chrono::steady_clock;

  Connection(asio::ip::tcp::socket tcp_socket, asio::ip::tcp::endpoint remote_endpoint,
             Clock::duration write_limit)
      : socket(std::move(tcp_socket)),
        remote(remote_endpoint),
        loopback(network::is_loopback_ip(remote_endpoint.address())),
        write_timeout(write_limit),
        stop(socket.get_executor()) {}

  void expire_at(Clock::time_point time) {
    deadline.store(time.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void expire_after(Clock::duration limit) { expire_at(Clock::now() + limit); }
  void expire_never() { expire_at(Clock::time_point::max()); }
  [[nodiscard]] bool expired(Clock::time_point now) const {
    return now.time_since_epoch().count() >= deadline.load(std::memory_order_relaxed);
  }

  // Any task: whether the kernel holds bytes from the client that the task has not read yet (a
  // request about to be read); true when it cannot tell.
  [[nodiscard]] bool has_unread_input() {
    const std::lock_guard lock(mutex);
    if (!open) return false;
    const auto unread = unread_bytes(socket.native_handle());
    return !unread || *unread > 0;
  }

  // Any task: every pending and later operation of the socket fails.
  void interrupt() {
    const std::lock_guard lock(mutex);
    if (open) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  // Any task: ends the connection at once, a running event stream included, and resets it when
  // it closes, dropping whatever the client has not taken.
  void end_now() {
    {
      const std::lock_guard lock(mutex);
      if (reset_on_close) return;
      reset_on_close = true;
    }
    stop.close();
    interrupt();
  }

  // The watchdog, for a running stream: whether bytes have waited in the send queue with none of
  // them acknowledged for `limit`.
  [[nodiscard]] bool stalled(Clock::time_point now, Clock::duration limit) {
    const std::lock_guard lock(mutex);
    if (!open) return false;
    const auto progress = send_progress(socket.native_handle());
    if (!progress) return false;
    if (!progress_at || progress->queued == 0 || progress->acknowledged != acknowledged_seen) {
      acknowledged_seen = progress->acknowledged;
      progress_at = now;
      return false;
    }
    return now - *progress_at >= limit;
  }

  // The connection's task, at its end.
  void close() {
    const std::lock_guard lock(mutex);
    if (!open) return;
    open = false;
    error_code ignored;
    if (reset_on_close) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Any task, at shutdown: an idle connection ends now, a running event stream at once, any
  // other after its answer.
  void on_shutdown() {
    stopping.store(true);
    if (idle.load()) interrupt();
    // Closing latches: a send could be refused (Asio 1.81 channels refuse sends after a
    // cancelled receive, and every piece of a stream cancels one) and the stream would not end.
    stop.close();
  }

  asio::ip::tcp::socket socket;
  beast::flat_buffer buffer;
  const asio::ip::tcp::endpoint remote;
  const bool loopback;  // from the loopback interface
  const Clock::duration write_timeout;
  uint64_t id = 0;  // set by the server before the task starts
  std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
  // At least one answer written.
  std::atomic<bool> answered{false};
  // Its answer is an event stream, watched for the client's progress.
  std::atomic<bool> streaming{false};
  std::mutex mutex;
  bool open = true;             // under `mutex`
  bool reset_on_close = false;  // under `mutex`
  // The watchdog's own record of the stream's progress, under `mutex`.
  std::optional<Clock::time_point> progress_at;
  uint64_t acknowledged_seen = 0;
  // Waiting for the first byte of a request. With `stopping`, read and written in the order that
  // lets either the task or the shutdown see the other.
  std::atomic<bool> idle{false};
  std::atomic<bool> stopping{false};
  asio::experimental::concurrent_channel<void(error_code)> stop;
};

// The server's bookkeeping of live connections and their budgets, shared with every connection
// task. One mutex; a connection's own mutex may be taken under it, never the other way round.
class ServerState {
 public:
  ServerState(const ServeOptions& serve_options, const asio::any_io_executor& executor)
      : options(serve_options),
        watch_period(period_for(serve_options)),
        all_closed(executor),
        freed(executor, 1) {}

  // Counts `connection` in and gives it its id, making room in the loopback budget when it is
  // full; false when it is refused. From its accept on, a connection waits on its client.
  bool admit(const std::shared_ptr<Connection>& connection) {
    Entry entry{connection, Slot::Remote, normalize_client_ip(connection->remote.address()), {}};
    auto state = state_.lock();
    if (connection->loopback) {
      if (state->loopback >= options.max_loopback_connections && !make_loopback_room(*state)) {
        return false;
      }
      entry.slot = Slot::Loopback;
      ++state->loopback;
    } else {
      const auto found = state->per_client.find(entry.key);
      const size_t per_client = found == state->per_client.end() ? 0 : found->second;
      if (state->remote >= options.max_remote_connections ||
          per_client >= options.max_connections_per_client) {
        return false;
      }
      ++state->remote;
      ++state->per_client[entry.key];
    }
    connection->id = state->next_id++;
    Entry& admitted = state->live.emplace(connection->id, std::move(entry)).first->second;
    if (admitted.slot == Slot::Loopback) {
      set_waiting(*state, admitted, WaitKey{false, Connection::Clock::now(), connection->id});
    }
    return true;
  }

  // A loopback connection's task: from `since` on, it waits for bytes from its client, until
  // `stop_waiting`. The other connections are never closed for room, and skip the lock.
  void wait_on_client(const Connection& connection, Connection::Clock::time_point since) {
    if (!connection.loopback) return;
    auto state = state_.lock();
    const auto found = state->live.find(connection.id);
    if (found == state->live.end() || found->second.slot != Slot::Loopback) return;
    set_waiting(*state, found->second, WaitKey{connection.answered.load(), since, connection.id});
  }
  void stop_waiting(const Connection& connection) {
    if (!connection.loopback) return;
    auto state = state_.lock();
    const auto found = state->live.find(connection.id);
    if (found != state->live.end()) clear_waiting(*state, found->second);
  }

  // The connection's answer is an event stream: it is watched for its client's progress, and a
  // loopback one moves to the stream budget, ending the oldest stream when that is full.
  void begin_stream(Connection& connection) {
    connection.streaming.store(true);
    auto state = state_.lock();
    const auto found = state->live.find(connection.id);
    if (found == state->live.end() || found->second.slot != Slot::Loopback) return;
    if (state->streams >= options.max_loopback_streams) end_oldest_stream(*state);
    Entry& entry = found->second;
    clear_waiting(*state, entry);
    --state->loopback;
    ++state->streams;
    entry.slot = Slot::LoopbackStream;
    entry.stream_seq = state->next_stream_seq++;
    state->streams_by_age.emplace(entry.stream_seq, connection.id);
  }

  void release(uint64_t id) {
    std::shared_ptr<Connection> last;
    {
      auto state = state_.lock();
      const auto found = state->live.find(id);
      if (found == state->live.end()) return;
      Entry& entry = found->second;
      clear_waiting(*state, entry);
      switch (entry.slot) {
        case Slot::Loopback:
          --state->loopback;
          break;
        case Slot::LoopbackStream:
          --state->streams;
          state->streams_by_age.erase(entry.stream_seq);
          break;
        case Slot::Remote:
          --state->remote;
          if (--state->per_client[entry.key] == 0) state->per_client.erase(entry.key);
          break;
        case Slot::Closing:
          break;
      }
      last = std::move(entry.connection);
      state->live.erase(found);
      if (state->stopping && state->live.empty()) all_closed.close();
    }
    freed.try_send(error_code{});
  }

  // Whether the server may accept one more connection without passing `max_descriptors`.
  [[nodiscard]] bool has_room() {
    const auto state = state_.lock();
    // The listener holds the one descriptor beyond the connections.
    return state->live.size() + 1 < max_descriptors(options);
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
  // How often a connection's watchdog looks at its deadline: a quarter of the shortest limit,
  // between 1 ms and 1 s.
  const std::chrono::steady_clock::duration watch_period;
  // Closed once the server is stopping and its last connection is gone.
  asio::experimental::concurrent_channel<void(error_code)> all_closed;
  // Signalled whenever a connection is gone, for an accept loop waiting for room.
  asio::experimental::concurrent_channel<void(error_code)> freed;

 private:
  // Which budget a connection counts in; `Closing` once it was ended to make room and counts in
  // none.
  enum class Slot : uint8_t { Loopback, LoopbackStream, Remote, Closing };

  // The order in which waiting loopback connections are closed for room: those never answered
  // first, then the longest waiting.
  struct WaitKey {
    bool answered;
    Connection::Clock::time_point since;
    uint64_t id;
    friend auto operator<=>(const WaitKey&, const WaitKey&) = default;
  };

  struct Entry {
    std::shared_ptr<Connection> connection;
    Slot slot;
    asio::ip::address key;           // a remote connection's client, as the request gate counts it
    std::optional<WaitKey> waiting;  // a loopback connection waiting on its client
    uint64_t stream_seq = 0;         // a loopback stream's order of starting
  };

  struct State {
    size_t loopback = 0;
    size_t streams = 0;
    size_t remote = 0;
    std::unordered_map<asio::ip::address, size_t, ClientKeyHash> per_client;
    std::unordered_map<uint64_t, Entry> live;
    // The `waiting` keys of the loopback connections, and the loopback streams by age (to id).
    std::set<WaitKey> waiting;
    std::map<uint64_t, uint64_t> streams_by_age;
    uint64_t next_id = 1;
    uint64_t next_stream_seq = 0;
    bool stopping = false;
  };

  static void set_waiting(State& state, Entry& entry, const WaitKey& key) {
    clear_waiting(state, entry);
    entry.waiting = key;
    state.waiting.insert(key);
  }
  static void clear_waiting(State& state, Entry& entry) {
    if (entry.waiting) state.waiting.erase(*entry.waiting);
    entry.waiting.reset();
  }

  // Closes the loopback connection that has waited on its client the longest, those never
  // answered first, passing over any whose next bytes have already arrived (a request about to be
  // read); false when none is found among the first few.
  static bool make_loopback_room(State& state) {
    constexpr int kTries = 8;
    auto key = state.waiting.begin();
    for (int attempt = 0; attempt < kTries && key != state.waiting.end(); ++attempt, ++key) {
      Entry& entry = state.live.at(key->id);
      if (entry.connection->has_unread_input()) continue;
      clear_waiting(state, entry);
      entry.slot = Slot::Closing;
      --state.loopback;
      entry.connection->interrupt();
      return true;
    }
    return false;
  }

  static void end_oldest_stream(State& state) {
    if (state.streams_by_age.empty()) return;
    Entry& entry = state.live.at(state.streams_by_age.begin()->second);
    state.streams_by_age.erase(state.streams_by_age.begin());
    entry.slot = Slot::Closing;
    --state.streams;
    entry.connection->end_now();
  }

  static std::chrono::steady_clock::duration period_for(const ServeOptions& options) {
    const auto shortest = std::min({options.first_request_timeout, options.idle_timeout,
                                    options.request_timeout, options.write_timeout});
    return std::clamp<std::chrono::steady_clock::duration>(
        shortest / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
  }

  static std::vector<std::shared_ptr<Connection>> live_locked(const State& state) {
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(state.live.size());
    for (const auto& [id, entry] : state.live) out.push_back(entry.connection);
    return out;
  }

  Guarded<State> state_;
  std::atomic<bool> stopping_flag{false};
};

// Keeps a connection counted while its task runs.
class Admission {
 public:
  Admission(std::shared_ptr<ServerState> server, uint64_t id)
      : server_(std::move(server)), id_(id) {}
  Admission(Admission&& other) noexcept : server_(std::move(other.server_)), id_(other.id_) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (server_) server_->release(id_);
  }

 private:
  std::shared_ptr<ServerState> server_;
  uint64_t id_;
};

using Parser = http::request_parser<http::string_body>;

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The request being served: its parser and what is left of its body on the connection.
class RequestReader final : public BodyReader {
 public:
  RequestReader(std::shared_ptr<Connection> connection, std::shared_ptr<ServerState> server)
      : connection_(std::move(connection)),
        server_(std::move(server)),
        deadline_(std::chrono::steady_clock::now() + server_->options.request_timeout) {
    parser_.header_limit(static_cast<std::uint32_t>(server_->options.header_limit));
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
      connection_->expire_after(connection_->write_timeout);
      const auto [ec, n] = co_await asio::async_write(
          connection_->socket, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (ec) co_return std::unexpected(BodyReadError{BodyReadError::Kind::Failed, ec.message()});
      continue_sent_ = true;
    }
    parser_.body_limit(limit);
    connection_->expire_at(deadline_);
    server_->wait_on_client(*connection_, std::chrono::steady_clock::now());
    const auto [ec, n] =
        co_await http::async_read(connection_->socket, connection_->buffer, parser_, kTuple);
    server_->stop_waiting(*connection_);
    connection_->expire_never();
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
    connection_->expire_at(deadline_);
    server_->wait_on_client(*connection_, std::chrono::steady_clock::now());
    const auto [ec, n] =
        co_await http::async_read(connection_->socket, connection_->buffer, parser_, kTuple);
    server_->stop_waiting(*connection_);
    connection_->expire_never();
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
  std::shared_ptr<ServerState> server_;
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
    connection.expire_after(connection.write_timeout);
    const auto [ec, n] = co_await http::async_write_some(connection.socket, serializer, kTuple);
    if (ec) co_return false;
  }
  connection.expire_never();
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

// Ends once the connection is told to stop (the channel is closed).
asio::awaitable<void> wait_for_stop(std::shared_ptr<Connection> connection) {
  co_await connection->stop.async_receive(kTuple);
}

// The source's next piece, or the server's stop. The connection runs on a strand, so the race
// cancels the loser only between its steps, never while it runs on another thread.
asio::awaitable<std::variant<std::optional<std::string>, std::monostate>> next_or_stop(
    StreamSource* source, std::shared_ptr<Connection> connection) {
  co_return co_await (source->next() || wait_for_stop(std::move(connection)));
}

// A body of unknown length, sent in chunks until the source ends it, the server stops or the
// stream is ended for another. The connection closes afterwards. No write has a deadline of its
// own: the watchdog follows the client's progress instead (`Connection::stalled`).
asio::awaitable<bool> write_stream(std::shared_ptr<Connection> connection,
                                   std::shared_ptr<ServerState> server,
                                   std::unique_ptr<StreamSource> source, HttpResponse response,
                                   unsigned version) {
  server->begin_stream(*connection);
  http::response<http::empty_body> out;
  copy_head(response, true, version, out);
  out.chunked(true);
  http::response_serializer<http::empty_body> serializer(out);
  connection->expire_never();
  if (const auto [ec, n] =
          co_await http::async_write_header(connection->socket, serializer, kTuple);
      ec) {
    co_return false;
  }
  while (!connection->stopping.load()) {
    auto next = co_await next_or_stop(source.get(), connection);
    if (next.index() != 0) break;
    const std::optional<std::string>& piece = std::get<0>(next);
    if (!piece) break;
    if (piece->empty()) continue;  // an empty chunk would end the body
    const auto [ec, n] = co_await asio::async_write(connection->socket,
                                                    http::make_chunk(asio::buffer(*piece)), kTuple);
    if (ec) co_return false;
  }
  connection->expire_after(connection->write_timeout);
  co_await asio::async_write(connection->socket, http::make_chunk_last(), kTuple);
  co_return false;
}

// Writes `response`; false when the connection cannot go on.
asio::awaitable<bool> write_answer(std::shared_ptr<Connection> connection,
                                   std::shared_ptr<ServerState> server, HttpResponse response,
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
  co_return co_await write_stream(connection, std::move(server), std::move(source),
                                  std::move(response), version);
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

// Closes the connection after the last answer. With `linger`, what the client still sends is read
// and dropped for a moment after the sending side is shut, so that an answer given before the
// request was read whole (413, 415, 431) is not lost to the reset that closing a socket with
// unread input causes.
asio::awaitable<void> close_gracefully(std::shared_ptr<Connection> connection, bool linger) {
  constexpr auto kLinger = std::chrono::seconds(2);
  error_code ec;
  connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    connection->expire_after(kLinger);
    std::array<char, 16 * 1024> scratch;
    while (true) {
      const auto [read_ec, n] =
          co_await connection->socket.async_read_some(asio::buffer(scratch), kTuple);
      if (read_ec) break;
    }
  }
  connection->close();
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection,
                                     std::shared_ptr<const Router> router,
                                     std::shared_ptr<ServerState> server,
                                     [[maybe_unused]] Admission admission) {
  // The connection waits on its client from its accept until a request's head is read, and
  // again from each answer until the next head.
  constexpr size_t kReadChunk = 4096;
  const ServeOptions& options = server->options;
  bool unread_input = false;
  while (true) {
    if (connection->buffer.size() == 0) {
      connection->expire_after(connection->answered.load() ? options.idle_timeout
                                                           : options.first_request_timeout);
      connection->idle.store(true);
      if (connection->stopping.load()) break;
      const auto [ec, n] = co_await connection->socket.async_read_some(
          connection->buffer.prepare(kReadChunk), kTuple);
      connection->idle.store(false);
      if (ec) break;
      connection->buffer.commit(n);
    }

    auto reader = std::make_shared<RequestReader>(connection, server);
    connection->expire_at(reader->deadline());
    const auto [ec, n] = co_await http::async_read_header(connection->socket, connection->buffer,
                                                          reader->parser(), kTuple);
    server->stop_waiting(*connection);
    connection->expire_never();
    if (ec == http::error::header_limit) {
      co_await write_answer(connection, server,
                            text_response(431, "Request Header Fields Too Large"), false, true, 11);
      unread_input = true;
      break;
    }
    if (ec) {
      if (is_http_error(ec)) {
        co_await write_answer(connection, server, text_response(400, "Bad Request"), false, true,
                              11);
        unread_input = true;
      }
      break;
    }

    const auto& head = reader->parser().get();
    const bool is_head = head.method() == http::verb::head;
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    HttpRequest request = to_request(reader->parser(), connection->remote);
    if (!reader->parser().is_done()) request.body_reader = reader;

    HttpResponse response = co_await answer(router, std::move(request));
    unread_input = response.close;
    if (!unread_input && keep_alive) unread_input = !co_await reader->drain();
    bool close = unread_input || !keep_alive;
    if (server->stopping() || connection->stopping.load()) close = true;
    if (!co_await write_answer(connection, server, std::move(response), is_head, close, version) ||
        close) {
      break;
    }
    connection->answered.store(true);
    server->wait_on_client(*connection, std::chrono::steady_clock::now());
  }
  co_await close_gracefully(connection, unread_input && !server->stopping());
}

bool is_descriptor_exhaustion(const error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Counts `socket` in and starts its task; a socket over a budget closes here.
void start_connection(asio::ip::tcp::socket socket, const std::shared_ptr<const Router>& router,
                      const std::shared_ptr<ServerState>& server) {
  error_code ec;
  const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto executor = socket.get_executor();
  auto connection =
      std::make_shared<Connection>(std::move(socket), remote, server->options.write_timeout);
  if (!server->admit(connection)) return;
  asio::co_spawn(asio::make_strand(executor),
                 run_connection(connection, router, server, Admission(server, connection->id)),
                 asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<const Router> router,
                                  std::shared_ptr<ServerState> server) {
  // After each asynchronous accept, the connections already waiting are taken at once: under a
  // flood of connections a round through the executor for each one, not the work, would set the
  // pace, and a new client would wait behind the whole backlog.
  constexpr size_t kAcceptBatch = 64;
  error_code blocking_ec;
  acceptor->non_blocking(true, blocking_ec);
  bool exhaustion_logged = false;
  while (true) {
    while (!server->has_room()) {
      if (const auto [ec] = co_await server->freed.async_receive(kTuple); ec) co_return;
    }
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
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
    start_connection(std::move(socket), router, server);
    for (size_t taken = 0; !blocking_ec && taken < kAcceptBatch && server->has_room(); ++taken) {
      // Nothing waiting, or a failure that the next asynchronous accept meets and handles.
      error_code next_ec;
      asio::ip::tcp::socket next = acceptor->accept(next_ec);
      if (next_ec) break;
      start_connection(std::move(next), router, server);
    }
  }
}

// Every `watch_period`, interrupts the connections whose deadline has passed and ends the streams
// whose client has taken nothing for the write timeout. Ends when cancelled.
asio::awaitable<void> watchdog(std::shared_ptr<ServerState> server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(server->watch_period);
    if (const auto [ec] = co_await timer.async_wait(kTuple); ec) co_return;
    const auto now = Connection::Clock::now();
    for (const auto& connection : server->live()) {
      if (connection->expired(now)) connection->interrupt();
      if (connection->streaming.load() && connection->stalled(now, server->options.write_timeout)) {
        connection->end_now();
      }
    }
  }
}

asio::awaitable<void> run_server(asio::ip::tcp::acceptor listener,
                                 std::shared_ptr<const Router> router,
                                 asio::awaitable<void> shutdown, ServeOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerState>(options, executor);
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(listener));
  co_await (accept_loop(acceptor, router, server) || std::move(shutdown) || watchdog(server));

  error_code ignored;
  acceptor->close(ignored);
  const auto live = server->begin_stop();
  for (const auto& connection : live) connection->on_shutdown();
  if (live.empty()) co_return;
  asio::steady_timer grace(executor, options.shutdown_grace);
  co_await (server->all_closed.async_receive(kTuple) || grace.async_wait(kTuple) ||
            watchdog(server));
  for (const auto& connection : server->live()) connection->interrupt();
}

}  // namespace

size_t max_descriptors(const ServeOptions& options) {
  return options.max_remote_connections + options.max_loopback_connections +
         options.max_loopback_streams + kClosingSlack + 1;
}

ServeOptions fit_to_descriptors(ServeOptions options, size_t available) {
  if (max_descriptors(options) <= available) return options;
  constexpr size_t kFloor = 4;
  const size_t fixed = kClosingSlack + 1;
  const size_t total = options.max_remote_connections + options.max_loopback_connections +
                       options.max_loopback_streams;
  const size_t room = available > fixed ? available - fixed : 0;
  const auto scaled = [&](size_t cap) {
    // cap * room / total, without overflow for any `available`.
    const auto share = static_cast<size_t>(static_cast<unsigned __int128>(cap) * room / total);
    return std::max(kFloor, share);
  };
  options.max_remote_connections = scaled(options.max_remote_connections);
  options.max_loopback_connections = scaled(options.max_loopback_connections);
  options.max_loopback_streams = scaled(options.max_loopback_streams);
  options.max_connections_per_client =
      std::min(options.max_connections_per_client, options.max_remote_connections);
  return options;
}

// The server and each connection run on a strand of their own. Waits raced with `||` are then
// cancelled only between the steps of the coroutine that runs them: cancelling from another
// thread while that coroutine is connecting its next wait would be lost (a stream source or the
// accept loop waiting on, the shutdown hanging).
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                            asio::awaitable<void> shutdown, ServeOptions options) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand,
      run_server(std::move(listener), std::move(router), std::move(shutdown), std::move(options)),
      asio::use_awaitable);
}

}  // namespace kzr::node::rpc
