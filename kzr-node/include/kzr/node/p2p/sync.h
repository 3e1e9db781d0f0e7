// Chain sync and the receiving side of relay: the handlers of `Inv`, `GetBlocks`, `GetData`,
// `Block`, `Tx` and `NotFound`.
//
// Sync is driven by `GetBlocks` with the node's block locator, sent to a peer that is ahead (by
// the `Version` handler, after a block from it, and by the peer timer). The peer answers with an
// `Inv` of up to 500 block hashes; the `Inv` handler asks with one `GetData` for what the chain
// database lacks and for transactions that neither pool holds; each arriving block goes to the
// chain driver, and the sender is scored by the outcome (see handlers.h). Announcing new blocks
// and transactions is the chain driver's (`PeerTable::broadcast`), not done here.
//
// What a node asks of its peers. Every request costs the asked peer's budget for this node (a
// `GetData` of 500 blocks a quarter of it) and every block it sends back is judged, so the node
// asks for each block it lacks once, and for more of a branch only when the last answer is in:
//   - A block is asked for (`GetData`) only when no header of it is stored, the orphan pool does
//     not hold it (it joins the chain when its parent does), and no peer has been asked for it
//     and not answered yet: a block on its way from one peer is not asked again when another
//     `Inv`, from that peer or any other, names it. A block counts as answered once it has been
//     processed, so it is never wanted again in between. At most 4000 blocks are outstanding
//     per peer.
//   - Every copy asked is counted and every block that arrives answers one copy, so a block asked
//     twice of a peer (the second time after the first request expired) is a requested block
//     both times it arrives, never an unrequested orphan.
//   - After a processed block, `GetBlocks` goes to the peer only when it has no block in flight:
//     an orphan waits for the blocks of the peer's last answer, which may bring its parent; a
//     block that connects (or a duplicate) asks for more once those are all in and the peer is
//     still ahead of the local tip.
//   - Requests a peer leaves unanswered for 120 s expire (the peer timer, timer.h), and those of
//     a peer that goes away go with it: the blocks may then be asked of any peer again, and the
//     stall scan sends `GetBlocks` so that they are.
//   - `NotFound` answers the blocks it names: each stops counting as requested and in flight.
//   - A block asked for and not delivered yet costs the peer nothing of its budget (session.h).
//     The node's announcements of its own tip, which every peer also pays for, go out at most ten
//     a second however fast the tip moves (paced_action.h).
//
// Transaction relay. An honest node must be able to relay as fast as its memory pool admits
// (a thousand transactions a second and more) without spending the budget its peers keep for it
// (200 tokens a second), and without being banned by them:
//   - Announcing: an admitted transaction is not announced at once in a message of its own. Its
//     txid waits in each peer's announcement list, and the lists go out as one `Inv` per peer
//     (of at most 2000 txids each) at most every 100 ms (`PeerTable::announce_tx`,
//     `flush_tx_announcements`, paced by `Node::tx_announcer`): a thousand transactions a second
//     cost each peer about 20 tokens a second of `Inv`s instead of a thousand.
//   - Never back: a transaction is never announced to the peer it came from, nor to a peer known
//     to have it: one that announced it or sent it to this node, or that it was announced to
//     already (the last 5000 txids per peer).
//   - One ask per transaction: a transaction is asked (`GetData`) of one peer at a time, the first
//     to announce it; the others that announce it while it is asked are remembered (up to 8) and
//     asked in turn when that peer reports it missing (`NotFound`), goes away, or leaves it
//     unanswered for 60 s (the peer timer's sweep). At most 20,000 transactions are asked of one
//     peer at a time.
//   - Asked for, free: a `Tx` that answers this node's own request costs the peer nothing of its
//     budget, like an asked-for block (session.h): how fast it comes is this node's asking, and a
//     budget of 200 tokens would otherwise hold relay from one peer to about 186 transactions of
//     7 kB a second. What the peer sends unasked (a `Tx`, an `Inv`, a `GetData`) pays as ever.
//
// Storage read errors never reach the peer: a failed lookup makes a block unwanted, a failed
// read of a requested block answers `NotFound`, a failed tip read counts as height 0, a failed
// locator read sends nothing. A failed blocking job counts as no outcome.
//
// Threads: block reads, block processing and transaction submission run on the node's blocking
// pool and are awaited, so one peer's messages are handled strictly in order. The memory-pool
// lock is taken before the orphan-pool lock (`Inv`) and released before the peer table is used.
// A session may read and decode blocks ahead of the one being processed and start their
// proof-of-work hashes then (`start_block_pow`, as far as the peer has earned, see session.h);
// everything else about a block, scoring and the peer's sync state included, happens when it is
// processed (`handle_block`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "kzr/core/block.h"
#include "kzr/core/encode.h"
#include "kzr/core/tx.h"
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

[[nodiscard]] ReceivedBlock receive_block(network::msg::Block message);

// Starts the hash of the block with `header` on the node's `pow_ahead` when acceptance would
// compute it: the block is not stored and its branch reaches a stored block, directly or through
// the headers `unstored` holds (blocks read before it and not processed yet), which give its
// seed. Otherwise, or when a read fails, nothing is started.
[[nodiscard]] PendingPow start_block_pow(Node& node, const core::BlockHeader& header,
                                         const storage::UnstoredHeaders& unstored = {});

// What a processed block says of the peer that sent it.
enum class BlockJudgement : uint8_t {
  Connected,  // stored: a new tip or a side-chain block
  Neutral,    // a duplicate, an orphan it was asked for, or no outcome (a failed job)
  Failed,     // undecodable, an unrequested orphan, invalid, too far in the future, too deep
};

asio::awaitable<BlockJudgement> handle_block(std::shared_ptr<Node> node, uint64_t peer,
                                             network::msg::Block message);
asio::awaitable<BlockJudgement> handle_block(std::shared_ptr<Node> node, uint64_t peer,
                                             ReceivedBlock received);
// A `Tx` message as it was read: decoded, every byte used.
using ReceivedTx = std::expected<core::Transaction, core::DecodeError>;
[[nodiscard]] ReceivedTx receive_tx(network::msg::Tx message);

asio::awaitable<void> handle_tx(std::shared_ptr<Node> node, uint64_t peer,
                                network::msg::Tx message);
asio::awaitable<void> handle_tx(std::shared_ptr<Node> node, uint64_t peer, ReceivedTx received);
void handle_notfound(Node& node, uint64_t peer, const network::msg::NotFound& missing);

// Queues `GetBlocks` with the node's block locator; nothing when the locator cannot be read.
void send_getblocks(Node& node, uint64_t peer);

// The height of the node's tip; 0 when it cannot be read.
[[nodiscard]] uint64_t local_height(const Node& node);

}  // namespace kzr::node::p2p
