// The one retry the RandomX wrappers make: a library call that returns null with the JIT flag
// set is tried once more without it. The JIT needs executable memory, which a hardened system
// may refuse while the interpreter still works.
#pragma once

#include <utility>

namespace kzr::pow::detail {

// Calls `attempt(flags)`; when it returns null and `flags` holds `jit_flag`, calls
// `attempt(flags & ~jit_flag)`. Returns the result with the flags of the call that produced it.
template <class Attempt>
auto with_jit_fallback(int flags, int jit_flag, Attempt&& attempt)
    -> std::pair<decltype(attempt(flags)), int> {
  auto result = attempt(flags);
  if (result == nullptr && (flags & jit_flag) != 0) {
    flags &= ~jit_flag;
    result = attempt(flags);
  }
  return {std::move(result), flags};
}

}  // namespace kzr::pow::detail
