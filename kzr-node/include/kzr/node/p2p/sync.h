// Chain sync and the receiving side of relay: the handlers of `Inv`, `GetBlocks`, `GetData`,
// `Block`, `Tx` and `NotFound`.
//
// Sync is driven by `GetBlocks` with the node's block locator, sent to a peer that is ahead (by
// the `Version` handler, after a block from it, and by the peer timer). The peer answers with an
// `Inv` of up to 500 block hashes, which the node keeps as that peer's offers; it asks for them
// (`GetData`) a few at a time, from whichever peer offers them; each arriving block goes to the
// chain driver, and the sender is scored by the outcome (see handlers.h). Announcing new blocks
// and transactions is the chain driver's, not done here.
//
// Block download: what a node asks of its peers. Every request costs the asked peer's budget for
// this node and every block it sends back is judged, so the node asks for each block it lacks
// once; and no peer, silent or slow, may hold the download while another offers the same blocks:
//   - A block is wanted when no header of it is stored and the orphan pool does not hold it (it
//     joins the chain when its parent does). The wanted blocks of an `Inv` join the peer's offers
//     (at most 4000, in the order offered).
//   - One request per block: a block is asked of a peer only when no peer has a live request for
//     it; a block on its way from one peer stays in the offers of the others, for the case that
//     peer fails. A block counts as answered once it has been processed, so it is never wanted
//     again in between.
//   - At most 128 blocks in flight per peer: once a peer's blocks in flight are down to 64, it is
//     asked, in one `GetData`, for as many of its offers as make 128 again (a `GetData` of 64
//     costs the peer 33 tokens, a little over half a token a block). The rest of a long answer
//     is asked of the other peers that offer it as they have room, so a second source takes
//     part at once. Fewer in flight would leave a fast source idle between answers: a localnet
//     peer serves a few hundred small blocks a second.
//   - Stalls: a peer with a block request that has waited longer than the stall timeout from
//     its ask (not from the peer's last block, so a peer that drips a block now and then still
//     stalls), while another peer offers that block, and that has delivered no asked-for block
//     within the timeout either (a busy peer that serves slowly but steadily is not cut off),
//     stalls the download: its requests are taken back and asked of the peers that offer them,
//     and it is disconnected, with no points and no ban (an honest peer can be slow). A block
//     read off the connection no longer waits on the peer. The timeout starts at 2 s, doubles
//     with each stall up to 64 s, and shrinks by 15% with each asked-for block that connects,
//     back to 2 s. With no other peer offering the block, the node keeps waiting: the slow peer
//     is never cut off for it.
//   - The stall check runs on each `Inv` that offers blocks, after each processed block and on
//     each timer tick; the tick also asks every peer for its due offers (`resume_downloads`), so
//     that the blocks of expired requests and of peers that went away are asked elsewhere.
//   - Every copy asked is counted and every block that arrives answers one copy, so a block asked
//     twice (the second time after the first request expired or was taken back) is a requested
//     block both times it arrives, never an unrequested orphan.
//   - After a processed block, `GetBlocks` goes to the peer only when it has nothing in flight and
//     nothing due in its offers: an orphan waits for the blocks in flight and offered, which may
//     bring its parent; a block that connects (or a duplicate) asks for more once those are all
//     in and the peer is still ahead of the local tip.
//   - Requests a peer leaves unanswered for 120 s from their ask expire (the peer timer,
//     timer.h), and those of a peer that goes away go with it: the blocks may then be asked of
//     any peer again, and the stall scan sends `GetBlocks` so that they are.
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
#include "kzr/network/outbound_queue.h"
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
// Transactions a peer sent, in the order sent: each is known to the peer from then on and
// answers its request; then one job on the blocking pool submits them in order, scoring the peer
// for each one that is its fault, and stops early once `stop` is raised (a ban ends the
// session).
asio::awaitable<void> handle_txs(std::shared_ptr<Node> node, uint64_t peer,
                                 std::vector<ReceivedTx> received,
                                 std::shared_ptr<network::DisconnectSignal> stop = nullptr);
void handle_notfound(Node& node, uint64_t peer, const network::msg::NotFound& missing);

// Takes back the requests of the peers that stall the block download (`PeerTable::
// take_back_stalled`), then asks every peer for the blocks it offers that are due.
void resume_downloads(Node& node);

// Queues `GetBlocks` with the node's block locator; nothing when the locator cannot be read.
void send_getblocks(Node& node, uint64_t peer);

// The height of the node's tip; 0 when it cannot be read.
[[nodiscard]] uint64_t local_height(const Node& node);

}  // namespace kzr::node::p2p
