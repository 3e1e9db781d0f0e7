/*
 * Throttles tip announcements to at most one per interval. tip_moved sends the watch's current tip
 * at once when the interval has passed since the last send; otherwise it arms one timer, and that
 * timer sends whatever tip the watch holds when it fires. The announcer and each pending timer
 * handler share State through a shared_ptr, and every field change happens under its mutex, so a
 * timer can outlive the announcer. The destructor clears send, and after that a firing timer sends
 * nothing.
 */
#include "kzr/node/tip_announcer.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <utility>

namespace kzr::node {

struct TipAnnouncer::State {
  State(boost::asio::any_io_executor executor_in, std::chrono::milliseconds interval_in,
        p2p::MonotonicClock monotonic_in, const TipWatch& watch_in, Send send_in)
      : executor(std::move(executor_in)),
        interval(interval_in),
        monotonic(std::move(monotonic_in)),
        watch(watch_in),
        send(std::move(send_in)) {}

  boost::asio::any_io_executor executor;
  std::chrono::milliseconds interval;
  p2p::MonotonicClock monotonic;
  const TipWatch& watch;
  std::mutex mutex;
  Send send;                          // empty once the announcer is gone
  std::optional<p2p::MonoTime> last;  // the last announcement
  bool scheduled = false;             // a delayed announcement waits

  // Under `mutex`.
  void announce_now() {
    if (!send) return;
    last = monotonic();
    send(watch.get());
  }

  static void fire(const std::shared_ptr<State>& state) {
    const std::lock_guard lock(state->mutex);
    state->scheduled = false;
    state->announce_now();
  }
};

TipAnnouncer::TipAnnouncer(boost::asio::any_io_executor executor,
                           std::chrono::milliseconds interval, p2p::MonotonicClock monotonic,
                           const TipWatch& watch, Send send)
    : state_(std::make_shared<State>(std::move(executor), interval, std::move(monotonic), watch,
                                     std::move(send))) {}

TipAnnouncer::~TipAnnouncer() {
  const std::lock_guard lock(state_->mutex);
  state_->send = nullptr;
}

void TipAnnouncer::tip_moved() {
  const std::lock_guard lock(state_->mutex);
  if (state_->scheduled) return;  // the delayed announcement will carry this tip
  const p2p::MonoTime now = state_->monotonic();
  // A clock reading earlier than the last send also announces at once instead of waiting.
  if (!state_->last || now - *state_->last >= state_->interval || now < *state_->last) {
    state_->announce_now();
    return;
  }
  state_->scheduled = true;
  auto timer = std::make_shared<boost::asio::steady_timer>(state_->executor,
                                                           *state_->last + state_->interval - now);
  timer->async_wait(
      [state = state_, timer](const boost::system::error_code&) { State::fire(state); });
}

}  // namespace kzr::node
