/*
 * Builds the JSON answers for address lookups, address validation and search. address_json parses
 * the address for the reader's network and reads the next-block context and the confirmed outputs
 * of its lock. Then, under one hold of the mempool lock, it classifies each output, sums the
 * balance and gathers the pending rows, and last it lists recent history from the chain store.
 * utxo_status decides each output's status from coinbase maturity, lock height and median time
 * past. Store errors become ApiFailure results; a bad address gives 400 and an unmatched search
 * gives 404.
 */
#include <set>

#include "kzr/core/address.h"
#include "kzr/node/rpc/chain_reads.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/storage/queries.h"

namespace kzr::node::rpc {

using nlohmann::json;

std::string_view utxo_status(const consensus::UtxoEntry& entry, uint64_t next_height,
                             uint64_t median_time_past, uint64_t coinbase_maturity) {
  // Example: a coinbase at height 10 with maturity 100 is immature while next_height is below 110,
  // and from 110 on only the lock checks apply.
  if (entry.coinbase && next_height < saturating_add(entry.height, coinbase_maturity)) {
    return "immature";
  }
  if (next_height < entry.out.lock_height || median_time_past < entry.out.lock_time) {
    return "locked";
  }
  return "spendable";
}

namespace {

struct Balance {
  uint64_t immature = 0;
  uint64_t locked = 0;
  uint64_t spendable = 0;
  uint64_t pending_incoming = 0;
  uint64_t pending_outgoing = 0;

  void add(std::string_view status, uint64_t value) {
    // Any status other than immature or locked is summed as spendable.
    uint64_t& sum = status == "immature" ? immature : status == "locked" ? locked : spendable;
    sum = saturating_add(sum, value);
  }

  [[nodiscard]] json to_json() const {
    // Confirmed adds all three sums, so outputs already spent in the mempool are still counted
    // here and are also reported in pending_outgoing.
    return json{{"confirmed", saturating_add(saturating_add(spendable, immature), locked)},
                {"immature", immature},
                {"locked", locked},
                {"pending_incoming", pending_incoming},
                {"pending_outgoing", pending_outgoing},
                {"spendable", spendable}};
  }
};

// What the memory pool adds to the address view, read under one hold of its lock.
struct PoolPart {
  json utxos = json::array();
  json pending_txs = json::array();
  json unconfirmed_utxos = json::array();
};

PoolPart read_pool_part(const Mempool& pool, const core::Lock& lock,
                        const std::vector<consensus::UtxoRecord>& outputs, uint64_t next_height,
                        uint64_t median_time_past, uint64_t maturity, bool is_public,
                        Balance& balance) {
  PoolPart part;
  std::set<Hash256> spenders;
  for (const auto& [out_point, entry] : outputs) {
    const std::string_view status = utxo_status(entry, next_height, median_time_past, maturity);
    balance.add(status, entry.out.value);
    const auto spender = pool.spenders().find(out_point);
    const bool spent_in_mempool = spender != pool.spenders().end();
    if (spent_in_mempool) {
      // A spent output still counts under its status above; the spending transaction is collected
      // so that its row appears in pending_txs.
      balance.pending_outgoing = saturating_add(balance.pending_outgoing, entry.out.value);
      spenders.insert(spender->second);
    }
    // Public views stop adding rows at kPublicUtxoRows but keep summing the balance over every
    // output; the caller compares the row count with the output count to set utxos_truncated.
    if (is_public && part.utxos.size() >= kPublicUtxoRows) continue;
    part.utxos.push_back(json{{"coinbase", entry.coinbase},
                              {"confirmations", saturating_sub(next_height, entry.height)},
                              {"height", entry.height},
                              {"spent_in_mempool", spent_in_mempool},
                              {"status", status},
                              {"txid", out_point.txid.hash.to_hex()},
                              {"unlock_height", entry.out.lock_height},
                              {"unlock_time", entry.out.lock_time},
                              {"value", entry.out.value},
                              {"vout", out_point.vout}});
  }
  for (json& row : mempool_tx_rows(pool, spenders)) part.pending_txs.push_back(std::move(row));
  for (const auto& [out_point, out] : pool.outputs_to_address(lock)) {
    part.unconfirmed_utxos.push_back(json{{"confirmations", 0},
                                          {"txid", out_point.txid.hash.to_hex()},
                                          {"unlock_height", out.lock_height},
                                          {"unlock_time", out.lock_time},
                                          {"value", out.value},
                                          {"vout", out_point.vout}});
  }
  // Sums every mempool output paying this lock, including change from a pending transaction that
  // spends the lock's own outputs.
  for (const auto& [txid, entry] : pool.entries()) {
    for (const core::TxOut& out : entry.tx.outputs) {
      if (out.lock == lock) {
        balance.pending_incoming = saturating_add(balance.pending_incoming, out.value);
      }
    }
  }
  return part;
}

// The newest history rows of the lock, one per transaction.
std::expected<json, ApiFailure> history_rows(ChainReader& reader, const core::Lock& lock,
                                             uint64_t next_height) {
  // The limit applies to history entries, so several entries for one transaction leave fewer rows.
  const auto entries = storage::history_by_lock(reader.store(), lock.hash, kAddressHistoryLimit);
  if (!entries) return std::unexpected(store_failure(entries.error()));
  json rows = json::array();
  std::set<Hash256> seen;
  for (const storage::LockHistoryEntry& entry : *entries) {
    // Only the first entry of each transaction makes a row; later entries for the same txid are
    // skipped.
    if (!seen.insert(entry.txid).second) continue;
    const auto found = reader.transaction(entry.txid);
    if (!found) return std::unexpected(store_failure(found.error()));
    // A transaction the reader cannot find is skipped rather than failing the whole answer.
    if (*found == nullptr) continue;
    // The reader's later lookups leave this entry where it is.
    const FoundTx& tx = **found;
    uint64_t received = 0;
    for (const core::TxOut& out : tx.first.outputs) {
      if (out.lock == lock) received = saturating_add(received, out.value);
    }
    uint64_t sent = 0;
    for (const core::OutPoint& input : tx.first.inputs) {
      // Sent sums the previous outputs of this lock that the inputs spend; a missing previous
      // transaction or an out-of-range vout adds nothing.
      const auto spent = reader.transaction(input.txid.hash);
      if (!spent) return std::unexpected(store_failure(spent.error()));
      if (*spent == nullptr) continue;
      const auto& outputs = (*spent)->first.outputs;
      if (input.vout < outputs.size() && outputs[input.vout].lock == lock) {
        sent = saturating_add(sent, outputs[input.vout].value);
      }
    }
    rows.push_back(json{{"block", tx.second.block_hash.to_hex()},
                        {"confirmations", saturating_sub(next_height, entry.height)},
                        {"height", entry.height},
                        {"kind", tx_kind_name(tx.first.kind)},
                        {"net", net_amount(received, sent)},
                        {"received", received},
                        {"sent", sent},
                        {"txid", entry.txid.to_hex()}});
  }
  return rows;
}

}  // namespace

JsonResult address_json(ChainReader& reader, std::string_view text, bool is_public) {
  const auto address = core::parse_address_on(text, reader.network());
  if (!address) {
    return std::unexpected(ApiFailure{.status = 400, .message = core::to_string(address.error())});
  }
  const core::Lock lock = address->lock();

  const auto context = storage::next_block_context(reader.store());
  if (!context) return std::unexpected(store_failure(context.error()));
  // Height of the block that would come next, so confirmations are next_height minus the output's
  // height, and tip_height is this minus one, floored at 0.
  const uint64_t next_height = context->height;
  const auto outputs = storage::utxos_by_lock(reader.store(), lock.hash);
  if (!outputs) return std::unexpected(store_failure(outputs.error()));

  Balance balance;
  PoolPart pool_part;
  {
    // The mempool lock is held only for the pool part and is released before the history reads.
    const auto pool = reader.mempool().lock();
    pool_part = read_pool_part(*pool, lock, *outputs, next_height, context->median_time_past,
                               reader.store().params().coinbase_maturity, is_public, balance);
  }

  auto history = history_rows(reader, lock, next_height);
  if (!history) return std::unexpected(std::move(history.error()));

  // Fewer rows than outputs happens only when the public row limit cut the list.
  const size_t rows = pool_part.utxos.size();
  return json{
      {"address", reader.address_of(lock)},
      {"balance", balance.to_json()},
      {"history", std::move(*history)},
      {"kind", lock_kind_name(lock.kind)},
      {"pending_txs", std::move(pool_part.pending_txs)},
      {"tip_height", saturating_sub(next_height, 1)},
      {"unconfirmed_utxos", std::move(pool_part.unconfirmed_utxos)},
      {"utxo_count", outputs->size()},
      {"utxos", std::move(pool_part.utxos)},
      {"utxos_truncated", rows < outputs->size()},
  };
}

json validate_address_json(core::Network network, std::string_view text) {
  // Parsed without a network and compared afterwards, so an address for another network is
  // reported as invalid, with an error naming its network while kind and network are still filled
  // in.
  const auto address = core::parse_address(text);
  if (!address) return json{{"error", core::to_string(address.error())}, {"valid", false}};
  const bool own = address->network == network;
  return json{
      {"error", own ? json(nullptr)
                    : json("address is for " + std::string(core::network_name(address->network)))},
      {"kind", lock_kind_name(address->kind)},
      {"network", core::network_name(address->network)},
      {"valid", own},
  };
}

JsonResult search_json(ChainReader& reader, std::string_view trimmed) {
  const auto found = [](std::string id, std::string_view type) -> JsonResult {
    return json{{"id", std::move(id)}, {"type", type}};
  };
  // Search tries a main-chain height first, then an address, then a hash as block header,
  // confirmed transaction and mempool transaction; a number with no main block at that height
  // falls through to the later checks.
  if (const auto height = parse_height(trimmed)) {
    const auto main = storage::main_hash_at(reader.store(), *height);
    if (!main) return std::unexpected(store_failure(main.error()));
    if (*main) return found(std::to_string(*height), "block");
  }
  // Any text that parses as an address on any network is reported without a lookup.
  if (core::parse_address(trimmed)) return found(std::string(trimmed), "address");
  if (const auto hash = Hash256::from_hex(trimmed)) {
    const auto header = storage::has_header(reader.store(), *hash);
    if (!header) return std::unexpected(store_failure(header.error()));
    if (*header) return found(std::string(trimmed), "block");
    const auto tx = reader.transaction(*hash);
    if (!tx) return std::unexpected(store_failure(tx.error()));
    if (*tx != nullptr) return found(std::string(trimmed), "tx");
    // A hash known only to the mempool is still reported as a transaction.
    if (reader.mempool().lock()->contains(*hash)) return found(std::string(trimmed), "tx");
  }
  return std::unexpected(ApiFailure{.status = 404, .message = "nothing found"});
}

}  // namespace kzr::node::rpc
