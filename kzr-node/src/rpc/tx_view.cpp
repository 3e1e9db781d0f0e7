/*
 * Builds the JSON view of one transaction, confirmed or pending. ChainReader memoises transaction
 * lookups and formatted addresses for as long as one reader lives, so repeated inputs reach the
 * store once. spent_output resolves an input from the chain first and the mempool second.
 * tx_view_json looks in the chain, then in the mempool; tx_json assembles inputs, outputs, fee,
 * status and sizes, and the mempool path adds the entry's own fee, rate and timing.
 */
#include "kzr/core/address.h"
#include "kzr/core/ids.h"
#include "kzr/core/utf8.h"
#include "kzr/crypto/hex.h"
#include "kzr/node/rpc/chain_reads.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/storage/queries.h"

namespace kzr::node::rpc {

using nlohmann::json;

ApiFailure store_failure(const storage::StoreError& error) {
  return ApiFailure{.status = 500, .message = storage::store_error_fmt(error)};
}

// Both hits and misses are cached, so a stored empty result answers nullptr later without reaching
// the store. A store error is returned and nothing is cached, so the next call retries.
std::expected<const FoundTx*, storage::StoreError> ChainReader::transaction(const Hash256& txid) {
  if (const auto known = transactions_.find(txid); known != transactions_.end()) {
    return known->second ? &*known->second : nullptr;
  }
  auto found = storage::transaction_by_id(store_, txid);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& kept = transactions_.emplace(txid, std::move(*found)).first->second;
  return kept ? &*kept : nullptr;
}

const std::string& ChainReader::address_of(const core::Lock& lock) {
  // Addresses are cached per lock hash and per lock kind; an empty string marks a slot not yet
  // formatted.
  std::string& text = addresses_[lock.hash][static_cast<size_t>(lock.kind)];
  if (text.empty()) {
    text = core::format_address(
        core::Address{.kind = lock.kind, .hash = lock.hash, .network = network_});
  }
  return text;
}

namespace {

// The output an outpoint names: in the chain, else among the pool's entries.
std::optional<core::TxOut> spent_output(ChainReader& reader, const core::OutPoint& input) {
  // An index past the chain transaction's outputs, or a store error, falls through to the mempool
  // rather than failing.
  if (const auto found = reader.transaction(input.txid.hash); found && *found != nullptr) {
    const auto& outputs = (*found)->first.outputs;
    if (input.vout < outputs.size()) return outputs[input.vout];
  }
  // The pool stays locked only for this lookup, and the output is copied out before the lock is
  // released.
  const auto pool = reader.mempool().lock();
  const auto entry = pool->entries().find(input.txid.hash);
  if (entry == pool->entries().end() || input.vout >= entry->second.tx.outputs.size()) {
    return std::nullopt;
  }
  return entry->second.tx.outputs[input.vout];
}

}  // namespace

json tx_inputs_json(ChainReader& reader, const core::Transaction& tx, uint64_t& input_sum) {
  json inputs = json::array();
  for (const core::OutPoint& input : tx.inputs) {
    json row = {{"txid", input.txid.hash.to_hex()}, {"vout", input.vout}};
    // An input whose output cannot be found gets null address and value, and adds nothing to
    // input_sum.
    if (const auto spent = spent_output(reader, input)) {
      input_sum = saturating_add(input_sum, spent->value);
      row["address"] = reader.address_of(spent->lock);
      row["value"] = spent->value;
    } else {
      row["address"] = nullptr;
      row["value"] = nullptr;
    }
    inputs.push_back(std::move(row));
  }
  return inputs;
}

json tx_outputs_json(ChainReader& reader, const core::Transaction& tx, const Hash256& txid,
                     bool in_block) {
  json outputs = json::array();
  for (uint32_t n = 0; n < tx.outputs.size(); ++n) {
    const core::TxOut& out = tx.outputs[n];
    const auto unspent =
        storage::utxo_entry(reader.store(), core::OutPoint{.txid = {txid}, .vout = n});
    // An output with a present UTXO entry is unspent. Otherwise it counts as spent only for a
    // transaction in a block, so a pending transaction's outputs read as unspent. A store error is
    // treated like a missing entry.
    const bool spent = unspent && unspent->has_value() ? false : in_block;
    outputs.push_back(json{{"address", reader.address_of(out.lock)},
                           {"lock_kind", lock_kind_name(out.lock.kind)},
                           {"n", n},
                           {"spent", spent},
                           {"unlock_height", out.lock_height},
                           {"unlock_time", out.lock_time},
                           {"value", out.value}});
  }
  return outputs;
}

json tx_json(ChainReader& reader, const core::Transaction& tx, std::optional<BlockRef> block,
             std::optional<uint64_t> tip_height) {
  // When the caller gives no tip height it is read here, and 0 is used if that read fails.
  if (!tip_height) {
    const auto tip = storage::chain_tip(reader.store());
    tip_height = tip ? tip->record.header.height : 0;
  }
  const Hash256 id = core::txid(tx);
  uint64_t input_sum = 0;
  json object = {{"inputs", tx_inputs_json(reader, tx, input_sum)}};
  const uint64_t total_out = output_sum(tx).value_or(0);
  object["outputs"] = tx_outputs_json(reader, tx, id, block.has_value());
  object["total_out"] = total_out;
  // Only Regular transactions get a fee, and only when the inputs found cover the outputs. Other
  // kinds, or input_sum below total_out, give null instead of a wrapped subtraction.
  if (tx.kind == core::TxKind::Regular && input_sum >= total_out) {
    object["fee"] = input_sum - total_out;
  } else {
    object["fee"] = nullptr;
  }
  object["status"] = block ? "confirmed" : "pending";
  object["block_height"] = block ? json(block->height) : json(nullptr);
  object["block_hash"] = block ? json(block->hash.to_hex()) : json(nullptr);
  object["confirmations"] = block ? confirmations_at(*tip_height, block->height) : 0;
  // Non-regular transactions show their extra bytes as text, with invalid UTF-8 replaced.
  object["extra"] =
      tx.kind == core::TxKind::Regular ? json(nullptr) : json(core::utf8_lossy(tx.extra));
  object["signature_alg"] = tx.witnesses.empty() ? json(nullptr) : json("ML-DSA-87");
  object["size"] = core::tx_size(tx);
  object["kind"] = tx_kind_name(tx.kind);
  object["txid"] = id.to_hex();
  object["wtxid"] = core::wtxid(tx).to_hex();
  return object;
}

JsonResult tx_view_json(ChainReader& reader, std::string_view txid_text) {
  const auto txid = Hash256::from_hex(txid_text);
  // A txid that is not valid hex answers 400 before any lookup.
  if (!txid) return std::unexpected(ApiFailure{.status = 400, .message = "invalid hash"});
  const auto found = reader.transaction(*txid);
  if (!found) return std::unexpected(store_failure(found.error()));
  if (*found != nullptr) {
    const auto& [tx, location] = **found;
    return tx_json(reader, tx, BlockRef{.height = location.height, .hash = location.block_hash});
  }

  // The entry is copied and the descendant count taken under one lock. That lock is released
  // before tx_json, which locks the pool again through spent_output.
  std::optional<MempoolEntry> entry;
  size_t descendants = 0;
  {
    const auto pool = reader.mempool().lock();
    if (const auto it = pool->entries().find(*txid); it != pool->entries().end()) {
      entry = it->second;
      descendants = pool->descendants(*txid).size();
    }
  }
  if (!entry) return std::unexpected(ApiFailure{.status = 404, .message = "transaction not found"});
  json object = tx_json(reader, entry->tx, std::nullopt);
  // The mempool entry's fee replaces the one tx_json computed from the inputs.
  object["fee"] = entry->fee;
  object["fee_per_kb"] = fee_rate(entry->fee, entry->size);
  object["first_seen"] = entry->first_seen;
  object["hex"] = crypto::to_hex(core::encode_tx(entry->tx));
  // Reports one less than the size descendants() returns, and 0 when that is empty.
  object["mempool_descendants"] = descendants > 0 ? descendants - 1 : 0;
  return object;
}

}  // namespace kzr::node::rpc
