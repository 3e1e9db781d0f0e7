// seal_frame and open_frame against OpenSSL's ChaCha20-Poly1305 used directly: one context keyed
// once, only the nonce set per call, writing into a buffer allocated once. Each benchmark times
// a batch of frames through our functions (the reported time) and the same batch through the
// direct calls, interleaved, and reports the counter "ratio" = direct time / our time (1.0 is
// parity; the goal is at least 0.8 at every size).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kzr/network/frame.h"

namespace {

using namespace kzr;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The same key feeds our DirectionKey and the direct context, so both produce identical frames.
constexpr std::array<uint8_t, 32> kKey{1, 2, 3, 4, 5, 6, 7, 8};

// Four zero bytes followed by the counter in little-endian order; for example, counter 1 gives 00
// 00 00 00 01 00 00 00 00 00 00 00.
std::array<uint8_t, 12> nonce_of(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

// The direct use of the library: a context keyed once.
class Direct {
 public:
  // Sets the cipher and key once with no nonce; each call below re-initialises only the nonce and
  // keeps the key.
  explicit Direct(bool encrypt) : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr,
                      encrypt ? 1 : 0);
  }

  // Ciphertext and tag into `out` (plaintext size + 16).
  bool seal(uint64_t counter, const Bytes& plaintext, Bytes& out) {
    const auto nonce = nonce_of(counter);
    int n = 0;
    // The tag is fetched after Final and written right after the ciphertext, so out must hold
    // plaintext size + 16 bytes.
    return EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
           EVP_CipherUpdate(ctx_.get(), out.data(), &n, plaintext.data(),
                            static_cast<int>(plaintext.size())) == 1 &&
           EVP_CipherFinal_ex(ctx_.get(), out.data() + n, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, 16,
                               out.data() + plaintext.size()) == 1;
  }

  // Plaintext into `out` (sealed size - 16); true when the tag authenticates.
  bool open(uint64_t counter, const Bytes& sealed, Bytes& out) {
    const auto nonce = nonce_of(counter);
    // The last 16 bytes are the tag, so sealed must be at least 16 bytes long.
    const size_t size = sealed.size() - 16;
    int n = 0;
    // The expected tag is set before Final, which returns 1 only when the tag authenticates.
    return EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
           EVP_CipherUpdate(ctx_.get(), out.data(), &n, sealed.data(), static_cast<int>(size)) ==
               1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                               const_cast<uint8_t*>(sealed.data() + size)) == 1 &&
           EVP_CipherFinal_ex(ctx_.get(), out.data() + n, &n) == 1;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

// Frames per batch to cover about 256 KiB: 1 KiB gives 256 frames, 64 KiB gives 4, and 1 MiB gives
// max(1, 0) = 1.
int batch_for(size_t size) { return static_cast<int>(std::max<size_t>(1, 256 * 1024 / size)); }

Bytes plaintext_of(size_t size) {
  Bytes plaintext(size);
  for (size_t i = 0; i < size; ++i) plaintext[i] = static_cast<uint8_t>(i * 13);
  return plaintext;
}

// Counts only plaintext bytes, iterations × batch × size; a ratio above 1 means our functions were
// faster.
void report(benchmark::State& state, size_t size, int batch, double ours, double direct) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch *
                          static_cast<int64_t>(size));
  // Zero when no time was recorded, which avoids a division by zero.
  state.counters["ratio"] = ours > 0 ? direct / ours : 0.0;
}

void BM_SealFrame(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int batch = batch_for(size);
  const Bytes plaintext = plaintext_of(size);
  network::DirectionKey key(kKey);
  Direct direct(true);
  Bytes out(size + 16);
  uint64_t direct_counter = 0;

  // Both sides start at counter 0, so their first frames must match byte for byte; the check uses
  // counter 0 on both, which keeps them in step for the timed loop.
  const auto first = network::seal_frame(key, plaintext);
  if (!first || !direct.seal(direct_counter++, plaintext, out) || *first != out) {
    state.SkipWithError("seal_frame differs from the direct cipher");
    return;
  }
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      auto sealed = network::seal_frame(key, plaintext);
      benchmark::DoNotOptimize(sealed);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(direct.seal(direct_counter++, plaintext, out));
      // Forces the writes into out to happen inside the timed span.
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    // Only our batch's time is reported, as UseManualTime selects; the direct time feeds only the
    // ratio.
    state.SetIterationTime(elapsed);
    ours += elapsed;
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, size, batch, ours, theirs);
}

void BM_OpenFrame(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int batch = batch_for(size);
  const Bytes plaintext = plaintext_of(size);
  std::vector<Bytes> frames;
  network::DirectionKey sealer(kKey);
  // Sealed in order with one key, so frame i carries counter i.
  for (int i = 0; i < batch; ++i) frames.push_back(network::seal_frame(sealer, plaintext).value());
  Direct direct(false);
  Bytes out(size);

  // A separate key for the check, so the timed opener still starts at counter 0.
  network::DirectionKey check(kKey);
  const auto opened = network::open_frame(check, frames[0]);
  if (!opened || *opened != plaintext || !direct.open(0, frames[0], out) || out != plaintext) {
    state.SkipWithError("open_frame does not give the plaintext back");
    return;
  }
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    network::DirectionKey opener(kKey);  // the batch's frames were sealed at counters 0, 1, ...
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      // Opened in sealing order, so the opener's counters line up with the frames'.
      auto plain = network::open_frame(opener, frames[static_cast<size_t>(i)]);
      benchmark::DoNotOptimize(plain);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(
          direct.open(static_cast<uint64_t>(i), frames[static_cast<size_t>(i)], out));
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(elapsed);
    ours += elapsed;
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, size, batch, ours, theirs);
}

// Sizes of 1 KiB, 64 KiB and 1 MiB; with manual time, the reported time is the value passed to
// SetIterationTime.
BENCHMARK(BM_SealFrame)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseManualTime();
BENCHMARK(BM_OpenFrame)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseManualTime();

}  // namespace
