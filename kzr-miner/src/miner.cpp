/*
 * `start_with` builds one WorkerArgs per thread. Each holds its own copy of the job and shares one
 * StopState, the counters, the callback and the hasher factory through shared pointers. Each
 * thread runs `worker_thread`, which names it, runs `run_worker` and then drops the live count.
 * `run_worker` encodes the header once and rewrites only the eight nonce bytes before each hash.
 * It compares each hash with the target as a byte string. `Miner::stop` raises the shared flag and
 * joins; the workers' own pointers keep the StopState alive until they end.
 */
#include "kzr/miner/miner.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "kzr/crypto/fatal.h"
#include "kzr/crypto/random.h"

namespace kzr::miner {

struct Miner::StopState {
  std::atomic<bool> flag{false};
  std::atomic<bool> claimed{false};  // set by the one worker that reports
  std::atomic<size_t> running{0};
  std::mutex mutex;  // guards nothing but the wait below, so that no wake-up is lost
  std::condition_variable wake;

  // Sets the flag; true when this call set it (the caller claimed the job).
  bool raise() {
    // The exchange is a test-and-set: among concurrent callers, exactly one sees false. This
    // limits a `Miner` to one report, even when `stop` races a worker's find; if `stop` raises
    // first, the worker's raise returns false.
    const bool was_set = flag.exchange(true);
    { const std::lock_guard lock(mutex); }
    wake.notify_all();
    return !was_set;
  }

  void pause(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate returns at once if the flag was raised before the pause began.
    wake.wait_for(lock, duration, [this] { return flag.load(); });
  }
};

namespace {

// The nonce write below stores eight bytes little-endian from this offset, so it must match where
// `encode_header` places the nonce.
constexpr size_t kNonceOffset = 88;

class RandomXHasher final : public Hasher {
 public:
  explicit RandomXHasher(pow::RandomXVm vm) : vm_(std::move(vm)) {}
  pow::PowHash hash(std::span<const uint8_t, core::kHeaderSize> header) override {
    return pow::randomx_hash(vm_, header);
  }

 private:
  pow::RandomXVm vm_;
};

// The target as 32 big-endian bytes, so that comparing byte strings compares the numbers.
std::array<uint8_t, 32> target_bytes(const core::U256& target) {
  std::array<uint8_t, 32> out{};
  core::U256 rest = target;
  // i runs from 31 down to 0, so the low byte lands last. A target of 0x1234 gives out[30] = 0x12,
  // out[31] = 0x34, and zeros before them.
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<uint8_t>(rest & 0xff);
    rest >>= 8;
  }
  return out;
}

struct WorkerArgs {
  MinerJob job;
  size_t index = 0;
  uint64_t nonce_base = 0;
  uint8_t duty_percent = 100;
  std::shared_ptr<Miner::StopState> stop;
  std::shared_ptr<MinerCounters> counters;
  std::shared_ptr<const FoundCallback> on_found;
  std::shared_ptr<const HasherFactory> make_hasher;
};

void run_worker(WorkerArgs args) {
  const auto hasher = (*args.make_hasher)(args.index);
  if (!hasher) return;
  Miner::StopState& stop = *args.stop;
  // A stop raised while the hasher was being made ends the thread before any hashing.
  if (stop.flag.load()) return;

  const auto target = target_bytes(args.job.target);
  core::BlockHeader header = args.job.header;
  auto encoded = core::encode_header(header);
  uint64_t next = first_nonce(args.nonce_base, args.index);
  for (;;) {
    const auto batch_start = std::chrono::steady_clock::now();
    for (uint64_t k = 0; k < kBatchHashes; ++k) {
      // The unsigned addition wraps at 2^64 without error.
      header.nonce = next + k;
      for (size_t b = 0; b < 8; ++b) {
        encoded[kNonceOffset + b] = static_cast<uint8_t>(header.nonce >> (8 * b));
      }
      const pow::PowHash hash = hasher->hash(encoded);
      args.counters->hashes.fetch_add(1, std::memory_order_relaxed);
      // `lexicographical_compare(target, hash)` is true when target < hash, so its negation means
      // hash ≤ target, which is the solve condition for these equal-length big-endian strings.
      if (!std::ranges::lexicographical_compare(target, hash)) {
        if (stop.raise()) {
          // `claimed` is set before the callback runs, so `claimed()` is already true while the
          // header is being handed on.
          stop.claimed.store(true);
          (*args.on_found)(args.job.job_id, header);
        }
        // A worker that finds a solution returns whether or not its raise won, so a loser never
        // keeps hashing.
        return;
      }
      if (stop.flag.load()) return;
    }
    // `start_with` has already normalised the duty to 1–100. The pause covers the batch's hashing
    // time measured from batch_start.
    if (args.duty_percent < 100) {
      stop.pause(duty_pause(std::chrono::steady_clock::now() - batch_start, args.duty_percent));
    }
    next += kBatchHashes;
    if (stop.flag.load()) return;
  }
}

// Ends the thread's share of the live count however the worker returns.
void worker_thread(WorkerArgs args) {
  const std::string name = "kzr-miner-" + std::to_string(args.index);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // This copy is kept because args is moved into `run_worker`; the decrement still needs the
  // StopState afterwards.
  const std::shared_ptr<Miner::StopState> stop = args.stop;
  run_worker(std::move(args));
  stop->running.fetch_sub(1);
}

}  // namespace

HasherFactory randomx_hashers(const pow::RandomXContext& context) {
  // Each call makes a fresh machine on the calling worker thread. A failed creation returns
  // nullptr, which `run_worker` treats as a silent end.
  return [context](size_t) -> std::unique_ptr<Hasher> {
    auto vm = pow::randomx_create_vm(context);
    if (!vm) return nullptr;
    return std::make_unique<RandomXHasher>(std::move(*vm));
  };
}

std::chrono::nanoseconds duty_pause(std::chrono::nanoseconds elapsed, uint8_t duty_percent) {
  const uint64_t duty = normalise_duty(duty_percent);
  // For example, 10 ms at duty 25 gives 10 × 75 / 25 = 30 ms. 30 ms at duty 1 gives 2970 ms,
  // capped at 2 s. The 128-bit product cannot overflow even for a huge elapsed value times 99.
  if (duty == 100 || elapsed.count() <= 0) return std::chrono::nanoseconds(0);
  const auto cap = static_cast<unsigned __int128>(kMaxDutyPause.count());
  const auto pause = static_cast<unsigned __int128>(elapsed.count()) * (100 - duty) / duty;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(pause, cap)));
}

uint64_t draw_nonce_base() {
  std::array<uint8_t, 8> bytes{};
  // When the random source fails, every run starts from base 0, so threads begin at 0, 2^48, 2^49
  // × 1.5, and so on.
  if (!crypto::os_random(bytes)) return 0;
  uint64_t base = 0;
  for (size_t i = 0; i < bytes.size(); ++i) base |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return base;
}

Miner::Miner(std::shared_ptr<StopState> stop, std::vector<std::thread> handles)
    : stop_(std::move(stop)), handles_(std::move(handles)) {}

Miner Miner::start(const MinerJob& job, const pow::RandomXContext& context, size_t threads,
                   uint8_t duty_percent, std::shared_ptr<MinerCounters> counters,
                   FoundCallback on_found) {
  const MinerSettings settings{
      .threads = threads, .duty_percent = duty_percent, .nonce_base = draw_nonce_base()};
  return start_with(job, randomx_hashers(context), settings, std::move(counters),
                    std::move(on_found));
}

Miner Miner::start_with(const MinerJob& job, HasherFactory make_hasher,
                        const MinerSettings& settings, std::shared_ptr<MinerCounters> counters,
                        FoundCallback on_found) {
  auto stop = std::make_shared<StopState>();
  const size_t threads = std::max<size_t>(settings.threads, 1);
  auto shared_found = std::make_shared<const FoundCallback>(std::move(on_found));
  auto shared_factory = std::make_shared<const HasherFactory>(std::move(make_hasher));
  std::vector<std::thread> handles;
  handles.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    WorkerArgs args{.job = job,
                    .index = i,
                    .nonce_base = settings.nonce_base,
                    .duty_percent = normalise_duty(settings.duty_percent),
                    .stop = stop,
                    .counters = counters,
                    .on_found = shared_found,
                    .make_hasher = shared_factory};
    // The count rises before the thread exists. Otherwise a worker that ends at once could
    // decrement first and wrap the unsigned counter.
    stop->running.fetch_add(1);
    try {
      handles.emplace_back(worker_thread, std::move(args));
    } catch (const std::system_error&) {
      crypto::fatal_error("spawn miner thread");
    }
  }
  return Miner(std::move(stop), std::move(handles));
}

Miner& Miner::operator=(Miner&& other) noexcept {
  if (this != &other) {
    // The old workers are joined before handles_ is replaced, because overwriting a joinable
    // std::thread terminates the program.
    stop();
    stop_ = std::move(other.stop_);
    handles_ = std::move(other.handles_);
  }
  return *this;
}

Miner::~Miner() { stop(); }

void Miner::stop() {
  // stop_ is null only in a moved-from `Miner`. `raise` also wakes workers sleeping in a pause.
  if (stop_) stop_->raise();
  for (std::thread& handle : handles_) {
    if (handle.joinable()) handle.join();
  }
  // After clearing, later calls, including the destructor's, join nothing. stop_ is kept so that
  // `claimed()` still answers.
  handles_.clear();
}

// This counts threads whose `worker_thread` has not yet decremented. It is false for a moved-from
// `Miner`.
bool Miner::running() const { return stop_ && stop_->running.load() > 0; }

bool Miner::claimed() const { return stop_ && stop_->claimed.load(); }

}  // namespace kzr::miner
