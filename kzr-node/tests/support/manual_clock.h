// A settable clock for tests: `clock()` gives a `Clock` that reads the current setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kzr/node/clock.h"

namespace kzr::node::testing {

class ManualClock {
 public:
  explicit ManualClock(uint64_t start) : now_(std::make_shared<std::atomic<uint64_t>>(start)) {}

  [[nodiscard]] Clock clock() const {
    return [now = now_] { return now->load(); };
  }
  [[nodiscard]] uint64_t now() const { return now_->load(); }
  void set(uint64_t now) { now_->store(now); }
  void advance(uint64_t seconds) { now_->fetch_add(seconds); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> now_;
};

}  // namespace kzr::node::testing
