/*
 * Computes the libxxhash XXH3-128 hash of a byte span with the given seed and packs the two 64-bit
 * halves into one Checksum, with the high half on top.
 */
#include "page_store/xxh3.h"

#include <xxhash.h>

namespace vost {

Checksum xxh3_128_with_seed(std::span<const uint8_t> bytes, uint64_t seed) {
  const XXH128_hash_t hash = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  return (static_cast<Checksum>(hash.high64) << 64) | hash.low64;
}

}  // namespace vost
