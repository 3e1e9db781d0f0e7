// Time to encode, decode, and compute the wtxids and merkle root of a full (4 MB) block of
// one-input single-signature transactions. KZR_BENCH_SMOKE=1 shrinks the block to a few
// transactions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/ids.h"

namespace kzr::core {
namespace {

// Only the exact value "1" turns smoke mode on; an unset, empty or other value keeps the full
// block.
bool smoke() {
  const char* value = std::getenv("KZR_BENCH_SMOKE");
  return value != nullptr && std::string_view(value) == "1";
}

Block make_block() {
  std::vector<uint8_t> key_bytes(crypto::kPublicKeySize, 0x33);
  std::vector<uint8_t> sig_bytes(crypto::kSignatureSize, 0);
  const auto key = crypto::parse_public_key(crypto::SignatureAlgorithm::MlDsa87, key_bytes);
  const auto sig = crypto::parse_signature(crypto::SignatureAlgorithm::MlDsa87, sig_bytes);
  // Every transaction reuses this one key and signature, so both must parse before any is built;
  // otherwise the process stops.
  if (!key || !sig) std::abort();

  // 96 + 4 + n * 7342 bytes: 544 transactions fill 3,994,148 of the 4,000,000 allowed.
  const size_t count = smoke() ? 8 : (kMaxBlockBytes - 100) / 7342;
  Block block;
  block.header.bits = 0x207fffff;
  for (size_t i = 0; i < count; ++i) {
    Transaction tx;
    Hash256::Bytes prev{};
    // The low 16 bits of i go into the previous hash, giving each input a distinct outpoint for up
    // to 65,536 transactions.
    prev[0] = static_cast<uint8_t>(i);
    prev[1] = static_cast<uint8_t>(i >> 8);
    tx.inputs.push_back(OutPoint{Hash256Ser{Hash256(prev)}, 0});
    tx.outputs.push_back(TxOut{.value = 1000 + i, .lock = {}, .lock_height = 0, .lock_time = 0});
    tx.witnesses.push_back(SingleWitness{*key, *sig});
    block.txs.push_back(std::move(tx));
  }
  // The stored root lets BM_WtxidsAndMerkleRoot check every recomputed root against it.
  block.header.merkle_root = merkle_root(block.txs);
  return block;
}

const Block& block() {
  // Built once on first use and shared by all three benchmarks; each benchmark calls this before
  // its timing loop.
  static const Block value = make_block();
  return value;
}

void BM_EncodeBlock(benchmark::State& state) {
  // 100 is the 96-byte header plus the 4-byte transaction count; the 8 smoke transactions give
  // 58,836 bytes.
  const size_t expected = 100 + block().txs.size() * 7342;
  for (auto _ : state) {
    auto bytes = encode_block(block());
    benchmark::DoNotOptimize(bytes.data());
    if (bytes.size() != expected) state.SkipWithError("wrong encoded size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expected));
}
BENCHMARK(BM_EncodeBlock)->Unit(benchmark::kMillisecond);

void BM_DecodeBlock(benchmark::State& state) {
  const auto bytes = encode_block(block());
  {
    // One round trip is checked before timing, so a decoder that returns a different block is
    // reported rather than timed.
    const auto decoded = decode_block_exact(bytes);
    if (!decoded || *decoded != block()) state.SkipWithError("decoded block differs");
  }
  for (auto _ : state) {
    auto decoded = decode_block_exact(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBlock)->Unit(benchmark::kMillisecond);

void BM_WtxidsAndMerkleRoot(benchmark::State& state) {
  // Encoded only to report throughput in block bytes; each timed pass computes every wtxid and the
  // tree again.
  const auto bytes = encode_block(block());
  for (auto _ : state) {
    const Hash256 root = merkle_root(block().txs);
    benchmark::DoNotOptimize(root);
    if (root != block().header.merkle_root) state.SkipWithError("merkle root differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * block().txs.size()));
}
BENCHMARK(BM_WtxidsAndMerkleRoot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::core
