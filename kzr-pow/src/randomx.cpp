/*
 * Wraps the RandomX library. A context shares a key-initialised cache and, in full mode, a dataset
 * built from that cache on several threads. Machines are created from a context. A keyed store of
 * light contexts lets proof-of-work checks reuse caches, and light hashing through it borrows
 * machines from a pool kept in the cache object. A check decodes the header's compact bits, hashes
 * the header keyed by the seed, and compares the hash, read big-endian, against the target.
 * Helpers split the dataset among threads and give the height whose block seeds each key.
 */
#include "kzr/pow/randomx.h"

#include <pthread.h>
#include <randomx.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "jit_fallback.h"
#include "kzr/crypto/fatal.h"

namespace kzr::pow {
namespace detail {

// A light machine over `cache` with its flags, trying once more without the JIT; null when the
// library refuses.
randomx_vm* create_light_vm(randomx_cache* cache, randomx_flags flags) {
  // The flags that succeeded are dropped. Each later machine retries the JIT again.
  return with_jit_fallback(flags, RANDOMX_FLAG_JIT,
                           [&](int f) {
                             return ::randomx_create_vm(static_cast<randomx_flags>(f), cache,
                                                        nullptr);
                           })
      .first;
}

// Owns one raw cache and the flags it was allocated with, which may lack the JIT after a fallback,
// plus a pool of idle light machines over it. Shared pointers keep it alive while any context or
// light machine uses it.
class Cache {
 public:
  Cache(randomx_cache* cache, randomx_flags flags) : cache_(cache), flags_(flags) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // The idle machines go first: they run over the cache.
  ~Cache() {
    for (randomx_vm* vm : idle_) ::randomx_destroy_vm(vm);
    ::randomx_release_cache(cache_);
  }

  // The library takes a mutable pointer; after initialisation the cache is only read.
  [[nodiscard]] randomx_cache* get() const { return cache_; }
  [[nodiscard]] randomx_flags flags() const { return flags_; }

  // One hash with an idle light machine over this cache, or a new one when none is idle; the
  // machine is idle again afterwards (up to kMaxIdleMachines are kept). A machine is used by one
  // thread at a time; only the list of idle ones is guarded.
  [[nodiscard]] std::expected<PowHash, PowError> hash(std::span<const uint8_t> input) const {
    // The idle list is popped under the lock. The hash itself runs unlocked, so several threads
    // hash at once on different machines.
    randomx_vm* vm = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        vm = idle_.back();
        idle_.pop_back();
      }
    }
    // With no idle machine, a new one is made with the cache's own flags.
    if (vm == nullptr) vm = create_light_vm(cache_, flags_);
    if (vm == nullptr) return std::unexpected(PowError::VmCreation);
    PowHash out{};
    ::randomx_calculate_hash(vm, input.data(), input.size(), out.data());
    {
      const std::lock_guard lock(mutex_);
      // Beyond kMaxIdleMachines a machine is not pooled; vm stays set and it is destroyed below,
      // outside the lock.
      if (idle_.size() < kMaxIdleMachines) {
        idle_.push_back(vm);
        vm = nullptr;
      }
    }
    if (vm != nullptr) ::randomx_destroy_vm(vm);
    return out;
  }

 private:
  randomx_cache* const cache_;
  const randomx_flags flags_;
  mutable std::mutex mutex_;
  // Mutable so the const hash method can lend and return machines.
  mutable std::vector<randomx_vm*> idle_;
};

class Dataset {
 public:
  explicit Dataset(randomx_dataset* dataset) : dataset_(dataset) {}
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
  ~Dataset() { ::randomx_release_dataset(dataset_); }

  [[nodiscard]] randomx_dataset* get() const { return dataset_; }

 private:
  randomx_dataset* const dataset_;
};

}  // namespace detail

namespace {

randomx_flags recommended_flags() {
  // Large pages and full-memory mode are cleared. Full-memory is added only when a dataset machine
  // is created.
  return static_cast<randomx_flags>(::randomx_get_flags() & ~RANDOMX_FLAG_LARGE_PAGES &
                                    ~RANDOMX_FLAG_FULL_MEM);
}

std::expected<std::shared_ptr<const detail::Cache>, PowError> make_cache(
    std::span<const uint8_t> key) {
  // The flags the cache really got are kept so machines over it ask for the same JIT setting.
  auto [cache, flags] = detail::with_jit_fallback(recommended_flags(), RANDOMX_FLAG_JIT, [](int f) {
    return ::randomx_alloc_cache(static_cast<randomx_flags>(f));
  });
  if (cache == nullptr) return std::unexpected(PowError::CacheAllocation);
  // From here the shared Cache is the owner that releases the raw cache.
  auto owned = std::make_shared<const detail::Cache>(cache, static_cast<randomx_flags>(flags));
  ::randomx_init_cache(cache, key.data(), key.size());
  return owned;
}

// The target of a 96-byte encoded header's bits (bytes 84..88, little-endian), if they encode one.
std::optional<U256> header_target(std::span<const uint8_t, kHeaderSize> header) {
  constexpr size_t kBitsOffset = 84;
  // Little-endian: byte 84 is the lowest. Bytes 01 00 00 1e give 0x1e000001.
  const uint32_t bits = static_cast<uint32_t>(header[kBitsOffset]) |
                        static_cast<uint32_t>(header[kBitsOffset + 1]) << 8 |
                        static_cast<uint32_t>(header[kBitsOffset + 2]) << 16 |
                        static_cast<uint32_t>(header[kBitsOffset + 3]) << 24;
  return core::bits_to_target(bits);
}

void name_current_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

// The dataset is derived from the context's own initialised cache, which the build only reads,
// so light machines may go on hashing over it meanwhile and no second 256 MiB cache is needed.
// Every thread is joined before the function returns.
std::expected<std::shared_ptr<const detail::Dataset>, PowError> build_dataset(
    const detail::Cache& cache) {
  randomx_dataset* const raw = ::randomx_alloc_dataset(cache.flags());
  if (raw == nullptr) return std::unexpected(PowError::DatasetAllocation);
  auto dataset = std::make_shared<const detail::Dataset>(raw);

  // A reported processor count of zero falls back to a default thread count.
  const auto ranges = dataset_split(::randomx_dataset_item_count(),
                                    dataset_thread_count(std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  threads.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    try {
      // The cache is captured by reference. That holds because every thread is joined before this
      // function returns.
      threads.emplace_back([&cache, raw, range = ranges[i], i] {
        name_current_thread("kzr-randomx-" + std::to_string(i));
        ::randomx_init_dataset(raw, cache.get(), static_cast<unsigned long>(range.start),
                               static_cast<unsigned long>(range.count));
      });
    } catch (const std::system_error&) {
      // A thread that cannot be started goes to fatal_error instead of returning a PowError.
      crypto::fatal_error("failed to spawn thread");
    }
  }
  for (std::thread& thread : threads) thread.join();
  return dataset;
}

}  // namespace

std::string_view pow_error_text(PowError error) {
  switch (error) {
    case PowError::BadPow:
      return "proof of work does not meet target";
    case PowError::CacheAllocation:
      return "Problem creating the RandomX object: Could not allocate cache";
    case PowError::DatasetAllocation:
      return "could not allocate the 2 GiB RandomX dataset (not enough free memory?)";
    case PowError::VmCreation:
      return "could not create the RandomX VM";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown proof-of-work error";
}

RandomXContext::RandomXContext(std::shared_ptr<const detail::Cache> cache, std::vector<uint8_t> key,
                               std::shared_ptr<const detail::Dataset> dataset)
    : cache_(std::move(cache)),
      key_(std::move(key)),
      dataset_(std::move(dataset)),
      mode_(dataset_ ? RandomXMode::Full : RandomXMode::Light) {}

std::expected<RandomXContext, PowError> RandomXContext::create(std::span<const uint8_t> key,
                                                               bool full) {
  auto cache = make_cache(key);
  if (!cache) return std::unexpected(cache.error());
  // A full context is derived from the light one and shares its cache.
  RandomXContext light(std::move(*cache), std::vector<uint8_t>(key.begin(), key.end()), nullptr);
  if (!full) return light;
  return randomx_full_context(light);
}

RandomXVm::RandomXVm(std::unique_ptr<randomx_vm, Destroy> vm,
                     std::shared_ptr<const detail::Cache> cache,
                     std::shared_ptr<const detail::Dataset> dataset, RandomXMode mode)
    : cache_(std::move(cache)), dataset_(std::move(dataset)), vm_(std::move(vm)), mode_(mode) {}

// vm_ is replaced first, so the old machine is destroyed while the cache and dataset it ran over
// are still held.
RandomXVm& RandomXVm::operator=(RandomXVm&& other) noexcept {
  vm_ = std::move(other.vm_);
  cache_ = std::move(other.cache_);
  dataset_ = std::move(other.dataset_);
  mode_ = other.mode_;
  return *this;
}

void RandomXVm::Destroy::operator()(randomx_vm* vm) const noexcept { ::randomx_destroy_vm(vm); }

std::shared_ptr<RandomXCache> make_randomx_cache(size_t capacity) {
  return std::make_shared<RandomXCache>(capacity);
}

std::expected<RandomXContext, PowError> randomx_full_context(const RandomXContext& context) {
  // Already full: the same cache and dataset are shared, not rebuilt.
  if (context.dataset_) return context;
  auto dataset = build_dataset(*context.cache_);
  if (!dataset) return std::unexpected(dataset.error());
  return RandomXContext(context.cache_, context.key_, std::move(*dataset));
}

std::expected<RandomXVm, PowError> randomx_create_vm(const RandomXContext& context) {
  const int base = context.cache_->flags();
  if (context.dataset_) {
    auto [vm, flags] =
        detail::with_jit_fallback(base | RANDOMX_FLAG_FULL_MEM, RANDOMX_FLAG_JIT, [&](int f) {
          return ::randomx_create_vm(static_cast<randomx_flags>(f), nullptr,
                                     context.dataset_->get());
        });
    if (vm == nullptr) return std::unexpected(PowError::VmCreation);
    // A full machine holds only the dataset, not the cache.
    return RandomXVm(std::unique_ptr<randomx_vm, RandomXVm::Destroy>(vm), nullptr, context.dataset_,
                     RandomXMode::Full);
  }
  randomx_vm* const vm = detail::create_light_vm(context.cache_->get(), context.cache_->flags());
  if (vm == nullptr) return std::unexpected(PowError::VmCreation);
  return RandomXVm(std::unique_ptr<randomx_vm, RandomXVm::Destroy>(vm), context.cache_, nullptr,
                   RandomXMode::Light);
}

// No error path. The machine was checked when created.
PowHash randomx_hash(RandomXVm& vm, std::span<const uint8_t> input) {
  PowHash out{};
  ::randomx_calculate_hash(vm.vm_.get(), input.data(), input.size(), out.data());
  return out;
}

std::expected<RandomXContext, PowError> randomx_cached_context(RandomXCache& store,
                                                               std::span<const uint8_t> key) {
  // The builder runs only when the store lacks the key, and always builds a light context.
  return store.get_or_build(key, [key] { return RandomXContext::create(key, false); });
}

std::expected<PowHash, PowError> randomx_hash_with_cache(RandomXCache& store,
                                                         std::span<const uint8_t> key,
                                                         std::span<const uint8_t> input) {
  const auto context = randomx_cached_context(store, key);
  if (!context) return std::unexpected(context.error());
  // Hashes through the cache's machine pool, not through a machine of the caller's.
  return context->cache_->hash(input);
}

U256 hash_to_u256(const PowHash& hash) {
  U256 value;
  // The first byte is the most significant: the hash is read big-endian.
  for (const uint8_t byte : hash) value = (value << 8) | byte;
  return value;
}

bool hash_meets_target(const PowHash& hash, const U256& target) {
  return hash_to_u256(hash) <= target;
}

std::expected<void, PowError> check_proof_of_work(RandomXCache& store, const crypto::Hash256& seed,
                                                  std::span<const uint8_t, kHeaderSize> header) {
  // Bits that decode to no target fail before the costly hash is computed.
  if (!header_target(header)) return std::unexpected(PowError::BadPow);
  const auto hash = proof_of_work_hash(store, seed, header);
  if (!hash) return std::unexpected(hash.error());
  return check_pow_hash(header, *hash);
}

std::expected<PowHash, PowError> proof_of_work_hash(RandomXCache& store,
                                                    const crypto::Hash256& seed,
                                                    std::span<const uint8_t, kHeaderSize> header) {
  return randomx_hash_with_cache(store, seed.span(), header);
}

std::expected<void, PowError> check_pow_hash(std::span<const uint8_t, kHeaderSize> header,
                                             const PowHash& hash) {
  const auto target = header_target(header);
  if (!target || !hash_meets_target(hash, *target)) return std::unexpected(PowError::BadPow);
  return {};
}

uint64_t dataset_thread_count(uint64_t reported_processors) {
  // Zero means the processor count is unknown.
  if (reported_processors == 0) return kDefaultDatasetThreads;
  return std::min(reported_processors, kMaxDatasetThreads);
}

std::vector<ItemRange> dataset_split(uint64_t item_count, uint64_t threads) {
  // The thread count is held between 1 and kMaxDatasetThreads. For example, 10 items on 3 threads
  // give ranges {0,3}, {3,3} and {6,4]: the last takes the remainder. With fewer items than
  // threads, per is 0 and the leading ranges are empty.
  threads = std::clamp<uint64_t>(threads, 1, kMaxDatasetThreads);
  const uint64_t per = item_count / threads;
  std::vector<ItemRange> ranges;
  ranges.reserve(threads);
  for (uint64_t i = 0; i < threads; ++i) {
    const uint64_t start = i * per;
    ranges.push_back({start, i + 1 == threads ? item_count - start : per});
  }
  return ranges;
}

uint64_t seed_height(uint64_t height, uint64_t randomx_epoch, uint64_t randomx_lag) {
  // Heights up to epoch plus lag use seed height 0.
  if (randomx_epoch == 0 || height <= randomx_epoch + randomx_lag) return 0;
  // Rounds height - lag - 1 down to a multiple of the epoch. For epoch 2048 and lag 64, height
  // 2112 gives 0, height 2113 gives 2048, and height 4161 gives 4096.
  return (height - randomx_lag - 1) / randomx_epoch * randomx_epoch;
}

}  // namespace kzr::pow
