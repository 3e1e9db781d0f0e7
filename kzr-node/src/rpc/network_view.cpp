/*
 * Builds the JSON answers of the network and difficulty API routes. handle_network reads the
 * node's peer table and P2P listen port in place and hands them to network_json. handle_difficulty
 * parses the query, then runs difficulty_json as a job on the node's blocking runtime, since that
 * job reads the chain store once per height. difficulty_window caps the requested span, with a
 * tighter cap for public requests, before difficulty_json walks the span from its first height up
 * to the tip.
 */
#include "kzr/node/rpc/network_view.h"

#include <algorithm>

#include "kzr/crypto/hex.h"
#include "kzr/node/node.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/extract_input.h"
#include "kzr/node/rpc/response.h"
#include "kzr/storage/queries.h"

namespace kzr::node::rpc {

nlohmann::json network_json(core::Network network, uint16_t p2p_port,
                            std::span<const p2p::PeerInfo> peers) {
  const auto magic = core::network_magic(network);
  nlohmann::json heights = nlohmann::json::array();
  // Heights are listed in the order infos() gave the peers, one per peer, duplicates kept.
  for (const p2p::PeerInfo& peer : peers) heights.push_back(peer.height);
  nlohmann::json out;
  out["magic"] = crypto::to_hex(magic);
  out["network"] = core::network_name(network);
  out["p2p_port"] = p2p_port;
  out["peer_count"] = peers.size();
  out["peer_heights"] = std::move(heights);
  out["transport"] = kTransportText;
  return out;
}

// The window includes both ends, so a tip at or above the window spans window + 1 heights;
// saturating_sub stops the start at 0 for a short chain, e.g. tip 5 with a window of 20 gives {0,
// 5}, six heights. With no limit the default applies uncapped; a given limit is cut to the cap.
HeightWindow difficulty_window(uint64_t tip, std::optional<uint64_t> limit, bool is_public) {
  const uint64_t cap = is_public ? DIFFICULTY_MAX_LIMIT_PUBLIC : DIFFICULTY_MAX_LIMIT;
  const uint64_t window = limit ? std::min(*limit, cap) : DIFFICULTY_DEFAULT_LIMIT;
  return HeightWindow{saturating_sub(tip, window), tip};
}

std::expected<nlohmann::json, storage::StoreError> difficulty_json(const storage::ChainStore& store,
                                                                   std::optional<uint64_t> limit,
                                                                   bool is_public) {
  const auto tip = storage::chain_tip(store);
  if (!tip) return std::unexpected(tip.error());
  const HeightWindow window = difficulty_window(tip->record.header.height, limit, is_public);

  nlohmann::json rows = nlohmann::json::array();
  // Stays empty until the first stored block, so the first row's solve_time is null.
  std::optional<uint64_t> previous_time;
  // The end is tested after each pass, not in the loop condition, so the last height is included
  // and ++height never runs past it, even when it is the largest uint64_t.
  for (uint64_t height = window.first;; ++height) {
    const auto block = storage::block_at_height(store, height);
    if (!block) return std::unexpected(block.error());
    // A height with no stored block adds no row, and the next row's solve_time is measured from
    // the last block found.
    if (*block) {
      const core::BlockHeader& header = (*block)->header;
      nlohmann::json row;
      row["difficulty"] = difficulty_of_bits(header.bits);
      row["height"] = height;
      // Header times need not rise, so the difference is read as signed after a wrapping
      // subtraction: an earlier timestamp gives a negative solve time.
      row["solve_time"] = previous_time
                              ? nlohmann::json(static_cast<int64_t>(header.time - *previous_time))
                              : nlohmann::json(nullptr);
      row["timestamp"] = header.time;
      row["txs"] = (*block)->tx_count;
      rows.push_back(std::move(row));
      previous_time = header.time;
    }
    if (height == window.last) break;
  }
  nlohmann::json out;
  out["blocks"] = std::move(rows);
  return out;
}

asio::awaitable<HttpResponse> handle_network(ApiContext context, HttpRequest /*request*/) {
  Node& node = *context.node;
  // infos() hands back a vector owned here, so the JSON is built without holding the peer table.
  const std::vector<p2p::PeerInfo> peers = node.peer_table.infos();
  co_return json_response(network_json(node.config.network, node.p2p_listen_addr().port(), peers));
}

asio::awaitable<HttpResponse> handle_difficulty(ApiContext context, HttpRequest request) {
  auto query = query_string<BlocksQuery>(request);
  // A malformed query already carries its error response, which is returned as is.
  if (!query) co_return std::move(query.error());
  // The job captures the node handle and plain values, not the context or request, and runs off
  // this coroutine; a store failure becomes a 500 carrying the formatted store error.
  auto job = [node = context.node, limit = query->limit, is_public = request.is_public] {
    const auto rows = difficulty_json(*node->chain, limit, is_public);
    if (!rows) return api_error(500, storage::store_error_fmt(rows.error()));
    return json_response(*rows);
  };
  co_return co_await respond_blocking(*context.node->runtime.blocking, std::move(job));
}

}  // namespace kzr::node::rpc
