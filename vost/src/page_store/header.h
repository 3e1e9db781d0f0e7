// The file header: the first 320 bytes of a store file (all integers little-endian).
//
// | Offset | Size | Field                                                                  |
// |--------|------|------------------------------------------------------------------------|
// | 0      | 9    | magic: "vost" 1A 0A A9 0D 0A                                           |
// | 9      | 1    | flags: bit 0 primary slot, 1 recovery_required, 2 two_phase_commit,    |
// |        |      | 3 provisional_primary; bits 4-7 written 0, ignored on reading          |
// | 10     | 2    | zero                                                                   |
// | 12     | 4    | page size in bytes                                                     |
// | 16     | 4    | region header pages                                                    |
// | 20     | 4    | region max data pages (data pages of a full region)                    |
// | 24     | 4    | full regions                                                           |
// | 28     | 4    | trailing data pages (0 when there is no trailing region)               |
// | 32     | 32   | zero                                                                   |
// | 64     | 128  | commit slot 0                                                          |
// | 192    | 128  | commit slot 1                                                          |
//
// Commit slot (offsets within the slot):
//
// | Offset | Size | Field                                                                  |
// |--------|------|------------------------------------------------------------------------|
// | 0      | 1    | version, 3                                                             |
// | 1      | 1    | data root present (0 none, any other value present; written as 1)      |
// | 2      | 1    | system root present (same coding)                                      |
// | 3      | 5    | zero                                                                   |
// | 8      | 8    | data root page (PageNumber, u64 form)                                  |
// | 16     | 16   | data root checksum                                                     |
// | 32     | 8    | data tree length (entries)                                             |
// | 40     | 8    | system root page                                                       |
// | 48     | 16   | system root checksum                                                   |
// | 64     | 8    | system tree length                                                     |
// | 72     | 32   | zero                                                                   |
// | 104    | 8    | transaction id                                                         |
// | 112    | 16   | slot checksum: XXH3-128 of bytes 0-111                                 |
//
// An absent root is 24 zero bytes. A durable commit writes its roots into the slot that is not
// primary and then flips the primary bit, so the previous commit stays intact in the other slot
// until the flip is on disk. A slot whose checksum does not match still decodes; it keeps the
// bytes it was read from and is written back unchanged until a commit replaces it.
//
// Decoding checks, in order: magic, page size, region max data pages (1 to 2^20), region header
// pages (at most 2^20), unless recovery_required the trailing pages and region count, slot 0,
// slot 1. Within a slot the version byte is checked before the checksum: 1 or 2 needs an upgrade
// (`DatabaseError::UpgradeRequired`), any other value but 3 is corruption.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "page_store/layout.h"
#include "page_store/xxh3.h"
#include "vost/error.h"

namespace vost {

class PagedCachedFile;

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr size_t COMMIT_SLOT_SIZE = 128;
inline constexpr std::array<uint8_t, 9> MAGICNUMBER = {'v',  'o',  's',  't', 0x1A,
                                                       0x0A, 0xA9, 0x0D, 0x0A};

// The root record of one B-tree; an optional one is absent for the empty tree.
struct BtreeHeader {
  PageNumber root;
  Checksum checksum = 0;
  uint64_t length = 0;
  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

struct CommitSlot {
  uint8_t version = FILE_FORMAT_VERSION;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  uint64_t transaction_id = 0;
  // Set when the stored checksum did not match: the bytes as read, written back unchanged.
  std::optional<std::array<uint8_t, COMMIT_SLOT_SIZE>> verbatim;

  [[nodiscard]] bool checksum_mismatch() const { return verbatim.has_value(); }
  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

[[nodiscard]] std::array<uint8_t, COMMIT_SLOT_SIZE> encode_commit_slot(const CommitSlot& slot);
[[nodiscard]] std::expected<CommitSlot, DatabaseError> decode_commit_slot(
    std::span<const uint8_t, COMMIT_SLOT_SIZE> bytes);

struct DatabaseHeader {
  std::array<CommitSlot, 2> slots;
  uint8_t primary = 0;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_regions = 0;
  uint32_t trailing_data_pages = 0;
  bool recovery_required = false;
  bool two_phase_commit = false;
  bool provisional_primary = false;

  [[nodiscard]] CommitSlot& primary_slot() { return slots[primary]; }
  [[nodiscard]] const CommitSlot& primary_slot() const { return slots[primary]; }
  [[nodiscard]] CommitSlot& secondary_slot() { return slots[primary ^ 1]; }
  [[nodiscard]] const CommitSlot& secondary_slot() const { return slots[primary ^ 1]; }
  [[nodiscard]] bool primary_checksum_mismatch() const {
    return primary_slot().checksum_mismatch();
  }
  [[nodiscard]] bool secondary_checksum_mismatch() const {
    return secondary_slot().checksum_mismatch();
  }

  // The layout the five layout fields describe.
  [[nodiscard]] DatabaseLayout layout() const;
  // Stores a layout with the same full-region shape into the layout fields (fatal on a mismatch).
  void set_layout(const DatabaseLayout& layout);

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;
};

// A header for a new file: primary slot 0, two_phase_commit set, both slots version 3 without
// roots and with transaction id 0, and the layout's counts.
[[nodiscard]] DatabaseHeader new_database_header(const DatabaseLayout& layout);

// The 320 header bytes; with `include_magic` false the nine magic bytes stay zero.
[[nodiscard]] std::array<uint8_t, DB_HEADER_SIZE> encode_database_header(
    const DatabaseHeader& header, bool include_magic);
[[nodiscard]] std::expected<DatabaseHeader, DatabaseError> decode_database_header(
    std::span<const uint8_t, DB_HEADER_SIZE> bytes, uint32_t expected_page_size);

// Reads bytes 0-319 straight from the backend (bypassing both caches) and decodes them.
[[nodiscard]] std::expected<DatabaseHeader, DatabaseError> read_header(PagedCachedFile& file,
                                                                       uint32_t expected_page_size);

// Writes the header, with the magic number, at offset 0. Buffered (`direct` false): into the
// page cache's write buffer as the 320-byte region at offset 0; it reaches the file with the next
// flush, after or together with the pages written before it. Direct: any cached copy of the
// region is dropped and the bytes go straight to the backend (used when other processes read
// the header from the file).
[[nodiscard]] std::expected<void, StorageError> write_header(PagedCachedFile& file,
                                                             const DatabaseHeader& header,
                                                             bool direct);

// The layout a file of `file_len` bytes holds under the header's region shape, checked: the file
// must hold the header page, one region header and one data page, at most 2^20 regions, and end
// on a region or page boundary that the layout describes exactly.
[[nodiscard]] std::expected<DatabaseLayout, StorageError> recover_layout_from_file_len(
    const DatabaseHeader& header, uint64_t file_len);

// Picks the slot of the latest commit from the checksum results and the two_phase_commit flag.
[[nodiscard]] std::expected<void, StorageError> choose_primary_slot(DatabaseHeader& header);

// Reconciles a decoded header with the file length (a longer file's layout is taken into the
// header; a shorter one is corruption), then chooses the primary slot.
[[nodiscard]] std::expected<DatabaseHeader, StorageError> validate_layout_against_file(
    DatabaseHeader header, uint64_t file_len);

}  // namespace vost
