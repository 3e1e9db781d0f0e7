/*
 * Runs the outbound connection loop. Every dialler_round, dial_round judges whether the chain tip
 * is stale, select_dials picks addresses under the peer-table lock, and each chosen address gets
 * its own outbound_connection_task on a new strand. select_dials and these tasks share the table's
 * `dialing` set: an address enters the set when it is chosen and leaves it when DialingEntry is
 * destroyed at the end of its task, so it is neither redialled nor counted twice in between. A
 * failed or timed-out connect marks the address failed in the book, and a successful one hands the
 * socket to peer_session.
 */
#include "kzr/node/p2p/dialler.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "kzr/core/params.h"
#include "kzr/crypto/random.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/session.h"
#include "kzr/storage/queries.h"

namespace kzr::node::p2p {

namespace asio = boost::asio;

// No tip is never stale, and a tip from the future has age 0. A target of 0 counts as 1, and a
// target so large that the product would overflow is never stale.
bool tip_is_stale(std::optional<uint64_t> tip_time, uint64_t now, uint64_t target_block_time) {
  if (!tip_time) return false;
  const uint64_t age = now > *tip_time ? now - *tip_time : 0;
  const uint64_t target = std::max<uint64_t>(target_block_time, 1);
  if (target > std::numeric_limits<uint64_t>::max() / kStaleTipTargets) return false;
  return age > kStaleTipTargets * target;
}

std::vector<std::string> select_dials(PeerTable& table, const DialSettings& settings,
                                      bool tip_stale, uint64_t now, uint64_t& state) {
  auto locked = table.lock();
  PeerTableState& s = *locked;

  HashSet<std::string> excluded;
  HashSet<std::string> used_groups;
  HashSet<std::string> peer_addrs;
  size_t outbound_peers = 0;
  // Each peer's remote address and its announced listen address are excluded. Only outbound peers
  // use up a group.
  for (const auto& [_, peer] : s.peers) {
    std::string text = network::format_socket_addr(peer.addr);
    if (peer.listen_addr) excluded.insert(*peer.listen_addr);
    if (!peer.inbound) {
      ++outbound_peers;
      used_groups.insert(network::net_group(peer.addr));
    }
    excluded.insert(text);
    peer_addrs.insert(std::move(text));
  }

  // A connection being dialled counts until its peer is registered, then as that peer.
  size_t unregistered_dials = 0;
  for (const std::string& text : s.dialing) {
    excluded.insert(text);
    if (!peer_addrs.contains(text)) ++unregistered_dials;
    if (const auto addr = network::parse_socket_addr(text)) {
      used_groups.insert(network::net_group(*addr));
    }
  }
  uint64_t limit = settings.max_outbound;
  // A stale tip earns one extra slot, unless outbound dialling is off. For example, max_outbound
  // 8, six outbound peers, one unregistered dial and a stale tip give limit 9, busy 7 and 2 free
  // slots.
  if (tip_stale && limit != 0) ++limit;
  const uint64_t busy = outbound_peers + unregistered_dials;
  const size_t free_slots = limit > busy ? static_cast<size_t>(limit - busy) : 0;

  // The node's own listen address, and each of its known IPs with the listen port, are excluded so
  // it does not dial itself.
  excluded.insert(network::format_socket_addr(settings.own_listen));
  for (const network::IpAddr& ip : s.self_ips) {
    excluded.insert(
        network::format_socket_addr(network::SocketAddr(ip, settings.own_listen.port())));
  }

  std::vector<std::string> chosen;
  // Anchors come first, in order. Each must be in the book, past its backoff, and in a group not
  // yet used, unless that group is local.
  for (const std::string& text : s.anchors) {
    if (chosen.size() >= free_slots) break;
    if (excluded.contains(text)) continue;
    const AddrInfo* info = s.addrman.find(text);
    if (info == nullptr || !backoff_passed(*info, now)) continue;
    if (!network::is_local_group(info->group) && !used_groups.insert(info->group).second) continue;
    excluded.insert(text);
    chosen.push_back(text);
  }
  // The address book fills the remaining slots, skipping every address and group gathered so far.
  if (chosen.size() < free_slots) {
    std::vector<std::string> more =
        s.addrman.select_for_dial(free_slots - chosen.size(), excluded, used_groups, now, state);
    std::move(more.begin(), more.end(), std::back_inserter(chosen));
  }

  // Setting last_try starts the backoff at once, before the connect finishes. Removing the anchor
  // means each anchor is chosen at most once.
  for (const std::string& text : chosen) {
    s.dialing.insert(text);
    if (AddrInfo* info = s.addrman.find(text)) info->last_try = now;
    std::erase(s.anchors, text);
  }
  return chosen;
}

// Setting the low bit keeps the state nonzero, which shuffle's xorshift needs. The bytes are
// copied in native byte order.
uint64_t initial_dial_state() {
  std::array<uint8_t, 8> bytes{};
  if (!crypto::os_random(bytes)) return kFallbackDialState;
  uint64_t state = 0;
  std::memcpy(&state, bytes.data(), bytes.size());
  return state | 1;
}

std::vector<std::string> dial_round(const std::shared_ptr<Node>& node, const DialSettings& settings,
                                    uint64_t& state) {
  PeerTable& table = node->peer_table;
  const auto tip = storage::chain_tip(*node->chain);
  const uint64_t now = table.now();
  const bool stale = tip_is_stale(tip ? std::optional(tip->record.header.time) : std::nullopt, now,
                                  core::network_params(node->config.network).target_block_time);
  std::vector<std::string> chosen = select_dials(table, settings, stale, now, state);
  for (const std::string& text : chosen) {
    const auto addr = network::parse_socket_addr(text);
    // No task will remove this text from `dialing`, so it is removed here.
    if (!addr) {
      table.lock()->dialing.erase(text);
      continue;
    }
    asio::co_spawn(asio::make_strand(node->runtime.executor),
                   outbound_connection_task(node, text, *addr), asio::detached);
  }
  return chosen;
}

asio::awaitable<void> dialler_task(std::shared_ptr<Node> node) {
  const DialSettings settings{node->config.max_outbound, node->p2p_listen_addr()};
  uint64_t state = initial_dial_state();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The loop has no exit of its own. A wait error, such as a cancellation, is ignored, and the
    // next round follows.
    std::ignore = dial_round(node, settings, state);
    timer.expires_after(node->peer_table.timings().dialler_round);
    std::ignore = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

// Takes a text out of `dialing` when the connection task ends, however it ends.
class DialingEntry {
 public:
  DialingEntry(std::shared_ptr<Node> node, std::string text)
      : node_(std::move(node)), text_(std::move(text)) {}
  DialingEntry(const DialingEntry&) = delete;
  DialingEntry& operator=(const DialingEntry&) = delete;
  // Takes the table lock. Because `entry` is the task's first local, it is destroyed last, after
  // peer_session has returned.
  ~DialingEntry() { node_->peer_table.lock()->dialing.erase(text_); }

 private:
  std::shared_ptr<Node> node_;
  std::string text_;
};

}  // namespace

asio::awaitable<void> outbound_connection_task(std::shared_ptr<Node> node, std::string text,
                                               network::SocketAddr addr) {
  using namespace asio::experimental::awaitable_operators;
  const DialingEntry entry(node, text);
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer limit(executor);
  limit.expires_after(node->peer_table.timings().connect_limit);
  // Whichever operation finishes first cancels the other, so the connect can take no longer than
  // connect_limit.
  const auto outcome = co_await (socket.async_connect(addr, asio::as_tuple(asio::use_awaitable)) ||
                                 limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Only a connect that wins the race with an empty error code counts. A timeout or a connect
  // error marks the address failed.
  const bool connected = outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
  if (!connected) {
    PeerTable& table = node->peer_table;
    table.lock()->addrman.mark_failed(text, table.now());
    co_return;
  }
  co_await peer_session(node, std::move(socket), addr, Direction::Outbound);
}

}  // namespace kzr::node::p2p
