// How long a test waits for something that must happen before it calls the wait a hang.
//
// These bounds only end a test that would otherwise hang; they do not measure speed. Every wait
// that uses them polls or returns as soon as its condition holds, so on a quiet machine a
// generous bound costs nothing, while a loaded machine, a two-core runner or the sanitizer build
// never trips it. A test that asserts that something does NOT happen within some time (a client
// that gives up, no answer yet) keeps its own short value instead.
#pragma once

#include <chrono>

namespace kzr::node::testing {

// A reply, an event, a handler arriving or a server stopping, over loopback, with no chain work
// behind it.
inline constexpr std::chrono::seconds kIoWait{120};

// Anything with RandomX hashing, chain verification or sync, or a real node process behind it.
inline constexpr std::chrono::seconds kWorkWait{300};

}  // namespace kzr::node::testing
