/*
 * Verifies the latest commit's trees against their checksums, falls back to the other commit slot
 * when they fail, rebuilds the page allocators by marking every reachable page in use, and commits
 * the result again. `for_each_table` walks a table tree's definition records. `verify_one` and
 * `mark_one` act on a single B-tree, while `verify_table_tree` and `mark_table_tree` apply them to
 * a table tree and to every table it lists. `rebuild_allocators` resets the allocators first and
 * returns the roots with recounted lengths. `verify_integrity` compares those lengths with the
 * stored ones, and `repair_database` commits them.
 */
#include "db/repair.h"

#include "db/db_state.h"
#include "db/freed_pages.h"
#include "db/table_tree.h"
#include "tree_store/btree_iters.h"

namespace vost {
namespace {

// Calls `fn(definition)` for every table the tree lists, in name order. A name that is not text
// is damage like a malformed record: `Corrupted`.
template <typename Fn>
std::expected<void, StorageError> for_each_table(const std::shared_ptr<TreeMemory>& mem,
                                                 const std::optional<BtreeHeader>& root, Fn&& fn) {
  // An absent root is an empty table tree, so there is nothing to visit.
  if (!root.has_value()) return {};
  BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), root->root, mem,
                      ReadHint::MaybeDirty, TABLE_TREE_FORMAT);
  while (true) {
    auto entry = iter.next();
    if (!entry) return std::unexpected(entry.error());
    // The iterator yields an empty optional past the last entry, which ends the walk successfully.
    if (!entry->has_value()) return {};
    // The name is only checked to be valid UTF-8 and is not used further, so a non-text name fails
    // the whole walk.
    if (auto name = table_name_from_key((*entry)->key.value()); !name) {
      return std::unexpected(name.error());
    }
    auto record = definition_from_bytes((*entry)->value.value());
    if (!record) return std::unexpected(record.error());
    // The first error returned by `fn` stops the walk and is passed up unchanged.
    if (auto done = fn(*record); !done) return done;
  }
}

std::expected<bool, StorageError> verify_one(const std::shared_ptr<TreeMemory>& mem,
                                             const std::optional<BtreeHeader>& root,
                                             std::optional<uint32_t> fixed_key,
                                             std::optional<uint32_t> fixed_value,
                                             uint64_t& budget) {
  // An absent tree has no pages, so it passes verification.
  if (!root.has_value()) return true;
  const UntypedBtree tree{root, fixed_key, fixed_value, mem, ReadHint::MaybeDirty};
  PagePath path;
  // `budget` is a reference shared by every tree verified in one pass, not a fresh value per tree.
  return verify_tree_checksums(tree, root->root, root->checksum, path, budget);
}

std::expected<void, StorageError> mark_one(TransactionalMemory& memory,
                                           const std::shared_ptr<TreeMemory>& mem,
                                           const std::optional<BtreeHeader>& root,
                                           std::optional<uint32_t> fixed_key,
                                           std::optional<uint32_t> fixed_value) {
  if (!root.has_value()) return {};
  const UntypedBtree tree{root, fixed_key, fixed_value, mem, ReadHint::MaybeDirty};
  // The path begins at the root page; the visitor marks the last page of each path it is handed.
  PagePath path{root->root};
  return visit_pages_checked(
      tree, path, [&](const PagePath& at) { return memory.mark_page_allocated(at.back()); });
}

StorageError multimap_unsupported() {
  return StorageError::corrupted("Multimap tables cannot be repaired by this version");
}

// The number of entries of a table tree's directory, or of the system tree.
std::expected<std::optional<BtreeHeader>, StorageError> counted(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& root) {
  // With no root there is nothing to count, and the root stays absent.
  if (!root.has_value()) return std::nullopt;
  auto count = count_table_entries(root->root, mem, ReadHint::MaybeDirty, TABLE_TREE_FORMAT);
  if (!count) return std::unexpected(count.error());
  // Root page and checksum are kept, and only the length is replaced by the count read from the
  // tree, so a wrong stored count is not carried over.
  return BtreeHeader{root->root, root->checksum, *count};
}

}  // namespace

std::expected<RepairedRoots, DatabaseError> rebuild_allocators(
    TransactionalMemory& memory, const std::shared_ptr<TransactionalMemory>& shared,
    const std::function<bool(double)>& report) {
  // Every page starts out free; any page in use that the marking below misses could later be
  // handed out again.
  memory.reset_allocators_for_repair();
  // No uncommitted set is given, so every page is read as committed.
  const auto mem = std::make_shared<PageStoreTreeMemory>(shared, nullptr);
  RepairedRoots roots;
  const auto data_root = memory.get_data_root();
  if (auto marked = mark_table_tree(memory, mem, data_root); !marked) {
    return std::unexpected(DatabaseError(marked.error()));
  }
  auto data = counted(mem, data_root);
  if (!data) return std::unexpected(DatabaseError(data.error()));
  roots.data = *data;
  // The abort at 0.9 comes after the data tree is marked, leaving the allocators partly marked but
  // nothing committed.
  if (report && !report(0.9)) return std::unexpected(DatabaseError::repair_aborted());
  const auto system_root = memory.get_system_root();
  if (auto marked = mark_table_tree(memory, mem, system_root); !marked) {
    return std::unexpected(DatabaseError(marked.error()));
  }
  auto system = counted(mem, system_root);
  if (!system) return std::unexpected(DatabaseError(system.error()));
  roots.system = *system;
  // Pages of the persistent freed-page lists, reached through the recounted system root, are
  // marked as well.
  if (auto marked = mark_listed_pages(memory, mem, roots.system); !marked) {
    return std::unexpected(DatabaseError(marked.error()));
  }
  // Pages waiting for release are still in use, so they are marked too; a page already marked
  // fails as an overlap.
  for (const PageNumber page : memory.freed_records().collect_pending_free_pages()) {
    if (auto marked = memory.mark_page_allocated(page); !marked) {
      return std::unexpected(DatabaseError(marked.error()));
    }
  }
  return roots;
}

std::expected<bool, StorageError> verify_committed_trees(
    const std::shared_ptr<TransactionalMemory>& memory) {
  const auto mem = std::make_shared<PageStoreTreeMemory>(memory, nullptr);
  // One budget, starting at the file length, serves both the data and the system tree.
  uint64_t budget = memory->current_file_len();
  auto data = verify_table_tree(mem, memory->get_data_root(), budget);
  // A read error or a failed data tree ends the check before the system tree is read.
  if (!data || !*data) return data;
  return verify_table_tree(mem, memory->get_system_root(), budget);
}

std::expected<void, StorageError> verify_integrity(
    const std::shared_ptr<TransactionalMemory>& memory) {
  auto verdict = verify_committed_trees(memory);
  if (!verdict) return std::unexpected(verdict.error());
  if (!*verdict) return std::unexpected(StorageError::corrupted("Committed trees are corrupted"));
  // The rebuild runs on the live allocators and leaves them rebuilt; with no report function it
  // cannot be aborted.
  auto roots = rebuild_allocators(*memory, memory, {});
  if (!roots) {
    // Storage errors pass through as they are; any other kind of database error becomes
    // `Corrupted` carrying its text.
    if (roots.error().kind() == DatabaseError::Kind::Storage) {
      return std::unexpected(roots.error().storage_error());
    }
    return std::unexpected(StorageError::corrupted(to_string(roots.error())));
  }
  // Both absent counts as equal. Otherwise page, checksum and length must all match, and since the
  // rebuild keeps page and checksum, this in effect compares the stored counts with the counted
  // ones.
  const auto same = [](const std::optional<BtreeHeader>& a, const std::optional<BtreeHeader>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() ||
           (a->root == b->root && a->checksum == b->checksum && a->length == b->length);
  };
  if (!same(memory->get_data_root(), roots->data) ||
      !same(memory->get_system_root(), roots->system)) {
    return std::unexpected(
        StorageError::corrupted("Committed table counts do not match the database trees"));
  }
  return {};
}

std::expected<bool, StorageError> verify_table_tree(const std::shared_ptr<TreeMemory>& mem,
                                                    const std::optional<BtreeHeader>& root,
                                                    uint64_t& budget) {
  // The table tree's own pages are checked first, with variable-width keys and values.
  auto own = verify_one(mem, root, std::nullopt, std::nullopt, budget);
  if (!own || !*own) return own;
  bool valid = true;
  auto walked = for_each_table(
      mem, root, [&](const TableDefinition& def) -> std::expected<void, StorageError> {
        // Once a table has failed, the rest are skipped, but the walk still reads and decodes
        // every remaining definition record.
        if (!valid) return {};
        auto ok =
            verify_one(mem, def.table_root, def.fixed_key_width, def.fixed_value_width, budget);
        if (!ok) return std::unexpected(ok.error());
        valid = *ok;
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return valid;
}

std::expected<void, StorageError> mark_table_tree(TransactionalMemory& memory,
                                                  const std::shared_ptr<TreeMemory>& mem,
                                                  const std::optional<BtreeHeader>& root) {
  // The table tree's own pages are marked first, then each listed table's tree.
  if (auto own = mark_one(memory, mem, root, std::nullopt, std::nullopt); !own) return own;
  return for_each_table(
      mem, root, [&](const TableDefinition& def) -> std::expected<void, StorageError> {
        // A multimap table stops the marking with `Corrupted`, as its pages are not marked here.
        if (def.kind == TableKind::Multimap) return std::unexpected(multimap_unsupported());
        return mark_one(memory, mem, def.table_root, def.fixed_key_width, def.fixed_value_width);
      });
}

std::expected<void, DatabaseError> repair_database(
    const std::shared_ptr<TransactionalMemory>& memory,
    const std::function<void(RepairSession&)>& callback) {
  // Each step gets a fresh session; a missing callback, or one that leaves `aborted` unset, means
  // continue.
  const auto report = [&](double progress) {
    RepairSession session{progress, false};
    if (callback) callback(session);
    return !session.aborted;
  };
  // Damage met while verifying (a malformed page or record) counts as a corrupted commit, like a
  // checksum mismatch; only other failures end the open.
  const auto corrupted = [](const std::expected<bool, StorageError>& verdict) {
    // A false verdict or a `Corrupted` error counts as damage; any other error does not.
    return verdict ? !*verdict : verdict.error().kind() == StorageError::Kind::Corrupted;
  };

  if (!report(0.0)) return std::unexpected(DatabaseError::repair_aborted());
  auto verdict = verify_committed_trees(memory);
  if (!verdict && !corrupted(verdict)) return std::unexpected(DatabaseError(verdict.error()));
  if (corrupted(verdict)) {
    const DatabaseHeader header = memory->header();
    // Under two-phase commit the other slot is not tried, and damage ends the open.
    if (header.two_phase_commit) {
      return std::unexpected(
          DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (!report(0.3)) return std::unexpected(DatabaseError::repair_aborted());
    const auto all_corrupted = [] {
      return DatabaseError(
          StorageError::corrupted("Failed to repair database. All roots are corrupted"));
    };
    // If the other slot's header checksum already fails, neither slot is usable.
    if (header.secondary_checksum_mismatch()) return std::unexpected(all_corrupted());
    memory->fall_back_to_secondary_slot();
    // Pages cached while reading the damaged slot are dropped before the other slot's trees are
    // verified.
    memory->file()->clear_read_cache();
    verdict = verify_committed_trees(memory);
    if (!verdict && !corrupted(verdict)) return std::unexpected(DatabaseError(verdict.error()));
    if (corrupted(verdict)) return std::unexpected(all_corrupted());
  }
  if (!report(0.6)) return std::unexpected(DatabaseError::repair_aborted());

  auto roots = rebuild_allocators(*memory, memory, report);
  if (!roots) return std::unexpected(roots.error());
  memory->set_recovery_required(false);
  // Pages cached during verification and marking are dropped before the commit.
  memory->file()->clear_read_cache();
  auto latest = memory->latest_transaction_id();
  if (!latest) return std::unexpected(DatabaseError(latest.error()));
  // The repaired roots carry the counted entries, so a stored count that went wrong is mended.
  if (auto committed =
          memory->commit(roots->data, roots->system, *latest + 1, true, ShrinkPolicy::Never);
      !committed) {
    return std::unexpected(DatabaseError(committed.error()));
  }
  return {};
}

}  // namespace vost
