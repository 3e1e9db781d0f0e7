// The node's wall clock in Unix seconds, and the injectable form that time-dependent parts of
// the node take so that tests can set the time.
#pragma once

#include <cstdint>
#include <functional>

namespace kzr::node {

// Whole seconds since 1970-01-01 00:00:00 UTC from the system clock; 0 when the clock reads that
// instant or earlier. Every Unix-seconds stamp of the node comes from here. Thread-safe.
[[nodiscard]] uint64_t unix_now();

// A source of "now" in Unix seconds. Parts that take one default to `unix_now`.
using Clock = std::function<uint64_t()>;

}  // namespace kzr::node
