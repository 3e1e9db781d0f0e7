// Asking for one address to be dialled soon: the operator's connect request and each newly
// resolved `--peer` name go through `request_connect`.
//
// The connection itself is the dialler's: it takes the address from the front of `anchors` on
// its next round, with its own limits and time-outs. Takes the peer table's lock for each step;
// safe from any thread.
#pragma once

#include <string_view>

#include "kzr/node/p2p/peer_table.h"

namespace kzr::node::p2p {

// Offers `addr` to the address book (source "manual"; the book may refuse it). When `addr` is a
// socket address, its canonical text gets `last_try` 0 in the book (so no back-off delays it)
// and goes to the front of `anchors` unless listed there already. Cannot fail; text that is no
// socket address changes nothing but the offer.
void request_connect(PeerTable& table, std::string_view addr);

}  // namespace kzr::node::p2p
