// The event log: the node's in-memory journal of notable happenings (a transaction accepted, a
// block connected, a peer banned, ...) for operators and the web applications.
//
// `EventLog` keeps the most recent `capacity` events in a preallocated ring, read by sequence
// number (`list`), and hands every new event to live subscribers over a broadcast channel of
// `kChannelSlots` slots (`subscribe`). Every event is also written to the text log under the
// target "kzr_node::events" with the field `kind`, at error level for "error", warn for "warn"
// and info otherwise; that record is written before the log's mutex is taken, so the text log
// may show two concurrent events in the other order.
//
// One mutex serialises the sequence counter, the ring and the channel: sequence numbers are
// unique and gap-free (1 for the first event), the ring is ordered by them, and subscribers
// receive events in that order. The lock is held for in-memory work only. Any thread may push,
// list or subscribe.
//
// Broadcast channel: the log and its subscribers share one ring of the `kChannelSlots` newest
// events (as `shared_ptr<const EventEntry>`); each `Subscriber` has its own read position. An
// event pushed while nobody is subscribed is not put in the channel. A subscriber that falls
// more than `kChannelSlots` events behind is told how many it missed (`Lagged`) and continues
// with the oldest event still held. When the log is destroyed, subscribers read what is left
// and then receive `Closed`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kzr::node {

struct EventEntry {
  uint64_t seq = 0;
  uint64_t time = 0;       // Unix seconds when recorded
  std::string_view level;  // "info", "warn" or "error"; static text
  std::string_view kind;   // lower snake case; static text
  std::string message;
  nlohmann::json data;  // an object; keys written in ascending byte order

  friend bool operator==(const EventEntry&, const EventEntry&) = default;
};

// The subscriber missed `missed` events; the next receive gives the oldest one still held.
struct Lagged {
  uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// The event log is gone and everything it sent has been received.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

using EventReceive = std::variant<std::shared_ptr<const EventEntry>, Lagged, Closed>;

namespace detail {
struct EventChannel;
}

// A receiving side of the event log's broadcast channel. Movable; dropping it unsubscribes.
// One receive at a time: `async_receive` must not be awaited twice concurrently, nor mixed with
// `try_receive` from another thread while it waits.
class Subscriber {
 public:
  Subscriber(Subscriber&&) noexcept;
  Subscriber& operator=(Subscriber&&) noexcept;
  ~Subscriber();

  // The next event, `Lagged` or `Closed`; nullopt when nothing new has been sent yet.
  [[nodiscard]] std::optional<EventReceive> try_receive();

  // Waits until `try_receive` has something to give. Cancellable through the awaiting
  // coroutine's cancellation slot (it then ends with asio's operation_aborted error).
  [[nodiscard]] boost::asio::awaitable<EventReceive> async_receive();

 private:
  friend class EventLog;
  friend struct detail::EventChannel;
  struct State;  // read position and wake-up signal
  Subscriber(std::shared_ptr<detail::EventChannel> channel, std::unique_ptr<State> state);

  std::shared_ptr<detail::EventChannel> channel_;
  std::unique_ptr<State> state_;
};

class EventLog {
 public:
  static constexpr size_t kChannelSlots = 1024;

  // An empty log keeping the `capacity` newest events (at least one), with no subscriber.
  explicit EventLog(size_t capacity);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  // Closes the channel: waiting subscribers wake up.
  ~EventLog();

  // Records one event. `level` and `kind` must be static texts. Cannot fail.
  void push(std::string_view level, std::string_view kind, std::string message,
            nlohmann::json data);
  void push_str(std::string_view level, std::string_view kind, std::string_view message,
                nlohmann::json data) {
    push(level, kind, std::string(message), std::move(data));
  }

  // Copies of the retained events with seq > `after` and, when given, this kind; oldest first,
  // at most `limit` of them (so a small limit yields the oldest matches).
  [[nodiscard]] std::vector<EventEntry> list(uint64_t after, size_t limit,
                                             std::optional<std::string_view> kind) const;

  // A receiver of every event pushed after this call.
  [[nodiscard]] Subscriber subscribe();

 private:
  std::shared_ptr<detail::EventChannel> channel_;  // also holds the mutex and the ring
};

}  // namespace kzr::node
