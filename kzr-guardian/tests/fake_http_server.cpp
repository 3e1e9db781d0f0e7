/*
 * Implements the scripted test server with Boost.Asio coroutines on one io_context, run by a
 * background thread. The constructor binds a loopback acceptor on a free port and spawns an accept
 * loop. Each accepted socket gets its own detached session, which reads a head up to the blank
 * line and then any Content-Length body. It then calls answer_for, which records the request and
 * looks up the answer by exact target. The session loops on the same connection until an error, an
 * unparsable head or a closing answer ends it. Test-thread calls share requests_ and answers_ with
 * sessions only under mutex_.
 */
#include "fake_http_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kzr::guardian::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Makes co_await yield an (error, value) tuple instead of throwing, so each read or write can end
// a session quietly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ASCII-only lower-casing, so it does not depend on the C locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parses the request line and headers of `head` (which ends with the empty line).
std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest request;
  size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t first_space = line.find(' ');
  const size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return std::nullopt;
  }
  request.method = std::string(line.substr(0, first_space));
  request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
  // Each pass starts just past the previous CRLF, and the empty field from the closing blank line
  // ends the loop. For "GET / HTTP/1.1\r\n\r\n", the one pass finds an empty field, so there are
  // no headers.
  while (line_end != std::string_view::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, line_end - start);
    if (field.empty()) break;
    const size_t colon = field.find(':');
    // One malformed header line refuses the whole request, which closes the connection.
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(lower(field.substr(0, colon)),
                                 std::string(trim(field.substr(colon + 1))));
  }
  return request;
}

// Content-Length marks the body's end while the connection stays open for the next request.
std::string canned_response(const FakeAnswer& answer) {
  return fmt::format(
      "HTTP/1.1 {} Fake\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      answer.status, answer.body.size(), answer.body);
}

}  // namespace

struct FakeHttpSession {
  static asio::awaitable<void> run(FakeHttpServer& server, tcp::socket socket) {
    std::string buffer;
    for (;;) {
      // Reading may run past the blank line. head_end counts up to and including it, so the excess
      // stays in buffer as body or the next request.
      const auto [read_error, head_end] = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buffer), "\r\n\r\n", tuple_awaitable);
      if (read_error) co_return;
      auto request = parse_head(std::string_view(buffer).substr(0, head_end));
      buffer.erase(0, head_end);
      if (!request) co_return;
      const auto length = request->header("content-length");
      const size_t body_size = length ? std::stoul(*length) : 0;
      // Only the part of the body not already buffered is read.
      if (buffer.size() < body_size) {
        const auto [body_error, ignored] = co_await asio::async_read(
            socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(body_size - buffer.size()),
            tuple_awaitable);
        if (body_error) co_return;
      }
      request->body = buffer.substr(0, body_size);
      buffer.erase(0, body_size);

      // The request is recorded before any answer goes out, so wait_for_requests wakes even for
      // NeverAnswer.
      const FakeAnswer answer = server.answer_for(*request);
      switch (answer.kind) {
        case FakeAnswer::Kind::Canned: {
          const auto [error, written] = co_await asio::async_write(
              socket, asio::buffer(canned_response(answer)), tuple_awaitable);
          if (error) co_return;
          break;
        }
        case FakeAnswer::Kind::NeverAnswer: {
          // Silent until the client gives up and closes.
          char byte = 0;
          // Whatever ends this read (data, end of stream or an error), the session then ends.
          co_await socket.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
          co_return;
        }
        case FakeAnswer::Kind::Chunked: {
          if (!co_await write_chunked(socket, answer.chunked_bytes)) co_return;
          break;
        }
        case FakeAnswer::Kind::CloseWithoutAnswer:
          co_return;
      }
    }
  }

  static asio::awaitable<bool> write_chunked(tcp::socket& socket, size_t bytes) {
    // The body is a JSON string of exactly `bytes` bytes, sent in 512-byte chunks. 1024 becomes
    // two chunks sized "200" in hex, then the zero-length terminator.
    std::string body = "\"" + std::string(bytes - 2, 'x') + "\"";
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    constexpr size_t chunk = 512;
    for (size_t offset = 0; offset < body.size(); offset += chunk) {
      const std::string_view piece = std::string_view(body).substr(offset, chunk);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    out += "0\r\n\r\n";
    const auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(out), tuple_awaitable);
    co_return !error;
  }

  static asio::awaitable<void> accept(FakeHttpServer& server) {
    for (;;) {
      auto [error, socket] = co_await server.acceptor_.async_accept(tuple_awaitable);
      if (error) co_return;
      // Detached per connection, so a silent session does not stop others from being served.
      asio::co_spawn(server.io_, run(server, std::move(socket)), asio::detached);
    }
  }
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

FakeAnswer FakeAnswer::canned(unsigned status, std::string body) {
  return FakeAnswer{Kind::Canned, status, std::move(body), 0};
}
FakeAnswer FakeAnswer::never_answer() { return FakeAnswer{Kind::NeverAnswer, 0, {}, 0}; }
FakeAnswer FakeAnswer::chunked(size_t bytes) { return FakeAnswer{Kind::Chunked, 200, {}, bytes}; }
FakeAnswer FakeAnswer::close_without_answer() {
  return FakeAnswer{Kind::CloseWithoutAnswer, 0, {}, 0};
}

FakeHttpServer::FakeHttpServer()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  // The port is read before the thread starts, so port() and base_url() work right after
  // construction.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, FakeHttpSession::accept(*this), asio::detached);
  // All sessions run on this single thread; only calls from test threads need mutex_.
  thread_ = std::thread([this] { io_.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  io_.stop();
  thread_.join();
}

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Takes effect on the next request for that target, even on an already-open connection.
void FakeHttpServer::answer(const std::string& target, FakeAnswer answer) {
  const std::lock_guard lock(mutex_);
  answers_[target] = std::move(answer);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  // Returns a copy, so callers can iterate while sessions keep appending.
  return requests_;
}

std::vector<std::string> FakeHttpServer::targets() const {
  std::vector<std::string> out;
  for (const auto& request : requests()) out.push_back(request.target);
  return out;
}

void FakeHttpServer::clear_requests() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

FakeAnswer FakeHttpServer::answer_for(const RecordedRequest& request) {
  const std::lock_guard lock(mutex_);
  requests_.push_back(request);
  recorded_.notify_all();
  const auto found = answers_.find(request.target);
  // Unscripted targets get 404 with an empty body, which the client fails to parse as JSON.
  return found == answers_.end() ? FakeAnswer::canned(404, "") : found->second;
}

uint16_t unused_local_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // The acceptor is destroyed on return, so nothing listens on the returned port.
  return acceptor.local_endpoint().port();
}

}  // namespace kzr::guardian::testing
