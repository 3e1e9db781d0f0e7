/*
 * Encodes and decodes table definition records, the values of a table tree, and checks a stored
 * definition against the shape a caller asks for. `definition_to_bytes` and
 * `definition_from_bytes` share one little-endian layout. It holds kind, length and root in the
 * first 42 bytes, then key and value widths and alignments, then a key type name length at offset
 * 60, followed by the key and value type names. `lookup_definition` reads one record by table
 * name, and `lookup_system_table` adds `check_definition`, turning a mismatch into a
 * `StorageError`.
 */
#include "db/table_tree.h"

#include "tree_store/btree_base.h"

namespace vost {
namespace {

using page_bytes::load_u32;
using page_bytes::load_u64;

// Little-endian: byte i holds bits 8i to 8i+7, so 0x01020304 is written 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_type_name(std::vector<uint8_t>& out, const TypeName& type) {
  // The class is stored plus one, so a valid class byte is 1 to 4; the name follows with no length
  // of its own, its end given by the enclosing field.
  out.push_back(static_cast<uint8_t>(type.classification + 1));
  out.insert(out.end(), type.name.begin(), type.name.end());
}

// Strict UTF-8 check that rejects stray continuation bytes, truncated sequences, overlong forms,
// surrogates and code points above U+10FFFF.
bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // All n continuation bytes must lie inside the span; a lone 0xC3 as the last byte gives i + 1
    // == size and is refused.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // This table gives the smallest code point each length may encode; C0 80 decodes to 0 with n =
    // 1 and is refused as overlong.
    const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

StorageError malformed(std::string_view what) {
  return StorageError::corrupted("Malformed table definition: " + std::string(what));
}

std::expected<TypeName, StorageError> type_name_from_bytes(std::span<const uint8_t> bytes) {
  // The class byte is required; the name after it may be empty.
  if (bytes.empty()) return std::unexpected(malformed("empty type name"));
  if (bytes[0] < 1 || bytes[0] > 4) return std::unexpected(malformed("unknown type class"));
  const auto name = bytes.subspan(1);
  if (!valid_utf8(name)) return std::unexpected(malformed("type name is not UTF-8"));
  return TypeName{static_cast<uint8_t>(bytes[0] - 1), std::string(name.begin(), name.end())};
}

}  // namespace

std::vector<uint8_t> definition_to_bytes(const TableDefinition& record) {
  std::vector<uint8_t> out;
  // The kind is stored as its enum value plus 3; the decoder maps 3 to `Normal` and 4 to
  // `Multimap`.
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(record.kind) + 3));
  put_u64(out, record.table_length);
  if (record.table_root.has_value()) {
    out.push_back(1);
    put_u64(out, record.table_root->root.to_u64());
    put_u64(out, static_cast<uint64_t>(record.table_root->checksum));
    put_u64(out, static_cast<uint64_t>(record.table_root->checksum >> 64));
    put_u64(out, record.table_root->length);
  } else {
    out.push_back(0);
    // An absent root still takes its 32 bytes, zeroed, so the later fields keep fixed offsets.
    out.insert(out.end(), 32, 0);
  }
  // Each width is a presence byte followed by four bytes, which are zero when the width is absent.
  for (const auto& width : {record.fixed_key_width, record.fixed_value_width}) {
    out.push_back(width.has_value() ? 1 : 0);
    put_u32(out, width.value_or(0));
  }
  put_u32(out, record.key_alignment);
  put_u32(out, record.value_alignment);
  // The key type name is built separately first so that its length, class byte included, can come
  // before it; the value type name runs to the end of the record.
  std::vector<uint8_t> key_name;
  put_type_name(key_name, record.key_type);
  put_u32(out, static_cast<uint32_t>(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  put_type_name(out, record.value_type);
  return out;
}

std::expected<TableDefinition, StorageError> definition_from_bytes(std::span<const uint8_t> bytes) {
  // The 64 fixed bytes end with the key name length. A record of exactly 64 bytes passes here but
  // later fails with an empty type name.
  if (bytes.size() < 64) return std::unexpected(malformed("record too short"));
  TableDefinition record;
  switch (bytes[0]) {
    case 3:
      record.kind = TableKind::Normal;
      break;
    case 4:
      record.kind = TableKind::Multimap;
      break;
    default:
      return std::unexpected(malformed("unknown table kind " + std::to_string(bytes[0])));
  }
  record.table_length = load_u64(bytes, 1);
  // Any nonzero flag means present, though the encoder writes only 1.
  if (bytes[9] != 0) {
    const PageNumber page = PageNumber::from_u64(load_u64(bytes, 10));
    const Checksum checksum =
        (static_cast<Checksum>(load_u64(bytes, 26)) << 64) | load_u64(bytes, 18);
    record.table_root = BtreeHeader{page, checksum, load_u64(bytes, 34)};
  }
  if (bytes[42] != 0) record.fixed_key_width = load_u32(bytes, 43);
  if (bytes[47] != 0) record.fixed_value_width = load_u32(bytes, 48);
  record.key_alignment = load_u32(bytes, 52);
  record.value_alignment = load_u32(bytes, 56);
  const uint64_t key_len = load_u32(bytes, 60);
  // Since the size is at least 64, the subtraction cannot wrap. A 70-byte record allows a key name
  // of at most 6 bytes, and with 6 the value name is empty and refused.
  if (key_len > bytes.size() - 64) return std::unexpected(malformed("key type name too long"));
  auto key = type_name_from_bytes(bytes.subspan(64, key_len));
  if (!key) return std::unexpected(key.error());
  // The value type name takes every byte after the key name.
  auto value = type_name_from_bytes(bytes.subspan(64 + key_len));
  if (!value) return std::unexpected(value.error());
  record.key_type = std::move(*key);
  record.value_type = std::move(*value);
  return record;
}

std::expected<std::string_view, StorageError> table_name_from_key(std::span<const uint8_t> key) {
  if (!valid_utf8(key))
    return std::unexpected(StorageError::corrupted("Table name is not valid UTF-8"));
  // The view borrows the key's bytes and stays valid only as long as they do.
  return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

// Shape 0 gives variable-width byte keys and shape 1 text keys; any other value gives fixed 8-byte
// `u64` keys. Values are variable-width bytes in every case.
TableShape user_shape(uint8_t shape) {
  TableShape result;
  result.value_type = TypeName{0, "&[u8]"};
  switch (shape) {
    case 0:
      result.key_type = TypeName{0, "&[u8]"};
      break;
    case 1:
      result.key_type = TypeName{0, "&str"};
      break;
    default:
      result.key_type = TypeName{0, "u64"};
      result.fixed_key_width = 8;
      break;
  }
  return result;
}

// Only types and widths are copied; every other field keeps its default.
TableDefinition new_table_definition(const TableShape& shape) {
  TableDefinition record;
  record.key_type = shape.key_type;
  record.value_type = shape.value_type;
  record.fixed_key_width = shape.fixed_key_width;
  record.fixed_value_width = shape.fixed_value_width;
  return record;
}

std::expected<void, TableError> check_definition(const TableDefinition& record,
                                                 std::string_view name, TableKind requested,
                                                 const TableShape& shape) {
  const auto changed = [](const TypeName& type, std::optional<uint32_t> width) {
    return TableError::definition_changed(
        {type.name, width.has_value() ? std::optional<uint64_t>(*width) : std::nullopt});
  };
  // A kind mismatch is reported before anything else, naming which kind the stored table is.
  if (record.kind != requested) {
    if (record.kind == TableKind::Multimap) {
      return std::unexpected(TableError::is_multimap(std::string(name)));
    }
    return std::unexpected(TableError::is_not_multimap(std::string(name)));
  }
  // Only alignment 1 is accepted; any other alignment is reported as a changed definition of that
  // type.
  if (record.key_alignment != 1) {
    return std::unexpected(changed(record.key_type, record.fixed_key_width));
  }
  if (record.value_alignment != 1) {
    return std::unexpected(changed(record.value_type, record.fixed_value_width));
  }
  if (record.key_type != shape.key_type || record.value_type != shape.value_type) {
    return std::unexpected(
        TableError::type_mismatch({std::string(name), record.key_type.name, record.value_type.name,
                                   shape.key_type.name, shape.value_type.name}));
  }
  // Widths are compared only once the type names match, so a width error names the requested type
  // with the stored width.
  if (record.fixed_key_width != shape.fixed_key_width) {
    return std::unexpected(changed(shape.key_type, record.fixed_key_width));
  }
  if (record.fixed_value_width != shape.fixed_value_width) {
    return std::unexpected(changed(shape.value_type, record.fixed_value_width));
  }
  return {};
}

std::expected<std::optional<TableDefinition>, StorageError> lookup_definition(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& root,
    std::string_view name) {
  auto tree = Btree::open(root, TABLE_TREE_FORMAT, mem, ReadHint::MaybeDirty, nullptr);
  if (!tree) return std::unexpected(tree.error());
  auto found = tree->get(name_bytes(name));
  if (!found) return std::unexpected(found.error());
  // An unknown name is not an error and returns an empty optional.
  if (!found->has_value()) return std::optional<TableDefinition>();
  auto record = definition_from_bytes((*found)->value());
  if (!record) return std::unexpected(record.error());
  return std::optional<TableDefinition>(std::move(*record));
}

std::expected<std::optional<TableDefinition>, StorageError> lookup_system_table(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& system_root,
    std::string_view name, const TableShape& shape, std::string_view context) {
  auto record = lookup_definition(mem, system_root, name);
  // Errors and absent tables return as they are; only a found record is checked against the shape.
  if (!record || !record->has_value()) return record;
  if (auto checked = check_definition(**record, name, TableKind::Normal, shape); !checked) {
    return std::unexpected(table_error_into_storage_error(checked.error(), context));
  }
  return record;
}

}  // namespace vost
