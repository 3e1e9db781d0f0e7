// libFuzzer entry point of `fuzz_allocator_state` (see harnesses.h).
#include <cstddef>
#include <cstdint>
#include <span>

#include "harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vost::fuzz::fuzz_allocator_state(std::span<const uint8_t>(data, size));
  return 0;
}
