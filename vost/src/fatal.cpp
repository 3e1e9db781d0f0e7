/*
 * Prints fatal errors and warnings on standard error with a vost prefix; the fatal paths flush
 * before aborting, so the message is not left in a buffer.
 */
#include "fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vost {

void fatal(std::string_view message) {
  // %.*s prints exactly size bytes, since a string_view need not end in a NUL.
  std::fprintf(stderr, "vost fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void warn_on_stderr(std::string_view message) {
  std::fprintf(stderr, "vost warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void fatal_assert_failed(std::string_view condition) {
  std::fprintf(stderr, "vost fatal: assertion failed: %.*s\n", static_cast<int>(condition.size()),
               condition.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vost
