// The per-connection outbound queue and the disconnect signal.
//
// `OutboundQueue` is a bounded multi-producer, single-consumer queue of messages for one peer.
// Any thread may `try_push` (which never waits: a full or closed queue refuses the message and
// leaves it with the caller), read `size`, `close` it or ask `is_closed`. Exactly one coroutine,
// the connection's writer, awaits `pop`, which yields the messages in the order they were
// pushed and, once the queue is closed and drained, the end. One producer at a time may await
// `drained_to`, which returns once the consumer has taken the queue down to a given size. Producers
// and the consumer meet under one mutex that is never held across a suspension; one-slot doorbell
// channels wake a waiting consumer and a producer waiting for room.
//
// `DisconnectSignal` asks a session to end. `notify` may be called from any thread, any number
// of times: it stores one notification (repeats are absorbed) until a `wait` or `try_wait` takes
// it. `raised` tells, without taking anything, whether `notify` was ever called: a wait raced
// against another operation can take the notification and still lose the race, so a session
// that must not miss it looks at `raised` between operations.
//
// Both are shared through `std::shared_ptr` by the session, its writer and the peer table; both
// need an executor for the doorbell, normally the connection's strand.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "kzr/network/message.h"

namespace kzr::network {

namespace asio = boost::asio;

inline constexpr size_t kOutboundQueueCapacity = 256;

class OutboundQueue {
 public:
  OutboundQueue(asio::any_io_executor executor, size_t capacity);
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Appends the message and returns true; false, with the message untouched, when the queue
  // holds `capacity` messages or is closed.
  [[nodiscard]] bool try_push(NetMessage&& message);
  [[nodiscard]] size_t size() const;
  [[nodiscard]] size_t capacity() const { return capacity_; }
  // Refuses every later push; messages already queued are still popped. Idempotent.
  void close();
  [[nodiscard]] bool is_closed() const;

  // The next message, waiting for one; nothing once the queue is closed and empty, or when the
  // wait is cancelled. One consumer at a time.
  asio::awaitable<std::optional<NetMessage>> pop();

  // Returns once the queue holds at most `count` messages or is closed (at once when it does
  // already), or when the wait is cancelled. One waiter at a time.
  asio::awaitable<void> drained_to(size_t count);

 private:
  using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void ring();
  [[nodiscard]] bool at_most(size_t count) const;

  mutable std::mutex mutex_;
  std::deque<NetMessage> messages_;
  const size_t capacity_;
  bool closed_ = false;
  Doorbell doorbell_;
  Doorbell taken_;  // rung by `pop` and `close`, for `drained_to`
};

class DisconnectSignal {
 public:
  explicit DisconnectSignal(asio::any_io_executor executor);
  DisconnectSignal(const DisconnectSignal&) = delete;
  DisconnectSignal& operator=(const DisconnectSignal&) = delete;

  void notify();
  // Whether `notify` has been called; stays true.
  [[nodiscard]] bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Takes a stored notification without waiting; false when there is none.
  [[nodiscard]] bool try_wait();
  // Returns once a notification is taken, or when the wait is cancelled.
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::atomic<bool> raised_{false};
};

}  // namespace kzr::network
