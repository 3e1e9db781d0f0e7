// What the monitor asks of the operating system about its own process: how many descriptors it
// may hold open. The POSIX calls for this live here and nowhere else in the monitor. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace kzr::guardian {

// The soft limit on open descriptors, or nothing when there is none or it cannot be read.
[[nodiscard]] std::optional<uint64_t> open_file_limit();

}  // namespace kzr::guardian
