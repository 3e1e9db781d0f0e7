#include "kzr/node/p2p/timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <utility>

#include "kzr/network/message.h"
#include "kzr/node/chain_driver.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/sync.h"
#include "kzr/storage/queries.h"

namespace kzr::node::p2p {

namespace asio = boost::asio;

namespace {

// Of two sync candidates, whether `a` is asked before `b`.
bool asked_before(const PeerEntry& a, const PeerEntry& b) {
  if (a.stalls != b.stalls) return a.stalls < b.stalls;
  if (a.height != b.height) return a.height > b.height;
  return a.id < b.id;
}

}  // namespace

std::optional<uint64_t> stall_scan(PeerTableState& state, uint64_t height, uint64_t now,
                                   MonoTime monotonic_now) {
  PeerEntry* best = nullptr;
  for (auto& [id, peer] : state.peers) {
    peer.requested.expire(monotonic_now, kBlockRequestExpiry);
    if (peer.sync_req_at != 0 && now >= peer.sync_req_at &&
        now - peer.sync_req_at >= kSyncSettleSeconds) {
      if (peer.last_block_at < peer.sync_req_at && peer.height > height) {
        ++peer.stalls;
        if (peer.stalls >= kStallLimit) peer.height = height;
      }
      peer.sync_req_at = 0;
    }
    if (peer.height <= height || peer.in_flight() != 0 || peer.sync_req_at != 0) continue;
    if (best == nullptr || asked_before(peer, *best)) best = &peer;
  }
  if (best == nullptr) return std::nullopt;
  best->sync_req_at = now;
  return best->id;
}

asio::awaitable<void> timer_tick(std::shared_ptr<Node> node, uint64_t ticks) {
  PeerTable& table = node->peer_table;
  if (ticks % kPingEveryTicks == 0) {
    table.broadcast(network::msg::Ping{.nonce = ticks}, std::nullopt);
  }
  if (ticks % kSaveEveryTicks == 0) {
    // A failed save is retried at the next one; shutdown saves once more.
    std::ignore = co_await address_book_save_job(node);
  }
  if (ticks % kPruneBansEveryTicks == 0) table.prune_bans();
  table.sweep_tx_requests();

  const auto tip = storage::chain_tip(*node->chain);
  const uint64_t height = tip ? tip->record.header.height : 0;
  std::optional<uint64_t> chosen;
  {
    auto locked = table.lock();
    chosen = stall_scan(*locked, height, table.now(), table.monotonic_now());
  }
  // Without a locator nothing is sent; the request stays open and may count as a stall.
  if (chosen) send_getblocks(*node, *chosen);
  // Requests that expired or were taken back, and those of peers that went away, are asked of
  // the peers that offer the blocks.
  resume_downloads(*node);
}

asio::awaitable<void> p2p_timer_task(std::shared_ptr<Node> node) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (uint64_t ticks = 1;; ++ticks) {
    timer.expires_after(node->peer_table.timings().timer_tick);
    std::ignore = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await timer_tick(node, ticks);
  }
}

}  // namespace kzr::node::p2p
