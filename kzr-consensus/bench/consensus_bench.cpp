// Structure and contextual checks of a full block whose every input carries a real ML-DSA-87
// signature: the cost of accepting a block is dominated by signature verification.
//
// The block holds about 550 single-signature inputs (4 MB); with KZR_BENCH_SMOKE=1 it shrinks
// to two transactions of two inputs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/consensus/structure.h"
#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/crypto/signature.h"

namespace kzr::consensus {
namespace {

using core::OutPoint;
using core::Transaction;
using core::TxOut;

// Reads the variable on each call and is true only when it is set and starts with '1'; "0", any
// other value or an unset variable gives the full-size block.
bool smoke() {
  const char* value = std::getenv("KZR_BENCH_SMOKE");
  return value != nullptr && value[0] == '1';
}

// The block under test, the unspent outputs its inputs spend, the chain identifier its signatures
// commit to, and its input count and encoded size, which feed the throughput counters.
struct BenchBlock {
  core::Block block;
  std::map<OutPoint, UtxoEntry> utxos;
  crypto::Hash256 chain_id;
  size_t inputs = 0;
  size_t bytes = 0;
};

// A byte view of TX_SIGNATURE_CONTEXT, the same context context.cpp passes to verify_signature, so
// the signatures made here verify there.
std::span<const uint8_t> tx_context() {
  return {reinterpret_cast<const uint8_t*>(core::TX_SIGNATURE_CONTEXT.data()),
          core::TX_SIGNATURE_CONTEXT.size()};
}

BenchBlock build_block() {
  // Full size is 5 transactions of 110 inputs, 550 inputs in all; smoke is 2 × 2 = 4 inputs.
  const size_t tx_count = smoke() ? 2 : 5;
  const size_t inputs_per_tx = smoke() ? 2 : 110;
  constexpr uint64_t kHeight = 1000;
  // Every spent output is worth kValue and every transaction pays kFee, so each single output is
  // 110 × 1,000,000 − 1000 = 109,999,000.
  constexpr uint64_t kValue = 1'000'000;
  constexpr uint64_t kFee = 1000;

  BenchBlock out;
  // The devnet genesis hash, matching the devnet parameters spend_of passes, so the signature
  // hashes made here are the ones connect recomputes.
  out.chain_id = core::block_hash(core::genesis_block(core::Network::Devnet)->header);
  crypto::Seed seed{};
  // A fixed seed gives one deterministic key that signs every input; every output carries that
  // key's hash lock, so each witness's lock matches the output it spends.
  seed.fill(0x42);
  const crypto::SigningKey key = crypto::signing_key_from_seed(seed);
  const crypto::PublicKey public_key = crypto::public_key_of(key);
  const core::Lock lock{.kind = core::LockKind::KeyHash, .hash = core::pubkey_hash(public_key)};

  core::Transaction coinbase;
  coinbase.kind = core::TxKind::Coinbase;
  coinbase.height = kHeight;
  // Claims exactly subsidy + fees (5 × 1000 = 5000 in fees at full size); one atom more would be
  // refused as ExcessiveCoinbase.
  coinbase.outputs = {TxOut{.value = block_subsidy(kHeight) + kFee * tx_count, .lock = lock}};
  out.block.txs.push_back(coinbase);

  uint64_t next = 0;
  for (size_t t = 0; t < tx_count; ++t) {
    Transaction tx;
    std::vector<TxOut> spent;
    for (size_t i = 0; i < inputs_per_tx; ++i, ++next) {
      crypto::Hash256::Bytes id{};
      // The running counter goes little-endian into the first 8 bytes of a made-up txid, so every
      // outpoint is distinct; next = 300 gives bytes 0x2C, 0x01 and then zeros.
      for (int b = 0; b < 8; ++b) id[b] = static_cast<uint8_t>(next >> (8 * b));
      const OutPoint op{.txid = {crypto::Hash256(id)}, .vout = static_cast<uint32_t>(i)};
      const TxOut prev{.value = kValue, .lock = lock};
      // Not a coinbase output, so the maturity rule does not apply to these spends.
      out.utxos[op] = UtxoEntry{.out = prev, .height = 1};
      tx.inputs.push_back(op);
      spent.push_back(prev);
    }
    tx.outputs = {TxOut{.value = kValue * inputs_per_tx - kFee, .lock = lock}};
    tx.witnesses.reserve(inputs_per_tx);
    for (size_t i = 0; i < inputs_per_tx; ++i) {
      // The signature hash commits to every spent output, so signing waits until the first loop
      // has collected all inputs and spent outputs.
      const auto message = core::input_sighash(tx, out.chain_id, static_cast<uint32_t>(i), spent);
      auto signature = crypto::sign_message(key, message.span(), tx_context());
      if (!signature) std::abort();
      tx.witnesses.emplace_back(std::in_place_index<0>, public_key, *signature);
    }
    out.block.txs.push_back(std::move(tx));
  }
  out.block.header.height = kHeight;
  // Computed only after every transaction, witnesses included, is in place, because the structure
  // check compares it with the root over the wtxids.
  out.block.header.merkle_root = core::merkle_root(out.block.txs);
  out.inputs = next;
  out.bytes = core::encode_block(out.block).size();
  return out;
}

const BenchBlock& bench_block() {
  // A function-local static is built once, on first use, with thread-safe initialization, which
  // keeps the signing cost out of every timing loop.
  static const BenchBlock block = build_block();
  return block;
}

UtxoLookup map_lookup(const std::map<OutPoint, UtxoEntry>& utxos) {
  // Captures the map by reference, so the map must outlive the lookup; here it belongs to the
  // static block. An absent outpoint gives nullopt, which the check turns into MissingInput.
  return [&utxos](const OutPoint& op) -> LookupResult {
    const auto it = utxos.find(op);
    if (it == utxos.end()) return std::optional<UtxoEntry>();
    return std::optional<UtxoEntry>(it->second);
  };
}

SpendContext spend_of(const BenchBlock& b) {
  // The height is the header's 1000, which sets the subsidy; the fixed time stands for the median
  // time past that lock times are compared against.
  return SpendContext{.params = core::network_params(core::Network::Devnet),
                      .chain_id = b.chain_id,
                      .height = b.block.header.height,
                      .time = 1'800'000'000};
}

void BM_CheckBlockStructure(benchmark::State& state) {
  const BenchBlock& b = bench_block();
  // Checked once before timing, so a broken block skips with an error instead of timing a quick
  // refusal.
  if (!check_block_structure(b.block)) {
    state.SkipWithError("the benchmark block fails the structure check");
    return;
  }
  for (auto _ : state) {
    auto result = check_block_structure(b.block);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.inputs));
}
BENCHMARK(BM_CheckBlockStructure)->Unit(benchmark::kMillisecond);

void BM_ConnectBlockUtxo(benchmark::State& state) {
  const BenchBlock& b = bench_block();
  const UtxoLookup lookup = map_lookup(b.utxos);
  const SpendContext spend = spend_of(b);
  const auto checked = connect_block_utxo(b.block, lookup, spend);
  // Every input must show up in spent; none are created inside the block, so all 550 come from the
  // map.
  if (!checked || checked->spent.size() != b.inputs) {
    state.SkipWithError("the benchmark block does not connect");
    return;
  }
  for (auto _ : state) {
    auto result = connect_block_utxo(b.block, lookup, spend);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.inputs));
  state.counters["inputs"] = static_cast<double>(b.inputs);
  state.counters["block_bytes"] = static_cast<double>(b.bytes);
}
BENCHMARK(BM_ConnectBlockUtxo)->Unit(benchmark::kMillisecond);

// The signature verifications on one thread per logical processor, each taking the next job.
void all_processors(size_t count, const std::function<void(size_t)>& job) {
  // hardware_concurrency may return 0, and the max keeps at least one thread; the min avoids idle
  // threads. With 16 processors and 550 jobs this gives 16 threads, and with the smoke block's 4
  // jobs, 4 threads.
  const size_t threads =
      std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), count));
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic counter hands each index to exactly one thread; joining before return keeps the
      // captured references valid.
      for (size_t i = next++; i < count; i = next++) job(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

void BM_ConnectBlockUtxoParallel(benchmark::State& state) {
  const BenchBlock& b = bench_block();
  const UtxoLookup lookup = map_lookup(b.utxos);
  const SpendContext spend = spend_of(b);
  const auto serial = connect_block_utxo(b.block, lookup, spend);
  const auto parallel = connect_block_utxo(b.block, lookup, spend, all_processors);
  // Checks that the parallel result matches the serial one before it is timed.
  if (!serial || !parallel || parallel->spent != serial->spent ||
      parallel->created != serial->created) {
    state.SkipWithError("the parallel connect differs from the serial one");
    return;
  }
  for (auto _ : state) {
    auto result = connect_block_utxo(b.block, lookup, spend, all_processors);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.inputs));
  state.counters["threads"] = static_cast<double>(std::thread::hardware_concurrency());
}
// Real time, because the verifications run on the pool's threads, which the calling thread's CPU
// time would miss.
BENCHMARK(BM_ConnectBlockUtxoParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// What accepting a block costs the chain database: both checks in a row.
void BM_StructureThenConnect(benchmark::State& state) {
  const BenchBlock& b = bench_block();
  const UtxoLookup lookup = map_lookup(b.utxos);
  const SpendContext spend = spend_of(b);
  for (auto _ : state) {
    // && runs the connect only when the structure check has passed, the same order the chain
    // database uses.
    const bool ok = check_block_structure(b.block).has_value() &&
                    connect_block_utxo(b.block, lookup, spend).has_value();
    if (!ok) {
      state.SkipWithError("the benchmark block was refused");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.inputs));
}
BENCHMARK(BM_StructureThenConnect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::consensus
