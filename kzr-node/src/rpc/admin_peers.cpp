/*
 * Admin handlers for the peer table: a combined view of the address book, live peers and bans,
 * plus actions to connect to an address, drop a peer and lift every ban. Each handler reads the
 * client address and any JSON body first, then passes admin_refusal before it reads or changes the
 * table.
 */
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "admin_access.h"
#include "kzr/network/socket_addr.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/request_connect.h"
#include "kzr/node/rpc/admin_routes.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/extract_input.h"
#include "kzr/node/rpc/records.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

nlohmann::json ok_answer() { return {{"ok", true}}; }

}  // namespace

asio::awaitable<HttpResponse> handle_admin_peers(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  Node& node = *context.node;
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);

  // Three reads, each under the table's lock of its own.
  const p2p::AddrSummary summary = node.peer_table.addr_summary();
  const auto peers = node.peer_table.infos();
  nlohmann::json banned = banned_json(node.peer_table.banned_list());
  // The summary's entries field is published as known; outbound_groups and tried keep their names.
  co_return json_response({{"addr_book",
                            {{"known", summary.entries},
                             {"outbound_groups", summary.outbound_groups},
                             {"tried", summary.tried}}},
                           {"banned", std::move(banned)},
                           {"peers", peer_infos_json(peers)}});
}

asio::awaitable<HttpResponse> handle_admin_peers_connect(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  // A body that does not parse is answered here, before the access check.
  auto body = json_body<PeerAddr>(request);
  if (!body) co_return std::move(body.error());
  Node& node = *context.node;
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);

  // The address is only checked to parse as ip:port; request_connect receives the original text.
  if (!network::parse_socket_addr(body->addr)) co_return api_error(400, "addr must be ip:port");
  p2p::request_connect(node.peer_table, body->addr);
  // The answer is ok as soon as request_connect returns, and nothing from that call appears in it.
  co_return json_response(ok_answer());
}

asio::awaitable<HttpResponse> handle_admin_peers_disconnect(ApiContext context,
                                                            HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  auto body = json_body<PeerId>(request);
  if (!body) co_return std::move(body.error());
  Node& node = *context.node;
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);

  // Nothing is checked about the id; the answer is ok whatever the table does with it.
  node.peer_table.disconnect(body->id);
  co_return json_response(ok_answer());
}

asio::awaitable<HttpResponse> handle_admin_peers_unban(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  Node& node = *context.node;
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);

  // No body is read: every ban is lifted, and none can be chosen.
  node.peer_table.unban_all();
  co_return json_response(ok_answer());
}

}  // namespace kzr::node::rpc
