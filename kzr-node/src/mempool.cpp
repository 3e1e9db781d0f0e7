/*
 * Keeps unconfirmed regular transactions by txid, with indexes that each add and remove keep in
 * step. spenders_ maps every spent out point to the pooled transaction spending it. packages_
 * holds, for each transaction, the fees and bytes of it plus its pooled descendants.
 * eviction_order_ ranks those packages by rate, cheapest first, and total_bytes_ sums the entry
 * sizes. add checks a transaction against the chain store and the pool, replaces conflicting
 * spenders when its fee pays for them, and evicts the cheapest packages when the pool is full.
 * revalidate_for_tip prunes entries in parent-first order, select_for_block picks a
 * parent-respecting set by fee rate, and each change bumps a revision counter.
 */
#include "kzr/node/mempool.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "kzr/consensus/structure.h"
#include "kzr/core/ids.h"
#include "kzr/node/log.h"

namespace kzr::node {
namespace {

// a = UINT64_MAX - 1 and b = 5 give UINT64_MAX instead of wrapping to 3.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The distinct pooled txids among the txids that `inputs` spend, in input order.
std::vector<Hash256> pooled_parents(const Mempool& pool, std::span<const core::OutPoint> inputs) {
  std::vector<Hash256> parents;
  for (const auto& input : inputs) {
    const Hash256& parent = input.txid.hash;
    // Parents outside the pool, such as confirmed ones, are skipped. Two inputs from the same
    // parent list it once, and the linear find keeps input order.
    if (pool.contains(parent) && std::ranges::find(parents, parent) == parents.end()) {
      parents.push_back(parent);
    }
  }
  return parents;
}

// The package record of a txid that an index named; fatal when it is missing.
const MempoolPackage& pooled_package(const HashMap<Hash256, MempoolPackage>& packages,
                                     const Hash256& txid) {
  const auto it = packages.find(txid);
  // Every txid reaching this comes from the pool's own indexes, so a miss means the indexes
  // disagree, and the process ends.
  if (it == packages.end()) {
    fatal(fmt::format("mempool index names {} but no package record holds it", txid.to_hex()));
  }
  return it->second;
}

}  // namespace

std::string mempool_error_fmt(const MempoolError& error) {
  switch (error.kind) {
    case MempoolError::Kind::Coinbase:
      return "coinbase/genesis transactions are not relayed";
    case MempoolError::Kind::AlreadyInMempool:
      return "already in mempool";
    case MempoolError::Kind::AlreadyConfirmed:
      return "already confirmed";
    case MempoolError::Kind::ReplacementRejected:
      return "replacement rejected: " + error.reason;
    case MempoolError::Kind::FeeBelowMinimum:
      return fmt::format("fee {} below minimum {} for {} bytes", error.fee, error.min, error.size);
    case MempoolError::Kind::TooManyAncestors:
      return fmt::format("too many unconfirmed ancestors (max {})", MAX_ANCESTORS);
    case MempoolError::Kind::MempoolFull:
      return "mempool full";
    case MempoolError::Kind::Invalid:
      return "invalid: " + error.reason;
  }
  return {};
}

Mempool::Mempool(MempoolLimits limits, Clock clock)
    : limits_(limits),
      clock_(std::move(clock)),
      revision_watch_(std::make_shared<std::atomic<uint64_t>>(0)) {}

void Mempool::bump_revision() {
  ++revision_;
  // Uses release ordering. One add that replaces or evicts bumps several times: once per removal
  // and once for the insert.
  revision_watch_->store(revision_, std::memory_order_release);
}

const MempoolEntry& Mempool::entry(const Hash256& txid) const {
  const auto it = entries_.find(txid);
  if (it == entries_.end()) {
    fatal(fmt::format("mempool index names {} but no entry holds it", txid.to_hex()));
  }
  return it->second;
}

std::expected<MempoolAdded, MempoolError> Mempool::add(core::Transaction tx,
                                                       const storage::ChainStore& store) {
  if (tx.kind != core::TxKind::Regular) {
    return std::unexpected(MempoolError::of(MempoolError::Kind::Coinbase));
  }
  if (auto structure = consensus::check_tx_structure(tx); !structure) {
    return std::unexpected(MempoolError::invalid(consensus::fmt_tx_error(structure.error())));
  }
  const Hash256 id = core::txid(tx);
  if (entries_.contains(id)) {
    return std::unexpected(MempoolError::of(MempoolError::Kind::AlreadyInMempool));
  }
  // A chain-database failure here does not refuse the transaction: the input check below reads
  // the same store and refuses what is really spent.
  if (auto location = storage::tx_location(store, id); location && location->has_value()) {
    return std::unexpected(MempoolError::of(MempoolError::Kind::AlreadyConfirmed));
  }

  // conflicts are pooled transactions that already spend one of tx's inputs. Sorting and unique
  // drop repeats, as when two inputs are both spent by the same pooled transaction.
  std::vector<Hash256> conflicts;
  for (const auto& input : tx.inputs) {
    if (const auto it = spenders_.find(input); it != spenders_.end()) {
      conflicts.push_back(it->second);
    }
  }
  std::ranges::stable_sort(conflicts);
  conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());

  HashSet<Hash256> replaced_set;
  for (const Hash256& conflict : conflicts) {
    // Each conflict is taken with its whole pooled descendant tree, since a child cannot stay once
    // the output it spends is gone.
    for (const Hash256& member : descendants(conflict)) replaced_set.insert(member);
  }
  if (replaced_set.size() > MAX_REPLACED) {
    return std::unexpected(MempoolError::replacement_rejected(
        fmt::format("would evict {} transactions (max {})", replaced_set.size(), MAX_REPLACED)));
  }
  // A transaction that spends an output of something it evicts would be left spending a removed
  // output.
  if (!replaced_set.empty() && std::ranges::any_of(tx.inputs, [&](const core::OutPoint& input) {
        return replaced_set.contains(input.txid.hash);
      })) {
    return std::unexpected(
        MempoolError::replacement_rejected("spends an output of a transaction it would replace"));
  }

  const HashSet<Hash256> ancestor_set = ancestors(tx.inputs);
  // Counts pooled ancestors only, not tx itself. With MAX_ANCESTORS of N, at most N - 1 ancestors
  // pass.
  if (ancestor_set.size() >= MAX_ANCESTORS) {
    return std::unexpected(MempoolError::of(MempoolError::Kind::TooManyAncestors));
  }

  // The conflicts are still pooled here, so inputs are looked up against the pool as it stands
  // before replacement.
  const auto fee_result = check_inputs(tx, store);
  if (!fee_result) return std::unexpected(fee_result.error());
  const uint64_t fee = *fee_result;

  const uint64_t size = core::tx_size(tx);
  const uint64_t min = min_relay_fee(size, limits_.min_fee_per_kb);
  if (fee < min) {
    return std::unexpected(MempoolError::fee_below_minimum(fee, min, size));
  }

  const uint64_t rate = fee_rate(fee, size);
  if (!conflicts.empty()) {
    // A replacement must pay the replaced fees plus its own relay minimum: replaced fees of 1000
    // and 500 with a minimum of 200 require 1700. The sum saturates so a huge total cannot wrap
    // into a small requirement.
    const uint64_t required = saturating_add(sum_fees(replaced_set), min);
    if (fee < required) {
      return std::unexpected(MempoolError::replacement_rejected(fmt::format(
          "fee {} must be at least {} (fees of the {} transaction(s) it replaces + relay fee {} "
          "for {} bytes)",
          fee, required, replaced_set.size(), min, size)));
    }
    uint64_t best = 0;
    // The new rate must be strictly higher than each direct conflict's own rate; the package rates
    // of their descendants are not compared.
    for (const Hash256& conflict : conflicts) {
      const MempoolEntry& e = entry(conflict);
      best = std::max(best, fee_rate(e.fee, e.size));
    }
    if (rate <= best) {
      return std::unexpected(MempoolError::replacement_rejected(fmt::format(
          "fee rate {}/kB must be higher than {}/kB of the transaction it replaces", rate, best)));
    }
  }

  MempoolEntry new_entry{
      .tx = std::move(tx), .txid = id, .fee = fee, .size = size, .first_seen = clock_()};

  MempoolAdded added{.txid = id, .replaced = {}};
  for (const Hash256& conflict : conflicts) {
    // descendants is taken again for each conflict. Transactions shared between conflicts come
    // back as nullopt from remove and are skipped. The list runs parent-first within each
    // conflict.
    for (const Hash256& member : descendants(conflict)) {
      if (auto removed = remove(member)) added.replaced.push_back(std::move(removed->tx));
    }
  }

  // Capacity is checked only after the replaced transactions are gone, so their space counts
  // toward the new one.
  if (!fits(entries_.size(), total_bytes_, size)) {
    const auto evict = eviction_for(size, rate, ancestor_set);
    if (!evict) {
      // With no room, the replaced transactions go back through add in the order they were
      // removed, parents before children. tx was never stored, so they no longer conflict with
      // anything.
      for (const core::Transaction& back : added.replaced) (void)add(back, store);
      return std::unexpected(MempoolError::of(MempoolError::Kind::MempoolFull));
    }
    for (const Hash256& member : *evict) remove(member);
  }

  // The conflicting spenders were removed above, so these out points are free for the new txid.
  for (const auto& input : new_entry.tx.inputs) spenders_.insert_or_assign(input, id);
  total_bytes_ += size;
  // The entry must be in entries_ before add_to_packages, whose descendants walk returns nothing
  // for txids that are not pooled.
  const auto stored = entries_.emplace(id, std::move(new_entry)).first;
  add_to_packages(stored->second);
  bump_revision();
  return added;
}

std::optional<std::vector<Hash256>> Mempool::eviction_for(
    uint64_t size, uint64_t rate, const HashSet<Hash256>& ancestor_set) const {
  // Simulates eviction on projected totals without changing the pool, walking packages from the
  // lowest rate up. It stops once the new transaction fits or a package's rate reaches the new
  // rate, so only cheaper packages are ever chosen.
  uint64_t count = entries_.size();
  uint64_t bytes = total_bytes_;
  HashSet<Hash256> chosen;
  std::vector<Hash256> evict;
  // Skipping an ancestor before the two tests below changes nothing: the projected totals do
  // not move, and a later candidate's rate is no lower.
  for (const auto& [package_rate, candidate] : eviction_order_) {
    if (fits(count, bytes, size)) break;
    if (package_rate >= rate) break;
    // Ancestors of the new transaction, and packages containing one, are never evicted, because
    // the new transaction spends their outputs.
    if (ancestor_set.contains(candidate)) continue;
    const std::vector<Hash256> package = descendants(candidate);
    if (std::ranges::any_of(package, [&](const Hash256& m) { return ancestor_set.contains(m); })) {
      continue;
    }
    for (const Hash256& member : package) {
      // chosen keeps a transaction already counted through an earlier package from being
      // subtracted twice.
      if (!chosen.insert(member).second) continue;
      evict.push_back(member);
      --count;
      bytes -= entry(member).size;
    }
  }
  if (!fits(count, bytes, size)) return std::nullopt;
  return evict;
}

std::optional<MempoolEntry> Mempool::remove(const Hash256& txid) {
  // Removes this one entry only. Its pooled descendants stay, and callers remove them when they
  // must.
  auto node = entries_.extract(txid);
  if (node.empty()) return std::nullopt;
  MempoolEntry removed = std::move(node.mapped());
  for (const auto& input : removed.tx.inputs) {
    // An out point is erased only while it still names this txid.
    if (const auto it = spenders_.find(input); it != spenders_.end() && it->second == txid) {
      spenders_.erase(it);
    }
  }
  total_bytes_ -= removed.size;
  // Runs after the entry has left entries_ and spenders_, so package walks from its ancestors no
  // longer reach it.
  remove_from_packages(removed);
  bump_revision();
  return removed;
}

bool Mempool::has_pooled_spender(const MempoolEntry& e) const {
  const size_t outputs = e.tx.outputs.size();
  for (size_t i = 0; i < outputs; ++i) {
    if (spenders_.contains(core::OutPoint{{e.txid}, static_cast<uint32_t>(i)})) return true;
  }
  return false;
}

MempoolPackage Mempool::package_from_scratch(const Hash256& txid) const {
  MempoolPackage package;
  // descendants lists txid itself first, so a transaction with no pooled spenders gets just its
  // own fee and size.
  for (const Hash256& member : descendants(txid)) {
    const MempoolEntry& m = entry(member);
    package.fees += m.fee;
    package.bytes += m.size;
  }
  return package;
}

void Mempool::set_package(const Hash256& txid, MempoolPackage package) {
  package.rate = package_rate(package.fees, package.bytes);
  const auto [it, inserted] = packages_.try_emplace(txid, package);
  if (!inserted) {
    // The old key is erased only when the rate changed. An unchanged key stays in place, and the
    // insert below then does nothing.
    if (it->second.rate != package.rate) eviction_order_.erase({it->second.rate, txid});
    it->second = package;
  }
  eviction_order_.insert({package.rate, txid});
}

void Mempool::add_to_packages(const MempoolEntry& e) {
  const HashSet<Hash256> ancestor_set = ancestors(e.tx.inputs);
  // If pooled transactions already spend e's outputs, e's package must include them and its
  // ancestors gain them too, so those packages are rebuilt by a full walk. Otherwise adding e's
  // own fee and size to each ancestor is enough.
  if (has_pooled_spender(e)) {
    set_package(e.txid, package_from_scratch(e.txid));
    for (const Hash256& ancestor : ancestor_set) {
      set_package(ancestor, package_from_scratch(ancestor));
    }
    return;
  }
  set_package(e.txid, MempoolPackage{.fees = e.fee, .bytes = e.size});
  // `e` is new to the pool, so it is in none of its ancestors' packages yet, and a diamond
  // still lists each ancestor once.
  for (const Hash256& ancestor : ancestor_set) {
    MempoolPackage package = pooled_package(packages_, ancestor);
    package.fees += e.fee;
    package.bytes += e.size;
    set_package(ancestor, package);
  }
}

void Mempool::remove_from_packages(const MempoolEntry& e) {
  const MempoolPackage own = pooled_package(packages_, e.txid);
  eviction_order_.erase({own.rate, e.txid});
  packages_.erase(e.txid);
  const HashSet<Hash256> ancestor_set = ancestors(e.tx.inputs);
  // If e still has pooled spenders, its ancestors lose e and everything reachable only through it,
  // which a full walk recomputes. A leaf just takes its own fee and size off each ancestor.
  if (has_pooled_spender(e)) {
    for (const Hash256& ancestor : ancestor_set) {
      set_package(ancestor, package_from_scratch(ancestor));
    }
    return;
  }
  for (const Hash256& ancestor : ancestor_set) {
    MempoolPackage package = pooled_package(packages_, ancestor);
    package.fees -= e.fee;
    package.bytes -= e.size;
    set_package(ancestor, package);
  }
}

std::vector<Hash256> Mempool::descendants(const Hash256& txid) const {
  std::vector<Hash256> out;
  // Walks breadth-first from txid through spenders_, txid first. visited keeps a transaction
  // reached along two paths, as in a diamond, from being listed twice. An unpooled txid gives an
  // empty list.
  if (!entries_.contains(txid)) return out;
  HashSet<Hash256> visited;
  std::deque<Hash256> queue{txid};
  while (!queue.empty()) {
    const Hash256 current = queue.front();
    queue.pop_front();
    if (!visited.insert(current).second) continue;
    // Every txid after the first comes from `spenders` and must be pooled.
    const MempoolEntry& e = entry(current);
    out.push_back(current);
    const size_t outputs = e.tx.outputs.size();
    for (size_t i = 0; i < outputs; ++i) {
      const auto spender = spenders_.find(core::OutPoint{{current}, static_cast<uint32_t>(i)});
      if (spender != spenders_.end()) queue.push_back(spender->second);
    }
  }
  return out;
}

HashSet<Hash256> Mempool::ancestors(std::span<const core::OutPoint> inputs) const {
  HashSet<Hash256> result;
  // Walks depth-first over the pooled parents of the inputs. The spending transaction itself is
  // not included, and result doubles as the visited set.
  std::vector<Hash256> stack = pooled_parents(*this, inputs);
  while (!stack.empty()) {
    const Hash256 current = stack.back();
    stack.pop_back();
    if (!result.insert(current).second) continue;
    for (const Hash256& parent : pooled_parents(*this, entry(current).tx.inputs)) {
      stack.push_back(parent);
    }
  }
  return result;
}

uint64_t Mempool::sum_fees(const HashSet<Hash256>& txids) const {
  uint64_t total = 0;
  for (const Hash256& id : txids) total += entry(id).fee;
  return total;
}

std::expected<storage::BlockContext, storage::StoreError> Mempool::next_context(
    const storage::ChainStore& store) const {
  // Reading the tip costs a few rows; the context reads the tip's whole window of headers.
  const auto tip = storage::chain_tip(store);
  if (!tip) return std::unexpected(tip.error());
  // The cached context is reused while the tip hash matches. Only a successful fresh read replaces
  // it, so an error leaves the old cache in place.
  if (context_ && context_->tip_hash == tip->hash) return *context_;
  auto context = storage::next_block_context(store);
  if (context) context_ = *context;
  return context;
}

std::expected<uint64_t, MempoolError> Mempool::check_inputs(
    const core::Transaction& tx, const storage::ChainStore& store) const {
  const auto context = next_context(store);
  if (!context) {
    return std::unexpected(MempoolError::local_failure(storage::store_error_fmt(context.error())));
  }
  return check_inputs_at(tx, store, *context, true);
}

std::expected<uint64_t, MempoolError> Mempool::check_inputs_at(const core::Transaction& tx,
                                                               const storage::ChainStore& store,
                                                               const storage::BlockContext& context,
                                                               bool verify_signatures) const {
  const uint64_t spend_height = context.height;
  // The chain's unspent outputs first; a chain-database failure counts as absent. Then the
  // pool's outputs, as if created at the spend height by a regular transaction.
  const consensus::UtxoLookup lookup =
      [&](const core::OutPoint& out_point) -> consensus::LookupResult {
    if (auto utxo = storage::utxo_entry(store, out_point); utxo && utxo->has_value()) {
      return std::move(*utxo);
    }
    const auto it = entries_.find(out_point.txid.hash);
    // A vout past the pooled transaction's outputs counts as absent.
    if (it != entries_.end() && out_point.vout < it->second.tx.outputs.size()) {
      return consensus::UtxoEntry{
          .out = it->second.tx.outputs[out_point.vout], .height = spend_height, .coinbase = false};
    }
    return std::optional<consensus::UtxoEntry>{};
  };
  const consensus::SpendContext spend{.params = store.params(),
                                      .chain_id = store.genesis_hash(),
                                      .height = spend_height,
                                      .time = context.median_time_past};
  auto checked = consensus::check_tx_inputs(tx, spend, lookup, verify_signatures);
  if (!checked) {
    return std::unexpected(MempoolError::invalid(consensus::fmt_connect_error(checked.error())));
  }
  return checked->fee;
}

std::vector<core::Transaction> Mempool::revalidate_for_tip(const storage::ChainStore& store) {
  std::vector<core::Transaction> dropped;
  const auto context = next_context(store);
  // If the next context cannot be read, nothing is removed.
  if (!context) return dropped;
  // Uses sorted_for_save's parent-first order, so a parent is judged before its children. A
  // transaction that is now confirmed is removed alone, and its children stay to spend its outputs
  // from the chain. One that fails the input check is removed with all its descendants, which are
  // returned. Signatures are not checked again; add already verified them.
  for (const Hash256& id : sorted_for_save()) {
    const auto it = entries_.find(id);
    // Entries already dropped as descendants earlier in this loop are skipped.
    if (it == entries_.end()) continue;
    if (auto location = storage::tx_location(store, id); location && location->has_value()) {
      remove(id);
      continue;
    }
    if (check_inputs_at(it->second.tx, store, *context, false)) continue;
    for (const Hash256& member : descendants(id)) {
      if (auto removed = remove(member)) dropped.push_back(std::move(removed->tx));
    }
  }
  return dropped;
}

uint64_t mempool_depth(const Mempool& pool, const Hash256& txid, HashMap<Hash256, uint64_t>& memo) {
  // Gives the longest chain of pooled parents above txid, memoized: if A is spent by B and B by C,
  // A is 0, B 1 and C 2. A txid not in the pool is 0.
  if (const auto it = memo.find(txid); it != memo.end()) return it->second;
  uint64_t depth = 0;
  if (const auto it = pool.entries().find(txid); it != pool.entries().end()) {
    for (const Hash256& parent : pooled_parents(pool, it->second.tx.inputs)) {
      depth = std::max(depth, mempool_depth(pool, parent, memo) + 1);
    }
  }
  memo.emplace(txid, depth);
  return depth;
}

std::vector<Hash256> Mempool::sorted_for_save() const {
  struct Item {
    Hash256 txid;
    uint64_t depth;
    uint64_t first_seen;
  };
  HashMap<Hash256, uint64_t> memo;
  std::vector<Item> items;
  items.reserve(entries_.size());
  for (const auto& [id, e] : entries_) items.push_back({id, 0, e.first_seen});
  for (Item& item : items) item.depth = mempool_depth(*this, item.txid, memo);
  // A child is always deeper than each pooled parent, so depth order puts parents first.
  // first_seen breaks ties, and stable_sort keeps entries_ order for full ties.
  std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.first_seen < b.first_seen;
  });
  std::vector<Hash256> out;
  out.reserve(items.size());
  for (const Item& item : items) out.push_back(item.txid);
  return out;
}

std::vector<MempoolEntry> Mempool::select_for_block(uint64_t byte_limit) const {
  std::vector<const MempoolEntry*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& [id, e] : entries_) sorted.push_back(&e);
  // Orders by each entry's own fee rate, highest first, and the oldest first on ties.
  std::ranges::stable_sort(sorted, [](const MempoolEntry* a, const MempoolEntry* b) {
    const uint64_t rate_a = fee_rate(a->fee, a->size);
    const uint64_t rate_b = fee_rate(b->fee, b->size);
    if (rate_a != rate_b) return rate_a > rate_b;
    return a->first_seen < b->first_seen;
  });

  std::vector<MempoolEntry> chosen;
  HashSet<Hash256> included;
  uint64_t total = 0;
  // Repeats passes until one adds nothing, because an entry waits until each of its pooled parents
  // is included. A high-rate child of a low-rate parent is skipped in the pass that takes the
  // parent and picked up in the next. An entry too large for the remaining bytes is skipped while
  // smaller ones may still fit.
  for (bool progress = true; progress;) {
    progress = false;
    for (const MempoolEntry* e : sorted) {
      if (included.contains(e->txid) || total + e->size > byte_limit) continue;
      const auto parents = pooled_parents(*this, e->tx.inputs);
      if (!std::ranges::all_of(parents, [&](const Hash256& p) { return included.contains(p); })) {
        continue;
      }
      included.insert(e->txid);
      total += e->size;
      chosen.push_back(*e);
      progress = true;
    }
  }
  return chosen;
}

std::vector<std::pair<core::OutPoint, core::TxOut>> Mempool::outputs_to_address(
    const core::Lock& lock) const {
  std::vector<std::pair<core::OutPoint, core::TxOut>> out;
  for (const auto& [id, e] : entries_) {
    for (size_t i = 0; i < e.tx.outputs.size(); ++i) {
      const core::OutPoint point{{id}, static_cast<uint32_t>(i)};
      // Only outputs that no pooled transaction spends are listed.
      if (e.tx.outputs[i].lock == lock && !spenders_.contains(point)) {
        out.emplace_back(point, e.tx.outputs[i]);
      }
    }
  }
  return out;
}

std::vector<nlohmann::json> mempool_tx_rows(const Mempool& pool, const std::set<Hash256>& txids) {
  std::vector<nlohmann::json> rows;
  // Rows follow the set's order; txids no longer in the pool are skipped.
  for (const Hash256& id : txids) {
    const auto it = pool.entries().find(id);
    if (it == pool.entries().end()) continue;
    const MempoolEntry& e = it->second;
    nlohmann::json value = 0;
    uint64_t sum = 0;
    for (const auto& output : e.tx.outputs) {
      // value is the sum of the outputs: 0 with no outputs, and null if the sum would overflow 64
      // bits.
      if (output.value > UINT64_MAX - sum) {
        value = nullptr;
        break;
      }
      sum += output.value;
      value = sum;
    }
    const size_t listed = pool.descendants(id).size();
    // descendants lists id itself, so one is taken off the count.
    rows.push_back(nlohmann::json{
        {"descendants", listed > 0 ? listed - 1 : 0},
        {"fee", e.fee},
        {"fee_per_kb", fee_rate(e.fee, e.size)},
        {"first_seen", e.first_seen},
        {"size", e.size},
        {"txid", id.to_hex()},
        {"value", std::move(value)},
    });
  }
  return rows;
}

}  // namespace kzr::node
