/*
 * Returns the current wall-clock time in whole Unix seconds, clamping any time before the epoch to
 * zero.
 */
#include "kzr/node/clock.h"

#include <chrono>

namespace kzr::node {

uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace kzr::node
