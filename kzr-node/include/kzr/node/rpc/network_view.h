// The network routes: the node's network identity with its peers' heights (`/api/network`) and
// the recent main-chain blocks with their difficulty and solve times (`/api/difficulty`, which
// the monitor polls).
//
// The difficulty list reads the tip, then each block of the window in its own short read
// transaction: a chain switch between two reads can mix two branches, which the route accepts.
// Builders are pure or read only the chain database; safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "kzr/core/params.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/rpc/router.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/error.h"

namespace kzr::node::rpc {

inline constexpr std::string_view kTransportText =
    "KZR-PQ-1: ML-KEM-1024 + ChaCha20-Poly1305, ML-DSA-87 node identity";

inline constexpr uint64_t DIFFICULTY_DEFAULT_LIMIT = 100;
inline constexpr uint64_t DIFFICULTY_MAX_LIMIT_PUBLIC = 200;  // clients the request gate limits
inline constexpr uint64_t DIFFICULTY_MAX_LIMIT = 1000;        // clients it exempts

// {"magic" (8 hex digits of the network's magic bytes), "network", "p2p_port", "peer_count",
// "peer_heights" (in the order of `peers`)}, plus the fixed "transport" text.
[[nodiscard]] nlohmann::json network_json(core::Network network, uint16_t p2p_port,
                                          std::span<const p2p::PeerInfo> peers);

// Heights `first` to `last`, both included.
struct HeightWindow {
  uint64_t first = 0;
  uint64_t last = 0;

  friend bool operator==(const HeightWindow&, const HeightWindow&) = default;
};

// The heights listed for a tip: the last `limit` blocks below the tip and the tip itself, the
// limit capped by DIFFICULTY_MAX_LIMIT_PUBLIC or DIFFICULTY_MAX_LIMIT and DIFFICULTY_DEFAULT_LIMIT
// when none is given; from genesis when the chain is shorter.
[[nodiscard]] HeightWindow difficulty_window(uint64_t tip, std::optional<uint64_t> limit,
                                             bool is_public);

// {"blocks": rows by ascending height} over the window of the current tip. Row: "difficulty",
// "height", "solve_time" (the time since the row before as a signed number, null for the first
// row), "timestamp", "txs". A height without a main-chain block is skipped.
[[nodiscard]] std::expected<nlohmann::json, storage::StoreError> difficulty_json(
    const storage::ChainStore& store, std::optional<uint64_t> limit, bool is_public);

// GET /api/network; GET /api/difficulty?limit=&before= (`before` has no effect; the body runs on
// the blocking pool).
asio::awaitable<HttpResponse> handle_network(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_difficulty(ApiContext context, HttpRequest request);

}  // namespace kzr::node::rpc
