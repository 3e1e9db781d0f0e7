// Wiping secrets from memory, and holding secret intermediates that are wiped when they leave
// scope.
#pragma once

#include <cstddef>
#include <cstring>

namespace kzr::crypto::detail {

// Zeroes `size` bytes at `data`. The empty assembly statement claims to read that memory, so the
// compiler cannot drop the stores as writes to memory that is about to die.
inline void wipe(void* data, size_t size) {
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// A value that is wiped when it leaves scope. It starts uninitialised (it is large work space,
// written before it is read).
template <typename T>
struct Wiped {
  T value;
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(&value, sizeof(value)); }
};

}  // namespace kzr::crypto::detail
