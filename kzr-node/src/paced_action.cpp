/*
 * Runs a callback at most once per interval. A request runs it at once when the interval since the
 * last run has passed; otherwise it arms one timer for the remainder. A run whose callback returns
 * true schedules another run one interval later. The shared State holds the clock, the callback
 * and the flags under one mutex, and each timer keeps a shared pointer to it, so a timer that
 * fires after the owner is destroyed finds an empty action and does nothing.
 */
#include "kzr/node/paced_action.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <utility>

namespace kzr::node {

struct PacedAction::State {
  State(boost::asio::any_io_executor executor_in, std::chrono::milliseconds interval_in,
        p2p::MonotonicClock monotonic_in, Action action_in)
      : executor(std::move(executor_in)),
        interval(interval_in),
        monotonic(std::move(monotonic_in)),
        action(std::move(action_in)) {}

  boost::asio::any_io_executor executor;
  std::chrono::milliseconds interval;
  p2p::MonotonicClock monotonic;
  std::mutex mutex;
  Action action;                      // empty once the paced action is gone
  std::optional<p2p::MonoTime> last;  // the last run
  bool scheduled = false;             // a delayed run waits

  // Under `mutex`.
  void run_now(const std::shared_ptr<State>& self) {
    if (!action) return;
    last = monotonic();
    // A true result asks for a follow-up run one full interval later, with no further request
    // needed.
    if (action()) schedule(self, interval);
  }

  // Under `mutex`.
  void schedule(const std::shared_ptr<State>& self, p2p::MonoTime::duration after) {
    scheduled = true;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, after);
    // The error code is ignored, so a cancelled or failed wait still runs the action; the lambda
    // keeps both the state and the timer alive until it fires.
    timer->async_wait([self, timer](const boost::system::error_code&) {
      const std::lock_guard lock(self->mutex);
      self->scheduled = false;
      self->run_now(self);
    });
  }
};

PacedAction::PacedAction(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
                         p2p::MonotonicClock monotonic, Action action)
    : state_(std::make_shared<State>(std::move(executor), interval, std::move(monotonic),
                                     std::move(action))) {}

PacedAction::~PacedAction() {
  const std::lock_guard lock(state_->mutex);
  state_->action = nullptr;
}

void PacedAction::request() {
  const std::lock_guard lock(state_->mutex);
  if (state_->scheduled) return;  // the delayed run will see what this request is about
  const p2p::MonoTime now = state_->monotonic();
  // A clock reading earlier than the last run also counts as due, so a backward step never holds
  // the action back.
  if (!state_->last || now - *state_->last >= state_->interval || now < *state_->last) {
    state_->run_now(state_);
    return;
  }
  // Waits only the rest of the interval: with interval 100 ms, last run at 40 and now at 90, the
  // delay is 50 ms.
  state_->schedule(state_, *state_->last + state_->interval - now);
}

}  // namespace kzr::node
