// Announcements of the node's new tip to every peer, in `Inv` messages, at most one every
// interval.
//
// Each peer charges every message against its budget for this node (200 a second). A node that
// syncs moves its tip a hundred times a second and more; announcing each of those tips to every
// peer would spend most of each peer's budget on announcements alone, and the node's own
// requests would then be refused, or the node banned, part way through a long sync. So a tip that
// moves sooner than the interval after the last announcement is announced when the interval has
// passed, and what is announced then is the tip shown at that moment, the newest. A tip that
// moves after a quiet interval (a block just mined, a block relayed) is announced at once.
//
// Threads: `tip_moved` may be called from any thread; the delayed announcement runs on the
// runtime's executor. The destructor stops every announcement still to come, so the peer table
// given to `send` needs to outlive the announcer only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "kzr/crypto/hash.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/tip_watch.h"

namespace kzr::node {

class TipAnnouncer {
 public:
  using Send = std::function<void(const crypto::Hash256& tip)>;

  // `interval` 0 announces every tip at once. `monotonic` times the interval.
  TipAnnouncer(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
               p2p::MonotonicClock monotonic, const TipWatch& watch, Send send);
  TipAnnouncer(const TipAnnouncer&) = delete;
  TipAnnouncer& operator=(const TipAnnouncer&) = delete;
  ~TipAnnouncer();

  // The tip shown on the watch has moved: it is sent now, or when the interval has passed.
  void tip_moved();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kzr::node
