#include "db/repair.h"

#include "db/db_state.h"
#include "db/freed_pages.h"
#include "db/table_tree.h"

namespace vost {
namespace {

// Calls `fn(name, definition)` for every table the tree lists, in name order.
template <typename Fn>
std::expected<void, StorageError> for_each_table(const std::shared_ptr<TreeMemory>& mem,
                                                 const std::optional<BtreeHeader>& root, Fn&& fn) {
  if (!root.has_value()) return {};
  BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), root->root, mem,
                      ReadHint::MaybeDirty, TABLE_TREE_FORMAT);
  while (true) {
    auto entry = iter.next();
    if (!entry) return std::unexpected(entry.error());
    if (!entry->has_value()) return {};
    auto record = definition_from_bytes((*entry)->value.value());
    if (!record) return std::unexpected(record.error());
    if (auto done = fn(*record); !done) return done;
  }
}

std::expected<bool, StorageError> verify_one(const std::shared_ptr<TreeMemory>& mem,
                                             const std::optional<BtreeHeader>& root,
                                             std::optional<uint32_t> fixed_key,
                                             std::optional<uint32_t> fixed_value,
                                             uint64_t& budget) {
  if (!root.has_value()) return true;
  const UntypedBtree tree{root, fixed_key, fixed_value, mem, ReadHint::MaybeDirty};
  PagePath path;
  return verify_tree_checksums(tree, root->root, root->checksum, path, budget);
}

std::expected<void, StorageError> mark_one(TransactionalMemory& memory,
                                           const std::shared_ptr<TreeMemory>& mem,
                                           const std::optional<BtreeHeader>& root,
                                           std::optional<uint32_t> fixed_key,
                                           std::optional<uint32_t> fixed_value) {
  if (!root.has_value()) return {};
  const UntypedBtree tree{root, fixed_key, fixed_value, mem, ReadHint::MaybeDirty};
  PagePath path{root->root};
  return visit_pages_checked(
      tree, path, [&](const PagePath& at) { return memory.mark_page_allocated(at.back()); });
}

StorageError multimap_unsupported() {
  return StorageError::corrupted("Multimap tables cannot be repaired by this version");
}

}  // namespace

std::expected<bool, StorageError> verify_table_tree(const std::shared_ptr<TreeMemory>& mem,
                                                    const std::optional<BtreeHeader>& root,
                                                    uint64_t& budget) {
  auto own = verify_one(mem, root, std::nullopt, std::nullopt, budget);
  if (!own || !*own) return own;
  bool valid = true;
  auto walked = for_each_table(
      mem, root, [&](const TableDefinition& def) -> std::expected<void, StorageError> {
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
  if (auto own = mark_one(memory, mem, root, std::nullopt, std::nullopt); !own) return own;
  return for_each_table(
      mem, root, [&](const TableDefinition& def) -> std::expected<void, StorageError> {
        if (def.kind == TableKind::Multimap) return std::unexpected(multimap_unsupported());
        return mark_one(memory, mem, def.table_root, def.fixed_key_width, def.fixed_value_width);
      });
}

std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> repair_database(
    const RepairInputs& in) {
  const auto report = [&](double progress) {
    RepairSession session{progress, false};
    if (in.callback) in.callback(session);
    return !session.aborted;
  };
  const auto verify =
      [](const std::shared_ptr<TransactionalMemory>& memory) -> std::expected<bool, StorageError> {
    const auto mem = std::make_shared<TxMemory>(memory, nullptr);
    uint64_t budget = memory->current_file_len();
    auto data = verify_table_tree(mem, memory->get_data_root(), budget);
    if (!data || !*data) return data;
    return verify_table_tree(mem, memory->get_system_root(), budget);
  };
  // Damage met while verifying (a malformed page or record) counts as a corrupted commit, like a
  // checksum mismatch; only other failures end the open.
  const auto corrupted = [](const std::expected<bool, StorageError>& verdict) {
    return verdict ? !*verdict : verdict.error().kind() == StorageError::Kind::Corrupted;
  };

  if (!report(0.0)) return std::unexpected(DatabaseError::repair_aborted());
  DatabaseHeader header = in.header;
  auto memory =
      std::make_shared<TransactionalMemory>(in.file, in.header_mutex, in.mode, header, in.writer);
  auto verdict = verify(memory);
  if (!verdict && !corrupted(verdict)) return std::unexpected(DatabaseError(verdict.error()));
  if (corrupted(verdict)) {
    if (header.two_phase_commit) {
      return std::unexpected(
          DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (!report(0.3)) return std::unexpected(DatabaseError::repair_aborted());
    const auto all_corrupted = [] {
      return DatabaseError(
          StorageError::corrupted("Failed to repair database. All roots are corrupted"));
    };
    if (header.secondary_checksum_mismatch()) return std::unexpected(all_corrupted());
    header.primary ^= 1;
    in.file->clear_read_cache();
    memory =
        std::make_shared<TransactionalMemory>(in.file, in.header_mutex, in.mode, header, in.writer);
    verdict = verify(memory);
    if (!verdict && !corrupted(verdict)) return std::unexpected(DatabaseError(verdict.error()));
    if (corrupted(verdict)) return std::unexpected(all_corrupted());
  }
  if (!report(0.6)) return std::unexpected(DatabaseError::repair_aborted());

  memory->reset_allocators_for_repair();
  const auto mem = std::make_shared<TxMemory>(memory, nullptr);
  if (auto marked = mark_table_tree(*memory, mem, memory->get_data_root()); !marked) {
    return std::unexpected(DatabaseError(marked.error()));
  }
  if (!report(0.9)) return std::unexpected(DatabaseError::repair_aborted());
  if (auto marked = mark_table_tree(*memory, mem, memory->get_system_root()); !marked) {
    return std::unexpected(DatabaseError(marked.error()));
  }
  if (auto marked = mark_listed_pages(*memory, mem, memory->get_system_root()); !marked) {
    return std::unexpected(DatabaseError(marked.error()));
  }
  memory->set_recovery_required(false);
  in.file->clear_read_cache();
  auto latest = memory->latest_transaction_id();
  if (!latest) return std::unexpected(DatabaseError(latest.error()));
  if (auto committed = memory->commit(memory->get_data_root(), memory->get_system_root(),
                                      *latest + 1, true, ShrinkPolicy::Never);
      !committed) {
    return std::unexpected(DatabaseError(committed.error()));
  }
  return memory;
}

}  // namespace vost
