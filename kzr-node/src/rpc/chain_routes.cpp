/*
 * Serves the public chain endpoints and builds the node status answer. status_json reads the tip,
 * the peer counts and the mempool once each and assembles the fields in key order. handle_status
 * and handle_validate_address answer on the calling coroutine. The block, transaction, address and
 * search handlers go through respond_heavy, so their store reads run on the blocking pool with a
 * ChainReader made there; respond turns each result or failure into an HTTP response.
 */
#include "kzr/node/rpc/chain_routes.h"

#include "kzr/node/node.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/extract_input.h"
#include "kzr/node/rpc/inputs.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/secrets.h"
#include "kzr/storage/queries.h"

namespace kzr::node::rpc {

using nlohmann::json;

JsonResult status_json(Node& node, ApiState& state) {
  const storage::ChainStore& store = *node.chain;
  const auto tip = storage::chain_tip(store);
  if (!tip) return std::unexpected(store_failure(tip.error()));
  const p2p::PeerCounts peers = node.peer_table.counts();
  // The mempool lock is held only for the two reads in the block below and is released before the
  // answer is built.
  uint64_t mempool_txs = 0;
  uint64_t mempool_bytes = 0;
  {
    const auto pool = node.mempool.lock();
    mempool_txs = pool->size();
    mempool_bytes = pool->total_bytes();
  }
  const core::BlockHeader& header = tip->record.header;
  json status = json::object();
  // Filling the underlying object directly lets put append with a hint. A key out of order would
  // still land in its place, only without the benefit of the hint.
  auto& fields = status.get_ref<json::object_t&>();
  const auto put = [&fields](std::string_view key, json value) {
    fields.emplace_hint(fields.end(), key, std::move(value));
  };
  // In key order, so that every insertion lands at the end of the map.
  put("bits", bits_hex(header.bits));
  put("chainwork", u256_hex(tip->record.work));
  put("difficulty", difficulty_of_bits(header.bits));
  // Over the tip read above: one read of the tip per answer, and an estimate that always belongs
  // to the `tip` it is shown with.
  put("est_network_hashrate",
      est_network_hashrate(store, state.hashrate, tip->hash, header.height));
  put("genesis", store.genesis_hash().to_hex());
  put("height", header.height);
  put("mainnet_enabled", false);
  put("mempool_bytes", mempool_bytes);
  put("mempool_txs", mempool_txs);
  put("mined", tip->mined);
  put("name", "VORKAN");
  put("network", core::network_name(node.config.network));
  put("node_time", state.clock());
  put("orphans", storage::orphan_count(store));
  put("peers_inbound", peers.inbound);
  put("peers_outbound", peers.outbound);
  put("pow", "RandomX");
  put("signature_scheme", "ML-DSA-87 (FIPS 204)");
  put("supply", tip->supply);
  put("symbol", "KZR");
  put("target_block_time", store.params().target_block_time);
  put("tip", tip->hash.to_hex());
  put("tip_time", header.time);
  // This subtraction saturates, so a clock reading earlier than started_at gives an uptime of 0
  // instead of wrapping.
  put("uptime", saturating_sub(state.clock(), node.started_at));
  put("version", "0.1.0");
  return status;
}

ChainReader chain_reader(const Node& node) {
  return ChainReader(*node.chain, node.mempool, node.config.network);
}

namespace {

HttpResponse respond(const JsonResult& result) {
  // A failure keeps its own status and message; a success becomes the JSON answer.
  if (!result) return api_error(result.error().status, result.error().message);
  return json_response(*result);
}

// Builds the answer on the node's blocking pool.
template <typename Build>
asio::awaitable<HttpResponse> respond_heavy(std::shared_ptr<Node> node, Build build) {
  // The reader is made inside the job, so it is built on the pool thread. Capturing node keeps the
  // node alive until the job ends.
  auto job = [node, build = std::move(build)]() mutable {
    ChainReader reader = chain_reader(*node);
    return respond(build(reader));
  };
  co_return co_await respond_blocking(*node->runtime.blocking, std::move(job));
}

}  // namespace

asio::awaitable<HttpResponse> handle_status(ApiContext context, HttpRequest) {
  // The status is built inline on the handler's coroutine, without the blocking pool.
  co_return respond(status_json(*context.node, *context.state));
}

asio::awaitable<HttpResponse> handle_blocks(ApiContext context, HttpRequest request) {
  auto query = query_string<BlocksQuery>(request);
  if (!query) co_return std::move(query.error());
  // limit and before pass through unchanged; blocks_json applies the default and the cap.
  auto build = [query = *query](ChainReader& reader) {
    return blocks_json(reader, query.limit, query.before);
  };
  co_return co_await respond_heavy(context.node, std::move(build));
}

asio::awaitable<HttpResponse> handle_block(ApiContext context, HttpRequest request) {
  auto id = path_segment(request, "id");
  if (!id) co_return std::move(id.error());
  auto build = [id = std::move(*id)](ChainReader& reader) { return block_json(reader, id); };
  co_return co_await respond_heavy(context.node, std::move(build));
}

asio::awaitable<HttpResponse> handle_tx(ApiContext context, HttpRequest request) {
  auto txid = path_segment(request, "txid");
  if (!txid) co_return std::move(txid.error());
  auto build = [txid = std::move(*txid)](ChainReader& reader) {
    return tx_view_json(reader, txid);
  };
  co_return co_await respond_heavy(context.node, std::move(build));
}

asio::awaitable<HttpResponse> handle_address(ApiContext context, HttpRequest request) {
  auto address = path_segment(request, "addr");
  if (!address) co_return std::move(address.error());
  // is_public is copied out of the request here, because only the reader reaches the job, not the
  // request.
  auto build = [address = std::move(*address), is_public = request.is_public](ChainReader& reader) {
    return address_json(reader, address, is_public);
  };
  co_return co_await respond_heavy(context.node, std::move(build));
}

asio::awaitable<HttpResponse> handle_validate_address(ApiContext context, HttpRequest request) {
  auto address = path_segment(request, "addr");
  if (!address) co_return std::move(address.error());
  // Checking an address needs only the configured network, so no reader or pool is used.
  co_return json_response(validate_address_json(context.node->config.network, *address));
}

asio::awaitable<HttpResponse> handle_search(ApiContext context, HttpRequest request) {
  auto text = path_segment(request, "q");
  if (!text) co_return std::move(text.error());
  auto build = [text = std::move(*text)](ChainReader& reader) -> JsonResult {
    // The segment is UTF-8 already (the extractor refuses anything else).
    const std::string_view trimmed = trim_unicode_space(text).value_or(std::string_view());
    return search_json(reader, trimmed);
  };
  co_return co_await respond_heavy(context.node, std::move(build));
}

}  // namespace kzr::node::rpc
