// An action run at most once an interval, such as the node's announcements to its peers.
//
// Each peer charges every message against its budget for this node (200 tokens a second). A node
// that syncs moves its tip a hundred times a second and more, and one that takes a burst of
// transactions admits a thousand a second; announcing each of them in a message of its own to
// every peer would spend most of each peer's budget on announcements alone, and the node would be
// banned part way through. So announcements are paced: asked after a quiet interval, the action
// runs at once; asked again sooner, it runs once, when the interval has passed, however often it
// was asked in between, and then announces whatever is new by that time (the newest tip, every
// transaction admitted meanwhile). An action that could not finish (a peer's queue was full)
// answers true and runs again one interval later.
//
// Threads: `request` may be called from any thread, and runs the action there when it runs at
// once; a delayed run happens on the executor. Runs never overlap. The destructor stops every run
// still to come, so what the action uses needs to outlive the paced action only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "kzr/node/p2p/peer_table.h"

namespace kzr::node {

class PacedAction {
 public:
  // True when it wants to run again after the interval.
  using Action = std::function<bool()>;

  // `interval` 0 runs the action at every request. `monotonic` times the interval.
  PacedAction(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
              p2p::MonotonicClock monotonic, Action action);
  PacedAction(const PacedAction&) = delete;
  PacedAction& operator=(const PacedAction&) = delete;
  ~PacedAction();

  // Runs the action now, or once when the interval has passed.
  void request();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kzr::node
