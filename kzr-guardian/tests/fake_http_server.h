// A scripted HTTP/1.1 server for tests of the monitor's client side.
//
// Listens on 127.0.0.1, port 0, and serves on a thread of its own until destroyed. Each request
// target (path and query, exactly as sent) can be given an answer: a status with a body, no
// answer at all (the connection stays open and silent), a chunked 200 body of N bytes, or a close
// without answering. Targets without an answer get 404 with an empty body. Connections are kept
// alive between requests. Every request is recorded (method, target, lower-case headers, body);
// the recording and the answers are guarded by a mutex, so tests may read and change them while
// the server runs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kzr::guardian::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct FakeAnswer {
  enum class Kind { Canned, NeverAnswer, Chunked, CloseWithoutAnswer };

  Kind kind = Kind::Canned;
  unsigned status = 200;
  std::string body;
  size_t chunked_bytes = 0;

  // `status` with `body` (content type application/json).
  static FakeAnswer canned(unsigned status, std::string body);
  static FakeAnswer never_answer();
  // 200 with a chunked body of `bytes` bytes (at least 2): a JSON string of that length.
  static FakeAnswer chunked(size_t bytes);
  static FakeAnswer close_without_answer();
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}".
  [[nodiscard]] std::string base_url() const;

  void answer(const std::string& target, FakeAnswer answer);
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<std::string> targets() const;
  void clear_requests();
  // Waits until at least `count` requests are recorded; false when `timeout` passes first.
  [[nodiscard]] bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  friend struct FakeHttpSession;
  [[nodiscard]] FakeAnswer answer_for(const RecordedRequest& request);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<std::string, FakeAnswer> answers_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound once, then released).
[[nodiscard]] uint16_t unused_local_port();

}  // namespace kzr::guardian::testing
