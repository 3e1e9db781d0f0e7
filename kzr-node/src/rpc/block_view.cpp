/*
 * Builds the JSON for block listings and single blocks from the chain store. blocks_json walks
 * heights downward from the tip or a given height. block_json resolves an id to a stored block,
 * then works out whether it is on the main chain, its fees, size and successor, and the
 * per-transaction views through tx_json. Store errors become their API failure, and a missing
 * block is a 404.
 */
#include <algorithm>

#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/node/rpc/chain_reads.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/storage/queries.h"

namespace kzr::node::rpc {

using nlohmann::json;

namespace {

// This default applies when no limit is given; kMaxBlocks caps any limit that is given.
constexpr uint64_t kDefaultBlocks = 20;
constexpr uint64_t kMaxBlocks = 100;

ApiFailure block_not_found() { return ApiFailure{.status = 404, .message = "block not found"}; }

json block_list_entry(ChainReader& reader, const storage::MainBlockSummary& block) {
  // The miner is the address of the coinbase's first output lock, and null when there are no
  // outputs. The reward is null when the outputs' sum overflows.
  const core::Transaction& first = block.coinbase_tx;
  const auto reward = output_sum(first);
  return json{
      {"difficulty", difficulty_of_bits(block.header.bits)},
      {"hash", block.hash.to_hex()},
      {"height", block.header.height},
      {"miner",
       first.outputs.empty() ? json(nullptr) : json(reader.address_of(first.outputs.front().lock))},
      {"reward", reward ? json(*reward) : json(nullptr)},
      {"size", block.size},
      {"timestamp", block.header.time},
      {"txs", block.tx_count},
  };
}

// The stored block an id names: a height on the main chain, else a block hash.
std::expected<core::Block, ApiFailure> block_of_id(const ChainReader& reader, std::string_view id) {
  Hash256 hash;
  // A height is tried first, so any all-digit id that fits in 64 bits (with an optional leading +)
  // is read as a height. A longer all-digit id overflows parse_height and falls through to the hex
  // parse.
  if (const auto height = parse_height(id)) {
    const auto main = storage::main_hash_at(reader.store(), *height);
    if (!main) return std::unexpected(store_failure(main.error()));
    if (!*main) return std::unexpected(block_not_found());
    hash = **main;
  } else if (const auto parsed = Hash256::from_hex(id)) {
    hash = *parsed;
  } else {
    return std::unexpected(ApiFailure{.status = 400, .message = "invalid hash"});
  }
  auto block = storage::block_by_hash(reader.store(), hash);
  if (!block) return std::unexpected(store_failure(block.error()));
  if (!*block) return std::unexpected(block_not_found());
  return std::move(**block);
}

}  // namespace

JsonResult blocks_json(ChainReader& reader, std::optional<uint64_t> limit,
                       std::optional<uint64_t> before) {
  const auto tip = storage::chain_tip(reader.store());
  if (!tip) return std::unexpected(store_failure(tip.error()));
  const uint64_t tip_height = tip->record.header.height;
  const uint64_t count = limit ? std::min(*limit, kMaxBlocks) : kDefaultBlocks;
  // before is exclusive and clamped to the tip. With tip 50, before 10 and no limit, the walk
  // starts at 9 and yields heights 9 down to 0, which is ten blocks.
  const uint64_t start = before ? std::min(saturating_sub(*before, 1), tip_height) : tip_height;

  json blocks = json::array();
  // A height with no stored block is skipped but still uses a step, so fewer than count blocks can
  // come back. The walk stops at 0 because the unsigned height cannot go lower.
  for (uint64_t height = start; blocks.size() < count; --height) {
    const auto block = storage::block_at_height(reader.store(), height);
    if (!block) return std::unexpected(store_failure(block.error()));
    if (*block) blocks.push_back(block_list_entry(reader, **block));
    if (height == 0) break;
  }
  return json{{"blocks", std::move(blocks)}, {"tip", tip_height}};
}

JsonResult block_json(ChainReader& reader, std::string_view id) {
  auto found = block_of_id(reader, id);
  if (!found) return std::unexpected(std::move(found.error()));
  const core::Block& block = *found;
  const core::BlockHeader& header = block.header;

  const auto tip = storage::chain_tip(reader.store());
  if (!tip) return std::unexpected(store_failure(tip.error()));
  const uint64_t tip_height = tip->record.header.height;
  const Hash256 hash = core::block_hash(header);

  // A block counts as main only when its header is indexed and the main chain's hash at that
  // height equals its own.
  bool main_chain = false;
  const auto record = storage::header_by_hash(reader.store(), hash);
  if (!record) return std::unexpected(store_failure(record.error()));
  if (*record) {
    const auto main = storage::main_hash_at(reader.store(), (*record)->header.height);
    if (!main) return std::unexpected(store_failure(main.error()));
    main_chain = *main == hash;
  }

  const BlockRef reference{.height = header.height, .hash = hash};
  json txs = json::array();
  uint64_t fees = 0;
  // Size is recomputed from the header size plus 4 and each transaction's size, added with
  // saturation.
  uint64_t size = core::kHeaderSize + 4;
  for (const core::Transaction& tx : block.txs) {
    json object = tx_json(reader, tx, reference, tip_height);
    // Only a fee that tx_json gave as an unsigned number is summed. Indexing with [] on this
    // non-const object adds a null fee where none was present.
    if (const json& fee = object["fee"]; fee.is_number_unsigned()) {
      fees = saturating_add(fees, fee.get<uint64_t>());
    }
    size = saturating_add(size, core::tx_size(tx));
    txs.push_back(std::move(object));
  }

  json next = nullptr;
  if (main_chain) {
    // next is looked up only for main-chain blocks and stays null when there is no block above.
    const auto after = storage::main_hash_at(reader.store(), header.height + 1);
    if (!after) return std::unexpected(store_failure(after.error()));
    if (*after) next = (*after)->to_hex();
  }

  return json{
      {"bits", bits_hex(header.bits)},
      {"confirmations", main_chain ? confirmations_at(tip_height, header.height) : 0},
      {"difficulty", difficulty_of_bits(header.bits)},
      {"fees", fees},
      {"hash", hash.to_hex()},
      {"height", header.height},
      {"main_chain", main_chain},
      {"merkle_root", header.merkle_root.to_hex()},
      {"next", std::move(next)},
      {"nonce", header.nonce},
      {"prev", header.prev_hash.to_hex()},
      {"size", size},
      {"subsidy", consensus::block_subsidy(header.height)},
      {"timestamp", header.time},
      {"txs", std::move(txs)},
      {"version", header.version},
  };
}

}  // namespace kzr::node::rpc
