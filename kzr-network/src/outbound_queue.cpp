#include "kzr/network/outbound_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kzr::network {

OutboundQueue::OutboundQueue(asio::any_io_executor executor, size_t capacity)
    : capacity_(capacity), doorbell_(executor, 1), taken_(executor, 1) {}

void OutboundQueue::ring() {
  // A full doorbell already wakes the consumer; the failed send is the "repeat absorbed".
  (void)doorbell_.try_send(boost::system::error_code{});
}

bool OutboundQueue::try_push(NetMessage&& message) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || messages_.size() >= capacity_) return false;
    messages_.push_back(std::move(message));
  }
  ring();
  return true;
}

size_t OutboundQueue::size() const {
  const std::lock_guard lock(mutex_);
  return messages_.size();
}

void OutboundQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ring();
  (void)taken_.try_send(boost::system::error_code{});
}

bool OutboundQueue::is_closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

asio::awaitable<std::optional<NetMessage>> OutboundQueue::pop() {
  for (;;) {
    std::optional<NetMessage> message;
    {
      const std::lock_guard lock(mutex_);
      if (!messages_.empty()) {
        message = std::move(messages_.front());
        messages_.pop_front();
      } else if (closed_) {
        co_return std::nullopt;
      }
    }
    if (message) {
      // A full doorbell has rung already for the waiting producer.
      (void)taken_.try_send(boost::system::error_code{});
      co_return message;
    }
    // A push between the check above and this wait has rung the doorbell, so the wait returns
    // at once and the loop looks again.
    const auto [ec] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

bool OutboundQueue::at_most(size_t count) const {
  const std::lock_guard lock(mutex_);
  return closed_ || messages_.size() <= count;
}

asio::awaitable<void> OutboundQueue::drained_to(size_t count) {
  // A pop between the check and the wait has rung, so the wait returns at once; a ring left
  // from before the call costs one more look.
  while (!at_most(count)) {
    const auto [ec] = co_await taken_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

DisconnectSignal::DisconnectSignal(asio::any_io_executor executor)
    : channel_(std::move(executor), 1) {}

void DisconnectSignal::notify() {
  raised_.store(true, std::memory_order_release);
  (void)channel_.try_send(boost::system::error_code{});
}

bool DisconnectSignal::try_wait() {
  return channel_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<void> DisconnectSignal::wait() {
  (void)co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace kzr::network
