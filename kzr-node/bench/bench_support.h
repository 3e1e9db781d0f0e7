// What the node's benchmarks share: whether this is the smoke run of the test suite (which
// shrinks the data), a stopwatch, and a check that ends the run when a result is wrong, since a
// figure measured after an error means nothing.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kzr::node::bench {

using SteadyClock = std::chrono::steady_clock;

inline bool smoke() { return std::getenv("KZR_BENCH_SMOKE") != nullptr; }

inline double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace kzr::node::bench
