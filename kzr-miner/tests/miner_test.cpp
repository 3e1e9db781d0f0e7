/*
 * Drives the Miner's worker threads through fake hashers whose answer depends only on the thread
 * index and the nonce, so each test decides exactly which hash wins. The factory from fake_hashers
 * records the name of each thread that asks it for a hasher. Each FakeHasher reads the nonce out
 * of the serialised header and logs it in a shared Record before answering. Found gathers the
 * found-callback calls and fulfils a promise at the first one. Tests start a Miner, wait on that
 * promise or a latch, stop it, then compare the callback calls, recorded nonces and MinerCounters;
 * the helpers duty_pause, normalise_duty and first_nonce are checked against value tables.
 */
#include "kzr/miner/miner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kzr::miner {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventWait = 120s;  // only a hang's bound on every wait for a worker

// Largest U256; every hash is at most this, so as a target it is met by any hash.
const core::U256 kAllOnes = ~core::U256(0);

// Encodes a U256 most significant byte first: the last byte takes the low eight bits and each
// earlier byte the next eight, so hash_of(1) is all zeros ending in 0x01.
pow::PowHash hash_of(const core::U256& value) {
  pow::PowHash out{};
  core::U256 rest = value;
  // Counting down with i-- > 0 visits every index from size − 1 to 0 without the unsigned index
  // wrapping below zero.
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<uint8_t>(rest & 0xff);
    rest >>= 8;
  }
  return out;
}

// Reads the eight bytes at offset 88 of the serialised header as a little-endian integer; the
// tests compare this value with first_nonce and with the nonce in the reported header.
uint64_t nonce_of(std::span<const uint8_t, core::kHeaderSize> header) {
  uint64_t nonce = 0;
  for (size_t b = 0; b < 8; ++b) nonce |= static_cast<uint64_t>(header[88 + b]) << (8 * b);
  return nonce;
}

// Name of the calling thread, read through pthread into a zeroed 32-byte buffer.
std::string current_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

crypto::Hash256::Bytes filled(uint8_t byte) {
  crypto::Hash256::Bytes bytes;
  bytes.fill(byte);
  return bytes;
}

// Every header field is set, so a reported header can be compared whole; only the target and the
// job id vary between tests.
MinerJob test_job(const core::U256& target, uint64_t job_id = 7) {
  MinerJob job;
  job.header.version = 1;
  job.header.height = 42;
  job.header.prev_hash = crypto::Hash256(filled(0xab));
  job.header.merkle_root = crypto::Hash256(filled(0xcd));
  job.header.time = 1'800'000'000;
  job.header.bits = 0x207fffff;
  job.header.nonce = 0x5555;
  job.target = target;
  job.job_id = job_id;
  return job;
}

// What the fake hashers saw, across threads.
struct Record {
  // Guards the three fields below; add and the factory lock it, and tests lock it before reading.
  std::mutex mutex;
  std::map<size_t, std::vector<uint64_t>> nonces;  // per thread, in hashing order
  std::set<std::string> names;
  // Total hashes across all threads, compared with MinerCounters::hashes once the miner has
  // stopped.
  uint64_t hashes = 0;

  void add(size_t thread, uint64_t nonce) {
    const std::lock_guard lock(mutex);
    nonces[thread].push_back(nonce);
    ++hashes;
  }
};

// A hasher whose answer is a function of (thread, nonce).
class FakeHasher final : public Hasher {
 public:
  using Answer = std::function<pow::PowHash(size_t thread, uint64_t nonce)>;
  FakeHasher(size_t thread, Record& record, Answer answer)
      : thread_(thread), record_(record), answer_(std::move(answer)) {}

  // Records the nonce before computing the answer, so a hash counts as seen even when the answer
  // blocks, as the barrier and latch answers below do.
  pow::PowHash hash(std::span<const uint8_t, core::kHeaderSize> header) override {
    const uint64_t nonce = nonce_of(header);
    record_.add(thread_, nonce);
    return answer_(thread_, nonce);
  }

 private:
  size_t thread_;
  // Refers to a Record owned by the test, which must outlive the miner's threads.
  Record& record_;
  Answer answer_;
};

// Captures record by reference and answer by copy; each call adds the calling thread's name to
// record.names before building the hasher.
HasherFactory fake_hashers(Record& record, FakeHasher::Answer answer) {
  return [&record, answer](size_t thread) -> std::unique_ptr<Hasher> {
    {
      const std::lock_guard lock(record.mutex);
      record.names.insert(current_thread_name());
    }
    return std::make_unique<FakeHasher>(thread, record, answer);
  };
}

// Collects callback calls.
struct Found {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, core::BlockHeader>> calls;
  // Fulfilled at the first callback only; a promise's future can be taken once, so wait() may be
  // called at most once per Found.
  std::promise<void> first;

  FoundCallback callback() {
    return [this](uint64_t job_id, const core::BlockHeader& header) {
      const std::lock_guard lock(mutex);
      calls.emplace_back(job_id, header);
      if (calls.size() == 1) first.set_value();
    };
  }
  // False when no callback came within kEventWait, so a hang fails the test instead of blocking
  // it.
  [[nodiscard]] bool wait() {
    return first.get_future().wait_for(kEventWait) == std::future_status::ready;
  }
  [[nodiscard]] size_t count() {
    const std::lock_guard lock(mutex);
    return calls.size();
  }
};

// The expected pauses fit elapsed × (100 − duty) / duty with duty first clamped to 1..100: 70 ms
// at 30 % gives 70 × 70 / 30 = 163.33 ms, and duty 0 acts as 1, so 1 ms gives 99 ms. Pauses cap at
// 2 s (50 ms at 1 % would be 4.95 s), non-positive elapsed gives no pause, and the largest
// duration must cap instead of overflowing.
TEST(DutyPause, Table) {
  const struct {
    std::chrono::nanoseconds elapsed;
    uint8_t duty;
    std::chrono::nanoseconds pause;
  } cases[] = {
      {70ms, 30, 163'333'333ns},
      {100ms, 50, 100ms},
      {99ms, 99, 1ms},
      {50ms, 1, 2s},
      {70ms, 100, 0ns},
      {1ms, 0, 99ms},
      {70ms, 255, 0ns},
      {3s, 99, 30'303'030ns},
      {0ns, 1, 0ns},
      {-5ms, 50, 0ns},
      {std::chrono::nanoseconds::max(), 99, 2s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duty_pause(c.elapsed, c.duty), c.pause)
        << c.elapsed.count() << " ns at " << int{c.duty} << "%";
  }
}

// Out-of-range duties clamp into 1..100 instead of being rejected.
TEST(DutyPause, NormalisedDuty) {
  EXPECT_EQ(normalise_duty(0), 1);
  EXPECT_EQ(normalise_duty(1), 1);
  EXPECT_EQ(normalise_duty(100), 100);
  EXPECT_EQ(normalise_duty(101), 100);
  EXPECT_EQ(normalise_duty(255), 100);
}

// Thread t starts at base + t × 2^48 modulo 2^64: a base of all ones plus 2^48 wraps round to
// 0x0000ffffffffffff.
TEST(Nonces, ThreadsStartTwoToTheFortyEightApart) {
  EXPECT_EQ(first_nonce(0, 0), 0U);
  EXPECT_EQ(first_nonce(5, 3), 5 + 3 * (uint64_t{1} << 48));
  EXPECT_EQ(first_nonce(0xffffffffffffffff, 1), 0x0000ffffffffffffU);
  EXPECT_EQ(first_nonce(0xffffffffffffffff, 0), 0xffffffffffffffffU);
}

// Thread 0's 100th hash wins; every thread walks its own range until then, batch after batch.
TEST(Workers, EachThreadWalksItsOwnRangeWithoutGapsAcrossBatches) {
  // The middle base puts thread 0 at 0 on its 33rd hash, so the ranges and the win test must use
  // wrapping unsigned arithmetic.
  for (const uint64_t base : {uint64_t{0}, uint64_t{0xffffffffffffffe0}, uint64_t{123456789}}) {
    // Duty 50 inserts pauses between batches; each batch must still resume where the previous one
    // ended.
    for (const uint8_t duty : {uint8_t{100}, uint8_t{50}}) {
      SCOPED_TRACE(testing::Message() << "base " << base << " duty " << int{duty});
      Record record;
      Found found;
      // Three threads; thread 0 wins at its 100th hash, the others never.
      auto answer = [base](size_t thread, uint64_t nonce) {
        // With target 1, only hash 0 can win, and only thread 0 returns it, at nonce base + 99.
        return thread == 0 && nonce - base == 99 ? hash_of(0) : hash_of(kAllOnes);
      };
      const auto counters = std::make_shared<MinerCounters>();
      Miner miner = Miner::start_with(test_job(core::U256(1)), fake_hashers(record, answer),
                                      {.threads = 3, .duty_percent = duty, .nonce_base = base},
                                      counters, found.callback());
      ASSERT_TRUE(found.wait());
      miner.stop();
      EXPECT_FALSE(miner.running());

      ASSERT_EQ(found.count(), 1U);
      const auto& [job_id, header] = found.calls[0];
      EXPECT_EQ(job_id, 7U);
      core::BlockHeader expected = test_job(0).header;
      // The reported header is the job's header with only the nonce replaced.
      expected.nonce = base + 99;
      EXPECT_EQ(header, expected);

      const std::lock_guard lock(record.mutex);
      // Exactly 100 means thread 0 hashed nothing after its win.
      ASSERT_EQ(record.nonces[0].size(), 100U);
      for (size_t thread = 0; thread < 3; ++thread) {
        const auto& seen = record.nonces[thread];
        for (size_t k = 0; k < seen.size(); ++k) {
          // Nonce k of each thread is its first nonce plus k, so no nonce is skipped or repeated
          // across batch boundaries.
          ASSERT_EQ(seen[k], first_nonce(base, thread) + k) << "thread " << thread;
        }
      }
      // The shared counter equals the hashes the fakes saw, so each computed hash is counted once.
      EXPECT_EQ(counters->hashes.load(), record.hashes);
    }
  }
}

TEST(Workers, ThreadNamesFollowTheIndex) {
  const struct {
    size_t threads;
    std::set<std::string> names;
  } cases[] = {{0, {"kzr-miner-0"}},
               {1, {"kzr-miner-0"}},
               {3, {"kzr-miner-0", "kzr-miner-1", "kzr-miner-2"}}};
  for (const auto& c : cases) {
    Record record;
    Found found;
    Miner miner = Miner::start_with(
        test_job(kAllOnes), fake_hashers(record, [](size_t, uint64_t) { return hash_of(0); }),
        {.threads = c.threads}, std::make_shared<MinerCounters>(), found.callback());
    // The thread count is clamped to at least one.
    EXPECT_EQ(miner.thread_count(), std::max<size_t>(c.threads, 1));
    miner.stop();
    EXPECT_EQ(record.names, c.names) << c.threads << " threads";
  }
}

// Every hash meets the all-ones target: exactly one report, every thread ends by itself, and the
// counter holds exactly the hashes computed.
TEST(Workers, AllOnesTargetReportsOnceAndEveryThreadEnds) {
  for (const size_t threads : {size_t{1}, size_t{3}}) {
    Record record;
    Found found;
    const auto counters = std::make_shared<MinerCounters>();
    // The hash equals the nonce, which the all-ones target always meets, so each thread's first
    // hash wins.
    auto answer = [](size_t, uint64_t nonce) { return hash_of(core::U256(nonce)); };
    Miner miner =
        Miner::start_with(test_job(kAllOnes), fake_hashers(record, answer),
                          {.threads = threads, .nonce_base = 1000}, counters, found.callback());
    ASSERT_TRUE(found.wait());
    // claimed is already true once the callback has fired, and it stays true after stop.
    EXPECT_TRUE(miner.claimed()) << threads;
    miner.stop();
    EXPECT_EQ(found.count(), 1U) << threads;
    EXPECT_TRUE(miner.claimed()) << threads;
    EXPECT_GE(record.hashes, 1U);
    // Each thread hashes at most once: after the first win the other threads stop instead of
    // reporting.
    EXPECT_LE(record.hashes, threads);
    EXPECT_EQ(counters->hashes.load(), record.hashes);
    for (const auto& [thread, seen] : record.nonces) EXPECT_EQ(seen.size(), 1U) << thread;
  }
}

TEST(Workers, HashEqualToTheTargetWins) {
  // A target with both high and low bits set, so equality is checked across the whole width.
  const core::U256 target = (core::U256(0x1234) << 200) + 77;
  Record record;
  Found found;
  auto answer = [target](size_t, uint64_t nonce) {
    // Nonces 0 to 39 miss by one, and nonce 40 equals the target and must win, which makes 41
    // hashes.
    return hash_of(nonce < 40 ? target + 1 : target);
  };
  const auto counters = std::make_shared<MinerCounters>();
  Miner miner = Miner::start_with(test_job(target), fake_hashers(record, answer), {.threads = 1},
                                  counters, found.callback());
  ASSERT_TRUE(found.wait());
  miner.stop();
  ASSERT_EQ(found.count(), 1U);
  EXPECT_EQ(found.calls[0].second.nonce, 40U);
  EXPECT_EQ(counters->hashes.load(), 41U);
}

TEST(Workers, TwoThreadsWinningTogetherReportOnce) {
  Record record;
  Found found;
  // Makes the two threads' first hashes finish together, so both win and race to claim; each
  // thread must reach the barrier, or the other one blocks.
  std::barrier both(2);
  auto answer = [&both](size_t, uint64_t) {
    both.arrive_and_wait();
    return hash_of(0);
  };
  const auto counters = std::make_shared<MinerCounters>();
  Miner miner = Miner::start_with(test_job(core::U256(0)), fake_hashers(record, answer),
                                  {.threads = 2}, counters, found.callback());
  ASSERT_TRUE(found.wait());
  miner.stop();
  // Only one of the two simultaneous wins is reported, yet both hashes are counted.
  EXPECT_EQ(found.count(), 1U);
  EXPECT_EQ(record.hashes, 2U);
  EXPECT_EQ(counters->hashes.load(), 2U);
}

TEST(Workers, StopAfterAClaimReportsNothingMore) {
  Record record;
  Found found;
  // Holds thread 1 inside its first hash until the stop has begun.
  std::latch stopped(1);
  // Thread 0 wins at once; thread 1 would win too, but only after the stop.
  auto answer = [&stopped](size_t thread, uint64_t) {
    if (thread == 1) stopped.wait();
    return hash_of(0);
  };
  Miner miner =
      Miner::start_with(test_job(core::U256(0)), fake_hashers(record, answer), {.threads = 2},
                        std::make_shared<MinerCounters>(), found.callback());
  ASSERT_TRUE(found.wait());
  // stop may wait for thread 1, which is blocked on the latch, so the count-down runs on another
  // thread while stop is in progress.
  std::thread release([&stopped] { stopped.count_down(); });
  miner.stop();
  release.join();
  // A second stop on a stopped miner is allowed and reports nothing.
  miner.stop();
  EXPECT_EQ(found.count(), 1U);
  EXPECT_FALSE(miner.running());
}

TEST(Workers, UnmetTargetRunsUntilStopped) {
  Record record;
  Found found;
  std::latch hashed(1);
  std::atomic<uint64_t> seen{0};
  auto answer = [&hashed, &seen](size_t, uint64_t) {
    // Only the 64th increment across both threads equals 64, so the latch counts down once.
    if (++seen == 64) hashed.count_down();
    // Hash 1 never meets target 0, so no worker can win.
    return hash_of(1);
  };
  const auto counters = std::make_shared<MinerCounters>();
  Miner miner = Miner::start_with(test_job(core::U256(0)), fake_hashers(record, answer),
                                  {.threads = 2, .duty_percent = 50}, counters, found.callback());
  hashed.wait();
  EXPECT_TRUE(miner.running());
  EXPECT_FALSE(miner.claimed());
  miner.stop();
  EXPECT_FALSE(miner.running());
  EXPECT_FALSE(miner.claimed());
  EXPECT_EQ(found.count(), 0U);
  EXPECT_GE(counters->hashes.load(), 64U);
  EXPECT_EQ(counters->hashes.load(), record.hashes);
}

// At 1 % duty a 30 ms batch is followed by a 2 s pause; stop wakes the worker from it.
TEST(Workers, StopDoesNotWaitForAPause) {
  Record record;
  Found found;
  std::promise<std::chrono::steady_clock::time_point> batch_done;
  auto answer = [&batch_done](size_t, uint64_t nonce) {
    // The first batch's last nonce for a single thread that starts at 0.
    if (nonce == kBatchHashes - 1) {
      std::this_thread::sleep_for(30ms);  // makes the batch long enough for the full pause
      batch_done.set_value(std::chrono::steady_clock::now());
    }
    return hash_of(1);
  };
  Miner miner = Miner::start_with(test_job(core::U256(0)), fake_hashers(record, answer),
                                  {.threads = 1, .duty_percent = 1},
                                  std::make_shared<MinerCounters>(), found.callback());
  auto done = batch_done.get_future();
  ASSERT_EQ(done.wait_for(kEventWait), std::future_status::ready);
  // A batch of at least 30 ms at 1 % duty asks for about 30 × 99 = 2.97 s, capped at
  // kMaxDutyPause, so the worker sleeps until at least this point.
  const auto pause_end = done.get() + kMaxDutyPause;
  miner.stop();
  // Returning before the pause would end shows that stop woke the worker.
  EXPECT_LT(std::chrono::steady_clock::now(), pause_end);
  // No second batch began before the stop.
  EXPECT_EQ(record.hashes, kBatchHashes);
}

TEST(Workers, ThreadWithoutAHasherEndsSilently) {
  Record record;
  Found found;
  const auto counters = std::make_shared<MinerCounters>();
  // Thread 0 gets no hasher; thread 1 wins at its first hash.
  HasherFactory factory = [&record](size_t thread) -> std::unique_ptr<Hasher> {
    // A null hasher ends thread 0 without hashing or reporting.
    if (thread == 0) return nullptr;
    return std::make_unique<FakeHasher>(thread, record,
                                        [](size_t, uint64_t) { return hash_of(0); });
  };
  Miner miner = Miner::start_with(test_job(kAllOnes), factory, {.threads = 2, .nonce_base = 10},
                                  counters, found.callback());
  ASSERT_TRUE(found.wait());
  miner.stop();
  // The win comes from thread 1's first nonce, 10 + 2^48.
  EXPECT_EQ(found.calls[0].second.nonce, first_nonce(10, 1));
  EXPECT_EQ(counters->hashes.load(), 1U);

  // A miner whose every thread lacks a hasher starts and stops without reporting; reusing the
  // counters shows it added no hashes.
  Found none;
  Miner idle = Miner::start_with(
      test_job(kAllOnes), [](size_t) { return nullptr; }, {.threads = 3}, counters,
      none.callback());
  idle.stop();
  EXPECT_FALSE(idle.running());
  EXPECT_EQ(none.count(), 0U);
  EXPECT_EQ(counters->hashes.load(), 1U);
}

TEST(Workers, DestroyingAMinerStopsItsThreads) {
  Record record;
  Found found;
  std::latch hashed(1);
  auto answer = [&hashed](size_t, uint64_t nonce) {
    // Nonce 0 is the single thread's first hash.
    if (nonce == 0) hashed.count_down();
    return hash_of(1);
  };
  const auto counters = std::make_shared<MinerCounters>();
  {
    Miner miner = Miner::start_with(test_job(core::U256(0)), fake_hashers(record, answer),
                                    {.threads = 1}, counters, found.callback());
    hashed.wait();
    // Moving hands the running thread over, so the moved-from miner reports that it is not
    // running.
    Miner moved = std::move(miner);
    EXPECT_FALSE(miner.running());
    EXPECT_TRUE(moved.running());
  }
  // Read after the moved miner was destroyed at the end of the scope; matching record.hashes shows
  // that hashing ended and every hash was counted.
  const uint64_t after = counters->hashes.load();
  EXPECT_EQ(after, record.hashes);
  EXPECT_EQ(found.count(), 0U);
}

}  // namespace
}  // namespace kzr::miner
