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
// A session may read and decode blocks ahead of the one being processed and start their
// proof-of-work hashes then (`receive_block`); everything else about a block, scoring and the
// peer's sync state included, happens when it is processed (`handle_block`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "kzr/core/block.h"
#include "kzr/core/encode.h"
#include "kzr/network/message.h"
#include "kzr/node/pow_ahead.h"
#include "kzr/storage/accept.h"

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
// A `Block` message as it was read: decoded (every byte used), and the proof-of-work hash started
// for it, when one was.
struct ReceivedBlock {
  std::expected<core::Block, core::DecodeError> block;
  PendingPow pow;
};

// Decodes a `Block` message. With `node`, the block's hash is started on the node's `pow_ahead`
// when acceptance would compute it: the block is not stored and its branch reaches a stored block,
// directly or through the headers `unstored` holds (blocks read before it and not processed yet),
// which give its seed. A failed read starts nothing.
[[nodiscard]] ReceivedBlock receive_block(Node* node, network::msg::Block message,
                                          const storage::UnstoredHeaders& unstored = {});

asio::awaitable<void> handle_block(std::shared_ptr<Node> node, uint64_t peer,
                                   network::msg::Block message);
asio::awaitable<void> handle_block(std::shared_ptr<Node> node, uint64_t peer,
                                   ReceivedBlock received);
asio::awaitable<void> handle_tx(std::shared_ptr<Node> node, uint64_t peer,
                                network::msg::Tx message);
void handle_notfound(Node& node, uint64_t peer);

// Queues `GetBlocks` with the node's block locator; nothing when the locator cannot be read.
void send_getblocks(Node& node, uint64_t peer);

// The height of the node's tip; 0 when it cannot be read.
[[nodiscard]] uint64_t local_height(const Node& node);

}  // namespace kzr::node::p2p
