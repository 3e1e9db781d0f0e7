/*
 * Builds a mining template: a coinbase paying the block subsidy plus collected fees to one lock,
 * followed by mempool transactions chosen up to TEMPLATE_TX_BYTES, under a header that extends the
 * current tip. `build_block_template` reads the next-block context first, holds the pool lock only
 * while selecting, sums the selected fees and hands a single payout to `build_coinbase`. The
 * merkle root is computed only after the coinbase and the selected transactions are in their final
 * order.
 */
#include "kzr/node/block_template.h"

#include <algorithm>
#include <utility>

#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/storage/error.h"
#include "kzr/storage/queries.h"

namespace kzr::node {

core::Transaction build_coinbase(uint64_t height, std::span<const Payout> payouts,
                                 std::string_view tag) {
  core::Transaction coinbase;
  coinbase.version = 1;
  coinbase.kind = core::TxKind::Coinbase;
  coinbase.height = height;
  // The tag is cut to at most COINBASE_TAG_MAX bytes; a shorter tag is kept whole, and an empty
  // one leaves `extra` empty.
  const std::string_view kept = tag.substr(0, std::min(tag.size(), COINBASE_TAG_MAX));
  coinbase.extra.assign(kept.begin(), kept.end());
  for (const Payout& payout : payouts) {
    // Zero-value payouts get no output, so a coinbase whose payouts are all zero has no outputs at
    // all.
    if (payout.value == 0) continue;
    coinbase.outputs.push_back(
        core::TxOut{.value = payout.value, .lock = payout.lock, .lock_height = 0, .lock_time = 0});
  }
  return coinbase;
}

std::expected<BlockTemplate, std::string> build_block_template(const storage::ChainStore& store,
                                                               Guarded<Mempool>& pool,
                                                               const core::Lock& payout,
                                                               std::string_view tag,
                                                               const Clock& now) {
  const auto context = storage::next_block_context(store);
  if (!context) return std::unexpected(storage::store_error_fmt(context.error()));
  std::vector<MempoolEntry> selected = pool.lock()->select_for_block(TEMPLATE_TX_BYTES);

  uint64_t fees = 0;
  for (const MempoolEntry& entry : selected) fees += entry.fee;
  // One payout carries the whole reward: the subsidy for the new height plus the sum of the
  // selected fees.
  const Payout reward[] = {{payout, consensus::block_subsidy(context->height) + fees}};

  BlockTemplate out;
  core::Block& block = out.block;
  block.txs.reserve(selected.size() + 1);
  block.txs.push_back(build_coinbase(context->height, reward, tag));
  // The selected entries are emptied of their transactions here; `selected` is not read again.
  for (MempoolEntry& entry : selected) block.txs.push_back(std::move(entry.tx));
  // The time is raised to `context->min_time` when the clock is behind it; the nonce starts at 0.
  block.header = core::BlockHeader{.version = 1,
                                   .height = context->height,
                                   .prev_hash = context->tip_hash,
                                   .merkle_root = core::merkle_root(block.txs),
                                   .time = std::max(now(), context->min_time),
                                   .bits = context->bits,
                                   .nonce = 0};
  out.seed_hash = context->seed_hash;
  out.fees = fees;
  return out;
}

}  // namespace kzr::node
