/*
 * Builds the admin overview: the node's status plus mining state, peers, bans, the data directory
 * and chain file size, listen addresses and the newest events. The handler checks access, then
 * builds both the status and the overview on the blocking pool. A status failure is answered as
 * its API error in place of the overview.
 */
#include "kzr/node/rpc/admin_overview.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "admin_access.h"
#include "kzr/core/utf8.h"
#include "kzr/network/socket_addr.h"
#include "kzr/node/rpc/chain_routes.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/records.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

using nlohmann::json;

// The file's length, or 0 when its metadata cannot be read.
uint64_t file_length(const std::filesystem::path& path) {
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  // An empty file and an unreadable one both give 0.
  return error ? 0 : static_cast<uint64_t>(length);
}

}  // namespace

json admin_overview_json(Node& node, json status) {
  // Each source is read on its own, the miner under its lock, so the parts may not describe one
  // single moment.
  json mining = node.miner.lock()->status_json();
  json peers = peer_infos_json(node.peer_table.infos());
  json banned = banned_json(node.peer_table.banned_list());
  const uint64_t db_bytes = file_length(node.config.data_dir / kChainFile);

  const std::vector<EventEntry> all = node.events.list(0, 100'000, std::nullopt);
  const auto newest = static_cast<std::ptrdiff_t>(std::min(all.size(), kOverviewEvents));
  // The reverse iterators take the last kOverviewEvents listed entries, last one first. A log of 3
  // entries with a limit of 10 gives all 3.
  const std::vector<EventEntry> events(all.rbegin(), all.rbegin() + newest);

  return json{
      {"banned", std::move(banned)},
      {"data_dir", core::utf8_lossy(std::string_view(node.config.data_dir.native()))},
      {"db_bytes", db_bytes},
      {"events", event_entries_json(events)},
      {"mining", std::move(mining)},
      {"node_id", node.node_id.to_hex()},
      {"node_name", node.config.name},
      {"p2p_listen", network::format_socket_addr(node.p2p_listen_addr())},
      {"peers", std::move(peers)},
      {"rpc_listen", network::format_socket_addr(node.config.rpc)},
      {"status", std::move(status)},
  };
}

asio::awaitable<HttpResponse> handle_admin_overview(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);
  auto job = [node = context.node, state = context.state] {
    auto status = status_json(*node, *state);
    if (!status) return api_error(status.error().status, std::move(status.error().message));
    return json_response(admin_overview_json(*node, std::move(*status)));
  };
  co_return co_await respond_blocking(*context.node->runtime.blocking, std::move(job));
}

}  // namespace kzr::node::rpc
