// The memory pool: the valid, unconfirmed transactions the node relays and mines.
//
// Admission (`add`) runs a fixed sequence of checks: kind, structure, duplicates, confirmation,
// direct conflicts and the replaced set (replace-by-fee, at most MAX_REPLACED transactions),
// the ancestor limit (MAX_ANCESTORS), the inputs against the chain and the pool, the minimum
// relay fee, the replacement fee rules, and finally room, evicting whole packages of cheaper
// transactions when the pool is full. Maintenance (`revalidate_for_tip`), the parents-first save
// order, block selection and the API's reads work on the same structure.
//
// Invariants, kept by `add` and `remove` alone:
//   - every input of every entry has a `spenders` record naming that entry, and no other record
//     exists;
//   - `total_bytes` is the sum of the entries' sizes;
//   - no two entries spend the same outpoint;
//   - every entry has a `packages` record holding the fees and sizes summed over its
//     `descendants`, and no other record exists;
//   - `eviction_order` holds (package rate, txid) for every entry and nothing else.
// An index that names a txid missing from `entries` is a broken invariant and fatal.
//
// Eviction walks `eviction_order` from the cheapest package and stops as soon as it has made
// room or reached a package as good as the newcomer, so a full pool admits or refuses without
// looking at every entry. The package sums are updated as entries come and go: an insertion
// adds the newcomer to each of its ancestors and a removal of a transaction without pooled
// spenders subtracts it from each; an insertion whose outputs pooled transactions already spend
// (a parent back from a disconnected block) or a removal of a transaction that still has them
// (a confirmed parent, a package removed root first) recomputes its ancestors' sums from their
// descendants, since the descendants it brings or takes along may be shared with other paths.
//
// The pool has no lock of its own: the node holds it in a `Guarded<Mempool>` and every caller
// holds that lock for the whole call (`add` re-enters itself on the held pool to restore
// replaced transactions). Admission and revalidation read the chain database (each read in its
// own read transaction) while the lock is held; they take no other lock of the node. The
// revision counter is mirrored in an atomic that may be read without the lock
// (`revision_watch`). Maps use the process's keyed hash, so iteration order is unspecified;
// every order that matters is sorted explicitly, with stable sorts, or kept in `eviction_order`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/core/tx.h"
#include "kzr/node/clock.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/queries.h"

namespace kzr::node {

using crypto::Hash256;

inline constexpr size_t MAX_ANCESTORS = 25;  // 25 pooled ancestors or more are refused
inline constexpr size_t MAX_REPLACED = 100;  // a replacement may remove at most 100 entries

// The limits of a pool. The node uses the defaults; tests shrink them.
struct MempoolLimits {
  uint64_t max_bytes = 67'108'864;
  uint64_t max_count = 20'000;
  uint64_t min_fee_per_kb = 1'000;  // minimum relay fee, atoms per 1000 bytes
};

struct MempoolEntry {
  core::Transaction tx;
  Hash256 txid;
  uint64_t fee = 0;         // inputs minus outputs, atoms
  uint64_t size = 0;        // length of the full encoding, witnesses included
  uint64_t first_seen = 0;  // Unix seconds when this entry was created
};

struct MempoolError {
  // The texts reach API clients, logs and events; the order is fixed.
  enum class Kind : uint8_t {
    Coinbase,             // "coinbase/genesis transactions are not relayed"
    AlreadyInMempool,     // "already in mempool"
    AlreadyConfirmed,     // "already confirmed"
    ReplacementRejected,  // "replacement rejected: {reason}"
    FeeBelowMinimum,      // "fee {fee} below minimum {min} for {size} bytes"
    TooManyAncestors,     // "too many unconfirmed ancestors (max 25)"
    MempoolFull,          // "mempool full"
    Invalid,              // "invalid: {reason}"
  };

  Kind kind = Kind::Invalid;
  std::string reason;  // ReplacementRejected, Invalid
  uint64_t fee = 0;    // FeeBelowMinimum
  uint64_t min = 0;    // FeeBelowMinimum
  uint64_t size = 0;   // FeeBelowMinimum
  // Invalid: the refusal came from this node's chain database failing, not from the
  // transaction; the reason is the database's error text. Peers are not blamed for it.
  bool local = false;

  [[nodiscard]] static MempoolError of(Kind kind) {
    MempoolError error;
    error.kind = kind;
    return error;
  }
  [[nodiscard]] static MempoolError replacement_rejected(std::string reason) {
    MempoolError error = of(Kind::ReplacementRejected);
    error.reason = std::move(reason);
    return error;
  }
  [[nodiscard]] static MempoolError invalid(std::string reason) {
    MempoolError error = of(Kind::Invalid);
    error.reason = std::move(reason);
    return error;
  }
  [[nodiscard]] static MempoolError local_failure(std::string reason) {
    MempoolError error = invalid(std::move(reason));
    error.local = true;
    return error;
  }
  [[nodiscard]] static MempoolError fee_below_minimum(uint64_t fee, uint64_t min, uint64_t size) {
    MempoolError error = of(Kind::FeeBelowMinimum);
    error.fee = fee;
    error.min = min;
    error.size = size;
    return error;
  }

  friend bool operator==(const MempoolError&, const MempoolError&) = default;
};

[[nodiscard]] std::string mempool_error_fmt(const MempoolError& error);

// The fee rate in atoms per 1000 bytes: fee × 1000 (saturating) divided by the size, a size of
// 0 counting as 1, rounded down.
[[nodiscard]] constexpr uint64_t fee_rate(uint64_t fee, uint64_t size) {
  const uint64_t scaled = fee > UINT64_MAX / 1000 ? UINT64_MAX : fee * 1000;
  return scaled / (size == 0 ? 1 : size);
}

// The minimum relay fee of `size` bytes: size × min_fee_per_kb (saturating) divided by 1000,
// rounded up.
[[nodiscard]] constexpr uint64_t min_relay_fee(uint64_t size, uint64_t min_fee_per_kb) {
  const uint64_t scaled = min_fee_per_kb != 0 && size > UINT64_MAX / min_fee_per_kb
                              ? UINT64_MAX
                              : size * min_fee_per_kb;
  return scaled / 1000 + (scaled % 1000 != 0 ? 1 : 0);
}

// An entry's package: the entry and its pooled descendants, each counted once.
struct MempoolPackage {
  // Exact: the sum of up to `max_count` u64 fees needs more than 64 bits.
  unsigned __int128 fees = 0;
  uint64_t bytes = 0;
  uint64_t rate = 0;  // fee_rate of the fees (saturating at the largest u64) and the bytes
};

// The package fee rate of `fees` over `bytes`: the rate of the saturating sum of the fees.
[[nodiscard]] constexpr uint64_t package_rate(unsigned __int128 fees, uint64_t bytes) {
  return fee_rate(fees > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(fees), bytes);
}

// (package rate, txid), ordered by rate, then by txid bytewise: the order in which a full pool
// offers its packages for eviction.
using EvictionKey = std::pair<uint64_t, Hash256>;

struct MempoolAdded {
  Hash256 txid;
  std::vector<core::Transaction> replaced;  // in removal order; evicted entries are not listed
};

class Mempool {
 public:
  explicit Mempool(MempoolLimits limits = {}, Clock clock = unix_now);
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Admits `tx` (see the file comment for the order of the checks). On any refusal the pool is
  // as before, except that after MempoolFull the transactions this one had replaced have been
  // offered again (and may be back with a new `first_seen`, or not at all).
  [[nodiscard]] std::expected<MempoolAdded, MempoolError> add(core::Transaction tx,
                                                              const storage::ChainStore& store);

  // Removes one entry and its `spenders` records; nothing when the txid is not pooled.
  std::optional<MempoolEntry> remove(const Hash256& txid);

  // The txid and every pooled transaction spending its outputs, directly or through other
  // pooled transactions, breadth-first; empty when the txid is not pooled.
  [[nodiscard]] std::vector<Hash256> descendants(const Hash256& txid) const;
  // The pooled transactions from which `inputs` descend (the spender itself not included).
  [[nodiscard]] HashSet<Hash256> ancestors(std::span<const core::OutPoint> inputs) const;
  [[nodiscard]] uint64_t sum_fees(const HashSet<Hash256>& txids) const;
  // The fee of `tx` against the next block's context, the chain's unspent outputs and the pool's
  // outputs, signatures verified; Invalid with the consensus text otherwise, or (marked local)
  // with the chain database's text when the context cannot be read.
  [[nodiscard]] std::expected<uint64_t, MempoolError> check_inputs(
      const core::Transaction& tx, const storage::ChainStore& store) const;

  // After a new tip: removes what a block confirmed (alone) and what no longer passes the input
  // checks (with its descendants). Returns the latter's transactions in removal order. Nothing
  // happens when the next block's context cannot be read.
  std::vector<core::Transaction> revalidate_for_tip(const storage::ChainStore& store);
  // Every pooled txid, parents before children (by depth, then first_seen).
  [[nodiscard]] std::vector<Hash256> sorted_for_save() const;
  // Copies of the entries chosen greedily by fee rate within `byte_limit`, parents first.
  [[nodiscard]] std::vector<MempoolEntry> select_for_block(uint64_t byte_limit) const;
  // The outputs of pooled transactions paying `lock` that no pooled transaction spends.
  [[nodiscard]] std::vector<std::pair<core::OutPoint, core::TxOut>> outputs_to_address(
      const core::Lock& lock) const;
  [[nodiscard]] bool contains(const Hash256& txid) const { return entries_.contains(txid); }

  [[nodiscard]] const HashMap<Hash256, MempoolEntry>& entries() const { return entries_; }
  [[nodiscard]] const HashMap<core::OutPoint, Hash256>& spenders() const { return spenders_; }
  [[nodiscard]] const HashMap<Hash256, MempoolPackage>& packages() const { return packages_; }
  [[nodiscard]] const std::set<EvictionKey>& eviction_order() const { return eviction_order_; }
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] uint64_t total_bytes() const { return total_bytes_; }
  [[nodiscard]] const MempoolLimits& limits() const { return limits_; }
  [[nodiscard]] uint64_t min_fee_per_kb() const { return limits_.min_fee_per_kb; }
  // +1 for every insertion and every removal; only grows.
  [[nodiscard]] uint64_t revision() const { return revision_; }
  // The revision, readable without the pool's lock (written under it).
  [[nodiscard]] std::shared_ptr<const std::atomic<uint64_t>> revision_watch() const {
    return revision_watch_;
  }

  // The entry of a txid that an index named; fatal when it is missing.
  [[nodiscard]] const MempoolEntry& entry(const Hash256& txid) const;

 private:
  // The next block's context, computed once per tip: it depends on the tip hash alone.
  [[nodiscard]] std::expected<storage::BlockContext, storage::StoreError> next_context(
      const storage::ChainStore& store) const;
  [[nodiscard]] std::expected<uint64_t, MempoolError> check_inputs_at(
      const core::Transaction& tx, const storage::ChainStore& store,
      const storage::BlockContext& context, bool verify_signatures) const;
  // The eviction set that makes room for `size` bytes at `rate`, or nullopt.
  [[nodiscard]] std::optional<std::vector<Hash256>> eviction_for(
      uint64_t size, uint64_t rate, const HashSet<Hash256>& ancestors) const;
  [[nodiscard]] bool fits(uint64_t count, uint64_t bytes, uint64_t size) const {
    return bytes + size <= limits_.max_bytes && count < limits_.max_count;
  }
  void bump_revision();
  // Whether a pooled transaction spends an output of `e`.
  [[nodiscard]] bool has_pooled_spender(const MempoolEntry& e) const;
  // The package of a pooled txid summed over its `descendants`.
  [[nodiscard]] MempoolPackage package_from_scratch(const Hash256& txid) const;
  // Records `package` as the package of `txid`, moving its place in `eviction_order`.
  void set_package(const Hash256& txid, MempoolPackage package);
  // The package records of `e`, just stored, and of its ancestors.
  void add_to_packages(const MempoolEntry& e);
  // The package records of `e`, just removed, and of its ancestors.
  void remove_from_packages(const MempoolEntry& e);

  MempoolLimits limits_;
  Clock clock_;
  HashMap<Hash256, MempoolEntry> entries_;
  HashMap<core::OutPoint, Hash256> spenders_;
  HashMap<Hash256, MempoolPackage> packages_;
  std::set<EvictionKey> eviction_order_;
  uint64_t total_bytes_ = 0;
  uint64_t revision_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> revision_watch_;
  mutable std::optional<storage::BlockContext> context_;
};

// The depth of a txid among its pooled ancestors (0 without pooled parents), memoised in `memo`.
uint64_t mempool_depth(const Mempool& pool, const Hash256& txid, HashMap<Hash256, uint64_t>& memo);

// One JSON row per pooled txid of `txids`, in their ascending order, with the keys
// `descendants`, `fee`, `fee_per_kb`, `first_seen`, `size`, `txid` and `value` (null when the
// output sum overflows).
[[nodiscard]] std::vector<nlohmann::json> mempool_tx_rows(const Mempool& pool,
                                                          const std::set<Hash256>& txids);

}  // namespace kzr::node
