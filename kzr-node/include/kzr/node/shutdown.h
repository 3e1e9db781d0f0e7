// The node's shutdown notification: raised once (by the administrative shutdown request), waited
// for by the serving side, which then stops the node in order.
//
// It is latched: `notify` sets a flag and wakes every waiter, and a `wait` that starts after the
// flag is set completes at once. Without the latch a request that arrived before the serving
// side began to wait would be lost, and the node would answer it yet keep running. Raising it
// again changes nothing.
//
// Threads: `notify`, `notified` and `wait` may be called from any thread. Each waiter has its own
// one-slot channel on its own executor; `notify` puts one wake-up into every registered channel
// under the mutex, and sending never waits. A wait is cancellable through the awaiting
// coroutine's cancellation slot (as in `wait() || timer`), and then ends without the flag set.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace kzr::node {

class ShutdownNotification {
 public:
  ShutdownNotification() = default;
  ShutdownNotification(const ShutdownNotification&) = delete;
  ShutdownNotification& operator=(const ShutdownNotification&) = delete;

  // Sets the flag and wakes every current waiter; nothing more once the flag is set.
  void notify();
  [[nodiscard]] bool notified() const;

  // Completes once the flag is set: at once when it already is.
  boost::asio::awaitable<void> wait();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  mutable std::mutex mutex_;
  bool notified_ = false;
  std::vector<std::shared_ptr<Channel>> waiters_;
};

}  // namespace kzr::node
