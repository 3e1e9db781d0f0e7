#include "kzr/node/p2p/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/crypto/signature.h"
#include "kzr/network/frame.h"
#include "kzr/network/handshake.h"
#include "kzr/network/outbound_queue.h"
#include "kzr/network/transport_error.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/eviction.h"
#include "kzr/node/p2p/handlers.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/p2p/sync.h"
#include "kzr/storage/queries.h"

namespace kzr::node::p2p {
namespace {

using namespace asio::experimental::awaitable_operators;
using network::NetMessage;
using network::SocketAddr;
using network::TransportError;
namespace msg = network::msg;

constexpr std::string_view kHandshakeTimeout = "handshake timeout";

void shutdown_send(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The listener raised the pending counts before starting an inbound session; they fall once the
// handshake is over, exactly once, even when the session is destroyed during the handshake.
class PendingInbound {
 public:
  PendingInbound(std::shared_ptr<Node> node, const network::IpAddr& ip)
      : node_(std::move(node)), ip_(network::unmap_ip(ip)) {}
  PendingInbound(const PendingInbound&) = delete;
  PendingInbound& operator=(const PendingInbound&) = delete;
  ~PendingInbound() { release(); }

  void release() {
    if (!node_) return;
    {
      auto locked = node_->peer_table.lock();
      if (locked->pending_inbound > 0) --locked->pending_inbound;
      const auto it = locked->pending_by_ip.find(ip_);
      if (it != locked->pending_by_ip.end() && --it->second == 0) locked->pending_by_ip.erase(it);
    }
    node_.reset();
  }

 private:
  std::shared_ptr<Node> node_;  // null: nothing (more) to give back
  network::IpAddr ip_;
};

asio::awaitable<std::expected<network::SecureChannel, TransportError>> limited_handshake(
    std::shared_ptr<Node> node, tcp::socket socket, network::Role role) {
  const P2pTimings& timings = node->peer_table.timings();
  network::HandshakeConfig config{.magic = core::network_magic(node->config.network),
                                  .genesis_hash = node->chain->genesis_hash(),
                                  .identity = node->identity,
                                  .deadline = timings.handshake_deadline};
  asio::steady_timer limit(co_await asio::this_coro::executor, timings.handshake_limit);
  auto outcome = co_await (network::handshake(std::move(socket), role, std::move(config)) ||
                           limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 1)
    co_return std::unexpected(TransportError::io(std::string(kHandshakeTimeout)));
  co_return std::move(std::get<0>(outcome));
}

void handshake_failed(Node& node, const SocketAddr& remote, const std::string& remote_text,
                      bool inbound, const TransportError& error) {
  using Kind = TransportError::Kind;
  const uint16_t own_port = node.p2p_listen_addr().port();
  if (error.kind == Kind::ConnectedToSelf) {
    const std::string own = network::format_socket_addr(SocketAddr(remote.address(), own_port));
    bool first = false;
    {
      auto locked = node.peer_table.lock();
      first = locked->add_self_ip(remote.address());
      locked->addrman.remove(own);
      std::erase(locked->anchors, own);
    }
    if (first) {
      node.events.push("info", "p2p_self_address",
                       fmt::format("{} is this node's own address; it will not be dialled", own),
                       {{"addr", own}});
    }
    return;
  }
  bool own_address = false;
  if (!inbound) {
    const uint64_t now = node.peer_table.now();
    auto locked = node.peer_table.lock();
    locked->addrman.mark_failed(remote_text, now);
    own_address = remote.port() == own_port && locked->self_ips.contains(remote.address());
  }
  // An inbound handshake that stalls or breaks off is the other side's business: a port scan, a
  // slow client or a refused peer, not worth an event each.
  if (inbound && (error.kind == Kind::Io || error.kind == Kind::HandshakeTimedOut)) return;
  if (own_address) return;
  const std::string reason = network::to_string(error);
  node.events.push("warn", "p2p_handshake_failed",
                   fmt::format("handshake with {} failed: {}", remote_text, reason),
                   {{"addr", remote_text}, {"inbound", inbound}, {"reason", reason}});
}

struct Admitted {
  uint64_t id = 0;
  std::optional<uint64_t> evicted;
};

// The duplicate-identity, capacity and registration decisions, under one hold of the lock.
std::optional<Admitted> admit(Node& node, const network::SecureChannel& channel,
                              const SocketAddr& remote, const std::string& remote_text,
                              bool inbound, const crypto::Hash256& own_identity,
                              std::shared_ptr<network::OutboundQueue> queue,
                              std::shared_ptr<network::DisconnectSignal> stop) {
  const uint64_t now = node.peer_table.now();
  auto locked = node.peer_table.lock();
  // A stopping node takes no new peer: the stop closes the sessions it finds registered and
  // must not miss one registered behind it (the flag is read under the table lock it scans).
  if (node.shutdown.notified()) return std::nullopt;
  PeerMap& peers = locked->peers;

  const PeerEntry* twin = nullptr;
  for (const auto& [id, entry] : peers) {
    if (entry.peer_id == channel.peer_id && (twin == nullptr || id < twin->id)) twin = &entry;
  }
  if (twin != nullptr) {
    // Both ends decide alike: the connection initiated by the smaller identity hash survives.
    const bool wins = inbound ? channel.peer_id < own_identity : own_identity < channel.peer_id;
    if (!wins) return std::nullopt;
    if (twin->stop) twin->stop->notify();
  }

  Admitted admitted;
  if (inbound) {
    std::vector<EvictionCandidate> candidates;
    for (const auto& [id, entry] : peers) {
      if (!entry.inbound) continue;
      candidates.push_back({.group = network::net_group(entry.addr),
                            .id = id,
                            .connected_at = entry.connected_at,
                            .last_block_at = entry.last_block_at,
                            .last_tx_at = entry.last_tx_at});
    }
    if (candidates.size() >= node.config.max_inbound) {
      admitted.evicted = select_eviction_victim(std::move(candidates));
      if (!admitted.evicted) return std::nullopt;
      const auto victim = peers.find(*admitted.evicted);
      if (victim != peers.end() && victim->second.stop) victim->second.stop->notify();
    }
  }

  if (!inbound) locked->addrman.mark_good(remote_text, now);
  admitted.id = ++locked->next_id;
  PeerEntry entry;
  entry.id = admitted.id;
  entry.peer_id = channel.peer_id;
  entry.addr = remote;
  entry.inbound = inbound;
  if (!inbound) entry.listen_addr = remote_text;
  entry.connected_at = now;
  entry.last_seen = now;
  entry.sender = std::move(queue);
  entry.stop = std::move(stop);
  peers.insert_or_assign(admitted.id, std::move(entry));
  return admitted;
}

// What ends a registered session, whichever way it ends: the writer is stopped, the entry
// removed and `peer_disconnected` recorded.
class Registration {
 public:
  Registration(std::shared_ptr<Node> node, uint64_t id, std::string remote_text,
               std::shared_ptr<network::OutboundQueue> queue, std::shared_ptr<tcp::socket> socket)
      : node_(std::move(node)),
        id_(id),
        remote_text_(std::move(remote_text)),
        queue_(std::move(queue)),
        socket_(std::move(socket)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  ~Registration() {
    // A closed queue ends a writer waiting for messages; a closed socket ends one blocked in a
    // write to a peer that stopped reading.
    queue_->close();
    boost::system::error_code ignored;
    socket_->close(ignored);
    node_->peer_table.lock()->peers.erase(id_);
    node_->events.push("info", "peer_disconnected",
                       fmt::format("peer {} disconnected ({})", id_, remote_text_),
                       {{"addr", remote_text_}, {"peer", id_}});
  }

 private:
  std::shared_ptr<Node> node_;
  uint64_t id_;
  std::string remote_text_;
  std::shared_ptr<network::OutboundQueue> queue_;
  std::shared_ptr<tcp::socket> socket_;
};

// One message read ahead of its turn. A `Block`'s or a `Tx`'s bytes move into `block` or `tx`
// once decoded.
struct Incoming {
  std::expected<NetMessage, TransportError> message;
  double cost = 0;  // message_cost, taken when read
  std::optional<ReceivedBlock> block;
  uint64_t bytes = 0;                         // a `Block`'s or a `Tx`'s
  std::optional<crypto::Hash256> block_hash;  // a decoded block's
  std::optional<ReceivedTx> tx;
  std::optional<crypto::Hash256> txid;  // a decoded transaction's
  bool pow_tried = false;               // a start of its hash was tried (maybe nothing to start)

  [[nodiscard]] bool pow_started() const { return block && block->pow.started(); }
};

// The messages a session has read and not yet processed, shared by its reader and its receive
// loop. Both run on the session's strand, so nothing here takes a lock (but for the node-wide
// count of bytes, an atomic); the two doorbells tell the receive loop that a message arrived and
// the reader that room was made.
class ReadAhead {
 public:
  using Doorbell = asio::experimental::channel<void(boost::system::error_code)>;

  ReadAhead(const asio::any_io_executor& executor, std::shared_ptr<Node> node, uint64_t id)
      : node_(std::move(node)), id_(id), arrived_(executor, 1), room_(executor, 1) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { node_->bytes_read_ahead.fetch_sub(bytes_); }

  [[nodiscard]] bool closed() const { return closed_; }
  // With nothing waiting the next message is always read, as it would be without reading ahead;
  // beyond that only blocks and transactions are read ahead, within the session's bounds and the
  // node's.
  [[nodiscard]] bool has_room() const {
    if (closed_) return false;
    if (queue_.empty()) return true;
    const Incoming& last = queue_.back();
    return (last.block.has_value() || last.tx.has_value()) && queue_.size() < kReadAheadMessages &&
           bytes_ < kReadAheadBytes && node_->bytes_read_ahead.load() < kReadAheadNodeBytes;
  }
  Doorbell& arrived() { return arrived_; }
  Doorbell& room() { return room_; }

  // A read message as it waits for its turn: a `Block` decoded, its header remembered for the
  // seeds of the blocks after it.
  Incoming prepare(std::expected<NetMessage, TransportError> received) {
    Incoming incoming;
    incoming.message = std::move(received);
    if (!incoming.message) return incoming;
    incoming.cost = message_cost(*incoming.message);
    if (auto* tx = std::get_if<msg::Tx>(&*incoming.message)) {
      incoming.bytes = tx->tx.size();
      incoming.tx = receive_tx(std::move(*tx));
      if (*incoming.tx) incoming.txid = core::txid(**incoming.tx);
      return incoming;
    }
    auto* block = std::get_if<msg::Block>(&*incoming.message);
    if (block == nullptr) return incoming;
    incoming.bytes = block->block.size();
    incoming.block = receive_block(std::move(*block));
    if (incoming.block->block) {
      const core::BlockHeader& header = incoming.block->block->header;
      incoming.block_hash = core::block_hash(header);
      // Read, an asked-for block no longer waits on the peer but on this node's processing.
      node_->peer_table.block_arrived(id_, *incoming.block_hash);
      auto& held = headers_[*incoming.block_hash];
      held.first = header;
      ++held.second;
    }
    return incoming;
  }

  void push(Incoming incoming) {
    bytes_ += incoming.bytes;
    node_->bytes_read_ahead.fetch_add(incoming.bytes);
    queue_.push_back(std::move(incoming));
    start_hashes();
    ring(arrived_);
  }

  std::optional<Incoming> pop() {
    if (queue_.empty()) return std::nullopt;
    Incoming incoming = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= incoming.bytes;
    node_->bytes_read_ahead.fetch_sub(incoming.bytes);
    if (incoming.pow_started()) --hashes_started_;
    start_hashes();
    ring(room_);
    return incoming;
  }

  // The next message when it is a `Tx` already read; nothing otherwise.
  std::optional<Incoming> pop_tx() {
    if (queue_.empty() || !queue_.front().tx) return std::nullopt;
    return pop();
  }

  // A processed block of the peer's widens or closes how far ahead its hashes are started.
  void judge(BlockJudgement judgement) {
    switch (judgement) {
      case BlockJudgement::Connected:
        hash_width_ = std::min(std::max<size_t>(hash_width_ * 2, 1), kMaxHashesAhead);
        start_hashes();
        return;
      case BlockJudgement::Failed:
        hash_width_ = 0;
        // Dropping a hold cancels a hash no worker has begun.
        for (Incoming& incoming : queue_) {
          if (incoming.pow_started()) incoming.block->pow = PendingPow{};
          incoming.pow_tried = false;
        }
        hashes_started_ = 0;
        return;
      case BlockJudgement::Neutral:
        return;
    }
  }

  // A block read ahead has been processed (or dropped): its header is no longer needed.
  void forget(const crypto::Hash256& hash) {
    const auto it = headers_.find(hash);
    if (it != headers_.end() && --it->second.second == 0) headers_.erase(it);
  }

  // Drops what waits (cancelling the hashes not begun) and wakes the reader for good.
  void close() {
    closed_ = true;
    queue_.clear();
    hashes_started_ = 0;
    node_->bytes_read_ahead.fetch_sub(bytes_);
    bytes_ = 0;
    headers_.clear();
    arrived_.close();
    room_.close();
  }

 private:
  static void ring(Doorbell& bell) {
    // A full doorbell has rung already.
    bell.try_send(boost::system::error_code{});
  }

  // Starts the hashes of the blocks waiting, oldest first, while the peer's width has room.
  void start_hashes() {
    const storage::UnstoredHeaders unstored = [this](const crypto::Hash256& hash) {
      const auto it = headers_.find(hash);
      return it == headers_.end() ? nullptr : &it->second.first;
    };
    for (Incoming& incoming : queue_) {
      if (hashes_started_ >= hash_width_) return;
      if (incoming.pow_tried || !incoming.block || !incoming.block->block) continue;
      incoming.pow_tried = true;
      incoming.block->pow = start_block_pow(*node_, incoming.block->block->header, unstored);
      if (incoming.pow_started()) ++hashes_started_;
    }
  }

  // Its `bytes_read_ahead` counts what every session of the node holds read ahead, this one's
  // `bytes_` included.
  std::shared_ptr<Node> node_;
  uint64_t id_;
  bool closed_ = false;
  std::deque<Incoming> queue_;
  size_t hash_width_ = 0;      // hashes the peer has earned to have started ahead
  size_t hashes_started_ = 0;  // blocks in `queue_` whose hash is started
  uint64_t bytes_ = 0;
  // Headers of the decoded blocks read and not processed yet, with how many times each waits.
  HashMap<crypto::Hash256, std::pair<core::BlockHeader, size_t>> headers_;
  Doorbell arrived_;
  Doorbell room_;
};

// The reader: reads messages while the read-ahead has room, until a transport error (which waits
// for its turn like a message) or the end of the session.
asio::awaitable<void> read_ahead(std::shared_ptr<tcp::socket> socket,
                                 network::DirectionKey recv_key, std::shared_ptr<ReadAhead> ahead) {
  while (!ahead->closed()) {
    if (!ahead->has_room()) {
      std::ignore = co_await ahead->room().async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto received = co_await network::recv_message(*socket, recv_key);
    if (ahead->closed()) co_return;
    const bool failed = !received;
    ahead->push(ahead->prepare(std::move(received)));
    if (failed) co_return;
  }
}

// The next message read, or nothing once `limit` has passed without one.
asio::awaitable<std::optional<Incoming>> next_incoming(std::shared_ptr<ReadAhead> ahead,
                                                       std::chrono::milliseconds limit) {
  asio::steady_timer idle(co_await asio::this_coro::executor, limit);
  for (;;) {
    if (auto incoming = ahead->pop()) co_return incoming;
    auto outcome = co_await (ahead->arrived().async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             idle.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::nullopt;
  }
}

// Closes the read-ahead however the receive loop ends.
class ReadAheadEnd {
 public:
  explicit ReadAheadEnd(std::shared_ptr<ReadAhead> ahead) : ahead_(std::move(ahead)) {}
  ReadAheadEnd(const ReadAheadEnd&) = delete;
  ReadAheadEnd& operator=(const ReadAheadEnd&) = delete;
  ~ReadAheadEnd() { ahead_->close(); }

 private:
  std::shared_ptr<ReadAhead> ahead_;
};

asio::awaitable<void> receive_loop(std::shared_ptr<Node> node, uint64_t id, SocketAddr remote,
                                   std::shared_ptr<tcp::socket> socket,
                                   network::DirectionKey recv_key,
                                   std::shared_ptr<network::DisconnectSignal> stop) {
  PeerTable& table = node->peer_table;
  const std::chrono::milliseconds idle_limit = table.timings().idle_limit;
  TokenBucket budget = TokenBucket::full(kBudgetCapacity, kBudgetRate, table.monotonic_now());
  const auto executor = co_await asio::this_coro::executor;
  const auto ahead = std::make_shared<ReadAhead>(executor, node, id);
  const ReadAheadEnd end(ahead);
  asio::co_spawn(executor, read_ahead(socket, std::move(recv_key), ahead), asio::detached);
  // What this node asked the peer for comes as fast as the node asks: it is not the peer's doing
  // and costs it nothing. Anything else pays its cost, if the budget holds it; a message it
  // cannot pay for is refused and scored, one it can is counted.
  const auto admit = [&](const Incoming& incoming) {
    const bool asked = (incoming.block_hash && table.awaits_block(id, *incoming.block_hash)) ||
                       (incoming.txid && table.awaits_tx(id, *incoming.txid));
    if (!asked) {
      budget.refill(table.monotonic_now());
      if (!budget.take(incoming.cost)) {
        table.misbehave(node->events, id, 20, "rate limit exceeded");
        return false;
      }
    }
    table.count_msg_in(id);
    return true;
  };
  // `raised` is read before every wait: a notification can be taken by a wait that loses its
  // race against a message, and must still end the session.
  while (!stop->raised()) {
    auto outcome = co_await (stop->wait() || next_incoming(ahead, idle_limit));
    if (outcome.index() == 0 || stop->raised()) co_return;
    auto& received = std::get<1>(outcome);
    if (!received) co_return;
    Incoming& incoming = *received;
    if (!incoming.message) {
      const TransportError& error = incoming.message.error();
      if (error.kind == TransportError::Kind::MalformedMessage) {
        table.misbehave(node->events, id, 50, fmt::format("malformed message: {}", error.detail));
      }
      co_return;
    }
    if (admit(incoming)) {
      if (incoming.block) {
        ahead->judge(co_await handle_block(node, id, std::move(*incoming.block)));
      } else if (incoming.tx) {
        // The transactions read behind it go with it, in order, in one trip to the blocking pool;
        // each pays the budget as it would alone.
        std::vector<ReceivedTx> batch;
        batch.push_back(std::move(*incoming.tx));
        while (batch.size() < kTxBatch && !stop->raised()) {
          std::optional<Incoming> next = ahead->pop_tx();
          if (!next) break;
          if (admit(*next)) batch.push_back(std::move(*next->tx));
        }
        co_await handle_txs(node, id, std::move(batch), stop);
      } else if (!co_await handle_message(node, id, remote, std::move(*incoming.message))) {
        co_return;
      }
    }
    if (incoming.block_hash) ahead->forget(*incoming.block_hash);
  }
}

double per_entry(size_t count, double share) { return share * static_cast<double>(count); }

}  // namespace

std::string user_agent(std::string_view name) {
  std::string agent = fmt::format("{}{}", kUserAgentPrefix, name);
  if (agent.size() <= network::kMaxUserAgentBytes) return agent;
  size_t cut = network::kMaxUserAgentBytes;
  // Back to the start of the character the limit falls into (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<uint8_t>(agent[cut]) & 0xc0) == 0x80) --cut;
  agent.resize(cut);
  return agent;
}

uint16_t advertised_listen_port(core::Network network, const SocketAddr& listen) {
  const bool public_network =
      network == core::Network::Testnet || network == core::Network::Mainnet;
  if (public_network && network::is_loopback_ip(listen.address())) return 0;
  return listen.port();
}

msg::Version version_message(const Node& node) {
  msg::Version version;
  if (const auto tip = storage::chain_tip(*node.chain)) {
    version.height = tip->record.header.height;
    version.best_hash = tip->hash;
  }
  version.user_agent = user_agent(node.config.name);
  version.nonce = node.nonce;
  version.listen_port = advertised_listen_port(node.config.network, node.p2p_listen_addr());
  return version;
}

double message_cost(const NetMessage& message) {
  if (const auto* m = std::get_if<msg::Addr>(&message))
    return 1.0 + per_entry(m->addrs.size(), 0.01);
  if (const auto* m = std::get_if<msg::Inv>(&message)) {
    return 1.0 + per_entry(m->blocks.size(), 0.05) + per_entry(m->txs.size(), 0.01);
  }
  if (std::holds_alternative<msg::GetBlocks>(message)) return 5.0;
  if (const auto* m = std::get_if<msg::GetData>(&message)) {
    return 1.0 + per_entry(m->blocks.size(), 0.5) + per_entry(m->txs.size(), 0.1);
  }
  if (const auto* m = std::get_if<msg::Block>(&message)) {
    return 1.0 + static_cast<double>(m->block.size()) / 100000.0;
  }
  if (const auto* m = std::get_if<msg::Tx>(&message)) {
    return 1.0 + static_cast<double>(m->tx.size()) / 100000.0;
  }
  return 1.0;
}

asio::awaitable<bool> send_with_timeout(std::shared_ptr<Node> node, uint64_t peer,
                                        NetMessage message) {
  const std::shared_ptr<network::OutboundQueue> queue = node->peer_table.sender_of(peer);
  if (!queue) co_return false;
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           node->peer_table.timings().timed_send_limit);
  // Data replies wait for a nearly empty queue, leaving the rest to control replies and relays;
  // a queue smaller than that needs one free slot. The wait for room after that counts against
  // the same limit, so that a queue kept full by relays or a stuck writer cannot hold the session
  // forever.
  const size_t room_at =
      std::min(kTimedSendQueued, queue->capacity() > 0 ? queue->capacity() - 1 : 0);
  for (;;) {
    if (queue->is_closed()) co_return false;
    if (queue->size() <= room_at && queue->try_push(std::move(message))) break;
    auto waited = co_await (queue->drained_to(room_at) || limit.async_wait(asio::use_awaitable));
    if (waited.index() == 1) co_return false;
  }
  node->peer_table.count_msg_out(peer);
  co_return true;
}

asio::awaitable<void> peer_session(std::shared_ptr<Node> node, tcp::socket socket,
                                   tcp::endpoint remote, Direction direction) {
  const auto executor = co_await asio::this_coro::executor;
  const bool inbound = direction == Direction::Inbound;
  const std::string remote_text = network::format_socket_addr(remote);

  std::optional<PendingInbound> pending;
  if (inbound) pending.emplace(node, remote.address());
  auto shaken = co_await limited_handshake(
      node, std::move(socket), inbound ? network::Role::Responder : network::Role::Initiator);
  pending.reset();
  if (!shaken) {
    handshake_failed(*node, remote, remote_text, inbound, shaken.error());
    co_return;
  }
  network::SecureChannel channel = std::move(*shaken);

  if (node->peer_table.is_banned(ban_keys(remote, channel.peer_id))) {
    shutdown_send(*channel.socket);
    co_return;
  }
  const crypto::Hash256& own_identity = node->node_id;
  auto queue = std::make_shared<network::OutboundQueue>(executor, network::kOutboundQueueCapacity);
  auto stop = std::make_shared<network::DisconnectSignal>(executor);
  const auto admitted =
      admit(*node, channel, remote, remote_text, inbound, own_identity, queue, stop);
  if (!admitted) {
    shutdown_send(*channel.socket);
    co_return;
  }
  const uint64_t id = admitted->id;
  const Registration registration(node, id, remote_text, queue, channel.socket);

  node->events.push(
      "info", "peer_connected",
      fmt::format("peer {} connected ({}, {})", id, remote_text, inbound ? "inbound" : "outbound"),
      {{"addr", remote_text}, {"inbound", inbound}, {"peer", id}});
  if (admitted->evicted) {
    node->events.push(
        "info", "peer_evicted",
        fmt::format("inbound slots full: peer {} evicted for {}", *admitted->evicted, remote_text),
        {{"evicted", *admitted->evicted},
         {"for", remote_text},
         {"group", network::net_group(remote)}});
  }

  asio::co_spawn(executor,
                 network::writer_task(queue, channel.socket, std::move(channel.send_key), stop,
                                      node->peer_table.timings().frame_write_limit),
                 asio::detached);
  node->peer_table.send_to(id, version_message(*node));
  co_await receive_loop(node, id, remote, channel.socket, std::move(channel.recv_key), stop);
}

}  // namespace kzr::node::p2p
