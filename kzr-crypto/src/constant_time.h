// Keeping secret-dependent code free of branches and secret-dependent addresses, and saying where
// a value computed from secrets becomes public.
//
// The constant-time check (tests_slow/constant_time.cpp) marks secrets as undefined memory for
// Valgrind's memcheck, which then reports every branch and memory address that depends on them.
// `declassify` tells memcheck that a value is public from that point on; outside Valgrind it is a
// handful of instructions that do nothing.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>

namespace kzr::crypto::detail {

// Hides a value from the optimiser: it can no longer tell that a mask is all zeros or all ones
// and turn a masked selection back into a branch.
template <typename T>
[[nodiscard]] inline T value_barrier(T value) {
  __asm__("" : "+r"(value));
  return value;
}

// Marks `size` bytes at `data` as public (defined for memcheck).
inline void declassify(const void* data, size_t size) {
  (void)VALGRIND_MAKE_MEM_DEFINED(data, size);
}

// A secret-derived decision that may be made public, returned for branching on it.
[[nodiscard]] inline bool declassify(bool decision) {
  declassify(&decision, sizeof(decision));
  return decision;
}

}  // namespace kzr::crypto::detail
