// A running HTTP server of the node's API for tests, and a latch that holds handlers.
//
// `TestHttpServer` binds first (so that a router can be built for the real port), then serves a
// router on its own io threads until `shutdown` or its destruction. Its shutdown signal is the
// test's: `shutdown()` fires it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kzr/node/rpc/router.h"
#include "kzr/node/rpc/serve.h"

namespace kzr::node::testing {

class TestHttpServer {
 public:
  // Binds `bind` (127.0.0.1, any port by default).
  explicit TestHttpServer(
      boost::asio::ip::tcp::endpoint bind = {boost::asio::ip::address_v4::loopback(), 0},
      int threads = 2);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // The bound address, with its real port.
  [[nodiscard]] boost::asio::ip::tcp::endpoint listen() const { return listen_; }
  // Where a client connects: the bound address, or 127.0.0.1 for a wildcard listener.
  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const;

  void start(std::shared_ptr<const rpc::Router> router, rpc::ServeOptions options = {});
  // Fires the shutdown signal.
  void shutdown();
  // Whether `serve` has returned within `bound`.
  bool wait_stopped(std::chrono::milliseconds bound);

  boost::asio::io_context& io() { return io_; }

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint listen_;
  std::shared_ptr<Signal> stop_;
  std::promise<void> stopped_;
  std::shared_future<void> stopped_future_;
  int thread_count_;
  std::vector<std::thread> threads_;
  std::chrono::steady_clock::duration grace_{};
};

// Holds every handler that waits on it until `release`; counts the handlers that arrived.
class HandlerLatch {
 public:
  explicit HandlerLatch(const boost::asio::any_io_executor& executor);

  boost::asio::awaitable<void> wait();
  void release();
  [[nodiscard]] size_t entered() const;
  // Waits (bounded) until `count` handlers have arrived.
  bool wait_entered(size_t count, std::chrono::milliseconds bound);

 private:
  static constexpr size_t kMaxWaiters = 256;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  size_t entered_ = 0;
  bool released_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> open_;
};

}  // namespace kzr::node::testing
