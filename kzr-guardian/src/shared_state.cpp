/*
 * Stores the published report and history. Report access exchanges shared pointers under one
 * mutex, and history access copies the deque under the other.
 */
#include "shared_state.h"

#include <utility>
#include <vector>

namespace kzr::guardian {

json initial_report(uint64_t now) {
  return json{{"findings", json::array()}, {"generated_at", now}, {"overall", "starting"}};
}

SharedState::SharedState(json report) : report_(std::make_shared<const json>(std::move(report))) {}

std::shared_ptr<const json> SharedState::report() const {
  const std::lock_guard lock(report_mutex_);
  return report_;
}

void SharedState::replace_report(json report) {
  auto fresh = std::make_shared<const json>(std::move(report));
  {
    const std::lock_guard lock(report_mutex_);
    report_.swap(fresh);
  }
  // The previous report is released here, outside the lock, unless a reader still holds it.
}

json SharedState::history_json() const {
  std::vector<json> entries;
  {
    const std::lock_guard lock(history_mutex_);
    // The entries are copied under the lock and the JSON is built after it, which keeps the lock
    // short.
    entries.assign(history_.begin(), history_.end());
  }
  return json{{"history", std::move(entries)}};
}

void SharedState::push_history(json entry) {
  const std::lock_guard lock(history_mutex_);
  history_.push_front(std::move(entry));
  while (history_.size() > HISTORY_CAPACITY) history_.pop_back();
}

}  // namespace kzr::guardian
