// Block templates: a complete candidate block on the current tip, lacking only a nonce that
// meets the target.
//
// A template's coinbase pays the block reward (the height's subsidy plus the fees of the chosen
// pool transactions) to one payout lock; the pool's block selection fills the rest of the block
// within TEMPLATE_TX_BYTES, parents first. The header carries version 1, the next height, the
// tip as parent, the merkle root over the transactions' wtxids, the current time raised to the
// earliest time the next block may carry, the required bits and nonce 0.
//
// Builders keep no state. Any thread may call them; `build_block_template` locks the memory
// pool only around the selection, and reads the chain in its own read transaction before that,
// so a block connected in between can leave the template outdated (its parent, height and seed
// still agree with each other). Callers decide when to rebuild.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/tx.h"
#include "kzr/crypto/hash.h"
#include "kzr/node/clock.h"
#include "kzr/node/guarded.h"
#include "kzr/node/mempool.h"
#include "kzr/storage/chain_store.h"

namespace kzr::node {

// The byte budget of the pool transactions in a template: the block limit less 65,536 bytes.
inline constexpr uint64_t TEMPLATE_TX_BYTES = 3'934'464;
// How many bytes of the coinbase tag the coinbase keeps.
inline constexpr size_t COINBASE_TAG_MAX = 64;
inline constexpr std::string_view kEmbeddedMinerTag = "KZR embedded miner";
inline constexpr std::string_view kExternalMinerTag = "KZR external miner";

struct BlockTemplate {
  core::Block block;          // header (nonce 0) and transactions, the coinbase first
  crypto::Hash256 seed_hash;  // the RandomX key the block's proof of work is computed under
  uint64_t fees = 0;          // the fees of the pool transactions in `block`, atoms

  friend bool operator==(const BlockTemplate&, const BlockTemplate&) = default;
};

struct Payout {
  core::Lock lock;
  uint64_t value = 0;  // atoms
};

// The coinbase of a block at `height`: version 1, the first COINBASE_TAG_MAX bytes of `tag` as
// its extra bytes (cut at a byte count), no inputs, one output per payout of non-zero value in
// payout order (lock height and lock time 0), no witnesses.
[[nodiscard]] core::Transaction build_coinbase(uint64_t height, std::span<const Payout> payouts,
                                               std::string_view tag);

// A template on the store's tip paying the reward to `payout`, with `tag` in the coinbase; `now`
// gives the current Unix time. The only failure is the chain database's, as its message text.
[[nodiscard]] std::expected<BlockTemplate, std::string> build_block_template(
    const storage::ChainStore& store, Guarded<Mempool>& pool, const core::Lock& payout,
    std::string_view tag, const Clock& now = unix_now);

}  // namespace kzr::node
