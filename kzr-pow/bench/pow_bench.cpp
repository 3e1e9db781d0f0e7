/*
 * Benchmarks RandomX hashing through this project's wrapper, in light and full mode, and the
 * library's own light loop for comparison, along with the cost of building caches and datasets and
 * two difficulty computations. The light and full contexts are built once on first use and shared
 * by every benchmark. Each wrapper hash benchmark first checks, once per process, that its hash
 * matches a reference and skips itself on a mismatch. Registration runs during static
 * initialisation, and setting KZR_BENCH_SMOKE limits the run to the difficulty benchmarks and two
 * light hashes.
 */
#include <benchmark/benchmark.h>
#include <randomx.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "kzr/pow/difficulty.h"
#include "kzr/pow/randomx.h"

namespace kzr::pow {
namespace {

// Only the presence of the variable matters; any value selects the smoke run.
bool smoke() { return std::getenv("KZR_BENCH_SMOKE") != nullptr; }

// The bytes not listed are zero, filling out 32.
const std::array<uint8_t, 32> kSeed = {0x5e, 0xed};

// A 96-byte header with byte 0 set, the compact bits in bytes 84..87 (little-endian, as the
// proof-of-work check reads them) and the nonce little-endian in the last eight bytes 88..95.
std::array<uint8_t, kHeaderSize> header_with_nonce(uint64_t nonce) {
  std::array<uint8_t, kHeaderSize> header{};
  header[0] = 1;
  header[84] = 0xff;
  header[85] = 0xff;
  header[86] = 0x7f;
  header[87] = 0x20;
  for (size_t i = 0; i < 8; ++i) header[88 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  return header;
}

const RandomXContext& light_context() {
  // The light context is built on first call and then shared by every benchmark in the process.
  static const RandomXContext context = *RandomXContext::create(kSeed, false);
  return context;
}

const RandomXContext& full_context() {
  // The full context reuses the light context's cache and builds its 2 GiB dataset once, on first
  // call.
  static const RandomXContext context = *randomx_full_context(light_context());
  return context;
}

// The hash the library gives for the same key and input through its own calls.
PowHash library_hash(std::span<const uint8_t> input) {
  // A fresh library cache and machine are made and released for every call, independent of the
  // wrapper's contexts.
  const randomx_flags flags = randomx_get_flags();
  randomx_cache* cache = randomx_alloc_cache(flags);
  randomx_init_cache(cache, kSeed.data(), kSeed.size());
  randomx_vm* vm = randomx_create_vm(flags, cache, nullptr);
  PowHash out{};
  randomx_calculate_hash(vm, input.data(), input.size(), out.data());
  randomx_destroy_vm(vm);
  randomx_release_cache(cache);
  return out;
}

void hash_loop(benchmark::State& state, const RandomXContext& context) {
  // Every iteration hashes a header with the next nonce, so no two inputs repeat. Items processed
  // count hashes.
  auto vm = randomx_create_vm(context);
  if (!vm) {
    state.SkipWithError(pow_error_text(vm.error()).data());
    return;
  }
  uint64_t nonce = 0;
  for (auto _ : state) {
    auto hash = randomx_hash(*vm, header_with_nonce(nonce++));
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RandomXLightHash(benchmark::State& state) {
  // The check runs once, on the header with nonce 7, comparing the wrapper's light hash with the
  // library's direct result.
  static const bool checked = [] {
    auto vm = randomx_create_vm(light_context());
    const auto header = header_with_nonce(7);
    return vm && randomx_hash(*vm, header) == library_hash(header);
  }();
  if (!checked) {
    state.SkipWithError("light hash differs from the library's own");
    return;
  }
  hash_loop(state, light_context());
}

// The library's own light loop on the same workload, for comparison with the wrapper.
void BM_RandomXLightHashLibraryLoop(benchmark::State& state) {
  const randomx_flags flags = randomx_get_flags();
  randomx_cache* cache = randomx_alloc_cache(flags);
  randomx_init_cache(cache, kSeed.data(), kSeed.size());
  randomx_vm* vm = randomx_create_vm(flags, cache, nullptr);
  uint64_t nonce = 0;
  for (auto _ : state) {
    const auto header = header_with_nonce(nonce++);
    PowHash out;
    randomx_calculate_hash(vm, header.data(), header.size(), out.data());
    benchmark::DoNotOptimize(out);
  }
  randomx_destroy_vm(vm);
  randomx_release_cache(cache);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RandomXFastHash(benchmark::State& state) {
  // The check on nonce 9 also requires the machine to be in full mode, so that the loop below
  // measures dataset hashing and not the light path.
  static const bool checked = [] {
    auto fast = randomx_create_vm(full_context());
    auto light = randomx_create_vm(light_context());
    const auto header = header_with_nonce(9);
    return fast && light && fast->mode() == RandomXMode::Full &&
           randomx_hash(*fast, header) == randomx_hash(*light, header);
  }();
  if (!checked) {
    state.SkipWithError("fast hash differs from the light hash");
    return;
  }
  hash_loop(state, full_context());
}

void BM_RandomXCacheSetup(benchmark::State& state) {
  uint8_t round = 0;
  for (auto _ : state) {
    std::array<uint8_t, 32> key = kSeed;
    // Changing the last key byte each round gives every iteration a different key, so each one
    // initialises a cache.
    key[31] = ++round;
    auto context = RandomXContext::create(key, false);
    if (!context) state.SkipWithError(pow_error_text(context.error()).data());
    benchmark::DoNotOptimize(context);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RandomXDatasetSetup(benchmark::State& state) {
  for (auto _ : state) {
    auto full = randomx_full_context(light_context());
    // The light context has no dataset, so each call should build a new one; an identity equal to
    // the shared full context's means no new dataset was built.
    if (!full || full->dataset_identity() == full_context().dataset_identity()) {
      state.SkipWithError("no new dataset was built");
    }
    benchmark::DoNotOptimize(full);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

std::vector<TargetEntry> lwma_window() {
  std::vector<TargetEntry> window;
  // 61 entries give an averaging window of N = 60 as passed below, so the young-chain clamp does
  // not apply. Times step by 117 seconds plus a small jitter of (i % 7) * 13, and each target is
  // one less than the one before.
  for (uint64_t i = 0; i < 61; ++i) {
    window.push_back({1'800'000'000 + i * 117 + (i % 7) * 13, (U256(0x7fffff) << 200) - i});
  }
  return window;
}

void BM_LwmaNextTarget(benchmark::State& state) {
  const auto window = lwma_window();
  const U256 limit = (U256(1) << 255) - 1;
  if (lwma_next_target(window, 60, 120, limit).is_zero()) state.SkipWithError("zero target");
  for (auto _ : state) {
    auto next = lwma_next_target(window, 60, 120, limit);
    benchmark::DoNotOptimize(next);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_NextRequiredBits(benchmark::State& state) {
  std::vector<BitsEntry> window;
  for (const auto& entry : lwma_window()) {
    // The same window as compact bits exercises the decoding and encoding around the LWMA rule.
    window.push_back({entry.time, core::target_to_compact(entry.target)});
  }
  const U256 limit = (U256(1) << 255) - 1;
  if (next_required_bits_for(window, 60, 120, limit) == 0) state.SkipWithError("zero bits");
  for (auto _ : state) {
    auto bits = next_required_bits_for(window, 60, 120, limit);
    benchmark::DoNotOptimize(bits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The smoke run keeps one light cache and a few hashes; caches, the 2 GiB dataset and fast
// hashing are measured only in full runs.
const bool registered = [] {
  // The difficulty benchmarks are registered in every run, smoke or full.
  benchmark::RegisterBenchmark("BM_LwmaNextTarget", BM_LwmaNextTarget);
  benchmark::RegisterBenchmark("BM_NextRequiredBits", BM_NextRequiredBits);
  if (smoke()) {
    benchmark::RegisterBenchmark("BM_RandomXLightHash", BM_RandomXLightHash)->Iterations(2);
    return true;
  }
  benchmark::RegisterBenchmark("BM_RandomXLightHash", BM_RandomXLightHash);
  benchmark::RegisterBenchmark("BM_RandomXLightHashLibraryLoop", BM_RandomXLightHashLibraryLoop);
  benchmark::RegisterBenchmark("BM_RandomXCacheSetup", BM_RandomXCacheSetup)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  // The build runs on its own threads: measure wall time.
  benchmark::RegisterBenchmark("BM_RandomXDatasetSetup", BM_RandomXDatasetSetup)
      ->Iterations(2)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RandomXFastHash", BM_RandomXFastHash);
  return true;
}();

}  // namespace
}  // namespace kzr::pow
