// The workers over real RandomX in light mode (one 256 MiB cache for the whole binary).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "kzr/miner/miner.h"

namespace kzr::miner {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventWait = 120s;           // bound on every wait for a worker
constexpr uint32_t kEasyBits = 0x207fffff;  // about every second hash meets it

const crypto::Hash256 kSeed =
    *crypto::Hash256::from_hex("5eed00000000000000000000000000000000000000000000000000000000cafe");

// Built on the first call and kept for the whole binary; a function-local static is initialised
// once even when threads race.
pow::RandomXCache& shared_cache() {
  static const auto cache = pow::make_randomx_cache();
  return *cache;
}

// Context for kSeed over the shared cache, created once; the dereference requires that creation
// succeeded.
const pow::RandomXContext& light_context() {
  static const pow::RandomXContext context =
      *pow::randomx_cached_context(shared_cache(), kSeed.span());
  return context;
}

// The header's other fields keep their defaults, and the nonce is left for the miner to choose.
MinerJob job_with_target(const core::U256& target) {
  MinerJob job;
  job.header.height = 9;
  job.header.time = 1'800'000'000;
  job.header.bits = kEasyBits;
  job.target = target;
  job.job_id = 3;
  return job;
}

struct Found {
  std::mutex mutex;
  std::vector<core::BlockHeader> headers;
  std::promise<void> first;

  FoundCallback callback() {
    return [this](uint64_t, const core::BlockHeader& header) {
      const std::lock_guard lock(mutex);
      headers.push_back(header);
      if (headers.size() == 1) first.set_value();
    };
  }
  [[nodiscard]] bool wait() {
    return first.get_future().wait_for(kEventWait) == std::future_status::ready;
  }
};

TEST(RandomXWorkers, AllOnesTargetTakesTheFirstHash) {
  Found found;
  const auto counters = std::make_shared<MinerCounters>();
  Miner miner = Miner::start(job_with_target(~core::U256(0)), light_context(), 1, 100, counters,
                             found.callback());
  ASSERT_TRUE(found.wait());
  miner.stop();
  ASSERT_EQ(found.headers.size(), 1U);
  // One thread and a target that any hash meets, so exactly one hash is computed.
  EXPECT_EQ(counters->hashes.load(), 1U);
  // Everything except the nonce must match the job's header; the nonce is whichever one the miner
  // tried first.
  core::BlockHeader expected = job_with_target(0).header;
  expected.nonce = found.headers[0].nonce;
  EXPECT_EQ(found.headers[0], expected);
}

// Mined to the header's own bits, the reported header passes the chain's proof-of-work check
// under the job's seed.
TEST(RandomXWorkers, SolvedHeaderPassesTheProofOfWorkCheck) {
  Found found;
  const auto counters = std::make_shared<MinerCounters>();
  // The target is the one the header's own bits encode, so the winning header should also satisfy
  // check_proof_of_work.
  const MinerJob job = job_with_target(*core::bits_to_target(kEasyBits));
  Miner miner = Miner::start(job, light_context(), 2, 100, counters, found.callback());
  ASSERT_TRUE(found.wait());
  miner.stop();
  ASSERT_EQ(found.headers.size(), 1U);
  const auto encoded = core::encode_header(found.headers[0]);
  EXPECT_TRUE(pow::check_proof_of_work(shared_cache(), kSeed, encoded).has_value());
  EXPECT_GE(counters->hashes.load(), 1U);
}

// A zero target is met by no real hash: the workers run until stopped.
TEST(RandomXWorkers, ZeroTargetRunsUntilStopped) {
  Found found;
  const auto counters = std::make_shared<MinerCounters>();
  std::promise<void> hashed;
  std::atomic<int> hashes{0};
  const HasherFactory real = randomx_hashers(light_context());
  // The real machines, with a signal once three hashes were computed.
  class Counting final : public Hasher {
   public:
    Counting(std::unique_ptr<Hasher> inner, std::promise<void>& hashed, std::atomic<int>& hashes)
        : inner_(std::move(inner)), hashed_(hashed), hashes_(hashes) {}
    // Forwards to the real machine, then fulfils the promise at the third hash across both
    // threads; the shared atomic reaches 3 only once, so set_value runs once.
    pow::PowHash hash(std::span<const uint8_t, core::kHeaderSize> header) override {
      const pow::PowHash out = inner_->hash(header);
      if (++hashes_ == 3) hashed_.set_value();
      return out;
    }

   private:
    std::unique_ptr<Hasher> inner_;
    std::promise<void>& hashed_;
    std::atomic<int>& hashes_;
  };
  // Wraps each real hasher and passes a null one through, so that thread ends as it would without
  // the wrapper.
  HasherFactory factory = [&](size_t thread) -> std::unique_ptr<Hasher> {
    auto inner = real(thread);
    if (!inner) return nullptr;
    return std::make_unique<Counting>(std::move(inner), hashed, hashes);
  };
  Miner miner = Miner::start_with(job_with_target(core::U256(0)), factory,
                                  {.threads = 2, .nonce_base = draw_nonce_base()}, counters,
                                  found.callback());
  // Three real hashes show the workers are running before the stop.
  ASSERT_EQ(hashed.get_future().wait_for(kEventWait), std::future_status::ready);
  EXPECT_TRUE(miner.running());
  miner.stop();
  EXPECT_FALSE(miner.running());
  EXPECT_TRUE(found.headers.empty());
  // The counter holds exactly the hashes the machines computed.
  EXPECT_EQ(counters->hashes.load(), static_cast<uint64_t>(hashes.load()));
}

}  // namespace
}  // namespace kzr::miner
