// `FreedPageRecords`: the page store's bookkeeping of pages across commits that are not durable.
//
// A non-durable commit publishes its roots in memory only, so the pages it wrote may vanish with
// a crash, and the pages it dropped are still part of the last durable commit. These records keep
// both kinds from being reused too early:
// - unpersisted: pages written by a commit no durable commit has made persistent yet; such a page
//   may be freed at once when dropped again (no file state reaches it). Each may be tied to the
//   commit that allocated it (`record_unpersisted_allocations`), and pages of a post-commit
//   cleanup are listed apart (`record_cleanup_allocations`);
// - pending frees: per freeing transaction id, pages a commit dropped that stay allocated until
//   no reader and no durable state needs them.
// A durable commit makes everything persistent and clears all records (`clear`).
//
// Threads: every method takes the records' own mutex; none calls out while holding it, so the
// mutex is never held while the page store's state mutex is taken.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "page_store/layout.h"
#include "page_store/page.h"

namespace vost {

class FreedPageRecords {
 public:
  // Marks the pages of a non-durable commit as unpersisted.
  void add_unpersisted(const PageSet& pages);
  [[nodiscard]] bool is_unpersisted(PageNumber page);
  // Removes the page from every record; true when it was unpersisted (the caller then owns it).
  [[nodiscard]] bool claim_unpersisted(PageNumber page);
  // Ties unpersisted pages to the commit that allocated them (repeats count once).
  void record_unpersisted_allocations(uint64_t transaction_id, std::vector<PageNumber> pages);
  void record_cleanup_allocations(const PageSet& pages);
  [[nodiscard]] PageSet take_cleanup_allocations();
  // Hands over the pages tied to each commit; the unpersisted set stays.
  [[nodiscard]] std::map<uint64_t, PageSet> take_unpersisted_by_txn();
  // An empty list makes no entry.
  void record_pending_free(uint64_t transaction_id, std::vector<PageNumber> pages);
  [[nodiscard]] std::map<uint64_t, std::vector<PageNumber>> drain_pending_frees();
  void drop_pending_frees_after(uint64_t transaction_id);
  // The pending entries with id in [from, to), copied, in id order (nothing when from >= to).
  [[nodiscard]] std::vector<std::pair<uint64_t, std::vector<PageNumber>>> pending_in(uint64_t from,
                                                                                     uint64_t to);
  // Replaces entry `id` with `kept` (removing it when empty).
  void set_pending(uint64_t id, std::vector<PageNumber> kept);
  // Every pending page, in id order.
  [[nodiscard]] std::vector<PageNumber> collect_pending_free_pages();
  // Whether all five records are empty.
  [[nodiscard]] bool empty();
  void clear();

 private:
  [[nodiscard]] bool claim_unpersisted_locked(PageNumber page);

  std::mutex mutex_;
  std::set<PageNumber> unpersisted_;
  std::unordered_map<PageNumber, uint64_t, PageNumberHash> allocation_txn_;
  std::set<PageNumber> cleanup_allocations_;
  std::map<uint64_t, std::set<PageNumber>> unpersisted_by_txn_;
  std::map<uint64_t, std::vector<PageNumber>> pending_frees_;
};

}  // namespace vost
