/*
 * Prints "fatal: " and the message to stderr, flushes it, then aborts without returning.
 */
#include "kzr/crypto/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kzr::crypto {

void fatal_error(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kzr::crypto
