#include "kzr/node/block_template.h"

#include <algorithm>

namespace kzr::node {

core::Transaction build_coinbase(uint64_t height, std::span<const Payout> payouts,
                                 std::string_view tag) {
  core::Transaction coinbase;
  coinbase.version = 1;
  coinbase.kind = core::TxKind::Coinbase;
  coinbase.height = height;
  const std::string_view kept = tag.substr(0, std::min(tag.size(), COINBASE_TAG_MAX));
  coinbase.extra.assign(kept.begin(), kept.end());
  for (const Payout& payout : payouts) {
    if (payout.value == 0) continue;
    coinbase.outputs.push_back(
        core::TxOut{.value = payout.value, .lock = payout.lock, .lock_height = 0, .lock_time = 0});
  }
  return coinbase;
}

}  // namespace kzr::node
