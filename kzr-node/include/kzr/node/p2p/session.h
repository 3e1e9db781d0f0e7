// Peer sessions: one asynchronous task per peer connection, the same code for both directions.
//
// A session runs these steps; a step that fails ends it as said, nothing later runs:
//   1. The KZR-PQ-1 handshake (network magic, genesis hash, node identity) under
//      `P2pTimings::handshake_limit` (an overrun is `Io` "handshake timeout"). An inbound session
//      then gives back the listener's pending counts, once, whatever the outcome (also when the
//      task is destroyed first).
//   2. A failed handshake registers nothing. ConnectedToSelf: the remote IP joins the table's
//      own IPs, "{IP}:{own port}" leaves the address book and the anchors, and the first time
//      for that IP `p2p_self_address` is recorded. Any other failure of an outbound session marks
//      the address failed in the book. `p2p_handshake_failed` is recorded except for
//      ConnectedToSelf, for an inbound session that failed with `Io` or timed out, and for a
//      dial to an address that is the node's own (an own IP with the own port).
//   3. Admission: a peer banned by identity or IP gets its sending side shut down and nothing
//      else. Then under one hold of the peer-table lock: a second connection with an identity
//      already registered survives only if it is the one initiated by the node with the smaller
//      identity hash (the older one is told to stop), otherwise it is closed silently; an inbound
//      peer beyond `max_inbound` evicts `select_eviction_victim`'s choice or, when there is none,
//      is closed silently; an outbound address is marked good; the next id (1, 2, 3, ... never
//      reused) and the entry are written. Events `peer_connected` and, after an eviction,
//      `peer_evicted`.
//   4. Traffic: the writer task starts; `Version` is queued; the message budget starts full.
//   5. Receive loop until the disconnect signal, `P2pTimings::idle_limit` without a complete
//      message, a transport error (MalformedMessage first costs 50 points) or a handler's "end".
//      Each message first refills the budget (200 tokens a second up to 1000, from the peer
//      table's monotonic clock) and pays its `message_cost`; a message the budget cannot pay
//      costs 20 points and is dropped unhandled and uncounted. A block or transaction this node
//      asked the peer for (and has not received yet) is not charged at all: how fast asked-for
//      data comes is the asking node's doing, not the peer's.
//      Messages are processed strictly in arrival order, each when the one before it is done,
//      but a reader on the same strand reads ahead of the processing: it reads, decrypts and
//      decodes further messages while one is processed, decodes each `Block` at once and starts
//      proof-of-work hashes of blocks waiting their turn on the blocking pool (`start_block_pow`),
//      so that the hashes of a sync batch run side by side. A peer earns how many: none until
//      one of its blocks connects, then one, and twice as many with each further block of its
//      that connects, up to kMaxHashesAhead; a block of its that fails any check (see
//      `BlockJudgement`) takes it back to none and cancels the hashes not yet begun, so that a
//      peer sending bad blocks gets no hash computed for it but those its blocks need in their
//      turn. It stops reading while kReadAheadMessages messages or kReadAheadBytes bytes of
//      blocks and transactions wait (or the node's sessions together hold kReadAheadNodeBytes),
//      and after any message other than a `Block` or a `Tx` until that one is processed. The
//      receive loop above, and with it the idle limit, the budget, the message counts, scoring
//      and the peer's sync state, sees each message when it is processed, as if it had just been
//      read; a transport error the reader met ends the session when its turn comes. A `Tx` is
//      processed together with the transactions read behind it (up to kTxBatch, each paying the
//      budget as it would alone), in order, in one job on the blocking pool, which stops at a
//      ban: a burst of relayed transactions costs one trip to the pool and back per batch
//      instead of one per transaction, the most of what a transaction costs the session. When
//      the session ends, what was read ahead is dropped and the hashes not yet begun are
//      cancelled.
//   6. End of a registered session: the writer is stopped (the queue closed, the socket closed,
//      so that a write blocked on a silent peer ends too), the entry is removed and
//      `peer_disconnected` is recorded.
//
// The node's own listen port is the port the listener really bound (`Node::p2p_listen_addr`).
//
// Threads: run each session on a strand of its own (co_spawn on `make_strand`, or await it from
// a task that runs on one); its writer runs on the same strand and shares only the queue, the
// signal and the socket with it. The session holds the peer-table lock only for short sections
// that never await. Other tasks end a session only through its disconnect signal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kzr/core/params.h"
#include "kzr/network/message.h"
#include "kzr/network/socket_addr.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class Direction : uint8_t { Inbound, Outbound };

inline constexpr double kBudgetCapacity = 1000.0;  // tokens
inline constexpr double kBudgetRate = 200.0;       // tokens a second
// A `Block` or `Tx` reply waits until the peer's queue holds at most this many messages.
inline constexpr size_t kTimedSendQueued = 7;
// Read-ahead bounds: messages read and not processed yet, and the bytes of their blocks.
inline constexpr size_t kReadAheadMessages = 64;
// Blocks waiting their turn whose hashes a peer that has earned it may have started.
inline constexpr size_t kMaxHashesAhead = kReadAheadMessages;
inline constexpr uint64_t kReadAheadBytes = 32 * 1024 * 1024;
// Transactions read ahead that are processed in one job.
inline constexpr size_t kTxBatch = kReadAheadMessages;
// The bytes of blocks all sessions together hold read ahead; past it a session reads its next
// message only once it has processed what it holds, as it would without reading ahead. So many
// peers sending large blocks at once cannot make the node hold each one's full read-ahead.
inline constexpr uint64_t kReadAheadNodeBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kUserAgentPrefix = "kzr-node/0.1.0/";

asio::awaitable<void> peer_session(std::shared_ptr<Node> node, tcp::socket socket,
                                   tcp::endpoint remote, Direction direction);

// Queues a reply that must not be dropped (`Block`, `Tx` for a `GetData`): waits until the peer's
// writer has taken its queue down to kTimedSendQueued messages (or to one free slot, for a
// smaller queue), within `P2pTimings::timed_send_limit` from the call. True when
// queued (and counted in `msgs_out`); false for an unknown peer, a closed queue or the limit.
asio::awaitable<bool> send_with_timeout(std::shared_ptr<Node> node, uint64_t peer,
                                        network::NetMessage message);

// Tokens a message costs against the budget: 1 for the small kinds, 5 for `GetBlocks`, and for
// lists and payloads 1 plus a share per entry or per 100,000 bytes.
[[nodiscard]] double message_cost(const network::NetMessage& message);

// The `Version` this node sends: its tip (height 0 and a zero hash when unreadable), the user
// agent, its nonce and the advertised port of its bound listener.
[[nodiscard]] network::msg::Version version_message(const Node& node);

// The listen port in `Version` for a listener bound to `listen`: its port, but 0 on testnet and
// mainnet for a loopback address (nobody else could reach it there).
[[nodiscard]] uint16_t advertised_listen_port(core::Network network,
                                              const network::SocketAddr& listen);

// "kzr-node/0.1.0/{name}", cut at a character boundary to the 64 bytes a peer accepts.
[[nodiscard]] std::string user_agent(std::string_view name);

}  // namespace kzr::node::p2p
