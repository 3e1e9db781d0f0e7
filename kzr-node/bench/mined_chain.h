// A localnet chain for the node's benchmarks: blocks on genesis, timed genesis time + 10 s per
// height with the required bits (ChainBuilder), mined on several threads, each block with its
// proof-of-work hash so that loading it into a store costs no hashing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"

namespace kzr::node::bench {

using storage::PowPrecomputed;

// The smallest nonce whose hash under `seed` meets the block's target (the one a single-threaded
// search from 0 finds), searched on `threads` threads each with its own machine; the block gets
// it, and the hash is returned.
inline PowPrecomputed mine_in_parallel(core::Block& block, const pow::RandomXContext& context,
                                       const crypto::Hash256& seed, size_t threads) {
  const auto target = core::bits_to_target(block.header.bits);
  require(target.has_value(), "bits");
  std::atomic<uint64_t> best{std::numeric_limits<uint64_t>::max()};
  std::mutex mutex;
  pow::PowHash best_hash{};
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto vm = pow::randomx_create_vm(context);
      require(vm.has_value(), "machine");
      core::BlockHeader header = block.header;
      for (uint64_t nonce = t; nonce < best.load() && nonce < 1'000'000; nonce += threads) {
        header.nonce = nonce;
        const pow::PowHash hash = pow::randomx_hash(*vm, core::encode_header(header));
        if (!pow::hash_meets_target(hash, *target)) continue;
        const std::lock_guard lock(mutex);
        if (nonce < best.load()) {
          best = nonce;
          best_hash = hash;
        }
        return;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  require(best.load() != std::numeric_limits<uint64_t>::max(), "a nonce");
  block.header.nonce = best.load();
  return PowPrecomputed{core::block_hash(block.header), seed, best_hash};
}

struct MinedChain {
  std::vector<core::Block> blocks;
  std::vector<PowPrecomputed> pow;
};

// Mines `block` (built on the tip of `store`) on `threads` threads, stores it there as the new tip
// and appends it to `chain`.
inline void mine_onto(storage::ChainStore& store, core::Block block, size_t threads,
                      MinedChain& chain) {
  const auto seed = storage::branch_seed(store, block.header);
  require(seed && seed->has_value(), "seed");
  const auto context =
      pow::randomx_cached_context(*storage::testing::shared_randomx_cache(), (*seed)->span());
  require(context.has_value(), "context");
  const PowPrecomputed pow = mine_in_parallel(block, *context, **seed, threads);
  const auto outcome = storage::submit_block(store, block, storage::testing::kNow, pow);
  require(outcome && outcome->kind == storage::AcceptOutcome::Kind::NewTip, "mined block");
  chain.blocks.push_back(std::move(block));
  chain.pow.push_back(pow);
}

// `count` blocks on genesis, mined on `threads` threads in a builder's store of their own. Block
// h is timed genesis time + 10 s x h + `time_offset`: chains of different offsets share nothing
// but genesis.
inline MinedChain mine_chain(size_t count, size_t threads, uint64_t time_offset = 0) {
  MinedChain chain;
  const auto store = storage::testing::open_memory_test_store();
  require(store != nullptr, "builder store");
  storage::testing::ChainBuilder builder(*store);
  const auto genesis = storage::chain_tip(*store);
  require(genesis.has_value(), "genesis");
  storage::testing::BuildOptions unmined;
  unmined.mined = false;
  for (size_t i = 0; i < count; ++i) {
    const auto tip = storage::chain_tip(*store);
    require(tip.has_value(), "tip");
    unmined.time = genesis->record.header.time + 10 * (tip->record.header.height + 1) + time_offset;
    mine_onto(*store, builder.build(tip->hash, {}, unmined), threads, chain);
  }
  return chain;
}

// Offers every block of the chain, with its hash, to `store`; each must become the new tip.
inline void load_chain(storage::ChainStore& store, const MinedChain& chain) {
  for (size_t i = 0; i < chain.blocks.size(); ++i) {
    const auto outcome =
        storage::submit_block(store, chain.blocks[i], storage::testing::kNow, chain.pow[i]);
    require(outcome && outcome->kind == storage::AcceptOutcome::Kind::NewTip, "loading the chain");
  }
}

}  // namespace kzr::node::bench
