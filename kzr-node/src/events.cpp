#include "kzr/node/events.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

#include "kzr/node/clock.h"
#include "kzr/node/log.h"

namespace kzr::node {

namespace asio = boost::asio;

struct Subscriber::State {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  uint64_t next = 0;  // channel position of the next event to read
  // Created by the first async_receive on the executor it runs on. Holds at most one pending
  // wake-up; a stale one only costs an extra look at the channel.
  std::optional<Signal> signal;
};

namespace detail {

struct EventChannel {
  explicit EventChannel(size_t capacity) : ring(std::max<size_t>(capacity, 1)) {}

  // Under `mutex`: wakes every waiting subscriber.
  void wake_waiting() {
    for (Subscriber::State* state : waiting) state->signal->try_send(boost::system::error_code{});
    waiting.clear();
  }

  // Under `mutex`: the next thing `state` can receive, if any.
  std::optional<EventReceive> receive(Subscriber::State& state) {
    if (state.next < sent) {
      const uint64_t oldest = sent > EventLog::kChannelSlots ? sent - EventLog::kChannelSlots : 0;
      if (state.next < oldest) {
        const uint64_t missed = oldest - state.next;
        state.next = oldest;
        return Lagged{missed};
      }
      return slots[state.next++ % EventLog::kChannelSlots];
    }
    if (closed) return Closed{};
    return std::nullopt;
  }

  void unwait(Subscriber::State* state) { std::erase(waiting, state); }

  mutable std::mutex mutex;

  // The retained events: `count` entries starting at `head`, oldest first.
  std::vector<EventEntry> ring;
  size_t head = 0;
  size_t count = 0;
  uint64_t last_seq = 0;

  // The broadcast channel: event number i (counting from 0) sits in slots[i % kChannelSlots]
  // while i >= sent - kChannelSlots.
  std::array<std::shared_ptr<const EventEntry>, EventLog::kChannelSlots> slots;
  uint64_t sent = 0;
  size_t subscribers = 0;
  bool closed = false;
  std::vector<Subscriber::State*> waiting;
};

}  // namespace detail

namespace {

LogLevel text_log_level(std::string_view level) {
  if (level == "error") return LogLevel::Error;
  if (level == "warn") return LogLevel::Warn;
  return LogLevel::Info;
}

}  // namespace

Subscriber::Subscriber(std::shared_ptr<detail::EventChannel> channel, std::unique_ptr<State> state)
    : channel_(std::move(channel)), state_(std::move(state)) {}

Subscriber::Subscriber(Subscriber&&) noexcept = default;

Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
  if (this != &other) {
    Subscriber old(std::move(*this));
    channel_ = std::move(other.channel_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscriber::~Subscriber() {
  if (!channel_) return;
  const std::lock_guard lock(channel_->mutex);
  --channel_->subscribers;
  channel_->unwait(state_.get());
}

std::optional<EventReceive> Subscriber::try_receive() {
  const std::lock_guard lock(channel_->mutex);
  return channel_->receive(*state_);
}

asio::awaitable<EventReceive> Subscriber::async_receive() {
  const auto executor = co_await asio::this_coro::executor;
  if (!state_->signal || state_->signal->get_executor() != executor) {
    state_->signal.emplace(executor, 1);
  }
  for (;;) {
    std::optional<EventReceive> received;
    {
      const std::lock_guard lock(channel_->mutex);
      received = channel_->receive(*state_);
      if (!received) channel_->waiting.push_back(state_.get());
    }
    if (received) co_return std::move(*received);

    const auto [ec] = co_await state_->signal->async_receive(asio::as_tuple(asio::use_awaitable));
    {
      const std::lock_guard lock(channel_->mutex);
      channel_->unwait(state_.get());
      // Asio 1.81 leaves a channel whose receive was cancelled refusing every send until the next
      // receive begins, so a push between the next wait's registration and its receive would lose
      // its wake-up for good. Pushes send only under this mutex, after the signal is whole again.
      if (ec) state_->signal->reset();
    }
    // Only cancellation completes the wait with an error: wake-ups send success.
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

EventLog::EventLog(size_t capacity) : channel_(std::make_shared<detail::EventChannel>(capacity)) {}

EventLog::~EventLog() {
  const std::lock_guard lock(channel_->mutex);
  channel_->closed = true;
  channel_->wake_waiting();
}

void EventLog::push(std::string_view level, std::string_view kind, std::string message,
                    nlohmann::json data) {
  log_record(text_log_level(level), kLogTargetEvents, message, {{"kind", std::string(kind)}});

  EventEntry entry{
      .level = level, .kind = kind, .message = std::move(message), .data = std::move(data)};
  detail::EventChannel& ch = *channel_;
  const std::lock_guard lock(ch.mutex);
  entry.seq = ++ch.last_seq;
  entry.time = unix_now();

  const size_t capacity = ch.ring.size();
  if (ch.count == capacity) {
    ch.head = (ch.head + 1) % capacity;
    --ch.count;
  }
  ch.ring[(ch.head + ch.count) % capacity] = entry;
  ++ch.count;

  if (ch.subscribers == 0) return;
  ch.slots[ch.sent % kChannelSlots] = std::make_shared<const EventEntry>(std::move(entry));
  ++ch.sent;
  ch.wake_waiting();
}

std::vector<EventEntry> EventLog::list(uint64_t after, size_t limit,
                                       std::optional<std::string_view> kind) const {
  const detail::EventChannel& ch = *channel_;
  std::vector<EventEntry> out;
  const std::lock_guard lock(ch.mutex);
  for (size_t i = 0; i < ch.count && out.size() < limit; ++i) {
    const EventEntry& entry = ch.ring[(ch.head + i) % ch.ring.size()];
    if (entry.seq <= after || (kind && entry.kind != *kind)) continue;
    out.push_back(entry);
  }
  return out;
}

Subscriber EventLog::subscribe() {
  auto state = std::make_unique<Subscriber::State>();
  const std::lock_guard lock(channel_->mutex);
  ++channel_->subscribers;
  state->next = channel_->sent;
  return Subscriber(channel_, std::move(state));
}

}  // namespace kzr::node
