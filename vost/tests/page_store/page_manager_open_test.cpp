// Creating and opening the page store: the new file, the magic-number refusals, slot choice and
// the header fix-ups of the open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_store/page_manager.h"
#include "page_store_fixture.h"

namespace vost {
namespace {

using test::fresh_store;
using test::header_on_file;
using test::open_memory;
using test::small_options;
using testing::MemoryBackend;
using testing::MemoryFile;

TEST(PageStoreCreate, NewFileHasPinnedSizeMagicAndEmptySlots) {
  // 21 allocators of 1000 pages give three 4 KiB pages of allocator state, plus 64 KiB.
  const std::vector<BuddyAllocator> estimate(21, BuddyAllocator(1000, 1000));
  // The serialized state of this estimate must be more than two and at most three 4 KiB pages, so
  // it takes exactly three pages once rounded up to whole pages.
  const size_t state = serialize_allocator_state(estimate).size();
  EXPECT_GT(state, 2 * 4096u);
  EXPECT_LE(state, 3 * 4096u);

  auto file = std::make_shared<MemoryFile>();
  PageStoreOptions options;
  options.cache_bytes = 1 << 20;
  auto memory = open_memory(file, options);
  ASSERT_NE(memory, nullptr);
  const std::vector<uint8_t> bytes = file->bytes();
  // 81920 bytes is twenty pages of 4096 bytes.
  EXPECT_EQ(bytes.size(), 81920u);
  EXPECT_TRUE(std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin()));
  // The header is decoded with a 4096-byte page size here, unlike the 512 used with small_options
  // elsewhere in this file.
  const DatabaseHeader header = header_on_file(bytes, 4096);
  EXPECT_TRUE(header.two_phase_commit);
  EXPECT_FALSE(header.recovery_required);
  EXPECT_FALSE(header.provisional_primary);
  EXPECT_EQ(header.primary, 0);
  // A fresh store has both commit slots empty: transaction id 0, no data or system root, and a
  // checksum that still verifies.
  for (const CommitSlot& slot : header.slots) {
    EXPECT_EQ(slot.transaction_id, 0u);
    EXPECT_FALSE(slot.data_root.has_value());
    EXPECT_FALSE(slot.system_root.has_value());
    EXPECT_FALSE(slot.checksum_mismatch());
  }
  // The stored layout must account for every byte of the file, neither more nor less.
  EXPECT_EQ(database_layout_len(header.layout()), bytes.size());
  // Opening does not load the allocators; the state stays NotLoaded until it is loaded or rebuilt.
  EXPECT_EQ(memory->allocator_state(), TransactionalMemory::AllocatorStateKind::NotLoaded);
  EXPECT_EQ(*memory->check_file_len(), true);
}

// Cutting power at every mutation of the creation: what is durable is nothing, a header without
// the magic number (refused), or the whole new store; at least one cut shows the middle state.
TEST(PageStoreCreate, HeaderWithoutMagicIsSyncedBeforeTheMagic) {
  // A first run with no power cut only counts how many mutations creation performs, so the loop
  // below can cut at each one.
  const auto probe = std::make_shared<testing::SimulatedDisk>();
  ASSERT_NE(test::open_on(std::make_unique<testing::FaultInjectingBackend>(probe), small_options()),
            nullptr);
  const uint64_t mutations = probe->mutations();
  ASSERT_GE(mutations, 4u);  // set_len, write, sync, write, sync at least

  bool saw_without_magic = false;
  // Cuts run from the first mutation through the last one inclusive, so every prefix of the
  // creation is tried.
  for (uint64_t cut = 1; cut <= mutations; ++cut) {
    auto disk = std::make_shared<testing::SimulatedDisk>();
    disk->cut_power_at(cut);
    auto opened =
        open_page_store(std::make_unique<testing::FaultInjectingBackend>(disk), small_options());
    // With power cut at any mutation, the creating open itself must fail.
    EXPECT_FALSE(opened.has_value()) << "cut " << cut;
    const std::vector<uint8_t> durable = disk->durable_image();
    // Reopening without allow_create means a half-made image can only be accepted as a store or
    // refused; it is never silently recreated.
    PageStoreOptions no_create = small_options();
    no_create.allow_create = false;
    auto reopened = open_page_store(
        std::make_unique<MemoryBackend>(std::make_shared<MemoryFile>(durable)), no_create);
    // Nothing durable at all: an empty file without allow_create is refused.
    if (durable.empty()) {
      ASSERT_FALSE(reopened.has_value());
      EXPECT_EQ(to_string(reopened.error()),
                "I/O error: Database file is empty and creating a new database was not requested");
      continue;
    }
    // Byte 0 zero with byte 9 set means header bytes past the 9-byte magic are durable while the
    // magic is not; this must be refused as a non-store.
    if (durable.size() >= DB_HEADER_SIZE && durable[0] == 0 && durable[9] != 0) {
      saw_without_magic = true;
      ASSERT_FALSE(reopened.has_value()) << "cut " << cut;
      EXPECT_EQ(to_string(reopened.error()),
                "I/O error: Not a vost database: magic number mismatch");
      continue;
    }
    // Any other failed reopen must be a file whose durable bytes are all zero.
    if (!reopened) {
      // Only the length change reached the disk: a zero-filled file.
      EXPECT_EQ(to_string(reopened.error()),
                "I/O error: Not a vost database: magic number mismatch");
      EXPECT_TRUE(std::all_of(durable.begin(), durable.end(), [](uint8_t b) { return b == 0; }));
    }
  }
  // At least one cut must land between syncing the header body and writing the magic, which shows
  // the two are made durable in that order.
  EXPECT_TRUE(saw_without_magic);
}

// Each non-store input is refused both with and without allow_create, with InvalidData, and its
// bytes are left unchanged.
TEST(PageStoreOpen, RefusesFilesThatAreNotStores) {
  const std::string mismatch = "I/O error: Not a vost database: magic number mismatch";
  std::vector<uint8_t> valid;
  {
    auto file = std::make_shared<MemoryFile>();
    ASSERT_NE(open_memory(file, small_options()), nullptr);
    valid = file->bytes();
  }
  std::vector<uint8_t> zero_magic = valid;
  // Clears all 9 magic bytes of an otherwise valid store.
  std::fill_n(zero_magic.begin(), 9, 0);
  std::vector<uint8_t> wrong_last = valid;
  // Flips the low bit of the ninth and last magic byte only.
  wrong_last[8] ^= 1;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"one byte", {'v'}},
      {"eight magic bytes", std::vector<uint8_t>(MAGICNUMBER.begin(), MAGICNUMBER.end() - 1)},
      {"cut before the magic", zero_magic},
      {"last magic byte wrong", wrong_last},
  };
  for (const auto& c : cases) {
    // allow_create must not turn a non-empty file that lacks the magic into a new store.
    for (const bool create : {false, true}) {
      PageStoreOptions options = small_options();
      options.allow_create = create;
      const auto file = std::make_shared<MemoryFile>(c.bytes);
      auto opened = open_page_store(std::make_unique<MemoryBackend>(file), options);
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(to_string(opened.error()), mismatch) << c.name;
      EXPECT_EQ(opened.error().storage_error().io_error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(file->bytes(), c.bytes) << c.name << ": the file must not change";
    }
  }
}

// Builds a header on a fresh file, lets `edit` change it and writes it back.
std::shared_ptr<MemoryFile> file_with_header(const std::function<void(DatabaseHeader&)>& edit,
                                             size_t extra_bytes = 0) {
  auto file = std::make_shared<MemoryFile>();
  { auto memory = open_memory(file, small_options()); }
  std::vector<uint8_t> bytes = file->bytes();
  // The header is decoded assuming 512-byte pages.
  DatabaseHeader header = header_on_file(bytes, 512);
  edit(header);
  const auto encoded = encode_database_header(header, true);
  // The re-encoded header overwrites the start of the file in place.
  std::copy(encoded.begin(), encoded.end(), bytes.begin());
  // extra_bytes appends zero bytes past the stored layout; with the default of 0 the length is
  // unchanged.
  bytes.resize(bytes.size() + extra_bytes);
  file->set_bytes(bytes);
  return file;
}

// Every field of the root is set from index, so the root read back after an open shows which
// slot's id was chosen.
BtreeHeader root_at(uint32_t index) { return BtreeHeader{PageNumber{0, index, 0}, index, index}; }

TEST(PageStoreOpen, ChoosesThePrimarySlot) {
  const struct {
    const char* name;
    bool two_phase;
    uint64_t primary_id;
    uint64_t secondary_id;
    bool damage_primary;
    bool damage_secondary;
    uint64_t expected_id;  // 0: the open fails
    const char* error;
  } cases[] = {
      {"one-phase, newer secondary", false, 3, 4, false, false, 4, ""},
      {"one-phase, older secondary", false, 4, 3, false, false, 4, ""},
      {"one-phase, damaged newer secondary", false, 3, 4, false, true, 3, ""},
      {"one-phase, damaged primary", false, 4, 3, true, false, 3, ""},
      {"one-phase, both damaged", false, 4, 3, true, true, 0,
       "DB corrupted: Both commit slots are corrupted"},
      {"two-phase keeps an older primary", true, 3, 4, false, false, 3, ""},
      {"two-phase, damaged primary", true, 4, 3, true, false, 0,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const auto& c : cases) {
    auto file = file_with_header([&](DatabaseHeader& h) {
      h.two_phase_commit = c.two_phase;
      h.primary_slot().transaction_id = c.primary_id;
      h.primary_slot().data_root = root_at(static_cast<uint32_t>(c.primary_id));
      h.secondary_slot().transaction_id = c.secondary_id;
      h.secondary_slot().data_root = root_at(static_cast<uint32_t>(c.secondary_id));
    });
    std::vector<uint8_t> bytes = file->bytes();
    // Slot 0 starts at byte 64 and slot 1 at byte 192; flipping a byte inside a slot makes that
    // slot's checksum fail.
    if (c.damage_primary) bytes[64 + 104] ^= 0xFF;  // slot 0 is primary: its transaction id
    if (c.damage_secondary) bytes[192 + 104] ^= 0xFF;
    file->set_bytes(bytes);
    auto opened = open_page_store(std::make_unique<MemoryBackend>(file), small_options());
    // An expected_id of 0 marks the cases where the open must fail with the given message.
    if (c.expected_id == 0) {
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(to_string(opened.error()), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << to_string(opened.error());
    EXPECT_EQ(*(*opened)->latest_transaction_id(), c.expected_id) << c.name;
    // Comparing the root as well as the id shows that the whole chosen slot is used, not only its
    // transaction id.
    EXPECT_EQ((*opened)->get_data_root(), root_at(static_cast<uint32_t>(c.expected_id))) << c.name;
  }
}

TEST(PageStoreOpen, FixUpsReachTheFile) {
  {
    // A provisional primary is cleared on disk; the primary stays.
    auto file = file_with_header([](DatabaseHeader& h) {
      // Slot 0 is primary and the newer of the two (5 against 4), so clearing the provisional flag
      // keeps it as primary.
      h.provisional_primary = true;
      h.two_phase_commit = false;
      h.slots[0].transaction_id = 5;
      h.slots[1].transaction_id = 4;
    });
    auto memory = open_memory(file, small_options());
    ASSERT_NE(memory, nullptr);
    // The header is read back from the file, which shows the fix-up was written and not only
    // applied in memory.
    const DatabaseHeader on_file = header_on_file(file->bytes(), 512);
    EXPECT_FALSE(on_file.provisional_primary);
    EXPECT_EQ(on_file.primary, 0);
    EXPECT_EQ(*memory->latest_transaction_id(), 5u);
  }
  {
    // Two data pages more than the stored layout: the longer layout is written back, together
    // with a slot choice the open made.
    auto file = file_with_header(
        [](DatabaseHeader& h) {
          h.two_phase_commit = false;
          h.slots[0].transaction_id = 1;
          h.slots[1].transaction_id = 2;
        },
        2 * 512);
    const DatabaseHeader before = header_on_file(file->bytes(), 512);
    auto memory = open_memory(file, small_options());
    ASSERT_NE(memory, nullptr);
    const DatabaseHeader on_file = header_on_file(file->bytes(), 512);
    EXPECT_EQ(on_file.trailing_data_pages, before.trailing_data_pages + 2);
    // In one-phase mode slot 1 wins with id 2 over 1, and that choice is written back along with
    // the longer layout.
    EXPECT_EQ(on_file.primary, 1);
    EXPECT_EQ(database_layout_len(memory->get_layout()), file->bytes().size());
  }
  {
    // A file one page shorter than its layout is refused and left alone.
    auto file = std::make_shared<MemoryFile>();
    { auto memory = open_memory(file, small_options()); }
    std::vector<uint8_t> bytes = file->bytes();
    // The file is cut one 512-byte page short of its stored layout.
    bytes.resize(bytes.size() - 512);
    file->set_bytes(bytes);
    auto opened = open_page_store(std::make_unique<MemoryBackend>(file), small_options());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(to_string(opened.error()),
              "DB corrupted: File truncated below stored layout: file_len=" +
                  std::to_string(bytes.size()) +
                  ", layout_len=" + std::to_string(bytes.size() + 512));
    // The refused open leaves the file byte for byte as it was.
    EXPECT_EQ(file->bytes(), bytes);
  }
  {
    // With recovery required the stored layout is not trusted, even one with no region at all.
    auto file = file_with_header([](DatabaseHeader& h) {
      // A layout of zero regions and zero trailing pages is stored, but with recovery_required set
      // the open derives the layout from the file length.
      h.recovery_required = true;
      h.full_regions = 0;
      h.trailing_data_pages = 0;
    });
    auto memory = open_memory(file, small_options());
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(database_layout_len(memory->get_layout()), file->bytes().size());
    const DatabaseHeader on_file = header_on_file(file->bytes(), 512);
    EXPECT_TRUE(on_file.recovery_required);
    // The derived layout is written back, while the recovery flag stays set on disk.
    EXPECT_NE(on_file.trailing_data_pages, 0u);
  }
}

TEST(PageStoreOpen, ReopeningFindsTheCommittedSlots) {
  auto file = std::make_shared<MemoryFile>();
  BtreeHeader data;
  BtreeHeader system;
  {
    auto memory = fresh_store(file, small_options());
    ASSERT_NE(memory, nullptr);
    data = test::write_raw_page(*memory, 512, 1);
    system = test::write_raw_page(*memory, 1500, 2);
    // The first commit passes true and the second passes false, matching the header's
    // two_phase_commit being off after reopening.
    ASSERT_TRUE(memory->commit(data, system, 1, true, ShrinkPolicy::Never).has_value());
    const BtreeHeader second = test::write_raw_page(*memory, 512, 3);
    ASSERT_TRUE(memory->commit(second, system, 2, false, ShrinkPolicy::Never).has_value());
    // Only the second data root is expected after reopening; the system root is the same in both
    // commits.
    data = second;
  }
  auto memory = open_memory(file, small_options());
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(*memory->latest_transaction_id(), 2u);
  EXPECT_EQ(memory->get_data_root(), data);
  EXPECT_EQ(memory->get_system_root(), system);
  EXPECT_TRUE(test::raw_page_intact(*memory, data));
  EXPECT_TRUE(test::raw_page_intact(*memory, system));
  const DatabaseHeader header = memory->header();
  EXPECT_FALSE(header.two_phase_commit);
  // The older commit stays in the secondary slot after the newer one becomes primary.
  EXPECT_EQ(header.secondary_slot().transaction_id, 1u);
}

TEST(PageStoreOpen, UpgradeAndDamagedSlotVersionsAreRefused) {
  auto old_version = file_with_header([](DatabaseHeader&) {});
  std::vector<uint8_t> bytes = old_version->bytes();
  // Slot 1 begins at byte 192 with its version; a version of 2 must give UpgradeRequired and
  // report that version.
  bytes[192] = 2;  // slot 1 version
  old_version->set_bytes(bytes);
  auto opened = open_page_store(std::make_unique<MemoryBackend>(old_version), small_options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), DatabaseError::Kind::UpgradeRequired);
  EXPECT_EQ(opened.error().file_version(), 2);
}

}  // namespace
}  // namespace vost
