/*
 * Thin wrappers over getrlimit and glibc's mallopt and malloc_trim; on other C libraries the two
 * memory calls compile to nothing.
 */
#include "process_resources.h"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kzr::guardian {

std::optional<uint64_t> open_file_limit() {
  rlimit limit{};
  // An unlimited soft limit is reported as nothing, the same as a failed read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

void use_one_heap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace kzr::guardian
