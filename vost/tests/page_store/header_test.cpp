/*
 * Pins the on-disk database header format and the checks around it. Golden hex strings fix the
 * exact bytes encode_database_header and encode_commit_slot produce, and decoding those bytes must
 * give back equal structs. Other tests damage bytes to exercise the version, checksum and field
 * checks, primary slot choice, and layout recovery from a file length. The last tests go through a
 * PagedCachedFile over an in-memory backend to show how read_header and write_header interact with
 * the cache's write buffer and read cache. The header is 64 bytes of fixed fields followed by two
 * 128-byte commit slots at offsets 64 and 192.
 */
#include "page_store/header.h"

#include <gtest/gtest.h>

#include <string>

#include "page_store/cached_file.h"
#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

// Turns each pair of hex digits into one byte; the i + 1 bound drops an odd trailing digit.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A new header for 17 pages of 4096 bytes, with 2^20 pages per region.
DatabaseHeader new_header() {
  // The requested size is 69632 bytes, which gives no full region and one trailing region of 17
  // pages.
  return new_database_header(database_layout_calculate(17 * 4096, 0x100000, 0, 4096));
}

// Two hex digits per byte, so zeros(n) stands for n zero bytes.
std::string zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

// Version 3, no roots, transaction id 0; then the slot checksum (XXH3-128, low half first).
const std::string EMPTY_SLOT = "03" + zeros(111) + "1a6ab5ef61d1808d072c039386fbbc3f";

// The 32 bytes of fixed fields plus zeros(32) form the 64-byte prefix. Each EMPTY_SLOT is 1 + 111
// + 16 = 128 bytes, so the whole string is 320 bytes.
const std::string GOLDEN_NEW_HEADER =
    "766f73741a0aa90d0a"  // magic
    "04"                  // flags: two_phase_commit
    "0000"
    "00100000"  // page size 4096
    "00000000"  // region header pages
    "00001000"  // region max data pages 0x100000
    "00000000"  // full regions
    "11000000"  // trailing data pages 17
    + zeros(32) + EMPTY_SLOT + EMPTY_SLOT;

// Copies into a zero-filled DB_HEADER_SIZE array; positions past the input stay zero.
std::array<uint8_t, DB_HEADER_SIZE> as_header(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(HeaderTest, NewHeaderMatchesGoldenBytesBothWays) {
  const DatabaseHeader header = new_header();
  const auto golden = as_header(from_hex(GOLDEN_NEW_HEADER));
  // The true argument writes the 9 magic bytes, while false leaves them zero, as checked below.
  EXPECT_EQ(encode_database_header(header, true), golden);

  const auto decoded = decode_database_header(golden, 4096);
  ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
  EXPECT_EQ(*decoded, header);
  EXPECT_EQ(decoded->primary, 0);
  EXPECT_TRUE(decoded->two_phase_commit);
  EXPECT_FALSE(decoded->primary_checksum_mismatch());

  auto without_magic = golden;
  std::fill_n(without_magic.begin(), 9, 0);
  EXPECT_EQ(encode_database_header(header, false), without_magic);
}

TEST(HeaderTest, SlotWithRootsMatchesGoldenBytes) {
  Checksum system_checksum = 0;
  // Byte i of the 128-bit value is i + 1, which stored little-endian gives the bytes 01 through 10
  // in the golden string.
  for (int i = 0; i < 16; ++i) system_checksum |= static_cast<Checksum>(i + 1) << (8 * i);
  CommitSlot slot;
  slot.data_root = BtreeHeader{{3, 5, 2}, DEFERRED_CHECKSUM, 7};
  slot.system_root = BtreeHeader{{1, 1, 0}, system_checksum, 1};
  slot.transaction_id = 42;
  // Slot layout: version, data-root and system-root present bytes, then 5 pad bytes. Next come two
  // 32-byte roots (page number, 16-byte checksum, entry count), then 32 zero bytes, the 8-byte
  // transaction id at offset 104 and the checksum at 112. r3.5/2 packs to 5 + (3 << 20) + (2 <<
  // 59), stored little-endian.
  const std::string golden = "030101" + zeros(5) +
                             "0500300000000010"                  // r3.5/2
                             "e7030000000000000000000000000000"  // checksum 999
                             "0700000000000000"                  // 7 entries
                             "0100100000000000"                  // r1.1/0
                             "0102030405060708090a0b0c0d0e0f10"  // its checksum
                             "0100000000000000" +
                             zeros(32) +                          // 1 entry
                             "2a00000000000000"                   // transaction id 42
                             "73a580122df35b2284b5641b6287c8de";  // slot checksum
  const auto encoded = encode_commit_slot(slot);
  EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.end()), from_hex(golden));
  const auto decoded = decode_commit_slot(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, slot);
}

TEST(HeaderTest, AnyNonZeroPresentByteMeansPresent) {
  CommitSlot slot;
  slot.data_root = BtreeHeader{{0, 9, 0}, 5, 3};
  auto bytes = encode_commit_slot(slot);
  // Byte 1 is the data-root present byte, written as 1. The decoder takes any non-zero value there
  // as present. Byte 2 is left at 0, so the system root stays absent.
  bytes[1] = 7;
  const auto decoded = decode_commit_slot(bytes);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded->data_root.has_value());
  EXPECT_EQ(decoded->data_root->root, (PageNumber{0, 9, 0}));
  EXPECT_FALSE(decoded->system_root.has_value());
}

TEST(HeaderTest, DamagedSlotIsDetectedAndWrittenBackUnchanged) {
  DatabaseHeader header = new_header();
  header.slots[1].transaction_id = 5;
  const auto clean = encode_database_header(header, true);
  // Flips one bit in each body byte of the secondary slot at offset 192. The version byte at
  // offset 0 is skipped because changing it is an error of its own.
  for (size_t i = 1; i < 112; ++i) {
    auto damaged = clean;
    damaged[192 + i] ^= 0x40;
    const auto decoded = decode_database_header(damaged, 4096);
    ASSERT_TRUE(decoded.has_value()) << i;
    EXPECT_FALSE(decoded->slots[0].checksum_mismatch());
    EXPECT_TRUE(decoded->slots[1].checksum_mismatch()) << i;
    EXPECT_TRUE(decoded->secondary_checksum_mismatch());
    // The decoder keeps the damaged slot's bytes, so encoding writes them back as they were
    // instead of a freshly computed checksum.
    EXPECT_EQ(encode_database_header(*decoded, true), damaged) << i;
  }
  // Swapping the two halves of the stored slot checksum is a mismatch too.
  auto swapped = clean;
  // The primary slot starts at 64, so its checksum halves sit at 176..183 and 184..191. Swapping
  // them must still count as a mismatch, because the halves are compared in stored order.
  std::swap_ranges(swapped.begin() + 64 + 112, swapped.begin() + 64 + 120,
                   swapped.begin() + 64 + 120);
  const auto decoded = decode_database_header(swapped, 4096);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->primary_checksum_mismatch());
}

TEST(HeaderTest, VersionByteIsCheckedBeforeTheChecksum) {
  for (const size_t slot_at : {size_t{64}, size_t{192}}) {
    for (const int version : {0, 1, 2, 4, 255}) {
      auto bytes = encode_database_header(new_header(), true);
      // slot_at is the version byte of each of the two slots.
      bytes[slot_at] = static_cast<uint8_t>(version);  // the slot checksum no longer matches
      const auto decoded = decode_database_header(bytes, 4096);
      ASSERT_FALSE(decoded.has_value());
      // Versions 1 and 2 ask for an upgrade; 0 and anything above 3 are corruption. In both cases
      // the version error is reported instead of the checksum mismatch.
      if (version == 1 || version == 2) {
        EXPECT_EQ(decoded.error(), DatabaseError::upgrade_required(static_cast<uint8_t>(version)));
      } else {
        EXPECT_EQ(
            to_string(decoded.error()),
            "DB corrupted: Expected file format version <= 3, found " + std::to_string(version));
      }
    }
  }
}

TEST(HeaderTest, FieldChecks) {
  struct Case {
    uint32_t max_pages, header_pages, full, trailing;
    bool recovery;
    std::string error;  // empty: accepted
  };
  // Valid ranges shown: region_max_data_pages 1..0x100000, region_header_pages up to 0x100000, at
  // least one region, at most 0x100000 regions counting a trailing one, and trailing pages no more
  // than region_max_data_pages. The two recovery_required cases show that an empty region count
  // and an oversized trailing region then pass.
  const Case cases[] = {
      {0, 0, 1, 0, false, "Invalid region data page count: 0"},
      {0x100001, 0, 1, 0, false, "Invalid region data page count: 1048577"},
      {0x100000, 0, 1, 0, false, ""},
      {16, 0x100000, 1, 0, false, ""},
      {16, 0x100001, 1, 0, false, "Invalid region header page count: 1048577"},
      {16, 0, 0, 0, false, "Invalid region count: full_regions=0, trailing_data_pages=0"},
      {16, 0, 0, 1, false, ""},
      {16, 0, 0x100000, 0, false, ""},
      {16, 0, 0x100000, 1, false,
       "Invalid region count: full_regions=1048576, trailing_data_pages=1"},
      {16, 0, 1, 17, false, "Trailing region data pages 17 exceed region max 16"},
      {16, 0, 1, 17, true, ""},
      {16, 0, 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    DatabaseHeader header = new_header();
    header.region_max_data_pages = c.max_pages;
    header.region_header_pages = c.header_pages;
    header.full_regions = c.full;
    header.trailing_data_pages = c.trailing;
    header.recovery_required = c.recovery;
    const auto decoded = decode_database_header(encode_database_header(header, true), 4096);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
      EXPECT_EQ(*decoded, header);
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.error;
      EXPECT_EQ(to_string(decoded.error()), "DB corrupted: " + c.error);
    }
  }
  // Without the magic its 9 bytes are zero, which decoding refuses.
  auto no_magic = encode_database_header(new_header(), false);
  EXPECT_EQ(to_string(decode_database_header(no_magic, 4096).error()),
            "DB corrupted: Invalid magic number");
  // The page size stored in the header must equal the one the caller passes.
  EXPECT_EQ(
      to_string(decode_database_header(encode_database_header(new_header(), true), 8192).error()),
      "DB corrupted: Database page size 4096 does not match expected 8192");
}

TEST(HeaderTest, FlagsRoundTripAndHighBitsAreIgnored) {
  DatabaseHeader header = new_header();
  header.primary = 1;
  header.recovery_required = true;
  header.two_phase_commit = false;
  header.provisional_primary = true;
  auto bytes = encode_database_header(header, true);
  // With primary, recovery_required and provisional_primary set and two_phase_commit clear, the
  // flags byte is 0x0B. two_phase_commit alone gave 0x04 in the golden header.
  EXPECT_EQ(bytes[9], 0x0B);
  bytes[9] |= 0xF0;
  const auto decoded = decode_database_header(bytes, 4096);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, header);
}

TEST(HeaderTest, ChoosePrimarySlot) {
  struct Case {
    bool two_phase;
    bool primary_bad, secondary_bad;
    uint64_t primary_id, secondary_id;
    std::optional<uint8_t> chosen;  // empty: the error below
    std::string error;
  };
  // Without two-phase commit the secondary takes over only with a strictly higher transaction id,
  // or when the primary is damaged. Equal ids keep slot 0.
  const Case cases[] = {
      {true, false, false, 4, 9, 0, ""},  // two-phase: the primary stays even when older
      {true, true, false, 4, 3, std::nullopt, "Primary is corrupted despite 2-phase commit"},
      {false, false, false, 4, 3, 0, ""},
      {false, false, false, 4, 4, 0, ""},
      {false, false, false, 4, 9, 1, ""},  // a newer intact secondary wins
      {false, false, true, 4, 9, 0, ""},   // ... unless it is damaged
      {false, true, false, 4, 3, 1, ""},
      {false, true, true, 4, 3, std::nullopt, "Both commit slots are corrupted"},
  };
  for (const auto& c : cases) {
    DatabaseHeader header = new_header();
    header.two_phase_commit = c.two_phase;
    header.slots[0].transaction_id = c.primary_id;
    header.slots[1].transaction_id = c.secondary_id;
    // Giving a slot verbatim bytes marks it as damaged for choose_primary_slot, as the expected
    // results show.
    if (c.primary_bad) header.slots[0].verbatim = encode_commit_slot(header.slots[0]);
    if (c.secondary_bad) header.slots[1].verbatim = encode_commit_slot(header.slots[1]);
    // The choice lands in header.primary; only errors come back in the result.
    const auto chosen = choose_primary_slot(header);
    if (c.chosen) {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(header.primary, *c.chosen);
    } else {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error(), StorageError::corrupted(c.error));
    }
  }
}

TEST(HeaderTest, RecoverLayoutFromFileLength) {
  DatabaseHeader header = new_header();
  header.region_max_data_pages = 16;
  header.region_header_pages = 2;
  const uint64_t page = 4096;
  // The minimum layout is the database header page, 2 region header pages and 1 data page, 4 pages
  // in all. It recovers as one trailing region of one page.
  const uint64_t minimum = page * 4;
  const auto ok = recover_layout_from_file_len(header, minimum);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->num_full_regions, 0u);
  EXPECT_EQ(ok->trailing_region->num_pages, 1u);

  EXPECT_EQ(recover_layout_from_file_len(header, minimum - 1).error(),
            StorageError::corrupted("File truncated below the minimum layout: file_len=16383"));
  // A length one byte past a page boundary is refused, not rounded down.
  EXPECT_EQ(recover_layout_from_file_len(header, minimum + 1).error(),
            StorageError::corrupted(
                "File length does not correspond to a valid region layout: file_len=16385"));
  // One header page plus 0x100000 regions of 18 pages (2 header + 16 data). One more page would
  // need a region beyond the 20-bit region numbers.
  const uint64_t largest = page + 18 * page * 0x100000;
  EXPECT_TRUE(recover_layout_from_file_len(header, largest).has_value());
  EXPECT_EQ(
      recover_layout_from_file_len(header, largest + page).error(),
      StorageError::corrupted("File length requires more regions than are addressable: file_len=" +
                              std::to_string(largest + page)));
}

TEST(HeaderTest, RecoverLayoutDoesNotOverflowWithLargePages) {
  // (H + D) * P * 2^20 is 2^71 here: computed in 64 bits it would wrap to 0 and refuse the file.
  DatabaseHeader header;
  // Page size 2^31 with 2^20 data pages per region. The file is the header page plus one data page
  // and must recover as a one-page trailing region.
  header.page_size = 0x80000000;
  header.region_max_data_pages = 0x100000;
  const auto layout = recover_layout_from_file_len(header, uint64_t{0x80000000} * 2);
  ASSERT_TRUE(layout.has_value()) << to_string(layout.error());
  EXPECT_EQ(layout->trailing_region->num_pages, 1u);
}

TEST(HeaderTest, ValidateLayoutAgainstFile) {
  const DatabaseHeader header = new_header();  // 17 pages in one trailing region
  // len is what the stored layout needs: the header page plus 17 data pages.
  const uint64_t len = database_layout_len(header.layout());
  EXPECT_EQ(
      validate_layout_against_file(header, len - 4096).error(),
      StorageError::corrupted("File truncated below stored layout: file_len=" +
                              std::to_string(len - 4096) + ", layout_len=" + std::to_string(len)));
  const auto same = validate_layout_against_file(header, len);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->trailing_data_pages, 17u);
  // A longer file is accepted, and the extra whole page joins the trailing region.
  const auto longer = validate_layout_against_file(header, len + 4096);
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->trailing_data_pages, 18u);

  DatabaseHeader recovering = header;
  recovering.recovery_required = true;
  recovering.trailing_data_pages = 0x200000;  // nonsense the recovery ignores
  // With recovery_required the trailing count comes from the file length: 4096 + 5 * 4096 leaves 5
  // data pages after the header page.
  const auto recovered = validate_layout_against_file(recovering, 4096 + 5 * 4096);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->trailing_data_pages, 5u);
  EXPECT_EQ(recovered->full_regions, 0u);
}

TEST(HeaderTest, ReadHeaderGoesToTheBackend) {
  auto file = std::make_shared<testing::MemoryFile>(from_hex(GOLDEN_NEW_HEADER));
  // A fresh cache over the golden bytes makes read_header fetch from the backend.
  PagedCachedFile cache(std::make_unique<testing::MemoryBackend>(file), 4096, 1 << 20);
  const auto header = read_header(cache, 4096);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, new_header());

  // 319 bytes is one byte short of the 320-byte header, so the read fails as a short read before
  // any decoding.
  file->set_bytes(std::vector<uint8_t>(319, 0));
  PagedCachedFile short_file(std::make_unique<testing::MemoryBackend>(file), 4096, 1 << 20);
  EXPECT_EQ(to_string(read_header(short_file, 4096).error()),
            "I/O error: failed to fill whole buffer");
  // A full page of zeros reads fine but fails the magic check.
  file->set_bytes(std::vector<uint8_t>(4096, 0));
  PagedCachedFile zero_file(std::make_unique<testing::MemoryBackend>(file), 4096, 1 << 20);
  EXPECT_EQ(to_string(read_header(zero_file, 4096).error()), "DB corrupted: Invalid magic number");
}

}  // namespace
}  // namespace vost

namespace vost {
namespace {

TEST(HeaderWriteTest, BufferedReachesTheFileAtFlushDirectAtOnce) {
  auto file = std::make_shared<testing::MemoryFile>(std::vector<uint8_t>(8192));
  PagedCachedFile cache(std::make_unique<testing::MemoryBackend>(file), 4096, 1 << 20);
  DatabaseHeader header = new_header();
  // With false the header only enters the cache's write buffer; the file's first byte stays 0
  // until flush.
  ASSERT_TRUE(write_header(cache, header, false).has_value());
  EXPECT_EQ(file->bytes()[0], 0);  // still only in the write buffer
  EXPECT_EQ(cache.write_buffer_bytes(), DB_HEADER_SIZE);
  ASSERT_TRUE(cache.flush().has_value());
  EXPECT_EQ(*read_header(cache, 4096), header);

  header.slots[1].transaction_id = 9;
  ASSERT_TRUE(write_header(cache, header, false).has_value());
  header.slots[1].transaction_id = 10;
  // The direct write reaches the file at once and drops both the buffered copy with id 9 and any
  // cached reads. Reads therefore see 10 before and after the flush.
  ASSERT_TRUE(write_header(cache, header, true).has_value());  // drops the buffered copy
  EXPECT_EQ(cache.write_buffer_bytes(), 0u);
  EXPECT_EQ(cache.read_cache_bytes(), 0u);
  EXPECT_EQ(read_header(cache, 4096)->slots[1].transaction_id, 10u);
  ASSERT_TRUE(cache.flush().has_value());
  EXPECT_EQ(read_header(cache, 4096)->slots[1].transaction_id, 10u);
}

}  // namespace
}  // namespace vost
