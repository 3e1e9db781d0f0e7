/*
 * Measures tagged_hash throughput over 32- and 4096-byte inputs of one repeated byte, after
 * checking that two different tags yield different hashes.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "kzr/crypto/hash.h"

namespace {

void BM_TaggedHash(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  const auto first = kzr::crypto::tagged_hash("KZR/txid/v1", {data});
  if (first == kzr::crypto::tagged_hash("KZR/wtxid/v1", {data})) {
    state.SkipWithError("distinct tags gave one hash");
  }
  for (auto _ : state) {
    auto hash = kzr::crypto::tagged_hash("KZR/txid/v1", {data});
    benchmark::DoNotOptimize(hash);
  }
  // Bytes per second count only the data part, not the tag.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TaggedHash)->Arg(32)->Arg(4096);

}  // namespace
