// The nonce-grinding workers of the embedded miner.
//
// A `Miner` takes one unit of work (`MinerJob`: a header, a target and the caller's job id) and
// runs a set of named threads ("kzr-miner-0", "kzr-miner-1", ...) that try successive nonces,
// hash every header and hand the first header whose hash meets the target to `FoundCallback`,
// then stop. It knows nothing of the node, its locks or its chain.
//
// Work split: from a nonce base (8 random bytes by default), thread i starts at
// base + i × 2^48 (wrapping at 2^64) and walks up one nonce at a time, so no two threads try the
// same nonce within 2^48 hashes. A thread hashes in batches of 32; after each batch, with a duty
// cycle d below 100 %, it pauses for batch time × (100 − d) / d, at most 2 s (`duty_pause`).
//
// Claim: a thread whose hash is at most the target swaps the stop flag to true; only the thread
// that saw it false calls the callback, so at most one header is reported per `Miner`, and none
// once `stop` has begun. Every thread reads the flag after every hash and sleeps its pauses on
// the stop state, so the whole `Miner` winds down within about one hash after a claim or `stop`.
//
// Hashing goes through a `Hasher` made on each worker thread by a `HasherFactory`;
// `Miner::start` uses one RandomX virtual machine per thread over a shared context. A thread
// whose hasher cannot be made ends at once, silently.
//
// Threads: the workers take no lock of the caller's; they touch only the stop state, the shared
// `MinerCounters` and the callback, which runs on a worker thread and must only hand the header
// on (never take a lock that the owner holds while it stops the `Miner`). `Miner` itself is
// owned by one caller at a time; `stop` (also run by the destructor) joins every thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/target.h"
#include "kzr/pow/randomx.h"

namespace kzr::miner {

inline constexpr size_t kBatchHashes = 32;
inline constexpr std::chrono::nanoseconds kMaxDutyPause = std::chrono::seconds(2);
inline constexpr unsigned kThreadNonceShift = 48;  // thread i starts i × 2^48 after the base

struct MinerJob {
  core::BlockHeader header;  // the workers overwrite its nonce; every other field stays
  core::U256 target;         // a hash solves the job when, read big-endian, it is at most this
  uint64_t job_id = 0;       // the caller's; handed back to the callback
};

// Shared by the caller and every `Miner` it starts.
struct MinerCounters {
  std::atomic<uint64_t> hashes{0};  // every hash computed by any worker; relaxed
};

// Called at most once per `Miner`, on the worker thread that claimed the solution.
using FoundCallback = std::function<void(uint64_t job_id, const core::BlockHeader& solved)>;

// One thread's hashing engine.
class Hasher {
 public:
  virtual ~Hasher() = default;
  [[nodiscard]] virtual pow::PowHash hash(std::span<const uint8_t, core::kHeaderSize> header) = 0;
};

// Makes the hasher of thread `thread_index`, on that thread; nullptr ends the thread silently.
// Called concurrently from every worker thread.
using HasherFactory = std::function<std::unique_ptr<Hasher>(size_t thread_index)>;

// One RandomX virtual machine per thread over `context` (shared, never copied); a thread whose
// machine cannot be created gets none.
[[nodiscard]] HasherFactory randomx_hashers(const pow::RandomXContext& context);

// The duty cycle the workers run at: 0 counts as 1, above 100 as 100.
[[nodiscard]] constexpr uint8_t normalise_duty(uint8_t duty_percent) {
  if (duty_percent == 0) return 1;
  return duty_percent > 100 ? 100 : duty_percent;
}

// The pause after a batch that took `elapsed` at a duty cycle of `duty_percent` (normalised):
// elapsed × (100 − d) / d, rounded down to whole nanoseconds, at most kMaxDutyPause; zero at
// 100 % or for a non-positive `elapsed`.
[[nodiscard]] std::chrono::nanoseconds duty_pause(std::chrono::nanoseconds elapsed,
                                                  uint8_t duty_percent);

// Thread `thread_index`'s first nonce: base + index × 2^48, wrapping.
[[nodiscard]] constexpr uint64_t first_nonce(uint64_t base, size_t thread_index) {
  return base + (static_cast<uint64_t>(thread_index) << kThreadNonceShift);
}

// 8 bytes of the operating system's random source, little-endian; 0 when the source fails.
[[nodiscard]] uint64_t draw_nonce_base();

struct MinerSettings {
  size_t threads = 1;          // 0 counts as 1; no upper bound here
  uint8_t duty_percent = 100;  // normalised with `normalise_duty`
  uint64_t nonce_base = 0;
};

class Miner {
 public:
  // Starts `threads` workers hashing with RandomX over `context` (one machine per thread), from
  // a random nonce base, and returns at once. A failure to create a thread is fatal
  // ("spawn miner thread").
  [[nodiscard]] static Miner start(const MinerJob& job, const pow::RandomXContext& context,
                                   size_t threads, uint8_t duty_percent,
                                   std::shared_ptr<MinerCounters> counters, FoundCallback on_found);

  // The same workers over any hasher, from the settings' nonce base.
  [[nodiscard]] static Miner start_with(const MinerJob& job, HasherFactory make_hasher,
                                        const MinerSettings& settings,
                                        std::shared_ptr<MinerCounters> counters,
                                        FoundCallback on_found);

  Miner(Miner&& other) noexcept = default;
  // Stops the workers this `Miner` held before taking over `other`'s.
  Miner& operator=(Miner&& other) noexcept;
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;
  ~Miner();

  // Sets the stop flag, wakes pausing workers and joins every thread in index order. Returns
  // within about one hash; harmless when already stopped.
  void stop();

  // Whether at least one worker thread has not finished.
  [[nodiscard]] bool running() const;
  // Whether a worker claimed a solution: its callback has run or is running. Stays true after
  // `stop`; a `Miner` stopped before any claim never reports one.
  [[nodiscard]] bool claimed() const;
  [[nodiscard]] size_t thread_count() const { return handles_.size(); }

  struct StopState;  // the flag, the claim, what pausing workers wait on, the live-thread count

 private:
  Miner(std::shared_ptr<StopState> stop, std::vector<std::thread> handles);

  std::shared_ptr<StopState> stop_;
  std::vector<std::thread> handles_;  // in thread-index order
};

}  // namespace kzr::miner
