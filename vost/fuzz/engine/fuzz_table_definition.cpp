// libFuzzer entry point of `fuzz_table_definition` (see harnesses.h).
#include <cstddef>
#include <cstdint>
#include <span>

#include "harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vost::fuzz::fuzz_table_definition(std::span<const uint8_t>(data, size));
  return 0;
}
