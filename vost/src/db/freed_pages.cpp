/*
 * Stores and releases the per-commit lists of freed pages in the system table. `lists_below` reads
 * the records under ids below a bound. `commit_freed_pages` first finds the table's definition, or
 * makes a new one. It then checks and frees the pages of the released lists and removes their
 * records. Next it inserts the running commit's records, finalizes the list root's checksum when
 * that root was written in this transaction, and writes the definition back into the system tree.
 * `mark_listed_pages` reads every list with no bound, for repair.
 */
#include "db/freed_pages.h"

#include <algorithm>
#include <set>

#include "db/db_state.h"
#include "db/table_tree.h"
#include "tree_store/btree_base.h"

namespace vost {
namespace {

// Built once on first use: the key is the 16-byte id-with-pagination and the value is the page
// list.
const TableShape& list_shape() {
  static const TableShape shape{TypeName{0, "vost::TransactionIdWithPagination"},
                                TypeName{0, "vost::PageList"}, 16, std::nullopt};
  return shape;
}

constexpr TreeFormat LIST_FORMAT{KeyFormat::transaction_id_with_pagination(), std::nullopt};

std::expected<std::optional<TableDefinition>, StorageError> list_definition(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& system_root) {
  return lookup_system_table(mem, system_root, DATA_PAGES_UNREACHABLE, list_shape());
}

// Every (key, pages) stored under an id below `bound`, in key order.
std::expected<std::vector<std::pair<std::vector<uint8_t>, std::vector<PageNumber>>>, StorageError>
lists_below(const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& root,
            std::optional<uint64_t> bound) {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<PageNumber>>> out;
  if (!root.has_value()) return out;
  KeyBound end = KeyBound::unbounded();
  // Excluding key (bound, 0) keeps every pagination of smaller ids and drops the bound's own. With
  // bound 7, keys (6, 3) are read, and (7, 0) and later are not.
  if (bound.has_value()) end = KeyBound::excluded(transaction_id_with_pagination(*bound, 0));
  BtreeRangeIter iter(KeyBound::unbounded(), std::move(end), root->root, mem, ReadHint::MaybeDirty,
                      LIST_FORMAT);
  while (true) {
    auto entry = iter.next();
    if (!entry) return std::unexpected(entry.error());
    // An empty entry marks the end of the range, so the collected lists are returned.
    if (!entry->has_value()) return out;
    auto pages = decode_page_list((*entry)->value.value());
    if (!pages) return std::unexpected(pages.error());
    const auto key = (*entry)->key.value();
    out.emplace_back(std::vector<uint8_t>(key.begin(), key.end()), std::move(*pages));
  }
}

StorageError bad_listed_page(PageNumber page, std::string_view why) {
  return StorageError::corrupted("Free page list holds page " + to_string(page) + ", " +
                                 std::string(why));
}

}  // namespace

std::expected<void, StorageError> validate_listed_pages(
    const DatabaseLayout& layout, std::span<const PageNumber> pages,
    const std::function<bool(PageNumber)>& uncommitted) {
  // Repeats are looked for with a sorted copy; only a list that has one tracks the pages seen,
  // so that the first damaged entry in list order is the one reported.
  std::vector<PageNumber> sorted(pages.begin(), pages.end());
  std::sort(sorted.begin(), sorted.end());
  const bool repeats = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  std::set<PageNumber> seen;
  for (const PageNumber page : pages) {
    if (page.page_order > MAX_PAGE_ORDER) {
      return std::unexpected(bad_listed_page(page, "whose order is above the maximum"));
    }
    if (page.region >= layout.num_regions()) {
      return std::unexpected(bad_listed_page(page, "outside the database's regions"));
    }
    // A page of order k spans 2^k pages, ending at (index + 1) << k. For example, order 2 at index
    // 3 ends at 16, so a region of 15 pages rejects it. The widening to 64 bits keeps the shift
    // from overflowing the index type.
    if ((uint64_t{page.page_index} + 1) << page.page_order >
        layout.region_layout(page.region).num_pages) {
      return std::unexpected(bad_listed_page(page, "past the end of its region"));
    }
    // A page the running transaction allocated is reported with the same message as a repeat.
    if ((repeats && !seen.insert(page).second) || uncommitted(page)) {
      return std::unexpected(bad_listed_page(page, "more than once"));
    }
  }
  return {};
}

std::array<uint8_t, 16> transaction_id_with_pagination(uint64_t id, uint64_t pagination) {
  std::array<uint8_t, 16> key{};
  page_bytes::store_u64(key, 0, id);
  page_bytes::store_u64(key, 8, pagination);
  return key;
}

std::vector<PageListRecord> page_list_records(uint64_t id, std::span<const PageNumber> pages) {
  std::vector<PageListRecord> records;
  size_t remaining = pages.size();
  // Pages are taken from the end of the list. With 850 pages, record 0 holds pages 450 to 849,
  // record 1 holds 50 to 449, and record 2 holds 0 to 49. An empty list gives no records.
  for (uint64_t pagination = 0; remaining > 0; ++pagination) {
    const size_t take = std::min(PAGES_PER_DATA_RECORD, remaining);
    // Each value has the full reserved size whatever `take` is, with the unused tail left zero.
    PageListRecord record{transaction_id_with_pagination(id, pagination),
                          std::vector<uint8_t>(DATA_RECORD_BYTES, 0)};
    page_bytes::store_u16(record.value, 0, static_cast<uint16_t>(take));
    for (size_t i = 0; i < take; ++i) {
      page_bytes::store_u64(record.value, 2 + 8 * i, pages[remaining - take + i].to_u64());
    }
    remaining -= take;
    records.push_back(std::move(record));
  }
  return records;
}

std::expected<std::vector<PageNumber>, StorageError> decode_page_list(
    std::span<const uint8_t> value) {
  if (value.size() < 2) return std::unexpected(StorageError::corrupted("Truncated free page list"));
  // The count is a u16, so a value can claim up to 65535 pages. The length check below guards
  // every read in the loop.
  const size_t count = page_bytes::load_u16(value, 0);
  if (value.size() < 2 + 8 * count) {
    return std::unexpected(StorageError::corrupted("Truncated free page list"));
  }
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    pages.push_back(PageNumber::from_u64(page_bytes::load_u64(value, 2 + 8 * i)));
  }
  return pages;
}

std::expected<void, StorageError> commit_freed_pages(TransactionalMemory& memory,
                                                     const std::shared_ptr<TreeMemory>& mem,
                                                     const TreeWriter& system,
                                                     std::optional<BtreeHeader>& system_root,
                                                     uint64_t id, uint64_t bound,
                                                     std::span<const PageNumber> freed) {
  auto found = list_definition(mem, system_root);
  if (!found) return std::unexpected(found.error());
  // Without a stored definition, a fresh one starts with no root, so nothing is released.
  TableDefinition def = found->value_or(new_table_definition(list_shape()));
  std::optional<BtreeHeader> root = def.table_root;
  const TreeWriter lists{LIST_FORMAT.key, LIST_FORMAT.fixed_value_size, system.allocator,
                         system.tracker, system.freed};

  auto released = lists_below(mem, root, bound);
  if (!released) return std::unexpected(released.error());
  if (!released->empty()) {
    std::vector<PageNumber> all;
    // All released pages are gathered first, so a repeat across two records is caught. No page is
    // freed unless the whole set passes.
    for (const auto& [key, pages] : *released) all.insert(all.end(), pages.begin(), pages.end());
    if (auto valid = validate_listed_pages(memory.get_layout(), all,
                                           [&](PageNumber page) { return mem->uncommitted(page); });
        !valid) {
      return valid;
    }
    // The released pages are freed through a tracker in the `NotTracking` state.
    PageTracker inactive(PageTracker::State::NotTracking);
    for (const auto& [key, pages] : *released) {
      for (const PageNumber page : pages) memory.free_page(page, inactive);
      // Each released record is removed by its exact key, copying the changed path of the list
      // tree.
      auto removed = cow_remove(lists, root, key);
      if (!removed) return std::unexpected(removed.error());
    }
  }
  for (const PageListRecord& record : page_list_records(id, freed)) {
    auto put = cow_insert(lists, root, record.key, record.value);
    if (!put) return std::unexpected(put.error());
  }
  // The table already existed and is unchanged, so the system tree is left as it is.
  if (found->has_value() && released->empty() && freed.empty()) return {};
  // The checksum is computed only for a root written in this transaction. A committed root keeps
  // the checksum already stored in the definition.
  if (root.has_value() && mem->uncommitted(root->root)) {
    const UntypedBtree tree{root, 16, std::nullopt, mem, ReadHint::MaybeDirty};
    auto checksum = finalize_dirty_checksums(tree, root->root);
    if (!checksum) return std::unexpected(checksum.error());
    root->checksum = *checksum;
  }
  def.table_root = root;
  // The stored length follows the list tree's root, and is 0 when every list was released.
  def.table_length = root.has_value() ? root->length : 0;
  const TreeWriter tables{TABLE_TREE_FORMAT.key, TABLE_TREE_FORMAT.fixed_value_size,
                          system.allocator, system.tracker, system.freed};
  auto put =
      cow_insert(tables, system_root, name_bytes(DATA_PAGES_UNREACHABLE), definition_to_bytes(def));
  if (!put) return std::unexpected(put.error());
  return {};
}

std::expected<void, StorageError> mark_listed_pages(TransactionalMemory& memory,
                                                    const std::shared_ptr<TreeMemory>& mem,
                                                    const std::optional<BtreeHeader>& system_root) {
  auto found = list_definition(mem, system_root);
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return {};
  // No bound, so every stored list counts, whatever reader is live.
  auto lists = lists_below(mem, (*found)->table_root, std::nullopt);
  if (!lists) return std::unexpected(lists.error());
  for (const auto& [key, pages] : *lists) {
    for (const PageNumber page : pages) {
      // Stops at the first page that cannot be marked and returns that error.
      if (auto marked = memory.mark_page_allocated(page); !marked) return marked;
    }
  }
  return {};
}

}  // namespace vost
