// RandomX proof of work ("rx/0", the library's default parameters).
//
// Ownership:
// - `RandomXContext` is a copyable handle to an initialised 256 MiB cache for one key and,
//   in full mode, a 2 GiB dataset built from it. Copies share both; the last holder releases
//   them. Contexts are read-only after construction and may be shared between threads.
// - `RandomXVm` is one virtual machine over a context's cache (light) or dataset (full). It
//   keeps what it runs over alive, is move-only, and belongs to one thread at a time.
// - `RandomXCache` is the shared store of the last three light contexts, keyed by seed. The
//   node creates one (`make_randomx_cache`) and shares it between proof-of-work checks and the
//   miner; it is safe to use from any number of threads (see context_store.h).
// - The hashes made through the store (`randomx_hash_with_cache` and the proof-of-work checks)
//   borrow a light machine that the context's cache keeps idle between hashes, or a new one when
//   every kept one is in use, so that hashing on many threads does not map, fault in and unmap a
//   scratchpad per hash. The idle machines go with the cache.
//
// Flags are those the library recommends for this processor (`randomx_get_flags`); large pages
// are never requested, and the full-memory flag is added only for a machine over a dataset.
// When the library refuses an allocation or a machine with the JIT flag set (executable memory
// can be forbidden by the system), the same call is tried once more without it.
//
// Errors: `PowError::BadPow` is the header's fault (bits without a target, a hash above the
// target). Every other kind is a failure of this machine's own resources; a caller must not
// hold it against the block or the peer that sent it (`is_local_fault`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kzr/core/target.h"
#include "kzr/crypto/hash.h"
#include "kzr/pow/context_store.h"

struct randomx_vm;

namespace kzr::pow {

using core::U256;

inline constexpr size_t kHeaderSize = 96;
inline constexpr size_t kRandomXCacheCapacity = 3;
// Light machines a cache keeps idle for `randomx_hash_with_cache` (about 2 MiB each).
inline constexpr size_t kMaxIdleMachines = 16;
inline constexpr uint64_t kMaxDatasetThreads = 64;
inline constexpr uint64_t kDefaultDatasetThreads = 4;

using PowHash = std::array<uint8_t, 32>;

enum class PowError : uint8_t {
  BadPow,             // bits without a target, or the hash above the target
  CacheAllocation,    // the 256 MiB cache could not be allocated
  DatasetAllocation,  // the 2 GiB dataset could not be allocated
  VmCreation,         // the library refused a virtual machine
};

[[nodiscard]] std::string_view pow_error_text(PowError error);

// True for every kind but `BadPow`: the failure lies with this machine, not with the block.
[[nodiscard]] constexpr bool is_local_fault(PowError error) { return error != PowError::BadPow; }

enum class RandomXMode : uint8_t { Light = 0, Full = 1 };

class RandomXVm;

namespace detail {
class Cache;    // an initialised library cache and the flags it was allocated with
class Dataset;  // an initialised library dataset
}  // namespace detail

class RandomXContext {
 public:
  // A context for `key` (a 32-byte seed hash on the chain; any length is accepted). Light
  // unless `full`; a full context also builds its dataset, on one thread per logical processor
  // (`dataset_thread_count`).
  [[nodiscard]] static std::expected<RandomXContext, PowError> create(std::span<const uint8_t> key,
                                                                      bool full);

  [[nodiscard]] std::span<const uint8_t> key() const { return key_; }
  [[nodiscard]] RandomXMode mode() const { return mode_; }
  [[nodiscard]] bool has_dataset() const { return dataset_ != nullptr; }
  // Identity of the shared cache and dataset, so that callers can tell whether two contexts
  // share them.
  [[nodiscard]] const void* cache_identity() const { return cache_.get(); }
  [[nodiscard]] const void* dataset_identity() const { return dataset_.get(); }

 private:
  friend std::expected<RandomXContext, PowError> randomx_full_context(const RandomXContext&);
  friend std::expected<RandomXVm, PowError> randomx_create_vm(const RandomXContext&);
  friend std::expected<PowHash, PowError> randomx_hash_with_cache(ContextStore<RandomXContext>&,
                                                                  std::span<const uint8_t>,
                                                                  std::span<const uint8_t>);

  RandomXContext(std::shared_ptr<const detail::Cache> cache, std::vector<uint8_t> key,
                 std::shared_ptr<const detail::Dataset> dataset);

  std::shared_ptr<const detail::Cache> cache_;
  std::vector<uint8_t> key_;
  std::shared_ptr<const detail::Dataset> dataset_;
  RandomXMode mode_ = RandomXMode::Light;
};

class RandomXVm {
 public:
  RandomXVm(RandomXVm&&) noexcept = default;
  // Destroys the machine it replaces before letting go of what that machine ran over.
  RandomXVm& operator=(RandomXVm&& other) noexcept;
  ~RandomXVm() = default;

  [[nodiscard]] RandomXMode mode() const { return mode_; }

 private:
  friend std::expected<RandomXVm, PowError> randomx_create_vm(const RandomXContext&);
  friend PowHash randomx_hash(RandomXVm& vm, std::span<const uint8_t> input);

  struct Destroy {
    void operator()(randomx_vm* vm) const noexcept;
  };

  RandomXVm(std::unique_ptr<randomx_vm, Destroy> vm, std::shared_ptr<const detail::Cache> cache,
            std::shared_ptr<const detail::Dataset> dataset, RandomXMode mode);

  // Declared after what it runs over, so the machine is destroyed first.
  std::shared_ptr<const detail::Cache> cache_;
  std::shared_ptr<const detail::Dataset> dataset_;
  std::unique_ptr<randomx_vm, Destroy> vm_;
  RandomXMode mode_;
};

using RandomXCache = ContextStore<RandomXContext>;

// An empty shared store; the node makes one with the default capacity of three.
[[nodiscard]] std::shared_ptr<RandomXCache> make_randomx_cache(
    size_t capacity = kRandomXCacheCapacity);

// A full context for the context's key: a copy when it already has a dataset, otherwise a new
// dataset built on one thread per logical processor, sharing the context's cache.
[[nodiscard]] std::expected<RandomXContext, PowError> randomx_full_context(
    const RandomXContext& context);

// A machine over the context's dataset (full) or cache (light).
[[nodiscard]] std::expected<RandomXVm, PowError> randomx_create_vm(const RandomXContext& context);

// The 32-byte RandomX hash of `input`. The library call cannot fail.
[[nodiscard]] PowHash randomx_hash(RandomXVm& vm, std::span<const uint8_t> input);

// The stored light context for `key`, or a new one built outside the store's lock and stored.
[[nodiscard]] std::expected<RandomXContext, PowError> randomx_cached_context(
    RandomXCache& store, std::span<const uint8_t> key);

// One hash with a light machine over the stored context for `key` (an idle one of its cache, or a
// new one).
[[nodiscard]] std::expected<PowHash, PowError> randomx_hash_with_cache(
    RandomXCache& store, std::span<const uint8_t> key, std::span<const uint8_t> input);

// The hash read as a big-endian 256-bit number (byte 0 most significant).
[[nodiscard]] U256 hash_to_u256(const PowHash& hash);

// Whether the hash, read big-endian, is at most the target.
[[nodiscard]] bool hash_meets_target(const PowHash& hash, const U256& target);

// The proof-of-work check of a 96-byte encoded header under the given seed: `BadPow` when the
// header's bits (bytes 84..88, little-endian) encode no target or the RandomX hash of the
// header exceeds it; a local fault when no context or machine could be made. It is
// `proof_of_work_hash` followed by `check_pow_hash`, except that bits without a target are
// refused before any hashing.
[[nodiscard]] std::expected<void, PowError> check_proof_of_work(
    RandomXCache& store, const crypto::Hash256& seed, std::span<const uint8_t, kHeaderSize> header);

// The costly half of the check: the RandomX hash of the header under the seed
// (`randomx_hash_with_cache`). Callers that check many headers run it on many threads at once,
// ahead of the check. Fails only with a local fault.
[[nodiscard]] std::expected<PowHash, PowError> proof_of_work_hash(
    RandomXCache& store, const crypto::Hash256& seed, std::span<const uint8_t, kHeaderSize> header);

// The cheap half: `BadPow` when the header's bits encode no target or `hash` (the header's RandomX
// hash under the seed of its block) exceeds it.
[[nodiscard]] std::expected<void, PowError> check_pow_hash(
    std::span<const uint8_t, kHeaderSize> header, const PowHash& hash);

// The number of dataset threads for a reported processor count: 4 when it is 0 (unknown),
// otherwise the count clamped to 1..=64.
[[nodiscard]] uint64_t dataset_thread_count(uint64_t reported_processors);

struct ItemRange {
  uint64_t start = 0;
  uint64_t count = 0;
  friend bool operator==(const ItemRange&, const ItemRange&) = default;
};

// How `item_count` dataset items are split over `threads` threads (clamped to 1..=64):
// per = item_count / threads; thread i starts at i * per and takes per items, the last thread
// takes the rest.
[[nodiscard]] std::vector<ItemRange> dataset_split(uint64_t item_count, uint64_t threads);

// The height of the block whose hash keys RandomX for a block at `height`: 0 while
// height <= epoch + lag, otherwise (height - lag - 1) rounded down to a multiple of epoch
// (0 for an epoch of 0).
[[nodiscard]] uint64_t seed_height(uint64_t height, uint64_t randomx_epoch, uint64_t randomx_lag);

}  // namespace kzr::pow
