// The peer table: the node's shared record of its live peer connections, of banned addresses
// and identities, of the address book and of the connection bookkeeping of dialler and
// listener.
//
// Sessions keep their counters and inventory bookkeeping here; the chain driver and the peer
// timer reach peers only through it, by queueing messages into the sessions' outbound queues;
// the HTTP API reads snapshots of it. Misbehaving peers are scored, and at 100 points banned for
// 24 hours by identity and (unless on loopback) by IP address.
//
// Threads: one `std::mutex` guards everything. Each named operation locks it once for its whole
// run; `lock()` hands out a guard over `PeerTableState` for the multi-step sections of sessions,
// handlers, dialler and listener. Nothing under the lock does I/O, waits or records an event:
// queue pushes never wait, and `misbehave` records its events after unlocking. Never hold the
// guard across a `co_await`. The clocks are fixed at construction (Unix seconds for every stamp,
// a monotonic clock for rate buckets), so tests can drive time by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kzr/crypto/hash.h"
#include "kzr/network/message.h"
#include "kzr/network/outbound_queue.h"
#include "kzr/network/socket_addr.h"
#include "kzr/node/clock.h"
#include "kzr/node/guarded.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/node/p2p/addrman.h"
#include "kzr/node/recent_hashes.h"

namespace kzr::node {
class EventLog;
}

namespace kzr::node::p2p {

inline constexpr size_t kMaxRequested = 4000;    // hashes in one entry's `requested`
inline constexpr uint32_t kBanThreshold = 100;   // `ban_score` at which a peer is banned
inline constexpr uint64_t kBanSeconds = 86'400;  // length of a ban
inline constexpr size_t kUserAgentMax = 64;      // characters of a user agent kept
inline constexpr size_t kLimiterMaxIps = 4095;   // per-IP buckets kept before the map is emptied
inline constexpr size_t kMaxSelfIps = 32;        // own IPs kept from self-connections
// Transaction relay (sync.h): transactions asked of one peer and not received yet; further
// announcers remembered for a transaction asked elsewhere; txids remembered per peer as known to
// it; txids waiting for the next announcement to one peer; how long a request may go unanswered.
inline constexpr size_t kMaxTxRequests = 20'000;
inline constexpr size_t kMaxTxOfferers = 8;
inline constexpr size_t kKnownTxs = 5'000;
inline constexpr size_t kMaxTxAnnouncements = 20'000;
inline constexpr std::chrono::seconds kTxRequestExpiry{60};

using MonoTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonoTime()>;

// Time limits of the peer-to-peer tasks. Only tests shorten them.
struct P2pTimings {
  std::chrono::milliseconds handshake_limit{20'000};     // a session's whole handshake
  std::chrono::milliseconds handshake_deadline{10'000};  // the transport's own deadline
  std::chrono::milliseconds idle_limit{180'000};         // without a complete message
  std::chrono::milliseconds timed_send_limit{60'000};    // a Block or Tx reply waiting for room
  std::chrono::milliseconds frame_write_limit{60'000};
  std::chrono::milliseconds connect_limit{5'000};
  std::chrono::milliseconds timer_tick{5'000};
  std::chrono::milliseconds dialler_round{3'000};
  // The least time between two announcements of the node's tip, and between two announcements
  // of transactions to one peer (paced_action.h).
  std::chrono::milliseconds tip_announce_interval{100};
  std::chrono::milliseconds tx_announce_interval{100};
};

// Keyed hashing of IP addresses (their 4 or 16 bytes), for maps keyed by remote IPs.
struct IpHash {
  [[nodiscard]] size_t operator()(const network::IpAddr& ip) const;
  KeyedHash hash;
};
template <typename Value>
using IpMap = std::unordered_map<network::IpAddr, Value, IpHash>;
using IpSet = std::unordered_set<network::IpAddr, IpHash>;

// A token bucket: `rate` tokens a second up to `capacity`, refilled from the monotonic clock.
struct TokenBucket {
  double capacity = 0;
  double tokens = 0;
  double rate = 0;
  MonoTime last{};

  [[nodiscard]] static TokenBucket full(double capacity, double rate, MonoTime now) {
    return {capacity, capacity, rate, now};
  }
  // Adds what accrued since `last` (nothing when the clock went backwards); `last` = `now`.
  void refill(MonoTime now);
  // Takes `amount` tokens when at least that many are there (false for NaN too).
  [[nodiscard]] bool take(double amount);
};

// Connection-rate limits of the listener: 60 in a burst and 20 a second overall, 6 in a burst
// and one every 5 seconds per IP. Loopback addresses (as they arrived) pass without spending.
class AcceptLimiter {
 public:
  [[nodiscard]] bool check(const network::IpAddr& ip, MonoTime now);
  [[nodiscard]] size_t tracked_ips() const { return per_ip_.size(); }

 private:
  std::optional<TokenBucket> global_;
  IpMap<TokenBucket> per_ip_;  // keyed by the IPv4 form of mapped addresses
};

// Block download (sync.h): blocks asked of one peer at a time, and the number of its blocks in
// flight down to which no more are asked; the least and the most time a block request may wait
// while another peer offers the block, before the peer counts as stalling; blocks offered by one
// peer and not asked yet; how long a request may go unanswered.
inline constexpr size_t kMaxBlocksInFlight = 128;
inline constexpr size_t kBlockRefillAt = kMaxBlocksInFlight / 2;
inline constexpr std::chrono::milliseconds kBlockStallTimeoutMin{2'000};
inline constexpr std::chrono::milliseconds kBlockStallTimeoutMax{64'000};
inline constexpr size_t kMaxBlockOffers = 4000;
inline constexpr std::chrono::seconds kBlockRequestExpiry{120};

// The blocks asked of one peer with `GetData` and not answered yet, each with the number of
// copies asked: a block asked again after its request expired counts as requested for the late
// copy and for the new one. A hash is live from its ask until it is answered, its request expires
// or is taken back; a live hash is not asked again (`ask` drops it), one no longer live may be.
// At most `kMaxRequested` hashes.
class RequestedBlocks {
 public:
  // Keeps in `hashes`, in order, those not live here (each once), cut to the room left, and
  // records each of them as asked once more, at `now`.
  void ask(std::vector<crypto::Hash256>& hashes, MonoTime now);
  // Undoes `ask` for the hashes it kept (their request was never sent).
  void withdraw(std::span<const crypto::Hash256> hashes);
  // One copy of `hash` arrived (or was reported missing): true when a copy was asked.
  bool answer(const crypto::Hash256& hash);
  // A copy of `hash` was read off the connection: it no longer waits (it waits its turn to be
  // processed, which is this node's doing). True when it was a live request.
  bool arrived(const crypto::Hash256& hash);
  // Requests live for `limit` since their ask stop being live (they may be asked again, of any
  // peer); a hash no longer live for `limit` that was neither asked again nor answered is
  // forgotten. The number that stopped being live.
  size_t expire(MonoTime now, std::chrono::milliseconds limit);
  // Every live request stops being live (the peer stalls); the number taken back.
  size_t take_back(MonoTime now);

  [[nodiscard]] size_t size() const { return asked_.size(); }
  [[nodiscard]] bool empty() const { return asked_.empty(); }
  // Live requests: the blocks in flight.
  [[nodiscard]] size_t live_count() const { return live_; }
  // Copies of `hash` asked and not received (0 when none).
  [[nodiscard]] uint32_t copies(const crypto::Hash256& hash) const;
  [[nodiscard]] bool live(const crypto::Hash256& hash) const;
  // The live requests whose blocks have not arrived and that were asked more than `limit`
  // before `now`.
  [[nodiscard]] std::vector<crypto::Hash256> waiting_longer_than(
      MonoTime now, std::chrono::milliseconds limit) const;

 private:
  struct Asked {
    uint32_t copies = 0;
    bool live = false;
    bool arrived = false;
    MonoTime since{};  // live: when asked; otherwise when it stopped being live
  };
  void unlive(Asked& asked, MonoTime now);

  HashMap<crypto::Hash256, Asked> asked_;
  size_t live_ = 0;
};

// The blocks a peer offered (named in its `Inv`s) and that were not asked of it yet, in the order
// offered, at most kMaxBlockOffers.
class BlockOffers {
 public:
  void add(std::span<const crypto::Hash256> hashes);
  // Takes out, in order, up to `count` hashes for which `take` holds, and drops those for which
  // `drop` holds; the rest stay. The walk stops once `count` are taken.
  template <typename Take, typename Drop>
  std::vector<crypto::Hash256> pick(size_t count, Take take, Drop drop) {
    std::vector<crypto::Hash256> picked;
    std::vector<crypto::Hash256> passed;
    while (picked.size() < count && !order_.empty()) {
      const crypto::Hash256 hash = order_.front();
      order_.pop_front();
      if (drop(hash)) {
        set_.erase(hash);
      } else if (take(hash)) {
        set_.erase(hash);
        picked.push_back(hash);
      } else {
        passed.push_back(hash);
      }
    }
    order_.insert(order_.begin(), passed.begin(), passed.end());
    return picked;
  }
  [[nodiscard]] bool contains(const crypto::Hash256& hash) const { return set_.contains(hash); }
  [[nodiscard]] size_t size() const { return order_.size(); }
  void clear() {
    order_.clear();
    set_.clear();
  }

 private:
  std::deque<crypto::Hash256> order_;
  HashSet<crypto::Hash256> set_;
};

// One live connection. Created by the peer session after a successful handshake and removed by
// it when the session ends.
struct PeerEntry {
  uint64_t id = 0;            // the table's key
  crypto::Hash256 peer_id{};  // the peer's node identity hash
  network::SocketAddr addr{};
  bool inbound = false;
  std::string user_agent{};                  // at most 64 characters
  std::optional<std::string> listen_addr{};  // outbound: the dialled text
  uint64_t height = 0;
  uint64_t connected_at = 0;  // Unix seconds, like every stamp below
  uint64_t last_seen = 0;
  uint64_t msgs_in = 0;
  uint64_t msgs_out = 0;
  uint64_t last_block_at = 0;
  uint64_t last_tx_at = 0;
  uint32_t ban_score = 0;
  RequestedBlocks requested{};
  BlockOffers block_offers{};
  std::optional<MonoTime> last_block_arrival{};  // the last asked-for block read off the connection
  uint64_t blocks_asked = 0;  // block hashes asked in all `GetData` messages to this peer
  std::shared_ptr<network::OutboundQueue> sender{};
  std::shared_ptr<network::DisconnectSignal> stop{};
  bool version_seen = false;
  uint64_t addr_count = 0;  // addresses taken from the peer's Addr messages
  uint64_t sync_req_at = 0;
  uint32_t stalls = 0;
  // Transactions the peer has (it announced or sent them, or this node announced them to it):
  // never announced to it.
  RecentHashes known_txs{kKnownTxs};
  std::vector<crypto::Hash256> txs_to_announce{};  // for the next announcement, in order
  size_t txs_asked = 0;  // requests of `PeerTableState::tx_requests` asked of this peer

  // Blocks requested and not received yet.
  [[nodiscard]] size_t in_flight() const { return requested.live_count(); }
};

// The snapshot row of one entry, for the HTTP API.
struct PeerInfo {
  uint64_t id = 0;
  std::string addr{};
  std::string peer_id{};  // 64 lowercase hex digits
  bool inbound = false;
  uint64_t height = 0;
  std::string user_agent{};
  std::optional<std::string> listen_addr{};
  uint64_t connected_at = 0;
  uint64_t last_seen = 0;
  uint32_t ban_score = 0;
  uint64_t msgs_in = 0;
  uint64_t msgs_out = 0;
  std::string group{};
  uint64_t last_block_at = 0;
  uint64_t last_tx_at = 0;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct PeerCounts {
  size_t inbound = 0;
  size_t outbound = 0;
  friend bool operator==(const PeerCounts&, const PeerCounts&) = default;
};

struct BanEntry {
  std::string key{};
  uint64_t expiry = 0;  // Unix seconds
  friend bool operator==(const BanEntry&, const BanEntry&) = default;
};

// The keys a peer is banned under: "id:{hex}", then "ip:{ip}" with an IPv4-mapped address
// written as IPv4, left out for loopback addresses (a local peer is banned by identity only, or
// every local connection would be).
[[nodiscard]] std::vector<std::string> ban_keys(const network::SocketAddr& addr,
                                                const crypto::Hash256& peer_id);

// A transaction asked of one peer, and the peers that announced it meanwhile, to be asked in
// turn should that one not deliver it.
struct TxRequest {
  uint64_t peer = 0;
  MonoTime asked_at{};
  std::vector<uint64_t> offered_by{};  // in the order they announced it, at most kMaxTxOfferers
};

// Everything the table's mutex guards.
struct PeerTableState {
  PeerMap peers;
  // How long a block request may wait while another peer offers the block: doubled at each
  // stall, shrunk back towards the least while asked-for blocks connect.
  std::chrono::milliseconds block_stall_timeout = kBlockStallTimeoutMin;
  HashMap<crypto::Hash256, TxRequest> tx_requests;  // each transaction asked and not received
  HashMap<std::string, uint64_t> bans;              // key -> expiry; banned while now < expiry
  AddrMan addrman;
  std::vector<std::string> anchors;  // dialled before anything else, in order
  HashSet<std::string> dialing;      // texts with an outbound connection task
  IpSet self_ips;                    // this node's own IPs, learned from self-connections
  size_t pending_inbound = 0;        // accepted connections still in the handshake
  IpMap<size_t> pending_by_ip;       // the same per IP; no zero counts
  AcceptLimiter accept_limiter;
  uint64_t next_id = 0;  // the last id given out; ids start at 1

  // Records `ip` as one of this node's own. False when it was known already, or when
  // `kMaxSelfIps` are known: anyone may present this node's public key from any address, so
  // what a self-connection teaches is kept bounded.
  bool add_self_ip(const network::IpAddr& ip);
};

class PeerTable {
 public:
  using Locked = Guarded<PeerTableState>::Locked<PeerTableState>;

  explicit PeerTable(Clock clock = unix_now,
                     MonotonicClock monotonic = std::chrono::steady_clock::now,
                     P2pTimings timings = {});
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  [[nodiscard]] Locked lock() { return state_.lock(); }
  [[nodiscard]] uint64_t now() const { return clock_(); }
  [[nodiscard]] MonoTime monotonic_now() const { return monotonic_(); }
  [[nodiscard]] const P2pTimings& timings() const { return timings_; }

  // Serialises the address-book saves. Take it before the table lock, never while holding it.
  [[nodiscard]] std::unique_lock<std::mutex> lock_files() {
    return std::unique_lock<std::mutex>(files_mutex_);
  }

  // Operations on one peer do nothing for an unknown id.
  void count_msg_in(uint64_t id);
  void count_msg_out(uint64_t id);
  // Queues one `GetData` for those of `blocks` that no peer has a live request for (see
  // `RequestedBlocks`), within the room left in this peer's and its kMaxBlocksInFlight (those cut
  // by the latter join its offers), and for those of `txs` that no peer has been asked for,
  // within kMaxTxRequests of this peer's (a transaction asked of another peer makes this peer its
  // next source instead), and records them as requested and in flight.
  // Nothing is sent, nor recorded, when both lists end up empty or the queue refuses the
  // message. The number of blocks asked when a `GetData` went out.
  std::optional<size_t> request_data(uint64_t id, std::vector<crypto::Hash256> blocks,
                                     std::vector<crypto::Hash256> txs);
  void set_version_info(uint64_t id, uint64_t height, std::string_view user_agent,
                        std::optional<std::string> listen_addr);

  // --- Block download (sync.h) ---
  // The peer offers these blocks (it named them in an `Inv`): they join its offers.
  void offer_blocks(uint64_t id, std::span<const crypto::Hash256> hashes);
  // Once the peer's blocks in flight are down to kBlockRefillAt, takes out of its offers, in
  // order, as many as fill its kMaxBlocksInFlight of those no peer has a live request for (a
  // block asked of another peer stays offered, for the case that peer stalls). Nothing for an
  // unknown id or while enough are in flight.
  [[nodiscard]] std::vector<crypto::Hash256> pick_offered_blocks(uint64_t id);
  // A block the peer was asked for was read off its connection.
  void block_arrived(uint64_t id, const crypto::Hash256& hash);
  // Every peer with a block request that has waited longer than the stall timeout from its ask
  // while another peer offers that block, and from which no asked-for block arrived within the
  // timeout either (a busy peer that delivers slowly but steadily is not stalling), is stalling
  // the download: its live requests are taken back
  // (a late copy still counts as requested), its offers dropped, its session told to end (no
  // points: an honest peer can be slow), and the timeout doubles, up to kBlockStallTimeoutMax,
  // for each. The ids of the peers taken off.
  std::vector<uint64_t> take_back_stalled();
  // A block asked for connected: the stall timeout shrinks by 15%, to no less than
  // kBlockStallTimeoutMin.
  void block_download_succeeded();
  void on_block_received(uint64_t id, uint64_t block_height, bool new_tip);
  // Whether the peer was asked for the block with this hash and has not delivered it yet.
  [[nodiscard]] bool awaits_block(uint64_t id, const crypto::Hash256& hash);
  // The peer's block with this hash has been processed: it answers one copy asked.
  void answer_block(uint64_t id, const crypto::Hash256& hash);
  void on_tx_received(uint64_t id);
  // The peer reported these blocks and transactions missing: each block answers one copy asked
  // (and one block in flight); each transaction asked of it is asked of its next source.
  void on_not_found(uint64_t id, std::span<const crypto::Hash256> blocks,
                    std::span<const crypto::Hash256> txs);

  // --- Transaction relay (sync.h) ---
  // The peer announced these transactions: they are known to it.
  void note_known_txs(uint64_t id, std::span<const crypto::Hash256> txids);
  // Whether the transaction is asked of this peer and not received yet.
  [[nodiscard]] bool awaits_tx(uint64_t id, const crypto::Hash256& txid);
  // The peer sent the transaction: it is known to it, and its request (if it was asked of this
  // peer) is answered.
  void tx_sent_by(uint64_t id, const crypto::Hash256& txid);
  // The node admitted the transaction: no request for it is needed any more, `from` (the peer it
  // came from) is known to have it, and it waits for the next announcement to every peer not
  // known to have it. True when some
  // peer will have it announced.
  bool announce_tx(const crypto::Hash256& txid, std::optional<uint64_t> from);
  // Sends each peer's waiting announcements, as `Inv` messages of up to kMaxInvHashes txids. True
  // when a full queue kept some back (they go with the next run).
  bool flush_tx_announcements();
  // Requests unanswered for kTxRequestExpiry, or asked of a peer that has gone, are asked of
  // their next source (or dropped when there is none). The peer timer runs it.
  void sweep_tx_requests();
  // Tells the peer's session to end; the session removes the entry itself.
  void disconnect(uint64_t id);

  // Queues without waiting; a full or closed queue, or an unknown id, drops the message.
  // True when the message was queued (and counted in `msgs_out`).
  bool send_to(uint64_t id, network::NetMessage message);
  // A copy to every peer but `except`, each as `send_to`.
  void broadcast(const network::NetMessage& message, std::optional<uint64_t> except);

  // A handle on the peer's outbound queue; null for an unknown id.
  [[nodiscard]] std::shared_ptr<network::OutboundQueue> sender_of(uint64_t id);
  [[nodiscard]] std::optional<uint64_t> height_of(uint64_t id);
  // Blocks asked of the peer and not received yet; 0 for an unknown id.
  [[nodiscard]] uint64_t in_flight_of(uint64_t id);
  [[nodiscard]] PeerCounts counts();
  // One row per peer, by id ascending.
  [[nodiscard]] std::vector<PeerInfo> infos();

  // Bans in force (expiry after now), in no particular order.
  [[nodiscard]] std::vector<BanEntry> banned_list();
  [[nodiscard]] bool is_banned(std::span<const std::string> keys);
  void unban_all();
  // Forgets the bans no longer in force; the peer timer calls it once a minute.
  void prune_bans();

  // Adds `points` to the peer's score (saturating); at 100 or more bans it under its
  // `ban_keys` until now + 24 h and tells its session to stop. Records `peer_misbehaviour`
  // always, then `peer_banned` when a ban was set, after unlocking.
  void misbehave(EventLog& events, uint64_t id, uint32_t points, std::string_view reason);

  [[nodiscard]] AddrSummary addr_summary();

 private:
  Clock clock_;
  MonotonicClock monotonic_;
  P2pTimings timings_;
  std::mutex files_mutex_;
  Guarded<PeerTableState> state_;
};

}  // namespace kzr::node::p2p
