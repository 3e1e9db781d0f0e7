#include "net_addr.h"

namespace kzr::node {

PeerValues sort_peer_values(std::span<const std::string>) { return {}; }

}  // namespace kzr::node
