// The hash of the current main-chain tip, published by the chain driver for blocks whenever the
// tip moves and read by the miner supervisor on every tick. Any thread may get or set it; the
// mutex is held only to copy the 32 bytes.
#pragma once

#include <mutex>

#include "kzr/crypto/hash.h"

namespace kzr::node {

class TipWatch {
 public:
  explicit TipWatch(const crypto::Hash256& tip = {}) : tip_(tip) {}
  TipWatch(const TipWatch&) = delete;
  TipWatch& operator=(const TipWatch&) = delete;

  [[nodiscard]] crypto::Hash256 get() const {
    const std::lock_guard lock(mutex_);
    return tip_;
  }
  void set(const crypto::Hash256& tip) {
    const std::lock_guard lock(mutex_);
    tip_ = tip;
  }

 private:
  mutable std::mutex mutex_;
  crypto::Hash256 tip_;
};

}  // namespace kzr::node
