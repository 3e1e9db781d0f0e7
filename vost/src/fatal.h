// Fatal errors and warnings of the store.
//
// A broken internal invariant (an impossible state, a caller breaking a contract) ends the
// process: the message goes to standard error, which is flushed, and the process aborts. Bytes
// read from a file never reach this path; they are reported as `StorageError::Corrupted`.
#pragma once

#include <string_view>

namespace vost {

[[noreturn]] void fatal(std::string_view message);
// "vost warning: {message}" on standard error, flushed: for warnings nobody asked to receive.
void warn_on_stderr(std::string_view message);
[[noreturn]] void fatal_assert_failed(std::string_view condition);

// Ends the process with "assertion failed: {condition}" unless `ok` holds.
inline void fatal_assert(bool ok, std::string_view condition) {
  if (!ok) [[unlikely]] {
    fatal_assert_failed(condition);
  }
}

}  // namespace vost
