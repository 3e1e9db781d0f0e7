// What every store benchmark shares: whether this is the smoke run of the test suite (which
// shrinks the data), and a check that ends the run when a result is wrong, since a figure
// measured after an error means nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vost {

inline bool smoke() { return std::getenv("KZR_BENCH_SMOKE") != nullptr; }

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace vost
