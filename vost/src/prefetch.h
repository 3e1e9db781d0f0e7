// Cache-line prefetch hints: the one place the store asks the processor to load memory ahead.
//
// Only hints: they change no result, and a hint for an address that is no longer valid is
// harmless (no load through it ever happens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vost {

// Asks the processor to start loading the `len` bytes from `at`, one request per cache line, so
// that the reads that follow overlap their misses instead of waiting for them one after another.
inline void prefetch_lines(const uint8_t* at, size_t len) {
  constexpr size_t LINE = 64;
  for (size_t offset = 0; offset < len; offset += LINE) __builtin_prefetch(at + offset);
}

// `prefetch_lines` over the first `max_bytes` of `page` (all of it when shorter).
inline void prefetch_page(std::span<const uint8_t> page, size_t max_bytes) {
  prefetch_lines(page.data(), page.size() < max_bytes ? page.size() : max_bytes);
}

}  // namespace vost
