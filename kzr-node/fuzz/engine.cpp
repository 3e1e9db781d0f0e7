// libFuzzer entry point of `fuzz_http_input` (see harness.h).
#include <cstddef>
#include <cstdint>
#include <span>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kzr::node::fuzz::fuzz_http_input(std::span<const uint8_t>(data, size));
  return 0;
}
