// Fatal errors of the chain core.
//
// A broken internal invariant (never reachable with decoded and checked data) ends the process:
// the message goes to standard error, which is unbuffered, and the process aborts. Bytes from a
// file or a peer never reach this path; they are reported as errors.
#pragma once

#include <string_view>

namespace kzr::crypto {

[[noreturn]] void fatal_error(std::string_view message);

}  // namespace kzr::crypto
