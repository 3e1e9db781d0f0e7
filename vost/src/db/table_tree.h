// Table definitions: the records that tie a table's name to its tree.
//
// A table tree is a B-tree keyed by table name (text) whose values are definition records. The
// data tree lists the caller's tables; the system tree lists the store's own tables. Record
// layout (little-endian):
//
// | Offset | Size | Field                                                                 |
// |--------|------|-----------------------------------------------------------------------|
// | 0      | 1    | kind: 3 normal, 4 multimap (1 and 2: an older layout, never accepted)  |
// | 1      | 8    | table length (entries)                                                |
// | 9      | 1    | root present (0 or not)                                               |
// | 10     | 8    | root page (packed PageNumber); zero when absent                       |
// | 18     | 16   | root checksum (low half first); zero when absent                      |
// | 34     | 8    | root entry count; zero when absent                                    |
// | 42     | 1+4  | fixed key width: present flag, u32 (0 when absent)                    |
// | 47     | 1+4  | fixed value width: present flag, u32                                  |
// | 52     | 4    | key alignment                                                         |
// | 56     | 4    | value alignment                                                       |
// | 60     | 4    | L: length of the encoded key type name                                |
// | 64     | L    | key type name: classification + 1 (1..4), then UTF-8 name              |
// | 64 + L | rest | value type name, same form                                            |
//
// Records come from the file, so decoding never trusts them: a short record, an unknown kind,
// a bad classification byte or a name that is not UTF-8 is `Corrupted`, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_store/header.h"
#include "tree_store/btree.h"
#include "tree_store/tree_memory.h"
#include "vost/error.h"

namespace vost {

enum class TableKind : uint8_t { Normal = 0, Multimap = 1 };

struct TypeName {
  uint8_t classification = 0;
  std::string name;
  friend bool operator==(const TypeName&, const TypeName&) = default;
};

struct TableDefinition {
  TableKind kind = TableKind::Normal;
  uint64_t table_length = 0;
  std::optional<BtreeHeader> table_root;
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
  uint32_t key_alignment = 1;
  uint32_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;
  friend bool operator==(const TableDefinition&, const TableDefinition&) = default;
};

[[nodiscard]] std::vector<uint8_t> definition_to_bytes(const TableDefinition& record);
// `Corrupted` "Malformed table definition: {what}" for a record this format never writes.
[[nodiscard]] std::expected<TableDefinition, StorageError> definition_from_bytes(
    std::span<const uint8_t> bytes);

// The name a table-tree key holds. Keys come from the file: one that is not UTF-8 text is
// `Corrupted` "Table name is not valid UTF-8", never trusted as a name.
[[nodiscard]] std::expected<std::string_view, StorageError> table_name_from_key(
    std::span<const uint8_t> key);

// The shape a table is opened with: its key and value type names and fixed widths.
struct TableShape {
  TypeName key_type;
  TypeName value_type;
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
};

// The user shapes: 0 byte string, 1 text, 2 u64 keys; byte-string values.
[[nodiscard]] TableShape user_shape(uint8_t shape);
// The record of a new, empty table of that shape.
[[nodiscard]] TableDefinition new_table_definition(const TableShape& shape);

// Kind and alignment check, then type names and widths, in that order.
[[nodiscard]] std::expected<void, TableError> check_definition(const TableDefinition& record,
                                                               std::string_view name,
                                                               TableKind requested,
                                                               const TableShape& shape);

// The stored form of a table-tree key: the name's bytes.
inline std::span<const uint8_t> name_bytes(std::string_view name) {
  return {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
}

inline constexpr TreeFormat TABLE_TREE_FORMAT{KeyFormat::text(), std::nullopt};

// The context of a system table's definition that does not match the table's shape.
inline constexpr std::string_view SYSTEM_TABLE_CONTEXT =
    "Internal error. System table is corrupted";

// The definition record of table `name` in the table tree at `root` (read with
// `ReadHint::MaybeDirty`, so a write transaction sees its own changes); nothing when absent.
[[nodiscard]] std::expected<std::optional<TableDefinition>, StorageError> lookup_definition(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& root,
    std::string_view name);

// A system table's definition, checked against its shape: a mismatch is `Corrupted` with
// `context` before the table error's text ("{context}: {text}").
[[nodiscard]] std::expected<std::optional<TableDefinition>, StorageError> lookup_system_table(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& system_root,
    std::string_view name, const TableShape& shape,
    std::string_view context = SYSTEM_TABLE_CONTEXT);

}  // namespace vost
