// What the chain database adds to accepting full blocks, measured against what it cannot avoid.
//
// Localnet, in one run: a prefix of blocks whose coinbases fan out to 1000 outputs each (then
// coinbase maturity), N = 10 full blocks (about 550 single-signature inputs, 4 MB each) and a
// branch of 11 blocks from the tip - 10 that reuses their transactions. Times:
//   T_sig     verify_signature of every input of the N blocks over its precomputed sighash
//   T_pow     check_proof_of_work of each of the N headers (warm cache)
//   T_struct  check_block_structure of each of the N blocks
//   T_put     each block's encoding as one value of a bare store table in the same directory,
//             one commit each
//   T_accept  submitting the N blocks (signatures checked serially)
//   T_side, T_switch  the branch: ten side-chain blocks, then the one that reorganises
//   T_accept_parallel  the N blocks again, into a store whose signature checks run on every core
// Goals: T_accept - T_sig - T_pow - T_struct - T_put <= 0.25 T_sig ("overhead"), T_side + T_switch
// < 2 T_accept ("branch"), and on 8 cores T_accept_parallel - (T_accept - T_sig) <= 0.25 T_sig
// ("parallel"). With KZR_BENCH_SMOKE=1: two small blocks and a branch of depth 1, no goal.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "kzr/consensus/structure.h"
#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/signature.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "vost/database.h"
#include "vost/file_backend.h"

namespace kzr::storage {
namespace {

using Clock = std::chrono::steady_clock;
using testing::BuildOptions;

bool smoke() {
  const char* value = std::getenv("KZR_BENCH_SMOKE");
  return value != nullptr && value[0] == '1';
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A benchmark cannot go on without its setup: any failure ends it.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "chain_bench: %s\n", what);
    std::abort();
  }
}

Hash256 tip_of(const ChainStore& store) {
  const auto tip = chain_tip(store);
  require(tip.has_value(), "chain tip");
  return tip->hash;
}

Hash256 main_at(const ChainStore& store, uint64_t height) {
  const auto hash = main_hash_at(store, height);
  require(hash && hash->has_value(), "main-chain hash");
  return **hash;
}

struct Shape {
  size_t blocks;         // N
  size_t depth;          // the branch forks this far below the tip
  size_t txs_per_block;  // each spending `inputs_per_tx` outputs
  size_t inputs_per_tx;
  size_t fanout;  // coinbase outputs of each prefix block
};

struct Workload {
  std::vector<core::Block> prefix;
  std::vector<core::Block> full;    // the N blocks
  std::vector<core::Block> branch;  // depth side-chain blocks, then the one that reorganises
  // Every input of the N blocks: key, sighash, signature.
  struct Input {
    crypto::PublicKey key;
    Hash256 message;
    crypto::Signature signature;
  };
  std::vector<Input> inputs;
  uint64_t bytes = 0;  // encodings of the N blocks
};

std::span<const uint8_t> tx_context() {
  return {reinterpret_cast<const uint8_t*>(core::TX_SIGNATURE_CONTEXT.data()),
          core::TX_SIGNATURE_CONTEXT.size()};
}

// Mines the whole workload on a store of its own.
Workload build_workload(const Shape& shape) {
  Workload w;
  const auto store = testing::open_memory_test_store();
  testing::ChainBuilder builder(*store);
  const auto key = testing::test_key(0x42);
  const core::Lock lock = testing::key_lock(key);
  const uint64_t maturity = store->params().coinbase_maturity;
  const size_t needed = shape.blocks * shape.txs_per_block * shape.inputs_per_tx;
  const size_t fanout_blocks = (needed + shape.fanout - 1) / shape.fanout;

  std::vector<testing::Spendable> outputs;
  const auto submit = [&](const core::Block& block) {
    require(builder.submit(block).has_value(), "submitting while mining");
  };
  for (size_t i = 0; i < fanout_blocks + maturity; ++i) {
    const uint64_t height = i + 1;
    BuildOptions options;
    if (i < fanout_blocks) {
      const uint64_t each = consensus::block_subsidy(height) / shape.fanout;
      options = BuildOptions::coinbase_paying(
          std::vector<core::TxOut>(shape.fanout, core::TxOut{.value = each, .lock = lock}));
    }
    w.prefix.push_back(builder.build(tip_of(*store), {}, options));
    submit(w.prefix.back());
    if (i < fanout_blocks) {
      const core::Transaction& coinbase = w.prefix.back().txs[0];
      const Hash256 txid = core::txid(coinbase);
      for (uint32_t v = 0; v < shape.fanout; ++v) {
        outputs.push_back({.out_point = {.txid = {txid}, .vout = v}, .out = coinbase.outputs[v]});
      }
    }
  }

  size_t next = 0;
  for (size_t b = 0; b < shape.blocks; ++b) {
    std::vector<core::Transaction> txs;
    uint64_t fees = 0;
    for (size_t t = 0; t < shape.txs_per_block; ++t) {
      std::vector<testing::Spendable> spent(
          outputs.begin() + static_cast<std::ptrdiff_t>(next),
          outputs.begin() + static_cast<std::ptrdiff_t>(next + shape.inputs_per_tx));
      next += shape.inputs_per_tx;
      uint64_t total = 0;
      std::vector<core::TxOut> spent_outs;
      for (const auto& s : spent) {
        total += s.out.value;
        spent_outs.push_back(s.out);
      }
      txs.push_back(testing::spend(spent, {core::TxOut{.value = total - 1000, .lock = lock}}, key));
      fees += 1000;
      const core::Transaction& tx = txs.back();
      for (size_t i = 0; i < tx.inputs.size(); ++i) {
        const auto& witness = std::get<core::SingleWitness>(tx.witnesses[i]);
        w.inputs.push_back(
            {witness.public_key,
             core::input_sighash(tx, store->genesis_hash(), static_cast<uint32_t>(i), spent_outs),
             witness.signature});
      }
    }
    w.full.push_back(
        builder.build(tip_of(*store), std::move(txs), BuildOptions::paying_fees(fees)));
    submit(w.full.back());
    w.bytes += core::encode_block(w.full.back()).size();
  }

  // The branch: the same transactions on blocks of its own, then one more.
  Hash256 parent = main_at(*store, w.prefix.size() + shape.blocks - shape.depth);
  for (size_t d = 0; d <= shape.depth; ++d) {
    std::vector<core::Transaction> txs;
    uint64_t fees = 0;
    if (d < shape.depth) {
      const core::Block& twin = w.full[shape.blocks - shape.depth + d];
      txs.assign(twin.txs.begin() + 1, twin.txs.end());
      fees = 1000 * txs.size();
    }
    w.branch.push_back(builder.build(parent, std::move(txs), BuildOptions::paying_fees(fees)));
    submit(w.branch.back());
    parent = core::block_hash(w.branch.back().header);
  }
  return w;
}

// Runs the jobs on `threads` threads.
consensus::ParallelFor threads_parallel_for(size_t threads) {
  return [threads](size_t count, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < count; i = next++) job(i);
      });
    }
    for (std::thread& worker : workers) worker.join();
  };
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "chain-bench-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A store holding the prefix, on a file in `dir`.
std::shared_ptr<ChainStore> store_with_prefix(const std::filesystem::path& path, const Workload& w,
                                              consensus::ParallelFor parallel) {
  auto store = testing::open_test_store(path, std::move(parallel));
  require(store != nullptr, "open");
  for (const core::Block& block : w.prefix) {
    require(submit_block(*store, block, testing::kNow).has_value(), "prefix");
  }
  return store;
}

// Seconds to submit `blocks`; each must give `expected` (or NewTip when unset).
double submit_all(ChainStore& store, const std::vector<core::Block>& blocks,
                  AcceptOutcome::Kind expected) {
  const auto start = Clock::now();
  for (const core::Block& block : blocks) {
    const auto outcome = submit_block(store, block, testing::kNow);
    require(outcome && outcome->kind == expected, "submission outcome");
  }
  return seconds_since(start);
}

void BM_ChainAcceptance(benchmark::State& state) {
  const Shape shape =
      smoke() ? Shape{.blocks = 2, .depth = 1, .txs_per_block = 1, .inputs_per_tx = 2, .fanout = 4}
              : Shape{.blocks = 10,
                      .depth = 10,
                      .txs_per_block = 5,
                      .inputs_per_tx = 110,
                      .fanout = 1000};
  const Workload w = build_workload(shape);
  const size_t cores = std::max(1U, std::thread::hardware_concurrency());
  std::printf("%zu cores; %zu blocks of %zu inputs, %.1f MB in all\n", cores, shape.blocks,
              shape.txs_per_block * shape.inputs_per_tx, static_cast<double>(w.bytes) / 1e6);
  const Hash256 genesis = core::block_hash(core::genesis_block(core::Network::Localnet)->header);

  double t_sig = 0, t_pow = 0, t_struct = 0, t_put = 0, t_accept = 0, t_side = 0, t_switch = 0,
         t_parallel = 0;
  for (auto _ : state) {
    const TempDir dir;
    auto start = Clock::now();
    for (const auto& input : w.inputs) {
      require(
          crypto::verify_signature(input.key, input.message.span(), tx_context(), input.signature)
              .has_value(),
          "signature");
    }
    t_sig = seconds_since(start);

    start = Clock::now();
    for (const core::Block& block : w.full) {
      // Every height here is keyed by the genesis block.
      require(pow::check_proof_of_work(*testing::shared_randomx_cache(), genesis,
                                       core::encode_header(block.header))
                  .has_value(),
              "proof of work");
    }
    t_pow = seconds_since(start);

    start = Clock::now();
    for (const core::Block& block : w.full) {
      require(consensus::check_block_structure(block).has_value(), "structure");
    }
    t_struct = seconds_since(start);

    {
      auto backend = vost::FileBackend::open(dir.path() / "put.vost", true);
      require(backend.has_value(), "put file");
      vost::DatabaseOptions options;
      options.backend = std::move(*backend);
      auto db = vost::Database::open(std::move(options));
      require(db.has_value(), "put store");
      start = Clock::now();
      for (const core::Block& block : w.full) {
        auto txn = db->begin_write();
        require(txn.has_value(), "put transaction");
        {
          auto table = txn->open_table<vost::BytesKey>("blocks");
          require(table.has_value(), "put table");
          const Hash256 hash = core::block_hash(block.header);
          require(table->insert(hash.span(), core::encode_block(block)).has_value(), "put");
        }
        require(txn->commit().has_value(), "put commit");
      }
      t_put = seconds_since(start);
    }

    {
      const auto store = store_with_prefix(dir.path() / "serial.vost", w, {});
      t_accept = submit_all(*store, w.full, AcceptOutcome::Kind::NewTip);
      const std::vector<core::Block> side(w.branch.begin(), w.branch.end() - 1);
      t_side = submit_all(*store, side, AcceptOutcome::Kind::SideChain);
      start = Clock::now();
      const auto outcome = submit_block(*store, w.branch.back(), testing::kNow);
      t_switch = seconds_since(start);
      const uint64_t height = w.prefix.size() + shape.blocks - shape.depth + w.branch.size();
      require(outcome && *outcome == AcceptOutcome::new_tip(height, shape.depth),
              "the reorganisation");
      const auto tip = chain_tip(*store);
      require(tip && tip->hash == core::block_hash(w.branch.back().header), "final tip");
      require(tip->supply == consensus::GENESIS_TREASURY_TOTAL + scheduled_emission(height),
              "supply");
    }

    {
      const auto store =
          store_with_prefix(dir.path() / "parallel.vost", w, threads_parallel_for(cores));
      t_parallel = submit_all(*store, w.full, AcceptOutcome::Kind::NewTip);
    }
    state.SetIterationTime(t_accept);
  }

  const auto ms = [](double seconds) { return benchmark::Counter(seconds * 1e3); };
  state.counters["T_sig_ms"] = ms(t_sig);
  state.counters["T_pow_ms"] = ms(t_pow);
  state.counters["T_struct_ms"] = ms(t_struct);
  state.counters["T_put_ms"] = ms(t_put);
  state.counters["T_accept_ms"] = ms(t_accept);
  state.counters["T_side_ms"] = ms(t_side);
  state.counters["T_switch_ms"] = ms(t_switch);
  state.counters["T_accept_parallel_ms"] = ms(t_parallel);
  state.counters["cores"] = static_cast<double>(cores);
  // Goals: overhead <= 0.25, branch < 2, parallel <= 0.25 on 8 cores.
  state.counters["overhead"] = (t_accept - t_sig - t_pow - t_struct - t_put) / t_sig;
  state.counters["branch"] = (t_side + t_switch) / t_accept;
  state.counters["parallel"] = (t_parallel - (t_accept - t_sig)) / t_sig;
  state.SetBytesProcessed(static_cast<int64_t>(w.bytes));
}
BENCHMARK(BM_ChainAcceptance)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::storage
