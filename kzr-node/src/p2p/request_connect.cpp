/*
 * Records an address the node is asked to connect to, clears its last try in the address manager,
 * and puts its text first among the anchors unless already listed.
 */
#include "kzr/node/p2p/request_connect.h"

#include <algorithm>
#include <string>

#include "kzr/network/socket_addr.h"
#include "kzr/node/p2p/addr_files.h"

namespace kzr::node::p2p {

void request_connect(PeerTable& table, std::string_view addr) {
  add_address_locked(table, addr);
  const auto parsed = network::parse_socket_addr(addr);
  // An address that does not parse is still passed to add_address_locked above, but gets no reset
  // and no anchor.
  if (!parsed) return;
  std::string text = network::format_socket_addr(*parsed);
  auto locked = table.lock();
  if (AddrInfo* info = locked->addrman.find(text)) info->last_try = 0;
  auto& anchors = locked->anchors;
  if (std::ranges::find(anchors, text) == anchors.end()) {
    anchors.insert(anchors.begin(), std::move(text));
  }
}

}  // namespace kzr::node::p2p
