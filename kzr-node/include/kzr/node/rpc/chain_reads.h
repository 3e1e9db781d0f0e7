// The answers of the public chain reads, built from the chain database, the memory pool and the
// node's network: the transaction object and its parts, the transaction view, the block list and
// the block view, the search, the address view and the address check.
//
// A builder answers its JSON object, or the status and text the route answers with instead
// (`ApiFailure`: 400 for bad input, 404 for what is not there, 500 with a chain database error's
// text). Every chain database read is one short read transaction of its own, so one answer may
// mix two tips; counts that subtract heights saturate at 0 and sums saturate, so such a mix never
// wraps. The memory pool's lock is taken only for a lookup or one step of the address view, never
// across a chain database read and never together with another lock of the node.
//
// A `ChainReader` serves one request on one thread: it remembers every `transaction_by_id` answer
// it got, so a block whose transactions spend one earlier transaction reads that one once.
// Builders block on the store: the handlers run them on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kzr/core/params.h"
#include "kzr/core/tx.h"
#include "kzr/node/guarded.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/node/mempool.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/error.h"
#include "kzr/storage/records.h"

namespace kzr::node::rpc {

// The status and error text a route answers with in place of its object.
struct ApiFailure {
  unsigned status = 500;
  std::string message;

  friend bool operator==(const ApiFailure&, const ApiFailure&) = default;
};

using JsonResult = std::expected<nlohmann::json, ApiFailure>;

// 500 with the chain database error's text.
[[nodiscard]] ApiFailure store_failure(const storage::StoreError& error);

using FoundTx = std::pair<core::Transaction, storage::TxLocation>;

class ChainReader {
 public:
  ChainReader(const storage::ChainStore& store, const Guarded<Mempool>& mempool,
              core::Network network)
      : store_(store), mempool_(mempool), network_(network) {}
  ChainReader(const ChainReader&) = delete;
  ChainReader& operator=(const ChainReader&) = delete;

  [[nodiscard]] const storage::ChainStore& store() const { return store_; }
  [[nodiscard]] const Guarded<Mempool>& mempool() const { return mempool_; }
  [[nodiscard]] core::Network network() const { return network_; }

  // `transaction_by_id`, read once per txid for the life of the reader (a failure is not kept
  // and is read again next time). Null when the transaction index does not hold the txid; the
  // pointer stays valid as long as the reader.
  [[nodiscard]] std::expected<const FoundTx*, storage::StoreError> transaction(const Hash256& txid);

  // The address of a lock on the node's network (each lock encoded once per reader).
  [[nodiscard]] const std::string& address_of(const core::Lock& lock);

 private:
  const storage::ChainStore& store_;
  const Guarded<Mempool>& mempool_;
  core::Network network_;
  HashMap<Hash256, std::optional<FoundTx>> transactions_;
  // By lock hash, one text per lock kind.
  HashMap<Hash256, std::array<std::string, 2>> addresses_;
};

// The block a transaction is shown in.
struct BlockRef {
  uint64_t height = 0;
  Hash256 hash;
};

// The input objects of `tx`; every spent output found (in the chain, else in the pool) adds its
// value to `input_sum`, saturating.
[[nodiscard]] nlohmann::json tx_inputs_json(ChainReader& reader, const core::Transaction& tx,
                                            uint64_t& input_sum);
// The output objects of `tx` (whose txid is `txid`); an output not in the unspent-output set
// shows `spent` true when the transaction is shown in a block.
[[nodiscard]] nlohmann::json tx_outputs_json(ChainReader& reader, const core::Transaction& tx,
                                             const Hash256& txid, bool in_block);
// The transaction object. `tip_height` is the tip the caller read; without it the tip is read
// here (a failed read counts as height 0). Never fails.
[[nodiscard]] nlohmann::json tx_json(ChainReader& reader, const core::Transaction& tx,
                                     std::optional<BlockRef> block,
                                     std::optional<uint64_t> tip_height = std::nullopt);

// GET /api/tx/{txid}: the transaction object of a confirmed transaction, or the pending object
// of a pool entry. 400 "invalid hash", 404 "transaction not found".
[[nodiscard]] JsonResult tx_view_json(ChainReader& reader, std::string_view txid_text);

// GET /api/blocks: newest first from `before` − 1 (or the tip), at most `limit` (20 when not
// given, never more than 100) main-chain blocks.
[[nodiscard]] JsonResult blocks_json(ChainReader& reader, std::optional<uint64_t> limit,
                                     std::optional<uint64_t> before);

// GET /api/block/{id}: a block by height (`parse_height`) or by hash, with all its transactions.
// 400 "invalid hash", 404 "block not found".
[[nodiscard]] JsonResult block_json(ChainReader& reader, std::string_view id);

// GET /api/search/{q} on the text already trimmed: a block height, an address of any network, a
// block hash or a txid (chain or pool). 404 "nothing found".
[[nodiscard]] JsonResult search_json(ChainReader& reader, std::string_view trimmed);

// The most rows of unspent outputs a request marked `Public` gets.
inline constexpr size_t kPublicUtxoRows = 100;
// The most history rows of an address.
inline constexpr uint64_t kAddressHistoryLimit = 100;

// "immature", "locked" or "spendable": the class of an unspent output seen from the next block,
// of height `next_height`, whose time must exceed `median_time_past`.
[[nodiscard]] std::string_view utxo_status(const consensus::UtxoEntry& entry, uint64_t next_height,
                                           uint64_t median_time_past, uint64_t coinbase_maturity);

// GET /api/address/{addr}: balance, unspent outputs (the first 100 for a `Public` request), pool
// activity and the newest 100 history rows of an address of the node's network. 400 with the
// address error's text.
[[nodiscard]] JsonResult address_json(ChainReader& reader, std::string_view text, bool is_public);

// GET /api/validate-address/{addr}: whether the text is an address of `network`. Never fails.
[[nodiscard]] nlohmann::json validate_address_json(core::Network network, std::string_view text);

}  // namespace kzr::node::rpc
