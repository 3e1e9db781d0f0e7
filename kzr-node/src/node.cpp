/*
 * Opens and builds a node. `open` creates the data directory, opens the chain store, loads or
 * creates the identity and admin token, reads the tip, draws a random nonce, constructs the `Node`
 * and logs a start event; any failing step returns its error text and builds nothing further. The
 * constructor wires the peer table, mempool persistence, the PoW helper and two periodic
 * announcers whose callbacks reach the node through `this`, so they depend on the `Node` still
 * existing when they run. The admin token is wiped when the node is destroyed.
 */
#include "kzr/node/node.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "kzr/core/ids.h"
#include "kzr/crypto/random.h"
#include "kzr/node/blocking.h"
#include "kzr/node/clock.h"
#include "kzr/node/secrets.h"
#include "kzr/storage/queries.h"

namespace kzr::node {

Node::Node(OpenKey, NodeConfig config_in, Runtime runtime_in,
           std::shared_ptr<storage::ChainStore> chain_in, crypto::SigningKey identity_in,
           std::string admin_token, const crypto::Hash256& tip, const core::U256& tip_work,
           uint64_t nonce_in)
    : config(std::move(config_in)),
      runtime(std::move(runtime_in)),
      chain(std::move(chain_in)),
      identity(std::move(identity_in)),
      node_id(core::pubkey_hash(crypto::public_key_of(identity))),
      nonce(nonce_in),
      started_at(unix_now()),
      tip_watch(tip, tip_work),
      peer_table(runtime.p2p_clock, runtime.monotonic, runtime.p2p_timings),
      saved_mempool(config.data_dir, mempool, *chain, events),
      pow_ahead(runtime.blocking, parallel_width(), chain),
      tip_announcer(runtime.executor, runtime.p2p_timings.tip_announce_interval, runtime.monotonic,
                    [this] {
                      // Broadcasts an inventory message carrying only the current tip hash.
                      peer_table.broadcast(network::msg::Inv{{tip_watch.get()}, {}}, std::nullopt);
                      return false;
                    }),
      tx_announcer(runtime.executor, runtime.p2p_timings.tx_announce_interval, runtime.monotonic,
                   [this] { return peer_table.flush_tx_announcements(); }),
      admin_token_(std::move(admin_token)),
      p2p_listen_addr_(config.p2p) {}

// Overwrites the token's characters so the secret does not stay in freed memory.
Node::~Node() { wipe_string(admin_token_); }

std::expected<std::shared_ptr<Node>, std::string> Node::open(NodeConfig config, Runtime runtime) {
  std::error_code error;
  // An existing directory is not an error; a real failure is turned into its file error text.
  std::filesystem::create_directories(config.data_dir, error);
  if (error) return std::unexpected(FileError::from_errno(error.value()).text);

  // With no cache supplied, one is made here, and the chain store opens with that same cache.
  if (!runtime.randomx) runtime.randomx = pow::make_randomx_cache(pow::kRandomXCacheCapacity);
  consensus::ParallelFor parallel;
  // Parallel work is set up only when there is a blocking pool; otherwise a default `ParallelFor`
  // is passed.
  if (runtime.blocking) parallel = pool_parallel_for(runtime.blocking, parallel_width());
  auto chain = storage::open_chain_store(config.data_dir / kChainFile, config.network,
                                         runtime.randomx, std::move(parallel));
  if (!chain) return std::unexpected(storage::store_error_fmt(chain.error()));

  auto identity = load_or_create_identity(config.data_dir);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto admin_token = load_or_create_admin_token(config.data_dir);
  if (!admin_token) return std::unexpected(std::move(admin_token.error()));

  // The tip is read before construction because it seeds `tip_watch` with its hash and work.
  const auto first_tip = storage::chain_tip(**chain);
  if (!first_tip) return std::unexpected(storage::store_error_fmt(first_tip.error()));

  std::array<uint8_t, 8> random{};
  if (!crypto::os_random(random)) return std::unexpected(std::string(kRandomFailedText));
  uint64_t nonce = 0;
  // Bytes are packed little-endian: byte i fills bits 8i to 8i+7, so random[0] = 0x01 and
  // random[1] = 0x02 with the rest zero give 0x0201.
  for (size_t i = 0; i < random.size(); ++i) nonce |= uint64_t{random[i]} << (8 * i);

  auto node = std::make_shared<Node>(
      OpenKey{}, std::move(config), std::move(runtime), std::move(*chain), std::move(*identity),
      std::move(*admin_token), first_tip->hash, first_tip->record.work, nonce);

  // Reads the tip again, now through the store held by the node, for the start event.
  const auto tip = storage::chain_tip(*node->chain);
  if (!tip) return std::unexpected(storage::store_error_fmt(tip.error()));
  const std::string_view network = core::network_name(node->config.network);
  const uint64_t height = tip->record.header.height;
  node->events.push("info", "node_started",
                    fmt::format("node started on {} at height {}", network, height),
                    {{"height", height}, {"network", network}, {"tip", tip->hash.to_hex()}});
  return node;
}

std::expected<uint64_t, FileError> Node::save_mempool() { return saved_mempool.save(); }

uint64_t Node::load_mempool() { return saved_mempool.load(); }

}  // namespace kzr::node
