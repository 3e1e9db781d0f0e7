/*
 * Keeps the freed-page records behind one mutex. Every public method holds `mutex_` for its whole
 * body and touches only the five containers, so each call is atomic with respect to the others.
 * Claiming a page keeps `unpersisted_by_txn_` and its reverse index `allocation_txn_` in step. The
 * take and drain methods hand records over by copying or moving them out and then emptying the
 * source.
 */
#include "page_store/freed_page_records.h"

#include <utility>

#include "fatal.h"

namespace vost {

void FreedPageRecords::add_unpersisted(const PageSet& pages) {
  const std::lock_guard guard(mutex_);
  unpersisted_.insert(pages.begin(), pages.end());
}

bool FreedPageRecords::is_unpersisted(PageNumber page) {
  const std::lock_guard guard(mutex_);
  return unpersisted_.contains(page);
}

// Caller holds `mutex_`. A page that is not unpersisted changes nothing, even if it is in the
// cleanup list. Otherwise the page leaves every record, and the reverse index finds its commit so
// that an emptied per-commit set is removed too.
bool FreedPageRecords::claim_unpersisted_locked(PageNumber page) {
  if (unpersisted_.erase(page) == 0) return false;
  cleanup_allocations_.erase(page);
  if (const auto it = allocation_txn_.find(page); it != allocation_txn_.end()) {
    const auto by_txn = unpersisted_by_txn_.find(it->second);
    // The two maps are always updated together, so a dangling reverse entry means the records are
    // inconsistent and the process stops.
    if (by_txn == unpersisted_by_txn_.end()) fatal("allocation_txn points to a missing entry");
    by_txn->second.erase(page);
    if (by_txn->second.empty()) unpersisted_by_txn_.erase(by_txn);
    allocation_txn_.erase(it);
  }
  return true;
}

bool FreedPageRecords::claim_unpersisted(PageNumber page) {
  const std::lock_guard guard(mutex_);
  return claim_unpersisted_locked(page);
}

void FreedPageRecords::record_unpersisted_allocations(uint64_t transaction_id,
                                                      std::vector<PageNumber> pages) {
  const std::lock_guard guard(mutex_);
  // operator[] creates the entry up front. It is removed again below if no page ended up in it, as
  // with an empty list.
  std::set<PageNumber>& set = unpersisted_by_txn_[transaction_id];
  for (const PageNumber page : pages) {
    // Only newly added pages update the reverse index, so repeats are counted once.
    if (set.insert(page).second) allocation_txn_[page] = transaction_id;
  }
  if (set.empty()) unpersisted_by_txn_.erase(transaction_id);
}

void FreedPageRecords::record_cleanup_allocations(const PageSet& pages) {
  const std::lock_guard guard(mutex_);
  cleanup_allocations_.insert(pages.begin(), pages.end());
}

PageSet FreedPageRecords::take_cleanup_allocations() {
  const std::lock_guard guard(mutex_);
  PageSet result(cleanup_allocations_.begin(), cleanup_allocations_.end());
  cleanup_allocations_.clear();
  return result;
}

std::map<uint64_t, PageSet> FreedPageRecords::take_unpersisted_by_txn() {
  const std::lock_guard guard(mutex_);
  std::map<uint64_t, PageSet> result;
  for (const auto& [id, pages] : unpersisted_by_txn_) {
    result.emplace(id, PageSet(pages.begin(), pages.end()));
  }
  // Both maps are cleared together so the reverse index never refers to a set that was handed
  // over.
  unpersisted_by_txn_.clear();
  allocation_txn_.clear();
  return result;
}

void FreedPageRecords::record_pending_free(uint64_t transaction_id, std::vector<PageNumber> pages) {
  if (pages.empty()) return;
  const std::lock_guard guard(mutex_);
  std::vector<PageNumber>& list = pending_frees_[transaction_id];
  list.insert(list.end(), pages.begin(), pages.end());
}

std::map<uint64_t, std::vector<PageNumber>> FreedPageRecords::drain_pending_frees() {
  const std::lock_guard guard(mutex_);
  // Leaves an empty map behind, so later records start a fresh batch.
  return std::exchange(pending_frees_, {});
}

void FreedPageRecords::drop_pending_frees_after(uint64_t transaction_id) {
  const std::lock_guard guard(mutex_);
  // Removes only ids strictly greater than `transaction_id`. With ids 3, 5 and 8 and an argument
  // of 5, only 8 goes.
  pending_frees_.erase(pending_frees_.upper_bound(transaction_id), pending_frees_.end());
}

std::vector<std::pair<uint64_t, std::vector<PageNumber>>> FreedPageRecords::pending_in(
    uint64_t from, uint64_t to) {
  std::vector<std::pair<uint64_t, std::vector<PageNumber>>> entries;
  // Checked before locking. The range is half-open, so equal bounds give nothing.
  if (from >= to) return entries;
  const std::lock_guard guard(mutex_);
  for (auto it = pending_frees_.lower_bound(from); it != pending_frees_.end() && it->first < to;
       ++it) {
    entries.emplace_back(it->first, it->second);
  }
  return entries;
}

void FreedPageRecords::set_pending(uint64_t id, std::vector<PageNumber> kept) {
  const std::lock_guard guard(mutex_);
  if (kept.empty()) {
    pending_frees_.erase(id);
  } else {
    pending_frees_[id] = std::move(kept);
  }
}

// Map order makes the pages come out grouped by ascending transaction id.
std::vector<PageNumber> FreedPageRecords::collect_pending_free_pages() {
  const std::lock_guard guard(mutex_);
  std::vector<PageNumber> result;
  for (const auto& [id, pages] : pending_frees_) {
    result.insert(result.end(), pages.begin(), pages.end());
  }
  return result;
}

bool FreedPageRecords::empty() {
  const std::lock_guard guard(mutex_);
  return unpersisted_.empty() && allocation_txn_.empty() && cleanup_allocations_.empty() &&
         unpersisted_by_txn_.empty() && pending_frees_.empty();
}

void FreedPageRecords::clear() {
  const std::lock_guard guard(mutex_);
  unpersisted_.clear();
  allocation_txn_.clear();
  cleanup_allocations_.clear();
  unpersisted_by_txn_.clear();
  pending_frees_.clear();
}

}  // namespace vost
