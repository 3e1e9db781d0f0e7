/*
 * Handles the handshake and address messages of a peer session, and routes every message kind to
 * its handler. handle_version accepts one version per peer, records its height, agent and listen
 * address, adds that address to the book, and answers with verack and getaddr, plus getblocks when
 * the peer is ahead. handle_getaddr replies with a freshly seeded sample of tried addresses.
 * handle_addr admits announced addresses under per-message and per-peer quotas. handle_message
 * returns false only where handle_version or handle_getdata does.
 */
#include "kzr/node/p2p/handlers.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kzr/crypto/random.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/p2p/sync.h"

namespace kzr::node::p2p {
namespace {

namespace msg = network::msg;
using network::SocketAddr;

// An odd seed from the system's random source, or the fixed fallback when it fails.
uint64_t sample_seed() {
  std::array<uint8_t, 8> bytes{};
  if (!crypto::os_random(bytes)) return kFallbackSeed;
  uint64_t seed = 0;
  // The bytes are assembled little-endian, so the same bytes give the same seed on any host.
  for (size_t i = 0; i < bytes.size(); ++i) seed |= uint64_t{bytes[i]} << (8 * i);
  return seed | 1;
}

}  // namespace

bool handle_version(Node& node, uint64_t peer, const SocketAddr& remote,
                    const msg::Version& version) {
  // A nonce equal to our own means the node has reached itself.
  if (version.nonce == node.nonce) return false;
  bool first = false;
  {
    auto locked = node.peer_table.lock();
    const auto it = locked->peers.find(peer);
    // A peer id missing from the table also leaves `first` false and takes the misbehave path.
    if (it != locked->peers.end() && !it->second.version_seen) {
      it->second.version_seen = true;
      first = true;
    }
  }
  if (!first) {
    // A repeated version costs 5 points but keeps the session going.
    node.peer_table.misbehave(node.events, peer, 5, "repeated version message");
    return true;
  }

  std::optional<std::string> listen;
  if (version.listen_port != 0) {
    // The listen address pairs the IP seen on the socket with the announced port. The peer cannot
    // name a different IP.
    listen = network::format_socket_addr(SocketAddr(remote.address(), version.listen_port));
  }
  node.peer_table.set_version_info(peer, version.height, version.user_agent, listen);
  if (listen) {
    // Using the peer's net group as the source makes AddrMan's per-source cap apply per group.
    const std::string source = network::net_group(remote);
    const uint64_t now = node.peer_table.now();
    node.peer_table.lock()->addrman.add(*listen, source, now);
  }
  node.peer_table.send_to(peer, msg::Verack{});
  node.peer_table.send_to(peer, msg::GetAddr{});
  if (local_height(node) < version.height) send_getblocks(node, peer);
  return true;
}

void handle_ping(Node& node, uint64_t peer, const msg::Ping& ping) {
  node.peer_table.send_to(peer, msg::Pong{ping.nonce});
}

void handle_getaddr(Node& node, uint64_t peer) {
  // A fresh seed for each reply means repeated getaddr requests see different samples.
  uint64_t seed = sample_seed();
  std::vector<std::string> addrs = node.peer_table.lock()->addrman.sample(kGetAddrReply, seed);
  node.peer_table.send_to(peer, msg::Addr{std::move(addrs)});
}

void handle_addr(Node& node, uint64_t peer, const SocketAddr& remote, const msg::Addr& addr) {
  const std::string source = network::net_group(remote);
  const uint64_t now = node.peer_table.now();
  const uint16_t own_port = node.p2p_listen_addr().port();
  const bool remote_routable = network::is_routable(remote.address());

  auto locked = node.peer_table.lock();
  const auto it = locked->peers.find(peer);
  if (it == locked->peers.end() || addr.addrs.empty()) return;
  uint64_t& taken = it->second.addr_count;
  if (taken >= kAddrPerPeer) return;
  // Taken is at most kAddrPerMessage, and never more than is left of the peer's kAddrPerPeer
  // quota.
  const size_t count = std::min<size_t>(addr.addrs.size(),
                                        std::min<uint64_t>(kAddrPerMessage, kAddrPerPeer - taken));
  for (size_t i = 0; i < count; ++i) {
    const std::string& text = addr.addrs[i];
    const auto parsed = network::parse_socket_addr(text);
    // A peer on a public address may only pass public addresses; a local one may pass any.
    if (remote_routable && (!parsed || !network::is_routable(parsed->address()))) continue;
    // The node's own address, given as one of its IPs with its listen port, is not stored.
    if (parsed && parsed->port() == own_port && locked->self_ips.contains(parsed->address())) {
      continue;
    }
    locked->addrman.add(text, source, now);
  }
  // Skipped and refused addresses still use up the quota.
  taken += count;
}

asio::awaitable<bool> handle_message(std::shared_ptr<Node> node, uint64_t peer, SocketAddr remote,
                                     network::NetMessage message) {
  // Version is handled first, because only its handler and handle_getdata's decide the returned
  // verdict.
  if (const auto* m = std::get_if<msg::Version>(&message)) {
    co_return handle_version(*node, peer, remote, *m);
  }
  if (const auto* ping = std::get_if<msg::Ping>(&message)) {
    handle_ping(*node, peer, *ping);
  } else if (std::holds_alternative<msg::GetAddr>(message)) {
    handle_getaddr(*node, peer);
  } else if (const auto* addr = std::get_if<msg::Addr>(&message)) {
    handle_addr(*node, peer, remote, *addr);
  } else if (const auto* inv = std::get_if<msg::Inv>(&message)) {
    handle_inv(*node, peer, *inv);
  } else if (const auto* getblocks = std::get_if<msg::GetBlocks>(&message)) {
    handle_getblocks(*node, peer, *getblocks);
  } else if (auto* getdata = std::get_if<msg::GetData>(&message)) {
    co_return co_await handle_getdata(node, peer, std::move(*getdata));
  } else if (auto* block = std::get_if<msg::Block>(&message)) {
    co_await handle_block(node, peer, std::move(*block));
  } else if (auto* tx = std::get_if<msg::Tx>(&message)) {
    co_await handle_tx(node, peer, std::move(*tx));
  } else if (const auto* missing = std::get_if<msg::NotFound>(&message)) {
    handle_notfound(*node, peer, *missing);
  }
  // Verack and Pong need nothing.
  co_return true;
}

}  // namespace kzr::node::p2p
