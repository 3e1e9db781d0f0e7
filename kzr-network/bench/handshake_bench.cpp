// Handshakes per second: a fresh loopback connection, both roles on one io_context thread. Each
// iteration also runs, separately timed, the cryptographic operations one handshake is made of
// (kem_keygen, kem_encapsulate, kem_decapsulate, and two each of sign_message,
// verify_signature, parse_public_key, parse_signature and pubkey_hash). The counter "ratio" is
// their summed time over the handshake's time: the share of a handshake spent on the crypto it
// cannot avoid (goal: at least 0.8).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/crypto/kem.h"
#include "kzr/network/handshake.h"

namespace {

using namespace kzr;
using namespace kzr::network;
using Clock = std::chrono::steady_clock;

// The same fill gives the same key on every call, so both roles keep fixed identities across
// iterations.
crypto::SigningKey identity(uint8_t fill) {
  crypto::Seed seed;
  seed.fill(fill);
  return crypto::signing_key_from_seed(seed);
}

// Leaves out empty when the handshake fails, which the caller checks after io.run.
asio::awaitable<void> run_side(tcp::socket socket, Role role, HandshakeConfig config,
                               std::optional<SecureChannel>& out) {
  auto channel = co_await handshake(std::move(socket), role, config);
  if (channel) out.emplace(std::move(*channel));
}

// The operations of one handshake, on fixed inputs.
struct CryptoWork {
  // Held by reference, so the keys must outlive the CryptoWork.
  const crypto::SigningKey& initiator;
  const crypto::SigningKey& responder;
  std::vector<uint8_t> message = std::vector<uint8_t>(33, 0x5a);
  std::span<const uint8_t> context{reinterpret_cast<const uint8_t*>(kIdentityContext.data()),
                                   kIdentityContext.size()};

  // Mirrors one handshake's crypto: one KEM round trip, then for each identity a sign, two parses,
  // a verify and a pubkey_hash. Returns false on any failed step or a mismatched shared secret.
  bool run() const {
    // A zeroed seed gives keygen the same input on every iteration.
    std::array<uint8_t, crypto::kKemSeedSize> seed{};
    const auto kem = crypto::kem_keygen(seed);
    const auto encapsulated = crypto::kem_encapsulate(kem.encapsulation_key);
    if (!encapsulated) return false;
    const auto secret = crypto::kem_decapsulate(kem.decapsulation_key, encapsulated->ciphertext);
    bool ok = secret == encapsulated->shared_secret;
    for (const crypto::SigningKey* key : {&initiator, &responder}) {
      const auto signature = crypto::sign_message(*key, message, context);
      if (!signature) return false;
      const auto public_key = crypto::parse_public_key(crypto::SignatureAlgorithm::MlDsa87,
                                                       crypto::public_key_of(*key).bytes());
      const auto parsed =
          crypto::parse_signature(crypto::SignatureAlgorithm::MlDsa87, signature->bytes());
      if (!public_key || !parsed) return false;
      ok = ok && crypto::verify_signature(*public_key, message, context, *parsed).has_value();
      benchmark::DoNotOptimize(core::pubkey_hash(*public_key));
    }
    return ok;
  }
};

void BM_Handshake(benchmark::State& state) {
  const auto initiator_key = identity(1);
  const auto responder_key = identity(2);
  const std::array<uint8_t, 4> magic{'K', 'Z', 'R', 'L'};
  const Hash256 genesis = crypto::sha3_256(magic);
  asio::io_context io;
  // Port 0 lets the system choose a free loopback port, read back later through local_endpoint.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const CryptoWork work{initiator_key, responder_key};

  double handshakes = 0;
  double crypto_only = 0;
  bool checked = false;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tcp::socket dialled(io);
    // A blocking connect completes against the listening socket's backlog before accept is called,
    // so a single thread can do both.
    dialled.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    std::optional<SecureChannel> initiator;
    std::optional<SecureChannel> responder;
    asio::co_spawn(
        io,
        run_side(std::move(dialled), Role::Initiator,
                 {.magic = magic, .genesis_hash = genesis, .identity = initiator_key}, initiator),
        asio::detached);
    asio::co_spawn(
        io,
        run_side(std::move(accepted), Role::Responder,
                 {.magic = magic, .genesis_hash = genesis, .identity = responder_key}, responder),
        asio::detached);
    // run returns once both coroutines finish and leaves the context stopped, so restart is needed
    // before each later run.
    io.restart();
    io.run();
    // The span from t0 to t1 covers the connect, the accept and both sides of the handshake.
    const auto t1 = Clock::now();
    if (!initiator || !responder) {
      state.SkipWithError("handshake failed");
      return;
    }
    // Runs on the first iteration only, outside both timed spans: a frame sealed by the initiator
    // must open at the responder, and the initiator must name the responder's key hash as its
    // peer.
    if (!checked) {
      const std::vector<uint8_t> ping{2, 1, 0, 0, 0, 0, 0, 0, 0};
      const auto sealed = seal_frame(initiator->send_key, ping);
      const auto opened = sealed ? open_frame(responder->recv_key, *sealed) : sealed;
      if (!opened || *opened != ping ||
          initiator->peer_id != core::pubkey_hash(crypto::public_key_of(responder_key))) {
        state.SkipWithError("the two ends disagree");
        return;
      }
      checked = true;
    }
    const auto t2 = Clock::now();
    if (!work.run()) {
      state.SkipWithError("crypto operations failed");
      return;
    }
    const auto t3 = Clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(elapsed);
    handshakes += elapsed;
    crypto_only += std::chrono::duration<double>(t3 - t2).count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // The share of a handshake's time that the same crypto takes when run on its own.
  state.counters["ratio"] = handshakes > 0 ? crypto_only / handshakes : 0.0;
  // Mean crypto time per iteration, in microseconds.
  state.counters["crypto_us"] =
      state.iterations() > 0 ? 1e6 * crypto_only / static_cast<double>(state.iterations()) : 0.0;
}

// Reported times are the handshake spans passed to SetIterationTime, shown in microseconds.
BENCHMARK(BM_Handshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
