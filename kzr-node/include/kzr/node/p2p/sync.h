// Chain sync and the receiving side of relay: the handlers of `Inv`, `GetBlocks`, `GetData`,
// `Block`, `Tx` and `NotFound`.
//
// Sync is driven by `GetBlocks` with the node's block locator, sent to a peer that is ahead (by
// the `Version` handler, after a block from it, and by the peer timer). The peer answers with an
// `Inv` of up to 500 block hashes; the `Inv` handler asks with one `GetData` for what the chain
// database lacks (at most 4000 outstanding block requests per peer) and for transactions that
// neither pool holds; each arriving block goes to the chain driver, and the sender is scored by
// the outcome (see handlers.h). When the last requested block has arrived and the peer is still
// ahead, the next `GetBlocks` follows. Announcing new blocks and transactions is the chain
// driver's (`PeerTable::broadcast`), not done here.
//
// Storage read errors never reach the peer: a failed lookup makes a block unwanted, a failed
// read of a requested block answers `NotFound`, a failed tip read counts as height 0, a failed
// locator read sends nothing. A failed blocking job counts as no outcome.
//
// Threads: block reads, block processing and transaction submission run on the node's blocking
// pool and are awaited, so one peer's messages are handled strictly in order. The memory-pool
// lock is taken before the orphan-pool lock (`Inv`) and released before the peer table is used.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kzr/network/message.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::p2p {

namespace asio = boost::asio;

inline constexpr uint64_t kGetBlocksReply = 500;  // block hashes in the reply to `GetBlocks`

void handle_inv(Node& node, uint64_t peer, const network::msg::Inv& inv);
void handle_getblocks(Node& node, uint64_t peer, const network::msg::GetBlocks& request);
// False when a `Block` or `Tx` reply could not be queued in time: the session ends.
asio::awaitable<bool> handle_getdata(std::shared_ptr<Node> node, uint64_t peer,
                                     network::msg::GetData request);
asio::awaitable<void> handle_block(std::shared_ptr<Node> node, uint64_t peer,
                                   network::msg::Block message);
asio::awaitable<void> handle_tx(std::shared_ptr<Node> node, uint64_t peer,
                                network::msg::Tx message);
void handle_notfound(Node& node, uint64_t peer);

// Queues `GetBlocks` with the node's block locator; nothing when the locator cannot be read.
void send_getblocks(Node& node, uint64_t peer);

// The height of the node's tip; 0 when it cannot be read.
[[nodiscard]] uint64_t local_height(const Node& node);

}  // namespace kzr::node::p2p
