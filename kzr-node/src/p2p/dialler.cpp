#include "kzr/node/p2p/dialler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include "kzr/crypto/random.h"

namespace kzr::node::p2p {

namespace asio = boost::asio;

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
  if (tip_stale && limit != 0) ++limit;
  const uint64_t busy = outbound_peers + unregistered_dials;
  const size_t free_slots = limit > busy ? static_cast<size_t>(limit - busy) : 0;

  excluded.insert(network::format_socket_addr(settings.own_listen));
  for (const network::IpAddr& ip : s.self_ips) {
    excluded.insert(
        network::format_socket_addr(network::SocketAddr(ip, settings.own_listen.port())));
  }

  std::vector<std::string> chosen;
  for (const std::string& text : s.anchors) {
    if (chosen.size() >= free_slots) break;
    if (excluded.contains(text)) continue;
    const AddrInfo* info = s.addrman.find(text);
    if (info == nullptr || !backoff_passed(*info, now)) continue;
    if (!network::is_local_group(info->group) && !used_groups.insert(info->group).second) continue;
    excluded.insert(text);
    chosen.push_back(text);
  }
  if (chosen.size() < free_slots) {
    std::vector<std::string> more =
        s.addrman.select_for_dial(free_slots - chosen.size(), excluded, used_groups, now, state);
    std::move(more.begin(), more.end(), std::back_inserter(chosen));
  }

  for (const std::string& text : chosen) {
    s.dialing.insert(text);
    if (AddrInfo* info = s.addrman.find(text)) info->last_try = now;
    std::erase(s.anchors, text);
  }
  return chosen;
}

uint64_t initial_dial_state() {
  std::array<uint8_t, 8> bytes{};
  if (!crypto::os_random(bytes)) return kFallbackDialState;
  uint64_t state = 0;
  std::memcpy(&state, bytes.data(), bytes.size());
  return state | 1;
}

}  // namespace kzr::node::p2p
