// A two-phase header commit made of this layer's pieces (page writes through the cache, the
// header into the write buffer, flushes), cut by a power failure at every step. Every crash
// image, opened afresh from its bytes, names either the old or the new commit, and the root page
// it names is intact.
#include <gtest/gtest.h>

#include <random>

#include "../test_seed.h"
#include "page_store/cached_file.h"
#include "page_store/header.h"
#include "vost/testing/fault_backend.h"

namespace vost {
namespace {

constexpr uint32_t PAGE = 4096;
const PageNumber OLD_ROOT{0, 0, 0};
const PageNumber NEW_ROOT{0, 1, 0};

uint64_t offset_of(PageNumber page) { return page_offset(page, PAGE, 0, 0x100000); }

struct Store {
  std::shared_ptr<testing::SimulatedDisk> disk = std::make_shared<testing::SimulatedDisk>();
  std::unique_ptr<PagedCachedFile> cache = std::make_unique<PagedCachedFile>(
      std::make_unique<testing::FaultInjectingBackend>(disk), PAGE, 64 * PAGE);
  DatabaseHeader header;
};

bool write_page(PagedCachedFile& cache, PageNumber page, uint8_t fill, Checksum& checksum) {
  auto writable = cache.cached_write(offset_of(page), PAGE, true);
  if (!writable) return false;
  std::fill(writable->bytes_mut().begin(), writable->bytes_mut().end(), fill);
  checksum = checksum_of(writable->bytes());
  return true;
}

// A file whose durable commit 1 has its data root at OLD_ROOT.
Store make_store() {
  Store store;
  const DatabaseLayout layout = database_layout_calculate(16 * PAGE, 0x100000, 0, PAGE);
  EXPECT_TRUE(store.cache->resize(database_layout_len(layout)).has_value());
  store.header = new_database_header(layout);
  Checksum checksum = 0;
  EXPECT_TRUE(write_page(*store.cache, OLD_ROOT, 0xAA, checksum));
  store.header.slots[0].transaction_id = 1;
  store.header.slots[0].data_root = BtreeHeader{OLD_ROOT, checksum, 1};
  EXPECT_TRUE(write_header(*store.cache, store.header, false).has_value());
  EXPECT_TRUE(store.cache->flush().has_value());
  return store;
}

// Commit 2: new root page, secondary slot, sync, flip, sync. False at the first failure.
bool commit(Store& store) {
  Checksum checksum = 0;
  if (!write_page(*store.cache, NEW_ROOT, 0xBB, checksum)) return false;
  DatabaseHeader next = store.header;
  next.secondary_slot() = CommitSlot{};
  next.secondary_slot().transaction_id = 2;
  next.secondary_slot().data_root = BtreeHeader{NEW_ROOT, checksum, 2};
  if (!write_header(*store.cache, next, false) || !store.cache->flush()) return false;
  next.primary ^= 1;
  next.two_phase_commit = true;
  return write_header(*store.cache, next, false) && store.cache->flush();
}

// Opens a crash image as a fresh store would and returns the latest intact transaction id.
uint64_t open_image(const std::vector<uint8_t>& image) {
  EXPECT_GE(image.size(), DB_HEADER_SIZE);
  if (image.size() < DB_HEADER_SIZE) return 0;
  const auto decoded = decode_database_header(std::span(image).first<DB_HEADER_SIZE>(), PAGE);
  EXPECT_TRUE(decoded.has_value());
  if (!decoded) return 0;
  const auto header = validate_layout_against_file(*decoded, image.size());
  EXPECT_TRUE(header.has_value()) << to_string(header.error());
  if (!header) return 0;
  const CommitSlot& latest = header->primary_slot();
  EXPECT_TRUE(latest.data_root.has_value());
  if (!latest.data_root) return 0;
  const uint64_t at = offset_of(latest.data_root->root);
  EXPECT_LE(at + PAGE, image.size());
  if (at + PAGE > image.size()) return 0;
  const auto page = std::span(image).subspan(at, PAGE);
  EXPECT_EQ(checksum_of(page), latest.data_root->checksum)
      << "transaction " << latest.transaction_id << " names a damaged root";
  return latest.transaction_id;
}

TEST(CommitCrashTest, EveryCrashImageHoldsTheOldOrTheNewCommitIntact) {
  Store dry = make_store();
  const uint64_t before = dry.disk->mutations();
  ASSERT_TRUE(commit(dry));
  const uint64_t steps = dry.disk->mutations() - before;
  EXPECT_EQ(open_image(dry.disk->durable_image()), 2u);

  const uint64_t seed = test::test_seed(0x5eed0310);
  std::mt19937_64 rng(seed);
  for (uint64_t cut = 1; cut <= steps; ++cut) {
    Store store = make_store();
    store.disk->cut_power_at(store.disk->mutations() + cut);
    EXPECT_FALSE(commit(store)) << cut;
    std::vector<std::vector<uint8_t>> images = {
        store.disk->crash_image([](size_t) { return false; }),
        store.disk->crash_image([](size_t) { return true; })};
    for (int i = 0; i < 8; ++i) images.push_back(store.disk->crash_image_random(rng()));
    bool saw_new = false;
    for (const auto& image : images) {
      const uint64_t id = open_image(image);
      EXPECT_TRUE(id == 1 || id == 2) << "cut " << cut << ": transaction " << id;
      saw_new = saw_new || id == 2;
    }
    // Before the final flip was written, no image may show the new commit.
    if (cut <= steps - 2) {
      EXPECT_FALSE(saw_new) << cut;
    }
  }
}

}  // namespace
}  // namespace vost
