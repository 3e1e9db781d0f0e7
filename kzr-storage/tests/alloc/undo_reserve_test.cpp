// How much `decode_undo` reserves for a count the bytes do not back. This binary replaces the
// global allocation functions to see the size of every request, so it stands alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kzr/storage/records.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

void* allocate(size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    // A request this large fails as it would on a real machine, instead of ending the run.
    if (size > (size_t{1} << 30)) return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kzr::storage {
namespace {

std::vector<uint8_t> le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

size_t largest_request_decoding(const std::vector<uint8_t>& bytes,
                                std::expected<UndoRecord, StoreError>& result) {
  largest = 0;
  watching = true;
  result = decode_undo(bytes);
  watching = false;
  return largest;
}

TEST(UndoReserve, AHugeCountReservesAtMostTheCap) {
  constexpr uint32_t kHuge = 4'000'000'000;
  std::expected<UndoRecord, StoreError> result;

  // Four billion spent entries declared, none present.
  std::vector<uint8_t> spent(8, 0);
  const auto huge = le32(kHuge);
  spent.insert(spent.end(), huge.begin(), huge.end());
  EXPECT_LE(largest_request_decoding(spent, result),
            kUndoReserveSpent * sizeof(consensus::UtxoRecord));
  EXPECT_EQ(result, std::unexpected(StoreError::corrupt("undo")));

  // No spent entry, four billion position entries.
  std::vector<uint8_t> positions(12, 0);
  positions.insert(positions.end(), huge.begin(), huge.end());
  EXPECT_LE(largest_request_decoding(positions, result),
            kUndoReservePositions * sizeof(SpendLocks));
  EXPECT_EQ(result, std::unexpected(StoreError::corrupt("undo")));

  // One position entry holding 2,000 locks: the bytes are there, so the list grows past the
  // reservation cap to its declared length.
  std::vector<uint8_t> locks(12, 0);
  for (const uint32_t word : {1U, 0U, 2000U}) {
    const auto bytes = le32(word);
    locks.insert(locks.end(), bytes.begin(), bytes.end());
  }
  locks.resize(locks.size() + 2000 * 32, 0x33);
  largest_request_decoding(locks, result);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->spend_locks.size(), 1U);
  EXPECT_EQ(result->spend_locks[0].locks.size(), 2000U);
}

}  // namespace
}  // namespace kzr::storage
