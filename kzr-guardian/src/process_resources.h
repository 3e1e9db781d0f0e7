// What the monitor asks of the operating system about its own process: how many descriptors it
// may hold open, and handing freed heap memory back. The POSIX and C-library calls for these live
// here and nowhere else in the monitor. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace kzr::guardian {

// The soft limit on open descriptors, or nothing when there is none or it cannot be read.
[[nodiscard]] std::optional<uint64_t> open_file_limit();

// Makes every thread allocate from the one main heap. The C library gives back the free end of
// only that heap when asked; the heaps it would otherwise make for other threads keep theirs.
// Call before the process starts any thread.
void use_one_heap();

// Returns the heap's free pages to the operating system. The allocator keeps what was freed for
// later use, so without this one cycle's large replies would stay counted in the process's memory
// long after they were dropped.
void release_free_memory();

}  // namespace kzr::guardian
