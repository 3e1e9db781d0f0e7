// The hash of the current main-chain tip, published by the chain driver for blocks whenever the
// tip moves and read by the miner supervisor on every tick. Any thread may get or publish; the
// mutex is held only to compare and copy.
//
// The chain's tip only ever gains work, but the follow-ups of two acceptances that each moved it
// can publish in either order. A tip is therefore shown only when it has more work than the one
// shown already, so a late follow-up never takes the miner back to an older tip.
#pragma once

#include <mutex>

#include "kzr/core/target.h"
#include "kzr/crypto/hash.h"

namespace kzr::node {

class TipWatch {
 public:
  explicit TipWatch(const crypto::Hash256& tip = {}, const core::U256& work = 0)
      : tip_(tip), work_(work) {}
  TipWatch(const TipWatch&) = delete;
  TipWatch& operator=(const TipWatch&) = delete;

  [[nodiscard]] crypto::Hash256 get() const {
    const std::lock_guard lock(mutex_);
    return tip_;
  }
  // Shows `tip`, whose chain work is `work`, unless the tip shown has at least as much.
  void publish(const crypto::Hash256& tip, const core::U256& work) {
    const std::lock_guard lock(mutex_);
    if (work <= work_) return;
    tip_ = tip;
    work_ = work;
  }

 private:
  mutable std::mutex mutex_;
  crypto::Hash256 tip_;
  core::U256 work_;
};

}  // namespace kzr::node
