#include "kzr/node/shutdown.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace kzr::node {

namespace asio = boost::asio;

void ShutdownNotification::notify() {
  const std::lock_guard lock(mutex_);
  if (notified_) return;
  notified_ = true;
  for (const auto& waiter : waiters_) {
    // The channel has one slot and this is its only sender, so the send cannot be refused.
    (void)waiter->try_send(boost::system::error_code{});
  }
  waiters_.clear();
}

bool ShutdownNotification::notified() const {
  const std::lock_guard lock(mutex_);
  return notified_;
}

asio::awaitable<void> ShutdownNotification::wait() {
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  {
    const std::lock_guard lock(mutex_);
    if (notified_) co_return;
    waiters_.push_back(channel);
  }
  // Ends with the wake-up, or with operation_aborted when the wait is cancelled.
  (void)co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  const std::lock_guard lock(mutex_);
  std::erase(waiters_, channel);
}

}  // namespace kzr::node
