#include "process_resources.h"

#include <sys/resource.h>

namespace kzr::guardian {

std::optional<uint64_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace kzr::guardian
