#include "kzr/network/outbound_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kzr::network {

OutboundQueue::OutboundQueue(asio::any_io_executor executor, size_t capacity)
    : capacity_(capacity), doorbell_(std::move(executor), 1) {}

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
}

bool OutboundQueue::is_closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

asio::awaitable<std::optional<NetMessage>> OutboundQueue::pop() {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (!messages_.empty()) {
        NetMessage message = std::move(messages_.front());
        messages_.pop_front();
        co_return message;
      }
      if (closed_) co_return std::nullopt;
    }
    // A push between the check above and this wait has rung the doorbell, so the wait returns
    // at once and the loop looks again.
    const auto [ec] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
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
