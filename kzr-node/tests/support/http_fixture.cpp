/*
 * Runs rpc::serve on a private io_context, with a one-slot channel as its stop signal and a
 * promise that is set when serve's coroutine finishes. The destructor sends the signal, waits on
 * that promise with a bound, then stops the context and joins the threads. HandlerLatch parks
 * handler coroutines on a second channel until the test releases them, and counts their arrivals
 * under a mutex.
 */
#include "support/http_fixture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/wait_bounds.h"

namespace kzr::node::testing {
namespace {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Completes when anything is sent on the channel; the received error code is ignored.
asio::awaitable<void> wait_signal(std::shared_ptr<Signal> signal) {
  co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

TestHttpServer::TestHttpServer(asio::ip::tcp::endpoint bind, int threads)
    : acceptor_(io_, bind),
      listen_(acceptor_.local_endpoint()),
      stop_(std::make_shared<Signal>(io_, 1)),
      stopped_future_(stopped_.get_future().share()),
      thread_count_(threads) {}

// Only a started server has threads to stop. Stopping io_ after the bounded wait makes the threads
// return even if serve never finishes.
TestHttpServer::~TestHttpServer() {
  if (!threads_.empty()) {
    shutdown();
    // The grace, then as long as any wait for the server: only a hang outlasts it.
    wait_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(grace_) + kIoWait);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
}

asio::ip::tcp::endpoint TestHttpServer::endpoint() const {
  if (!listen_.address().is_unspecified()) return listen_;
  return {asio::ip::address_v4::loopback(), listen_.port()};
}

void TestHttpServer::start(std::shared_ptr<const rpc::Router> router, rpc::ServeOptions options) {
  // Kept so the destructor can size its wait.
  grace_ = options.shutdown_grace;
  // The completion handler sets the promise whether serve returned or threw.
  asio::co_spawn(io_,
                 rpc::serve(std::move(acceptor_), std::move(router), wait_signal(stop_), options),
                 [this](const std::exception_ptr&) { stopped_.set_value(); });
  for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Does not block; the channel holds one signal, so repeated calls made before serve takes it are
// dropped.
void TestHttpServer::shutdown() { stop_->try_send(boost::system::error_code{}); }

bool TestHttpServer::wait_stopped(std::chrono::milliseconds bound) {
  return stopped_future_.wait_for(bound) == std::future_status::ready;
}

HandlerLatch::HandlerLatch(const asio::any_io_executor& executor) : open_(executor, kMaxWaiters) {}

asio::awaitable<void> HandlerLatch::wait() {
  {
    const std::lock_guard lock(mutex_);
    // The handler is counted and announced before the release check, so wait_entered also sees
    // handlers that arrive after release.
    ++entered_;
    arrived_.notify_all();
    // After release, a handler passes straight through. The lock's scope closes before co_await,
    // so other threads are not held up.
    if (released_) co_return;
  }
  co_await open_.async_receive(asio::as_tuple(asio::use_awaitable));
}

void HandlerLatch::release() {
  const std::lock_guard lock(mutex_);
  released_ = true;
  // Each token lets one waiter through; the channel buffers up to kMaxWaiters of them for waiters
  // that are not yet receiving.
  for (size_t i = 0; i < kMaxWaiters; ++i) open_.try_send(boost::system::error_code{});
}

size_t HandlerLatch::entered() const {
  const std::lock_guard lock(mutex_);
  return entered_;
}

bool HandlerLatch::wait_entered(size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, bound, [&] { return entered_ >= count; });
}

}  // namespace kzr::node::testing
