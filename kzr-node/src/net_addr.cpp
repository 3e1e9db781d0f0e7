/*
 * Splits the `--peer` texts by whether they parse as socket addresses, keeping input order.
 */
#include "net_addr.h"

namespace kzr::node {

PeerValues sort_peer_values(std::span<const std::string> peers) {
  PeerValues sorted;
  for (const std::string& peer : peers) {
    (parse_socket_addr(peer) ? sorted.literal : sorted.names).push_back(peer);
  }
  return sorted;
}

}  // namespace kzr::node
