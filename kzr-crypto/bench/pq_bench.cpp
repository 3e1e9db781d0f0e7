// ML-DSA-87, ML-KEM-1024 and AEAD speed. The signature and KEM benchmarks report, per operation,
// the wall time as the counter "us_per_op" (microseconds) and the time-stamp counter's ticks as
// "cycles_per_op" (on x86-64; 0 elsewhere), and items per second; the AEAD ones report bytes per
// second. Outside the smoke run each signature and KEM benchmark runs five repetitions of at
// least 1000 operations and reports their median beside mean and spread: read the `_median` rows.
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kzr/crypto/aead.h"
#include "kzr/crypto/kem.h"
#include "kzr/crypto/signature.h"
#include "signature_internal.h"

namespace {

using namespace kzr::crypto;

// The smoke run is chosen only when KZR_BENCH_SMOKE is exactly "1"; any other value, or none,
// gives the full run.
bool smoke() {
  const char* value = std::getenv("KZR_BENCH_SMOKE");
  return value != nullptr && std::string(value) == "1";
}

using Clock = std::chrono::steady_clock;

// Reads the x86-64 time-stamp counter; elsewhere every reading is 0, so cycles_per_op reports 0.
uint64_t ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

// The start of a timed loop: wall clock and time-stamp counter.
struct Start {
  Clock::time_point time = Clock::now();
  uint64_t tick = ticks();
};

// Items per second, and the wall time and counter ticks of one operation since `start`.
void report(benchmark::State& state, int64_t ops_per_iteration, const Start& start) {
  // Both clocks are read once after the loop, so the span runs from the Start's construction and
  // covers every iteration together with the loop's own bookkeeping.
  const uint64_t elapsed_ticks = ticks() - start.tick;
  const double elapsed_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start.time).count();
  const int64_t ops = static_cast<int64_t>(state.iterations()) * ops_per_iteration;
  state.SetItemsProcessed(ops);
  // Guards the division, so with no operations both counters are 0. For example, 1000 iterations
  // over 2 messages give 2000 ops and a per_op of 0.0005.
  const double per_op = ops > 0 ? 1.0 / static_cast<double>(ops) : 0.0;
  state.counters["us_per_op"] = elapsed_us * per_op;
  state.counters["cycles_per_op"] = static_cast<double>(elapsed_ticks) * per_op;
}

// Five repetitions of at least 1000 operations each, outside the smoke run; the smoke run keeps
// the command line's minimum time.
void repeat(benchmark::internal::Benchmark* b, int64_t ops_per_iteration) {
  if (smoke()) return;
  // Clamped to at least 1 so the division below never divides by zero, even when the message list
  // is empty.
  const int64_t per_iteration = std::max<int64_t>(ops_per_iteration, 1);
  // Rounds 1000 up to whole iterations. With 3 operations per iteration, (1000 + 2) / 3 = 334
  // iterations, or 1002 operations.
  b->Repetitions(5)
      ->Iterations((1000 + per_iteration - 1) / per_iteration)
      ->DisplayAggregatesOnly(true);
}

// The benchmark messages: a JSON array of strings, signed as their bytes.
std::vector<std::string> benchmark_messages() {
  // If the file cannot be opened, nothing is read and the list comes back empty, which
  // BM_MlDsaSign reports as an error.
  std::ifstream in(std::string(KZR_TESTVECTORS_DIR) + "/ml-dsa-87/sign-benchmark-messages.json");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> messages;
  const std::string s = text.str();
  // Each pair of consecutive double quotes bounds one message, taken byte for byte between them.
  // After a message, open = close plus the loop's open + 1 resume the search just past its closing
  // quote.
  for (size_t open = s.find('"'); open != std::string::npos; open = s.find('"', open + 1)) {
    const size_t close = s.find('"', open + 1);
    // A final quote with no partner is dropped.
    if (close == std::string::npos) break;
    messages.push_back(s.substr(open + 1, close - open - 1));
    open = close;
  }
  // The smoke run signs only the first two messages.
  if (smoke() && messages.size() > 2) messages.resize(2);
  return messages;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_MlDsaKeyGen(benchmark::State& state) {
  Seed seed{};
  const PublicKey first = public_key_of(signing_key_from_seed(seed));
  seed[0] = 1;
  // The all-zero seed and the one with its first byte set must give different public keys, or the
  // benchmark is marked as an error.
  if (public_key_of(signing_key_from_seed(seed)) == first) {
    state.SkipWithError("different seeds gave one key");
  }
  const Start start;
  for (auto _ : state) {
    // The seed changes on each iteration, so consecutive keys come from different seeds.
    ++seed[1];
    SigningKey key = signing_key_from_seed(seed);
    benchmark::DoNotOptimize(key);
  }
  report(state, 1, start);
}
BENCHMARK(BM_MlDsaKeyGen)->Apply([](auto* b) { repeat(b, 1); });

// The mean over the benchmark messages, signed deterministically with the all-zero seed's key
// and an empty context.
void BM_MlDsaSign(benchmark::State& state) {
  // The file is read here and again at registration, where its message count sizes the iterations.
  const auto messages = benchmark_messages();
  if (messages.empty()) {
    state.SkipWithError("no benchmark messages");
    return;
  }
  const SigningKey key = signing_key_from_seed(Seed{});
  // With a fixed all-zero rnd, every signature of a given message is the same, so each pass
  // repeats identical work.
  const std::array<uint8_t, 32> rnd{};
  // One signature of the first message is verified against the public key before timing; a failure
  // marks the benchmark as an error.
  const auto check = sign_message_with_rnd(key, bytes_of(messages[0]), {}, rnd);
  if (!check || !verify_signature(public_key_of(key), bytes_of(messages[0]), {}, *check)) {
    state.SkipWithError("signature does not verify");
  }
  const Start start;
  for (auto _ : state) {
    for (const auto& message : messages) {
      auto signature = sign_message_with_rnd(key, bytes_of(message), {}, rnd);
      benchmark::DoNotOptimize(signature);
    }
  }
  // Each message counts as one operation, so the per-operation figures are the mean over the
  // messages.
  report(state, static_cast<int64_t>(messages.size()), start);
}
BENCHMARK(BM_MlDsaSign)->Apply([](auto* b) {
  // The iteration count is fixed at registration from the message count read then; in the smoke
  // run repeat returns before using it.
  repeat(b, static_cast<int64_t>(benchmark_messages().size()));
});

void BM_MlDsaVerify(benchmark::State& state) {
  const SigningKey key = signing_key_from_seed(Seed{});
  const PublicKey pk = public_key_of(key);
  const std::string message = "benchmark message";
  // value() throws std::bad_expected_access if signing fails.
  const Signature signature = sign_message(key, bytes_of(message), {}).value();
  // Differs from the signed message by one letter, so verifying it must fail.
  const std::string other = "benchmark massage";
  if (verify_signature(pk, bytes_of(other), {}, signature)) {
    state.SkipWithError("a wrong message verified");
  }
  const Start start;
  for (auto _ : state) {
    auto result = verify_signature(pk, bytes_of(message), {}, signature);
    // A verification that fails inside the timed loop marks the benchmark as an error.
    if (!result) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(result);
  }
  report(state, 1, start);
}
BENCHMARK(BM_MlDsaVerify)->Apply([](auto* b) { repeat(b, 1); });

// A 64-byte KEM seed that is all zero except for its first byte.
std::array<uint8_t, kKemSeedSize> kem_seed(uint8_t tag) {
  std::array<uint8_t, kKemSeedSize> seed{};
  seed[0] = tag;
  return seed;
}

void BM_MlKemKeyGen(benchmark::State& state) {
  auto seed = kem_seed(0);
  if (kem_keygen(seed).encapsulation_key == kem_keygen(kem_seed(1)).encapsulation_key) {
    state.SkipWithError("different seeds gave one key");
  }
  const Start start;
  for (auto _ : state) {
    // The second seed byte changes on each iteration, so consecutive key pairs come from different
    // seeds.
    ++seed[1];
    KemKeyPair pair = kem_keygen(seed);
    benchmark::DoNotOptimize(pair);
  }
  report(state, 1, start);
}
BENCHMARK(BM_MlKemKeyGen)->Apply([](auto* b) { repeat(b, 1); });

void BM_MlKemEncapsulate(benchmark::State& state) {
  const KemKeyPair pair = kem_keygen(kem_seed(0));
  // One encapsulation is decapsulated before timing and the two secrets must match. Each timed
  // call draws fresh bytes from the random source, so that cost is included.
  const auto check = kem_encapsulate(pair.encapsulation_key);
  if (!check ||
      kem_decapsulate(pair.decapsulation_key, check->ciphertext) != check->shared_secret) {
    state.SkipWithError("round trip failed");
  }
  const Start start;
  for (auto _ : state) {
    auto result = kem_encapsulate(pair.encapsulation_key);
    benchmark::DoNotOptimize(result);
  }
  report(state, 1, start);
}
BENCHMARK(BM_MlKemEncapsulate)->Apply([](auto* b) { repeat(b, 1); });

void BM_MlKemDecapsulate(benchmark::State& state) {
  const KemKeyPair pair = kem_keygen(kem_seed(0));
  // value() throws std::bad_expected_access if encapsulation fails.
  const KemEncapsulation sent = kem_encapsulate(pair.encapsulation_key).value();
  if (kem_decapsulate(pair.decapsulation_key, sent.ciphertext) != sent.shared_secret) {
    state.SkipWithError("round trip failed");
  }
  const Start start;
  for (auto _ : state) {
    // The same ciphertext is decapsulated on every iteration.
    auto secret = kem_decapsulate(pair.decapsulation_key, sent.ciphertext);
    benchmark::DoNotOptimize(secret);
  }
  report(state, 1, start);
}
BENCHMARK(BM_MlKemDecapsulate)->Apply([](auto* b) { repeat(b, 1); });

void BM_AeadSeal(benchmark::State& state) {
  // Brace initialization sets only the first byte: the key is 1 followed by 31 zeros, and the
  // nonce is 2 followed by 11 zeros.
  const std::array<uint8_t, kAeadKeySize> key{1};
  const std::array<uint8_t, kAeadNonceSize> nonce{2};
  const std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)), 0x5a);
  const auto sealed = aead_seal(key, nonce, plaintext);
  // A failed open becomes an empty vector, which differs from the plaintext at both benchmarked
  // sizes.
  if (!sealed || aead_open(key, nonce, *sealed).value_or(std::vector<uint8_t>{}) != plaintext) {
    state.SkipWithError("round trip failed");
  }
  // Every seal reuses one key and nonce, but always on the same plaintext, which the header's
  // nonce rule permits.
  for (auto _ : state) {
    auto out = aead_seal(key, nonce, plaintext);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(1024)->Arg(65536);

void BM_AeadOpen(benchmark::State& state) {
  const std::array<uint8_t, kAeadKeySize> key{1};
  const std::array<uint8_t, kAeadNonceSize> nonce{2};
  const std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)), 0x5a);
  // value() throws std::bad_expected_access if sealing fails. The loop opens this one sealed
  // buffer on every iteration.
  const std::vector<uint8_t> sealed = aead_seal(key, nonce, plaintext).value();
  for (auto _ : state) {
    auto out = aead_open(key, nonce, sealed);
    if (!out) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
  // Counts plaintext bytes only, leaving out the sealed input's 16-byte tag.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(1024)->Arg(65536);

}  // namespace
