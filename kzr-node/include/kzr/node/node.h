// `Node`: the one shared state of a running node, and `Node::open`, which builds it inside the
// data directory.
//
// Every task (start-up, peer sessions, the peer-to-peer tasks, the memory-pool autosave, the
// miner supervisor, the HTTP handlers) holds a `std::shared_ptr<Node>` to the same node; it
// lives until the last of them lets go. The chain drivers, the node's only doors for blocks
// (`accept_block`) and transactions (`submit_tx`), are its member functions (chain_driver.cpp);
// chain_driver.h has the jobs and wrappers built on them.
//
// Data directory, one per network:
//   chain.vost                                the chain database
//   node_identity.key, admin.token            the node's secrets (secrets.h), mode 0600
//   mempool.dat, mempool.dat.tmp,
//   mempool.journal, mempool.journal.old      the saved memory pool (saved_mempool.h)
//   peers.json, anchors.json                  the address book (p2p/addr_files.h)
//   logs                                      daily log files (start-up)
//
// Threads and locks. The fixed fields (`config`, `runtime`, `identity`, `node_id`, `chain`,
// `nonce`, `started_at`, the token) never change after `open` and are read without a lock.
// `events`, `tip_watch`, `shutdown`, `peer_table`, `found_block_gate`, `pow_ahead` and `chain`
// synchronise themselves. The chain database runs its parallel work (signature checks, the proof
// of work of released orphans and of a chain being verified) on the blocking pool
// (`pool_parallel_for`). Each of `mempool`, `orphan_pool`, `recent_txids` and `miner` is a
// `Guarded<T>` with its own mutex.
// Allowed orders: miner before memory pool, memory pool before orphan pool. The chain drivers take
// the node's mutexes one at a time, and record events, write files and call the peer table with
// none of them held; only `Mempool::add` and `Mempool::revalidate_for_tip` read the chain database
// under the memory-pool lock.
//
// `runtime.blocking` must outlive every job that runs on it: start-up keeps its own reference to
// the pool and joins it before it lets go of the node, so that the node is never destroyed on one
// of the pool's own threads while still holding the last reference to it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/params.h"
#include "kzr/core/tx.h"
#include "kzr/crypto/hash.h"
#include "kzr/crypto/signature.h"
#include "kzr/network/socket_addr.h"
#include "kzr/node/clock.h"
#include "kzr/node/events.h"
#include "kzr/node/files.h"
#include "kzr/node/guarded.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/node/mempool.h"
#include "kzr/node/miner_state.h"
#include "kzr/node/miner_supervisor.h"
#include "kzr/node/orphan_pool.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/paced_action.h"
#include "kzr/node/pow_ahead.h"
#include "kzr/node/recent_hashes.h"
#include "kzr/node/saved_mempool.h"
#include "kzr/node/shutdown.h"
#include "kzr/node/tip_watch.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/chain_store.h"

namespace kzr::node {

inline constexpr size_t kEventLogCapacity = 5000;
inline constexpr size_t kRecentTxidsCapacity = 10'000;
inline constexpr std::string_view kChainFile = "chain.vost";

// The configuration after start-up has applied its defaults.
struct NodeConfig {
  std::filesystem::path data_dir;
  std::vector<std::string> peers;  // the `--peer` values, in command-line order
  std::string name;                // shown to peers
  std::optional<std::filesystem::path> web_dir;
  network::SocketAddr p2p;
  network::SocketAddr rpc;
  uint64_t max_inbound = 32;
  uint64_t max_outbound = 8;
  core::Network network = core::Network::Localnet;
};

// What start-up built to run the node on; tests pass their own.
struct Runtime {
  boost::asio::any_io_executor executor;               // the asynchronous runtime
  std::shared_ptr<boost::asio::thread_pool> blocking;  // the blocking pool
  // The proof-of-work contexts, shared by the chain database and the miner. Empty: `open` makes
  // one of pow::kRandomXCacheCapacity contexts and keeps it here (tests share one per process).
  std::shared_ptr<pow::RandomXCache> randomx;
  // The peer table's time limits and monotonic clock (message budgets, connection buckets);
  // tests shorten the one and drive the other.
  p2p::P2pTimings p2p_timings{};
  p2p::MonotonicClock monotonic = std::chrono::steady_clock::now;
  // The peer table's wall clock (stamps, back-off, bans, sync requests); tests set it by hand.
  Clock p2p_clock = unix_now;
};

// The txids of transactions from peers that the memory pool refused recently: a first-in,
// first-out set of at most kRecentTxidsCapacity txids, emptied on every new tip.
class RecentTxids : public RecentHashes {
 public:
  RecentTxids() : RecentHashes(kRecentTxidsCapacity) {}
};

class Node {
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // Builds the node in `config.data_dir`, in this order (the first failure returns its text and
  // releases what was built; files already written stay):
  //   1. creates the data directory with its parents;
  //   2. opens `chain.vost` for the configured network (a store of another network fails here,
  //      before either secret is read or created);
  //   3. loads or creates the identity key, then 4. the administrative token (secrets.h);
  //   5. reads the tip for `tip_watch`; 6. draws `nonce` (8 random bytes, little-endian);
  //   7. creates every in-memory part empty and takes `started_at`;
  //   8. reads the tip again and records `node_started` (the process's first event, seq 1).
  [[nodiscard]] static std::expected<std::shared_ptr<Node>, std::string> open(NodeConfig config,
                                                                              Runtime runtime);

  Node(OpenKey, NodeConfig config, Runtime runtime, std::shared_ptr<storage::ChainStore> chain,
       crypto::SigningKey identity, std::string admin_token, const crypto::Hash256& tip,
       const core::U256& tip_work, uint64_t nonce);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Wipes the administrative token.
  ~Node();

  [[nodiscard]] const std::string& admin_token() const { return admin_token_; }

  // The peer listener's address: `config.p2p` until start-up has bound the listener and stored
  // the address it really got (with a configured port 0, the port the system chose). The node
  // advertises this port and recognises its own address by it.
  [[nodiscard]] network::SocketAddr p2p_listen_addr() const { return *p2p_listen_addr_.lock(); }
  void set_p2p_listen_addr(const network::SocketAddr& bound) { *p2p_listen_addr_.lock() = bound; }

  // --- Chain driver for blocks --------------------------------------------------------------

  // Offers a block to the chain database and makes the node follow the outcome: events, the
  // memory pool brought up to the new tip (with the transactions of disconnected blocks offered
  // again), `recent_txids` emptied, the tip published on `tip_watch` and announced to every
  // peer (through `tip_announcer`, at most one announcement per interval), orphan transactions
  // whose parents are now confirmed retried. A failure of the chain
  // database is recorded as `storage_error` and answered as `Duplicate`. `pow` is the block's
  // proof-of-work hash when it was computed ahead (see pow_ahead.h). Blocks; call it from the
  // blocking pool.
  storage::AcceptOutcome accept_block(const core::Block& block, std::string_view source,
                                      std::optional<storage::PowPrecomputed> pow = std::nullopt);

  // --- Chain driver for transactions ----------------------------------------------------------

  // The road of one transaction into the memory pool. With a sending peer, a txid waiting in the
  // orphan pool is refused as Invalid "missing inputs (already waiting as orphan)" and one in
  // `recent_txids` as AlreadyInMempool, unchecked; a refusal for missing inputs keeps the
  // transaction as an orphan and asks the peer for its parents; other refusals (but
  // AlreadyInMempool and AlreadyConfirmed) enter `recent_txids`. On admission, the orphans
  // waiting for it are retried. Blocks; call it from the blocking pool.
  std::expected<crypto::Hash256, MempoolError> submit_tx(core::Transaction tx,
                                                         std::string_view source,
                                                         std::optional<uint64_t> peer);

  // The admission proper: `Mempool::add`, then `tx_replaced` and `tx_accepted`, the journal
  // record and an `Inv` to every peer; a refusal records `tx_rejected` unless it is
  // AlreadyInMempool, AlreadyConfirmed or a peer's transaction kept as an orphan.
  std::expected<crypto::Hash256, MempoolError> accept_tx(const core::Transaction& tx,
                                                         std::string_view source,
                                                         std::optional<uint64_t> peer);

  // Keeps `tx` in the orphan pool, waiting for the parents that neither the memory pool nor the
  // chain knows; records `tx_orphan` and asks the sending peer (when given) for them. False when
  // the orphan pool refuses it.
  bool keep_orphan_tx(const core::Transaction& tx, std::optional<uint64_t> peer);

  // Offers one orphan again (source "orphan pool"): admitted, its txid goes on `work`; refused
  // for missing inputs, it goes back to the orphan pool; otherwise it is dropped.
  void retry_orphan_tx(const core::Transaction& tx, std::vector<crypto::Hash256>& work);

  // Retries, depth first, the orphans waiting for the txids of `work` and for every txid
  // admitted on the way.
  void process_orphans_after(std::vector<crypto::Hash256> work);

  // --- Saved memory pool --------------------------------------------------------------------

  // A snapshot of the pool in `mempool.dat`: the number of transactions written.
  [[nodiscard]] std::expected<uint64_t, FileError> save_mempool();
  // Offers every saved transaction to the pool: the number restored.
  uint64_t load_mempool();

  // --- Fields -------------------------------------------------------------------------------

  const NodeConfig config;
  const Runtime runtime;
  const std::shared_ptr<storage::ChainStore> chain;
  const crypto::SigningKey identity;
  const crypto::Hash256 node_id;  // the peer id others see: the hash of `identity`'s public key
  const uint64_t nonce;
  const uint64_t started_at;  // Unix seconds

  EventLog events{kEventLogCapacity};
  TipWatch tip_watch;
  ShutdownNotification shutdown;
  p2p::PeerTable peer_table;
  Guarded<Mempool> mempool;
  Guarded<TxOrphanPool> orphan_pool;
  Guarded<RecentTxids> recent_txids;
  Guarded<MinerState> miner;
  // Between the embedded miner's found blocks and the chain; closed by the stop path.
  FoundBlockGate found_block_gate;
  // Over `mempool`, `chain` and `events`, so declared after them.
  SavedMempool saved_mempool;
  // Proof-of-work hashes started ahead of acceptance, on `runtime.blocking`.
  PowAhead pow_ahead;
  // The bytes of blocks and transactions that peer sessions have read ahead of their processing
  // (p2p/session.h).
  std::atomic<uint64_t> bytes_read_ahead{0};
  // New tips to every peer, and admitted transactions to the peers that do not have them, paced
  // (paced_action.h); over `tip_watch` and `peer_table`, so declared after them.
  PacedAction tip_announcer;
  PacedAction tx_announcer;

 private:
  std::string admin_token_;
  Guarded<network::SocketAddr> p2p_listen_addr_;
};

}  // namespace kzr::node
