/*
 * Encodes, decodes and validates the database header stored at file offset 0, which holds the
 * region geometry and two commit slots. All integers are little-endian. Each slot carries a
 * checksum over its own bytes. Decoding rejects bad magic, versions and geometry, but keeps a slot
 * whose checksum fails as raw bytes. `validate_layout_against_file` then fits the stored layout to
 * the real file length and calls `choose_primary_slot` to settle which slot is current.
 */
#include "page_store/header.h"

#include <algorithm>
#include <cstring>

#include "fatal.h"
#include "page_store/cached_file.h"

namespace vost {
namespace {

using u128 = unsigned __int128;

// Byte i gets bits 8i to 8i+7, least significant first. For example, 0x01020304 is stored as 04 03
// 02 01.
void put_u32(std::span<uint8_t> out, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void put_u64(std::span<uint8_t> out, size_t at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// Walks from the highest byte down, shifting each one in, which inverts put_u32.
uint32_t get_u32(std::span<const uint8_t> in, size_t at) {
  uint32_t value = 0;
  for (size_t i = 4; i-- > 0;) value = (value << 8) | in[at + i];
  return value;
}
uint64_t get_u64(std::span<const uint8_t> in, size_t at) {
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | in[at + i];
  return value;
}

// Offsets inside a commit slot. The checksum covers every byte before SLOT_CHECKSUM.
constexpr size_t SLOT_VERSION = 0;
constexpr size_t SLOT_DATA_PRESENT = 1;
constexpr size_t SLOT_SYSTEM_PRESENT = 2;
constexpr size_t SLOT_DATA_ROOT = 8;
constexpr size_t SLOT_SYSTEM_ROOT = 40;
constexpr size_t SLOT_TRANSACTION_ID = 104;
constexpr size_t SLOT_CHECKSUM = 112;

// Offsets inside the database header. Both commit slots are copied in whole at HEADER_SLOT_0 and
// HEADER_SLOT_1.
constexpr size_t HEADER_FLAGS = 9;
constexpr size_t HEADER_PAGE_SIZE = 12;
constexpr size_t HEADER_REGION_HEADER_PAGES = 16;
constexpr size_t HEADER_REGION_MAX_DATA_PAGES = 20;
constexpr size_t HEADER_FULL_REGIONS = 24;
constexpr size_t HEADER_TRAILING_DATA_PAGES = 28;
constexpr size_t HEADER_SLOT_0 = 64;
constexpr size_t HEADER_SLOT_1 = 192;

// Bit 0 holds the primary slot index itself, so the encoder ORs `primary` in directly.
constexpr uint8_t FLAG_PRIMARY = 1;
constexpr uint8_t FLAG_RECOVERY_REQUIRED = 2;
constexpr uint8_t FLAG_TWO_PHASE_COMMIT = 4;
constexpr uint8_t FLAG_PROVISIONAL_PRIMARY = 8;

// A root takes three fields: its page number at `at`, its checksum at at + 8 and its length at at
// + 24.
void put_root(std::span<uint8_t> out, size_t at, const BtreeHeader& root) {
  put_u64(out, at, root.root.to_u64());
  store_checksum(root.checksum, out.subspan(at + 8).first<CHECKSUM_SIZE>());
  put_u64(out, at + 24, root.length);
}

BtreeHeader get_root(std::span<const uint8_t> in, size_t at) {
  return {PageNumber::from_u64(get_u64(in, at)),
          load_checksum(in.subspan(at + 8).first<CHECKSUM_SIZE>()), get_u64(in, at + 24)};
}

DatabaseError corrupted(std::string message) {
  return DatabaseError(StorageError::corrupted(std::move(message)));
}

}  // namespace

// A slot that kept its raw bytes is written back byte for byte, not re-encoded with a fresh
// checksum. An absent root leaves its presence byte and its field zero.
std::array<uint8_t, COMMIT_SLOT_SIZE> encode_commit_slot(const CommitSlot& slot) {
  if (slot.verbatim.has_value()) return *slot.verbatim;
  std::array<uint8_t, COMMIT_SLOT_SIZE> out{};
  out[SLOT_VERSION] = FILE_FORMAT_VERSION;
  if (slot.data_root.has_value()) {
    out[SLOT_DATA_PRESENT] = 1;
    put_root(out, SLOT_DATA_ROOT, *slot.data_root);
  }
  if (slot.system_root.has_value()) {
    out[SLOT_SYSTEM_PRESENT] = 1;
    put_root(out, SLOT_SYSTEM_ROOT, *slot.system_root);
  }
  put_u64(out, SLOT_TRANSACTION_ID, slot.transaction_id);
  store_checksum(checksum_of(std::span(out).first<SLOT_CHECKSUM>()),
                 std::span(out).subspan<SLOT_CHECKSUM, CHECKSUM_SIZE>());
  return out;
}

std::expected<CommitSlot, DatabaseError> decode_commit_slot(
    std::span<const uint8_t, COMMIT_SLOT_SIZE> bytes) {
  const uint8_t version = bytes[SLOT_VERSION];
  // Versions 1 and 2 are recognized as needing an upgrade. Any other version mismatch is reported
  // as corruption.
  if (version == 1 || version == 2) {
    return std::unexpected(DatabaseError::upgrade_required(version));
  }
  if (version != FILE_FORMAT_VERSION) {
    return std::unexpected(
        corrupted("Expected file format version <= " + std::to_string(FILE_FORMAT_VERSION) +
                  ", found " + std::to_string(version)));
  }
  CommitSlot slot;
  slot.version = version;
  if (bytes[SLOT_DATA_PRESENT] != 0) slot.data_root = get_root(bytes, SLOT_DATA_ROOT);
  if (bytes[SLOT_SYSTEM_PRESENT] != 0) slot.system_root = get_root(bytes, SLOT_SYSTEM_ROOT);
  slot.transaction_id = get_u64(bytes, SLOT_TRANSACTION_ID);
  const Checksum stored = load_checksum(bytes.subspan<SLOT_CHECKSUM, CHECKSUM_SIZE>());
  // A checksum mismatch does not fail decoding. The slot keeps its raw bytes in `verbatim`, and
  // the decoded fields are returned as read.
  if (stored != checksum_of(bytes.first<SLOT_CHECKSUM>())) {
    std::array<uint8_t, COMMIT_SLOT_SIZE> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    slot.verbatim = copy;
  }
  return slot;
}

// Full regions share the header's page counts. A trailing region exists only when
// trailing_data_pages is nonzero.
DatabaseLayout DatabaseHeader::layout() const {
  DatabaseLayout layout;
  layout.full_region_layout = {region_max_data_pages, region_header_pages, page_size};
  layout.num_full_regions = full_regions;
  if (trailing_data_pages != 0) {
    layout.trailing_region = RegionLayout{trailing_data_pages, region_header_pages, page_size};
  }
  return layout;
}

// Only the region counts change here. The page size and per-region page counts are fixed by the
// header, and any mismatch stops the process.
void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  const RegionLayout expected{region_max_data_pages, region_header_pages, page_size};
  fatal_assert(layout.full_region_layout == expected, "layout.full_region_layout matches header");
  if (layout.trailing_region.has_value()) {
    fatal_assert(layout.trailing_region->header_pages == region_header_pages &&
                     layout.trailing_region->page_size == page_size,
                 "trailing region matches header");
  }
  full_regions = layout.num_full_regions;
  trailing_data_pages = layout.trailing_region.has_value() ? layout.trailing_region->num_pages : 0;
}

// The geometry fields are filled in before set_layout, because set_layout asserts the layout
// against them.
DatabaseHeader new_database_header(const DatabaseLayout& layout) {
  DatabaseHeader header;
  header.page_size = layout.full_region_layout.page_size;
  header.region_header_pages = layout.full_region_layout.header_pages;
  header.region_max_data_pages = layout.full_region_layout.num_pages;
  header.two_phase_commit = true;
  header.set_layout(layout);
  return header;
}

// With include_magic false, the magic bytes stay zero.
std::array<uint8_t, DB_HEADER_SIZE> encode_database_header(const DatabaseHeader& header,
                                                           bool include_magic) {
  // A value above 1 would spill into the other flag bits.
  fatal_assert(header.primary <= 1, "primary slot index fits the flags byte");
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  if (include_magic) std::copy(MAGICNUMBER.begin(), MAGICNUMBER.end(), out.begin());
  out[HEADER_FLAGS] = static_cast<uint8_t>(
      header.primary | (header.recovery_required ? FLAG_RECOVERY_REQUIRED : 0) |
      (header.two_phase_commit ? FLAG_TWO_PHASE_COMMIT : 0) |
      (header.provisional_primary ? FLAG_PROVISIONAL_PRIMARY : 0));
  put_u32(out, HEADER_PAGE_SIZE, header.page_size);
  put_u32(out, HEADER_REGION_HEADER_PAGES, header.region_header_pages);
  put_u32(out, HEADER_REGION_MAX_DATA_PAGES, header.region_max_data_pages);
  put_u32(out, HEADER_FULL_REGIONS, header.full_regions);
  put_u32(out, HEADER_TRAILING_DATA_PAGES, header.trailing_data_pages);
  const auto slot0 = encode_commit_slot(header.slots[0]);
  const auto slot1 = encode_commit_slot(header.slots[1]);
  std::copy(slot0.begin(), slot0.end(), out.begin() + HEADER_SLOT_0);
  std::copy(slot1.begin(), slot1.end(), out.begin() + HEADER_SLOT_1);
  return out;
}

std::expected<DatabaseHeader, DatabaseError> decode_database_header(
    std::span<const uint8_t, DB_HEADER_SIZE> bytes, uint32_t expected_page_size) {
  if (!std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin())) {
    return std::unexpected(corrupted("Invalid magic number"));
  }
  DatabaseHeader header;
  const uint8_t flags = bytes[HEADER_FLAGS];
  header.recovery_required = (flags & FLAG_RECOVERY_REQUIRED) != 0;
  header.two_phase_commit = (flags & FLAG_TWO_PHASE_COMMIT) != 0;
  header.provisional_primary = (flags & FLAG_PROVISIONAL_PRIMARY) != 0;
  header.page_size = get_u32(bytes, HEADER_PAGE_SIZE);
  header.region_header_pages = get_u32(bytes, HEADER_REGION_HEADER_PAGES);
  header.region_max_data_pages = get_u32(bytes, HEADER_REGION_MAX_DATA_PAGES);
  header.full_regions = get_u32(bytes, HEADER_FULL_REGIONS);
  header.trailing_data_pages = get_u32(bytes, HEADER_TRAILING_DATA_PAGES);

  // These checks run in a fixed order, and the first failure decides the message.
  if (header.page_size != expected_page_size) {
    return std::unexpected(corrupted("Database page size " + std::to_string(header.page_size) +
                                     " does not match expected " +
                                     std::to_string(expected_page_size)));
  }
  if (header.region_max_data_pages == 0 || header.region_max_data_pages > MAX_PAGES_PER_REGION) {
    return std::unexpected(corrupted("Invalid region data page count: " +
                                     std::to_string(header.region_max_data_pages)));
  }
  if (header.region_header_pages > MAX_PAGES_PER_REGION) {
    return std::unexpected(corrupted("Invalid region header page count: " +
                                     std::to_string(header.region_header_pages)));
  }
  // When recovery is required, the stored region counts are not trusted and are not checked.
  // validate_layout_against_file rebuilds them from the file length.
  if (!header.recovery_required) {
    if (header.trailing_data_pages > header.region_max_data_pages) {
      return std::unexpected(
          corrupted("Trailing region data pages " + std::to_string(header.trailing_data_pages) +
                    " exceed region max " + std::to_string(header.region_max_data_pages)));
    }
    // Example: full_regions 0 with trailing_data_pages 0 gives 0 regions, which is corrupt.
    const uint64_t regions =
        static_cast<uint64_t>(header.full_regions) + (header.trailing_data_pages != 0 ? 1 : 0);
    if (regions == 0 || regions > MAX_REGIONS) {
      return std::unexpected(
          corrupted("Invalid region count: full_regions=" + std::to_string(header.full_regions) +
                    ", trailing_data_pages=" + std::to_string(header.trailing_data_pages)));
    }
  }
  // A version error in either slot fails the whole header. A checksum mismatch does not.
  for (size_t i = 0; i < 2; ++i) {
    auto slot = decode_commit_slot(
        bytes.subspan(i == 0 ? HEADER_SLOT_0 : HEADER_SLOT_1).first<COMMIT_SLOT_SIZE>());
    if (!slot) return std::unexpected(slot.error());
    header.slots[i] = std::move(*slot);
  }
  header.primary = flags & FLAG_PRIMARY;
  return header;
}

std::expected<DatabaseHeader, DatabaseError> read_header(PagedCachedFile& file,
                                                         uint32_t expected_page_size) {
  std::array<uint8_t, DB_HEADER_SIZE> bytes{};
  if (auto read = file.checked_read(0, bytes); !read) {
    return std::unexpected(DatabaseError(read.error()));
  }
  return decode_database_header(bytes, expected_page_size);
}

// The direct path drops any cached copy and any pending cached write of offset 0, so neither a
// stale read nor a later flush can override the header written here. The cached path only fills
// the cached region for a later write.
std::expected<void, StorageError> write_header(PagedCachedFile& file, const DatabaseHeader& header,
                                               bool direct) {
  const auto bytes = encode_database_header(header, true);
  if (direct) {
    file.invalidate_cache(0, DB_HEADER_SIZE);
    file.cancel_pending_write(0);
    return file.checked_write(0, bytes);
  }
  auto region = file.cached_write(0, DB_HEADER_SIZE, true);
  if (!region) return std::unexpected(region.error());
  std::copy(bytes.begin(), bytes.end(), region->bytes_mut().begin());
  return {};
}

std::expected<DatabaseLayout, StorageError> recover_layout_from_file_len(
    const DatabaseHeader& header, uint64_t file_len) {
  const u128 page = header.page_size;
  const u128 header_pages = header.region_header_pages;
  const u128 data_pages = header.region_max_data_pages;
  // 128 bits: with large pages the largest addressable file exceeds what a u64 can count.
  const u128 max_len = page + (header_pages + data_pages) * page * MAX_REGIONS;
  if (file_len > max_len) {
    return std::unexpected(StorageError::corrupted(
        "File length requires more regions than are addressable: file_len=" +
        std::to_string(file_len)));
  }
  // The smallest accepted file is one page plus one region's header pages plus one data page,
  // which is page * (header_pages + 2).
  if (file_len < page * (header_pages + 2)) {
    return std::unexpected(StorageError::corrupted(
        "File truncated below the minimum layout: file_len=" + std::to_string(file_len)));
  }
  const DatabaseLayout layout = database_layout_from_len(
      file_len, header.region_header_pages, header.region_max_data_pages, header.page_size);
  // Any length that the computed layout does not reproduce exactly is rejected.
  if (database_layout_len(layout) != file_len) {
    return std::unexpected(StorageError::corrupted(
        "File length does not correspond to a valid region layout: file_len=" +
        std::to_string(file_len)));
  }
  return layout;
}

// With two-phase commit, the primary must be intact and there is no fallback. Otherwise a corrupt
// primary falls back to the secondary, and when both are intact the higher transaction id wins.
// Example: primary id 7 and intact secondary id 9 flip `primary` to the secondary. An equal id
// keeps the current primary.
std::expected<void, StorageError> choose_primary_slot(DatabaseHeader& header) {
  if (header.two_phase_commit) {
    if (header.primary_checksum_mismatch()) {
      return std::unexpected(
          StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    return {};
  }
  if (header.primary_checksum_mismatch()) {
    if (header.secondary_checksum_mismatch()) {
      return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    }
    header.primary ^= 1;
    return {};
  }
  if (header.primary_slot().transaction_id >= header.secondary_slot().transaction_id ||
      header.secondary_checksum_mismatch()) {
    return {};
  }
  header.primary ^= 1;
  return {};
}

// Works on a copy of the header and returns it with the layout and primary index settled. A stored
// layout longer than the file is an error. A longer file makes the layout be recomputed from its
// length, as recovery does.
std::expected<DatabaseHeader, StorageError> validate_layout_against_file(DatabaseHeader header,
                                                                         uint64_t file_len) {
  if (header.recovery_required) {
    auto layout = recover_layout_from_file_len(header, file_len);
    if (!layout) return std::unexpected(layout.error());
    header.set_layout(*layout);
  } else {
    const uint64_t layout_len = database_layout_len(header.layout());
    if (file_len < layout_len) {
      return std::unexpected(StorageError::corrupted(
          "File truncated below stored layout: file_len=" + std::to_string(file_len) +
          ", layout_len=" + std::to_string(layout_len)));
    }
    if (file_len > layout_len) {
      auto layout = recover_layout_from_file_len(header, file_len);
      if (!layout) return std::unexpected(layout.error());
      header.set_layout(*layout);
    }
  }
  if (auto chosen = choose_primary_slot(header); !chosen) return std::unexpected(chosen.error());
  return header;
}

}  // namespace vost
