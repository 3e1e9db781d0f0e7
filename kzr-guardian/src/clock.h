// The monitor's one notion of "now": whole Unix seconds, 0 when the system clock reads a time
// before 1970. Anything that stamps a report or a snapshot takes a `UnixClock`, so that tests
// can fix the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kzr::guardian {

using UnixClock = std::function<uint64_t()>;

[[nodiscard]] inline uint64_t system_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace kzr::guardian
