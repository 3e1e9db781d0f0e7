/*
 * Keeps the shared record of connected peers and of what the node has asked of each, behind the
 * lock of a Guarded<PeerTableState>. Most PeerTable methods take that lock, look the entry up by
 * peer id and skip ids that are unknown. Messages go out only through an entry's outbound queue
 * with try_push, and a refused push is reported instead of waited on. Block requests are tracked
 * per peer by RequestedBlocks, with surplus hashes parked in BlockOffers until pick_offered_blocks
 * refills the peer. Each transaction request belongs to one peer at a time, and later announcers
 * are kept as fallbacks that reassign hands it to. The same state holds the bans, the accept
 * limiter and the adaptive block stall timeout; clock_ stamps bans and activity, while monotonic_
 * times requests and stalls.
 */
#include "kzr/node/p2p/peer_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "kzr/node/events.h"

namespace kzr::node::p2p {
namespace {

using network::format_socket_addr;

// Accept limits in tokens and tokens per second. All non-loopback accepts share a burst of 60,
// then 20 per second. Each address has a burst of 6, then one every 5 seconds.
constexpr double kGlobalCapacity = 60;
constexpr double kGlobalRate = 20;
constexpr double kPerIpCapacity = 6;
constexpr double kPerIpRate = 0.2;

// The first `max` Unicode scalar values of valid UTF-8 text (continuation bytes do not start a
// character).
std::string first_chars(std::string_view text, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    // The test fires at the start of character max + 1 and cuts just before it. For max 2 on "aéb"
    // (bytes a, c3, a9, b), it fires at i 3 with chars 2 and returns the 3 bytes "aé", so a
    // multibyte character is never split. Max 0 gives "".
    if ((byte & 0xc0) != 0x80 && chars++ == max) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Clamps at the maximum instead of wrapping, so a ban expiry or a tally saturates rather than
  // landing in the past or near zero.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Applies `fn` to the entry with `id`, if any, under the table lock.
template <typename Fn>
void with_entry(Guarded<PeerTableState>& state, uint64_t id, Fn&& fn) {
  auto locked = state.lock();
  const auto it = locked->peers.find(id);
  // fn runs with the lock held. An unknown id leaves fn uncalled.
  if (it != locked->peers.end()) fn(it->second);
}

bool queue_to(PeerEntry& entry, network::NetMessage&& message) {
  // A peer with no sender, or whose queue refuses the message, gets nothing and keeps its msgs_out
  // count.
  if (!entry.sender || !entry.sender->try_push(std::move(message))) return false;
  ++entry.msgs_out;
  return true;
}

// Queues `txids` to the peer as messages of at most network::kMaxInvHashes each, in order, made
// by `make`; stops at the first the queue refuses. The number of txids queued.
template <typename Make>
size_t queue_in_chunks(PeerEntry& entry, std::span<const crypto::Hash256> txids, Make make) {
  size_t sent = 0;
  while (sent < txids.size()) {
    // For example, 2.5 times kMaxInvHashes txids make two full chunks and a half one. If the
    // second chunk is refused, kMaxInvHashes is returned and the caller keeps the rest.
    const auto chunk = txids.subspan(sent, std::min(network::kMaxInvHashes, txids.size() - sent));
    if (!queue_to(entry, make(std::vector<crypto::Hash256>(chunk.begin(), chunk.end())))) break;
    sent += chunk.size();
  }
  return sent;
}

network::NetMessage tx_inv(std::vector<crypto::Hash256> txids) {
  return network::msg::Inv{{}, std::move(txids)};
}

network::NetMessage tx_getdata(std::vector<crypto::Hash256> txids) {
  return network::msg::GetData{{}, std::move(txids)};
}

// Whether a peer other than `id` has a live request for the block.
bool live_elsewhere(const PeerTableState& state, uint64_t id, const crypto::Hash256& hash) {
  // Scans every peer's requests under the caller's lock.
  return std::ranges::any_of(state.peers, [&](const auto& other) {
    return other.first != id && other.second.requested.live(hash);
  });
}

// Requests handed to other peers, by peer, to be sent once the table has been walked.
using TxBatches = HashMap<uint64_t, std::vector<crypto::Hash256>>;

void add_offerer(TxRequest& request, uint64_t id) {
  // Offerers stay in arrival order without duplicates. The peer already asked, and any offerer
  // past kMaxTxOfferers, is not added.
  if (request.peer == id || request.offered_by.size() >= kMaxTxOfferers) return;
  if (std::ranges::find(request.offered_by, id) == request.offered_by.end()) {
    request.offered_by.push_back(id);
  }
}

// The request at `it` is taken from its peer and given to the first of its other announcers that
// is still connected and has room, or dropped when none is left.
void reassign(PeerTableState& state, HashMap<crypto::Hash256, TxRequest>::iterator it, MonoTime now,
              TxBatches& batches) {
  TxRequest& request = it->second;
  const auto asked = state.peers.find(request.peer);
  // The old peer's slot is freed first, whether or not a successor is found.
  if (asked != state.peers.end() && asked->second.txs_asked > 0) --asked->second.txs_asked;
  while (!request.offered_by.empty()) {
    const uint64_t next = request.offered_by.front();
    request.offered_by.erase(request.offered_by.begin());
    const auto peer = state.peers.find(next);
    // A gone or full candidate is taken off the list for good, not kept for a later round.
    if (peer == state.peers.end() || peer->second.txs_asked >= kMaxTxRequests) continue;
    request.peer = next;
    // asked_at restarts, so the new peer gets a full kTxRequestExpiry before sweep_tx_requests
    // moves the request on again.
    request.asked_at = now;
    ++peer->second.txs_asked;
    batches[next].push_back(it->first);
    return;
  }
  // Erasing invalidates `it`, so callers look requests up again instead of reusing it.
  state.tx_requests.erase(it);
}

// Sends each batch as `GetData` messages; a request whose message a full queue refuses stays
// with its peer until it expires.
void send_batches(PeerTableState& state, TxBatches& batches) {
  for (auto& [id, txids] : batches) {
    const auto peer = state.peers.find(id);
    if (peer != state.peers.end()) queue_in_chunks(peer->second, txids, tx_getdata);
  }
}

}  // namespace

size_t IpHash::operator()(const network::IpAddr& ip) const {
  // IPv4 hashes its 4 bytes and IPv6 its 16, without the scope id. An address and its mapped IPv6
  // form therefore hash apart unless the caller unmaps first.
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return hash(std::span<const uint8_t>(bytes));
  }
  const auto bytes = ip.to_v6().to_bytes();
  return hash(std::span<const uint8_t>(bytes));
}

void TokenBucket::refill(MonoTime now) {
  // Elapsed time is in seconds, and a now at or before last adds nothing. For example, rate 0.2
  // with 1 token and 10 s elapsed gives 3 tokens, capped at capacity.
  const double elapsed = now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
  tokens = std::min(capacity, tokens + rate * elapsed);
  last = now;
}

bool TokenBucket::take(double amount) {
  // Written as a negation so that a NaN token count refuses.
  if (!(tokens >= amount)) return false;
  tokens -= amount;
  return true;
}

bool AcceptLimiter::check(const network::IpAddr& ip, MonoTime now) {
  // Loopback skips both buckets and adds no per-address entry.
  if (network::is_loopback_ip(ip)) return true;
  // The global bucket starts full, at the time of the first non-loopback check.
  if (!global_) global_ = TokenBucket::full(kGlobalCapacity, kGlobalRate, now);
  global_->refill(now);
  // The global token is spent before the address's own bucket is checked, so an address refused by
  // its own bucket still uses up a global token.
  if (!global_->take(1.0)) return false;
  // Bounded memory without any ordering: past the limit the whole map starts over.
  if (per_ip_.size() > kLimiterMaxIps) per_ip_.clear();
  // An address not in the map, including every address after a clear, starts with a full bucket of
  // kPerIpCapacity tokens.
  auto [it, _] = per_ip_.try_emplace(network::unmap_ip(ip),
                                     TokenBucket::full(kPerIpCapacity, kPerIpRate, now));
  it->second.refill(now);
  return it->second.take(1.0);
}

bool PeerTableState::add_self_ip(const network::IpAddr& ip) {
  // False when the set is full or already holds the address.
  if (self_ips.size() >= kMaxSelfIps) return false;
  return self_ips.insert(ip).second;
}

std::vector<std::string> ban_keys(const network::SocketAddr& addr, const crypto::Hash256& peer_id) {
  std::vector<std::string> keys{"id:" + peer_id.to_hex()};
  const network::IpAddr ip = network::unmap_ip(addr.address());
  if (!network::is_loopback_ip(ip)) keys.push_back("ip:" + network::format_ip(ip));
  return keys;
}

void RequestedBlocks::ask(std::vector<crypto::Hash256>& hashes, MonoTime now) {
  // Room for new entries is worked out once. Asking again for an entry that is tracked but not
  // live reuses that entry and takes no room.
  size_t room = asked_.size() >= kMaxRequested ? 0 : kMaxRequested - asked_.size();
  // Filters `hashes` in place down to those actually asked, so the caller sends only what remains.
  std::erase_if(hashes, [&](const crypto::Hash256& hash) {
    auto [it, added] = asked_.try_emplace(hash);
    // A hash already live on this peer is not asked twice.
    if (it->second.live) return true;
    if (added) {
      if (room == 0) {
        asked_.erase(it);
        return true;
      }
      --room;
    }
    // copies counts asks not yet answered or withdrawn. A hash that expired and is asked again has
    // copies 2 and is live again.
    ++it->second.copies;
    it->second.live = true;
    it->second.arrived = false;
    it->second.since = now;
    ++live_;
    return false;
  });
}

// Callers check live first, since live_ counts live entries and would underflow.
void RequestedBlocks::unlive(Asked& asked, MonoTime now) {
  asked.live = false;
  asked.arrived = false;
  asked.since = now;
  --live_;
}

void RequestedBlocks::withdraw(std::span<const crypto::Hash256> hashes) {
  for (const crypto::Hash256& hash : hashes) {
    const auto it = asked_.find(hash);
    if (it == asked_.end() || !it->second.live) continue;
    // `ask` takes only hashes that were not live: an expired one, or none at all.
    unlive(it->second, it->second.since);
    // Undoes ask's copies increment, so an entry that ask had just created is removed again.
    if (--it->second.copies == 0) asked_.erase(it);
  }
}

bool RequestedBlocks::answer(const crypto::Hash256& hash) {
  const auto it = asked_.find(hash);
  if (it == asked_.end()) return false;
  // The block is here: a copy asked again is no longer awaited, though it still counts as
  // requested when it comes.
  if (it->second.live) unlive(it->second, it->second.since);
  // An entry that still has copies stays, no longer live, until expire removes it.
  if (--it->second.copies == 0) asked_.erase(it);
  return true;
}

bool RequestedBlocks::arrived(const crypto::Hash256& hash) {
  const auto it = asked_.find(hash);
  if (it == asked_.end() || !it->second.live) return false;
  // arrived keeps a live request out of waiting_longer_than without ending it.
  it->second.arrived = true;
  return true;
}

size_t RequestedBlocks::expire(MonoTime now, std::chrono::milliseconds limit) {
  size_t expired = 0;
  for (auto it = asked_.begin(); it != asked_.end();) {
    Asked& asked = it->second;
    // Entries younger than limit (or stamped after now) stay. Live old ones are unlived with since
    // reset to now, and old ones that are not live are erased. So a request lingers one more limit
    // before removal: with limit 10 s and an ask at 0, expire at 12 unlives it and expire at 25
    // erases it.
    if (now < asked.since || now - asked.since < limit) {
      ++it;
    } else if (asked.live) {
      unlive(asked, now);
      ++expired;
      ++it;
    } else {
      it = asked_.erase(it);
    }
  }
  return expired;
}

size_t RequestedBlocks::take_back(MonoTime now) {
  size_t taken = 0;
  for (auto& [_, asked] : asked_) {
    // Entries keep their copies, so a block that comes late still counts as requested.
    if (!asked.live) continue;
    unlive(asked, now);
    ++taken;
  }
  return taken;
}

uint32_t RequestedBlocks::copies(const crypto::Hash256& hash) const {
  const auto it = asked_.find(hash);
  // Counts copies that are not live too, so awaits_block stays true for an expired request.
  return it == asked_.end() ? 0 : it->second.copies;
}

bool RequestedBlocks::live(const crypto::Hash256& hash) const {
  const auto it = asked_.find(hash);
  return it != asked_.end() && it->second.live;
}

std::vector<crypto::Hash256> RequestedBlocks::waiting_longer_than(
    MonoTime now, std::chrono::milliseconds limit) const {
  std::vector<crypto::Hash256> waiting;
  for (const auto& [hash, asked] : asked_) {
    // Strictly longer than limit, and only for live requests not marked arrived.
    if (asked.live && !asked.arrived && now >= asked.since && now - asked.since > limit) {
      waiting.push_back(hash);
    }
  }
  return waiting;
}

void BlockOffers::add(std::span<const crypto::Hash256> hashes) {
  for (const crypto::Hash256& hash : hashes) {
    // Once kMaxBlockOffers hashes are held, the rest of this call is dropped. set_ rejects
    // duplicates while order_ keeps the order in which hashes were first offered.
    if (order_.size() >= kMaxBlockOffers) return;
    if (set_.insert(hash).second) order_.push_back(hash);
  }
}

// Defined here, where `PeerEntry` is complete.
AddrSummary AddrMan::summary(const PeerMap& peers) const {
  AddrSummary summary{.entries = entries_.size()};
  summary.tried = static_cast<size_t>(std::count_if(
      entries_.begin(), entries_.end(), [](const auto& entry) { return entry.second.tried(); }));
  HashSet<std::string> groups;
  for (const auto& [_, peer] : peers) {
    // Only outbound peers count, each distinct net_group once.
    if (!peer.inbound) groups.insert(network::net_group(peer.addr));
  }
  summary.outbound_groups = groups.size();
  return summary;
}

PeerTable::PeerTable(Clock clock, MonotonicClock monotonic, P2pTimings timings)
    : clock_(std::move(clock)), monotonic_(std::move(monotonic)), timings_(timings) {}

void PeerTable::count_msg_in(uint64_t id) {
  // The clock is read before locking so the lock covers only the update.
  const uint64_t now = clock_();
  with_entry(state_, id, [&](PeerEntry& entry) {
    ++entry.msgs_in;
    entry.last_seen = now;
  });
}

void PeerTable::count_msg_out(uint64_t id) {
  with_entry(state_, id, [](PeerEntry& entry) { ++entry.msgs_out; });
}

std::optional<size_t> PeerTable::request_data(uint64_t id, std::vector<crypto::Hash256> blocks,
                                              std::vector<crypto::Hash256> txs) {
  const MonoTime mono_now = monotonic_();
  auto locked = state_.lock();
  const auto found = locked->peers.find(id);
  if (found == locked->peers.end()) return std::nullopt;
  PeerEntry& entry = found->second;
  // A block on its way from another peer is not asked twice; should that peer stall or stop
  // answering, its requests are taken back or expire and the block is asked again.
  std::erase_if(blocks,
                [&](const crypto::Hash256& hash) { return live_elsewhere(*locked, id, hash); });
  // Room is clamped at zero when in_flight already exceeds the limit. With a limit of 16 and 14 in
  // flight, five blocks leave two here and park three in block_offers for pick_offered_blocks.
  const size_t room = kMaxBlocksInFlight - std::min(kMaxBlocksInFlight, entry.in_flight());
  if (blocks.size() > room) {
    entry.block_offers.add(std::span(blocks).subspan(room));
    blocks.resize(room);
  }
  // ask may drop more hashes, those already live here or new ones past kMaxRequested, and these
  // are not parked.
  entry.requested.ask(blocks, mono_now);
  // A transaction asked of a peer already is not asked again; this peer becomes its next source.
  std::vector<crypto::Hash256> asked_txs;
  for (const crypto::Hash256& txid : txs) {
    auto [it, added] = locked->tx_requests.try_emplace(txid);
    if (!added) {
      add_offerer(it->second, id);
      continue;
    }
    // A new transaction over this peer's kMaxTxRequests is not recorded, so a later announcement
    // can start it afresh.
    if (entry.txs_asked >= kMaxTxRequests) {
      locked->tx_requests.erase(it);
      continue;
    }
    it->second.peer = id;
    it->second.asked_at = mono_now;
    ++entry.txs_asked;
    asked_txs.push_back(txid);
  }
  // nullopt both when nothing is left to ask and when the peer is unknown. A count of zero means
  // only transactions were asked.
  if (blocks.empty() && asked_txs.empty()) return std::nullopt;
  const size_t count = blocks.size();
  network::NetMessage message = network::msg::GetData{blocks, asked_txs};
  // A refused message undoes only what this call began: blocks are withdrawn and the new
  // transaction requests erased. Fallback offers added above are kept.
  if (!queue_to(entry, std::move(message))) {
    entry.requested.withdraw(blocks);
    for (const crypto::Hash256& txid : asked_txs) locked->tx_requests.erase(txid);
    entry.txs_asked -= asked_txs.size();
    return std::nullopt;
  }
  entry.blocks_asked = saturating_add(entry.blocks_asked, count);
  return count;
}

void PeerTable::set_version_info(uint64_t id, uint64_t height, std::string_view user_agent,
                                 std::optional<std::string> listen_addr) {
  // Truncated before locking. listen_addr keeps its earlier value when none is given.
  std::string agent = first_chars(user_agent, kUserAgentMax);
  with_entry(state_, id, [&](PeerEntry& entry) {
    entry.height = height;
    entry.user_agent = std::move(agent);
    if (listen_addr) entry.listen_addr = std::move(listen_addr);
  });
}

void PeerTable::on_block_received(uint64_t id, uint64_t block_height, bool new_tip) {
  const uint64_t now = clock_();
  with_entry(state_, id, [&](PeerEntry& entry) {
    // The height only rises. A new tip also resets the stall count.
    entry.height = std::max(entry.height, block_height);
    if (new_tip) {
      entry.last_block_at = now;
      entry.stalls = 0;
    }
  });
}

void PeerTable::on_tx_received(uint64_t id) {
  const uint64_t now = clock_();
  with_entry(state_, id, [&](PeerEntry& entry) { entry.last_tx_at = now; });
}

bool PeerTable::awaits_block(uint64_t id, const crypto::Hash256& hash) {
  bool awaited = false;
  with_entry(state_, id, [&](PeerEntry& entry) { awaited = entry.requested.copies(hash) > 0; });
  return awaited;
}

void PeerTable::answer_block(uint64_t id, const crypto::Hash256& hash) {
  with_entry(state_, id, [&](PeerEntry& entry) { entry.requested.answer(hash); });
}

void PeerTable::on_not_found(uint64_t id, std::span<const crypto::Hash256> blocks,
                             std::span<const crypto::Hash256> txs) {
  const MonoTime now = monotonic_();
  auto locked = state_.lock();
  const auto found = locked->peers.find(id);
  if (found == locked->peers.end()) return;
  PeerEntry& entry = found->second;
  // Blocks the peer lacks are answered, which frees their slots so another peer can be asked.
  for (const crypto::Hash256& hash : blocks) entry.requested.answer(hash);
  TxBatches batches;
  for (const crypto::Hash256& txid : txs) {
    const auto it = locked->tx_requests.find(txid);
    // Only requests this peer owns move on. A notfound for a transaction assigned to another peer
    // changes nothing.
    if (it != locked->tx_requests.end() && it->second.peer == id) {
      reassign(*locked, it, now, batches);
    }
  }
  send_batches(*locked, batches);
}

void PeerTable::note_known_txs(uint64_t id, std::span<const crypto::Hash256> txids) {
  with_entry(state_, id, [&](PeerEntry& entry) {
    for (const crypto::Hash256& txid : txids) entry.known_txs.insert(txid);
  });
}

bool PeerTable::awaits_tx(uint64_t id, const crypto::Hash256& txid) {
  auto locked = state_.lock();
  const auto it = locked->tx_requests.find(txid);
  return it != locked->tx_requests.end() && it->second.peer == id;
}

void PeerTable::tx_sent_by(uint64_t id, const crypto::Hash256& txid) {
  auto locked = state_.lock();
  const auto found = locked->peers.find(id);
  if (found == locked->peers.end()) return;
  // Marked known even when it was not requested, so flush_tx_announcements will not send it back.
  found->second.known_txs.insert(txid);
  const auto it = locked->tx_requests.find(txid);
  // The request is completed and its slot freed only when this peer owned it.
  if (it == locked->tx_requests.end() || it->second.peer != id) return;
  locked->tx_requests.erase(it);
  if (found->second.txs_asked > 0) --found->second.txs_asked;
}

bool PeerTable::announce_tx(const crypto::Hash256& txid, std::optional<uint64_t> from) {
  auto locked = state_.lock();
  // Having the transaction ends any outstanding request for it and frees the asked peer's slot.
  if (const auto it = locked->tx_requests.find(txid); it != locked->tx_requests.end()) {
    const auto asked = locked->peers.find(it->second.peer);
    if (asked != locked->peers.end() && asked->second.txs_asked > 0) --asked->second.txs_asked;
    locked->tx_requests.erase(it);
  }
  bool queued = false;
  for (auto& [id, entry] : locked->peers) {
    // The origin is marked as knowing the txid; an empty `from` matches no peer.
    if (id == from) entry.known_txs.insert(txid);
    if (entry.known_txs.contains(txid)) continue;
    // A full announcement queue drops this txid for that peer only.
    if (entry.txs_to_announce.size() >= kMaxTxAnnouncements) continue;
    entry.txs_to_announce.push_back(txid);
    queued = true;
  }
  // True when at least one peer queued the txid.
  return queued;
}

bool PeerTable::flush_tx_announcements() {
  auto locked = state_.lock();
  bool kept_back = false;
  for (auto& [_, entry] : locked->peers) {
    if (entry.txs_to_announce.empty()) continue;
    // What the peer announced to this node since the txid was queued needs no announcement.
    std::vector<crypto::Hash256> fresh;
    for (const crypto::Hash256& txid : entry.txs_to_announce) {
      if (!entry.known_txs.contains(txid)) fresh.push_back(txid);
    }
    // Only the announced prefix is marked known and removed; the refused tail stays queued in
    // order.
    const size_t sent = queue_in_chunks(entry, fresh, tx_inv);
    for (size_t i = 0; i < sent; ++i) entry.known_txs.insert(fresh[i]);
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(sent));
    entry.txs_to_announce = std::move(fresh);
    if (!entry.txs_to_announce.empty()) kept_back = true;
  }
  // True while some peer still holds announcements its queue refused, for a later flush.
  return kept_back;
}

void PeerTable::sweep_tx_requests() {
  const MonoTime now = monotonic_();
  auto locked = state_.lock();
  std::vector<crypto::Hash256> due;
  // Due requests are collected first because reassign may erase from tx_requests, which would
  // break this walk.
  for (const auto& [txid, request] : locked->tx_requests) {
    if (!locked->peers.contains(request.peer) ||
        (now >= request.asked_at && now - request.asked_at >= kTxRequestExpiry)) {
      due.push_back(txid);
    }
  }
  TxBatches batches;
  for (const crypto::Hash256& txid : due) {
    reassign(*locked, locked->tx_requests.find(txid), now, batches);
  }
  send_batches(*locked, batches);
}

void PeerTable::disconnect(uint64_t id) {
  with_entry(state_, id, [](PeerEntry& entry) {
    // Only signals the session to stop; nothing is removed from the table.
    if (entry.stop) entry.stop->notify();
  });
}

bool PeerTable::send_to(uint64_t id, network::NetMessage message) {
  bool queued = false;
  // False for an unknown peer or a full queue.
  with_entry(state_, id, [&](PeerEntry& entry) { queued = queue_to(entry, std::move(message)); });
  return queued;
}

void PeerTable::broadcast(const network::NetMessage& message, std::optional<uint64_t> except) {
  auto locked = state_.lock();
  for (auto& [id, entry] : locked->peers) {
    if (id == except) continue;
    // Each peer needs its own copy, since queue_to takes the message by move. Refusals are
    // ignored, and an empty `except` skips no one.
    network::NetMessage copy = message;
    queue_to(entry, std::move(copy));
  }
}

std::shared_ptr<network::OutboundQueue> PeerTable::sender_of(uint64_t id) {
  std::shared_ptr<network::OutboundQueue> sender;
  // Hands out the queue itself so a caller can push without holding the table lock.
  with_entry(state_, id, [&](PeerEntry& entry) { sender = entry.sender; });
  return sender;
}

std::optional<uint64_t> PeerTable::height_of(uint64_t id) {
  std::optional<uint64_t> height;
  with_entry(state_, id, [&](PeerEntry& entry) { height = entry.height; });
  return height;
}

uint64_t PeerTable::in_flight_of(uint64_t id) {
  uint64_t in_flight = 0;
  // Zero both for an idle peer and for an unknown id.
  with_entry(state_, id, [&](PeerEntry& entry) { in_flight = entry.in_flight(); });
  return in_flight;
}

void PeerTable::offer_blocks(uint64_t id, std::span<const crypto::Hash256> hashes) {
  with_entry(state_, id, [&](PeerEntry& entry) { entry.block_offers.add(hashes); });
}

std::vector<crypto::Hash256> PeerTable::pick_offered_blocks(uint64_t id) {
  auto locked = state_.lock();
  const auto found = locked->peers.find(id);
  if (found == locked->peers.end()) return {};
  PeerEntry& entry = found->second;
  // No refill until in_flight falls to kBlockRefillAt or below; then up to the room left below
  // kMaxBlocksInFlight is picked.
  if (entry.in_flight() > kBlockRefillAt) return {};
  return entry.block_offers.pick(
      kMaxBlocksInFlight - entry.in_flight(),
      [&](const crypto::Hash256& hash) { return !live_elsewhere(*locked, id, hash); },
      [&](const crypto::Hash256& hash) { return entry.requested.live(hash); });
}

void PeerTable::block_arrived(uint64_t id, const crypto::Hash256& hash) {
  const MonoTime now = monotonic_();
  with_entry(state_, id, [&](PeerEntry& entry) {
    // last_block_arrival moves only for a block this peer has live.
    if (entry.requested.arrived(hash)) entry.last_block_arrival = now;
  });
}

std::vector<uint64_t> PeerTable::take_back_stalled() {
  const MonoTime now = monotonic_();
  auto locked = state_.lock();
  std::vector<uint64_t> stalled;
  // The timeout is read once, so any doubling during this sweep applies from the next one.
  const std::chrono::milliseconds timeout = locked->block_stall_timeout;
  for (auto& [id, entry] : locked->peers) {
    const std::optional<MonoTime> arrival = entry.last_block_arrival;
    // A peer that delivered a block within the timeout is not judged.
    if (arrival && now >= *arrival && now - *arrival <= timeout) continue;
    const std::vector<crypto::Hash256> late = entry.requested.waiting_longer_than(now, timeout);
    const bool offered_elsewhere = std::ranges::any_of(late, [&](const crypto::Hash256& hash) {
      return std::ranges::any_of(locked->peers, [&](const auto& other) {
        return other.first != id && other.second.block_offers.contains(hash);
      });
    });
    // A peer counts as stalled only if some overdue block is offered by another peer, so the block
    // can be fetched elsewhere.
    if (!offered_elsewhere) continue;
    // Its live requests are taken back and its offers dropped so other peers can be asked for
    // those blocks. The entry itself is not removed here.
    entry.requested.take_back(now);
    entry.block_offers.clear();
    if (entry.stop) entry.stop->notify();
    // Each stall doubles the shared timeout, up to kBlockStallTimeoutMax.
    locked->block_stall_timeout = std::min(locked->block_stall_timeout * 2, kBlockStallTimeoutMax);
    stalled.push_back(id);
  }
  return stalled;
}

void PeerTable::block_download_succeeded() {
  auto locked = state_.lock();
  // Shrinks to 85%, so 2000 becomes 1700, but never below kBlockStallTimeoutMin.
  locked->block_stall_timeout =
      std::max(locked->block_stall_timeout * 85 / 100, kBlockStallTimeoutMin);
}

PeerCounts PeerTable::counts() {
  auto locked = state_.lock();
  PeerCounts counts;
  for (const auto& [_, entry] : locked->peers) ++(entry.inbound ? counts.inbound : counts.outbound);
  return counts;
}

std::vector<PeerInfo> PeerTable::infos() {
  std::vector<PeerInfo> rows;
  {
    auto locked = state_.lock();
    // Rows are copied under the lock and sorted after it is released. Sorting by id gives an order
    // the hash map does not.
    rows.reserve(locked->peers.size());
    for (const auto& [_, e] : locked->peers) {
      rows.push_back({.id = e.id,
                      .addr = format_socket_addr(e.addr),
                      .peer_id = e.peer_id.to_hex(),
                      .inbound = e.inbound,
                      .height = e.height,
                      .user_agent = e.user_agent,
                      .listen_addr = e.listen_addr,
                      .connected_at = e.connected_at,
                      .last_seen = e.last_seen,
                      .ban_score = e.ban_score,
                      .msgs_in = e.msgs_in,
                      .msgs_out = e.msgs_out,
                      .group = network::net_group(e.addr),
                      .last_block_at = e.last_block_at,
                      .last_tx_at = e.last_tx_at});
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PeerInfo& a, const PeerInfo& b) { return a.id < b.id; });
  return rows;
}

std::vector<BanEntry> PeerTable::banned_list() {
  const uint64_t now = clock_();
  auto locked = state_.lock();
  std::vector<BanEntry> bans;
  for (const auto& [key, expiry] : locked->bans) {
    // Expired bans that prune_bans has not yet erased are left out.
    if (expiry > now) bans.push_back({key, expiry});
  }
  return bans;
}

bool PeerTable::is_banned(std::span<const std::string> keys) {
  const uint64_t now = clock_();
  auto locked = state_.lock();
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
    const auto it = locked->bans.find(key);
    // A ban holds until its expiry is reached, the same bound prune_bans erases at.
    return it != locked->bans.end() && now < it->second;
  });
}

void PeerTable::unban_all() { state_.lock()->bans.clear(); }

void PeerTable::prune_bans() {
  const uint64_t now = clock_();
  auto locked = state_.lock();
  std::erase_if(locked->bans, [&](const auto& ban) { return ban.second <= now; });
}

void PeerTable::misbehave(EventLog& events, uint64_t id, uint32_t points, std::string_view reason) {
  const uint64_t now = clock_();
  std::optional<std::string> banned_addr;
  {
    auto locked = state_.lock();
    const auto it = locked->peers.find(id);
    if (it != locked->peers.end()) {
      PeerEntry& entry = it->second;
      // A wrapped score would fall back below the threshold and spare a persistent offender.
      entry.ban_score = static_cast<uint32_t>(std::min<uint64_t>(
          uint64_t{entry.ban_score} + points, std::numeric_limits<uint32_t>::max()));
      // Past the threshold, every further call bans again and pushes the expiry to kBanSeconds
      // from now.
      if (entry.ban_score >= kBanThreshold) {
        const uint64_t expiry = saturating_add(now, kBanSeconds);
        for (std::string& key : ban_keys(entry.addr, entry.peer_id)) {
          locked->bans.insert_or_assign(std::move(key), expiry);
        }
        if (entry.stop) entry.stop->notify();
        banned_addr = format_socket_addr(entry.addr);
      }
    }
  }
  // Events are pushed after the lock is released. The misbehaviour event is pushed even when the
  // id is unknown.
  events.push("warn", "peer_misbehaviour", fmt::format("peer {}: {} (+{})", id, reason, points),
              nlohmann::json{{"peer", id}, {"points", points}, {"reason", reason}});
  if (banned_addr) {
    events.push("warn", "peer_banned", fmt::format("peer {} ({}) banned for 24h", id, *banned_addr),
                nlohmann::json{{"peer", id}, {"addr", *banned_addr}});
  }
}

AddrSummary PeerTable::addr_summary() {
  auto locked = state_.lock();
  return locked->addrman.summary(locked->peers);
}

}  // namespace kzr::node::p2p
