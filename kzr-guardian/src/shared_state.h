// What the poll loop publishes and the HTTP service reads: the current report and the history.
//
// Shared by reference counting between the poll loop (the only writer) and the route handlers.
// The report is an immutable JSON value behind a shared pointer: a reader copies the pointer
// under the mutex and serialises outside it, a writer swaps in a new pointer, so a reader sees
// the old or the new report whole. The history is a queue of small entries, newest at the
// front, at most `HISTORY_CAPACITY` of them. Each mutex is held only to copy or to swap; neither
// is ever held together with the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "json_text.h"

namespace kzr::guardian {

inline constexpr size_t HISTORY_CAPACITY = 500;

// {"findings":[],"generated_at":now,"overall":"starting"}: served until the first cycle ends.
[[nodiscard]] json initial_report(uint64_t now);

class SharedState {
 public:
  explicit SharedState(json report);

  [[nodiscard]] std::shared_ptr<const json> report() const;
  void replace_report(json report);

  // {"history": [entries, newest first]}.
  [[nodiscard]] json history_json() const;
  // Adds `entry` at the front and drops the oldest entries beyond `HISTORY_CAPACITY`.
  void push_history(json entry);

 private:
  mutable std::mutex report_mutex_;
  std::shared_ptr<const json> report_;
  mutable std::mutex history_mutex_;
  std::deque<json> history_;
};

}  // namespace kzr::guardian
