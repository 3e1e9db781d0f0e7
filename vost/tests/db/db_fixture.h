// Helpers shared by the database tests: opening databases on in-memory files, reading whole
// tables back, and checking a closed file's saved allocator state against the trees.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "db/allocator_state.h"
#include "db/repair.h"
#include "page_store/buddy_allocator.h"
#include "page_store/page_manager.h"
#include "vost/database.h"
#include "vost/testing/fault_backend.h"
#include "vost/testing/memory_backend.h"

namespace vost::test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::span<const uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Small pages make trees several levels deep with few entries.
inline DatabaseOptions small_options(std::unique_ptr<StorageBackend> backend) {
  DatabaseOptions options;
  options.backend = std::move(backend);
  options.page_size = 512;
  options.cache_size = uint64_t{1} << 24;
  return options;
}

inline std::expected<Database, DatabaseError> open_memory(
    const std::shared_ptr<testing::MemoryFile>& file) {
  return Database::open(small_options(std::make_unique<testing::MemoryBackend>(file)));
}

inline Database must_open(const std::shared_ptr<testing::MemoryFile>& file) {
  auto db = open_memory(file);
  if (!db) ADD_FAILURE() << to_string(db.error());
  return std::move(*db);
}

// A key of shape K as an owned value.
template <typename K>
using OwnedKey =
    std::conditional_t<std::is_same_v<K, U64Key>, uint64_t,
                       std::conditional_t<std::is_same_v<K, TextKey>, std::string, Bytes>>;

// Every entry of a table, read through a read transaction; an absent table reads as empty.
template <typename K>
std::map<OwnedKey<K>, Bytes> read_all(Database& db, std::string_view name) {
  std::map<OwnedKey<K>, Bytes> out;
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value());
  auto table = txn->template open_table<K>(name);
  if (!table) {
    EXPECT_EQ(table.error().kind(), TableError::Kind::TableDoesNotExist);
    return out;
  }
  auto range = table->range(RangeBound<K>::unbounded(), RangeBound<K>::unbounded());
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto entry = range.next();
    EXPECT_TRUE(entry.has_value());
    if (!entry || !entry->has_value()) break;
    const auto key = (*entry)->key();
    if constexpr (std::is_same_v<K, U64Key>) {
      out.emplace(key, (*entry)->value.to_vector());
    } else {
      out.emplace(OwnedKey<K>(key.begin(), key.end()), (*entry)->value.to_vector());
    }
  }
  return out;
}

// The shape of a seeded random workload over u64-keyed tables: each commit inserts (two times in
// three) or removes `ops_per_table` random keys below `key_space` in every table, with values of
// up to `max_value` bytes.
struct WorkloadShape {
  std::initializer_list<const char*> tables;
  int ops_per_table;
  uint64_t key_space;
  uint64_t max_value;
};

// `commits` write transactions of that shape; `after_commit` (if set) runs after each commit.
inline void write_random_workload(Database& db, std::mt19937_64& rng, int commits,
                                  const WorkloadShape& shape,
                                  const std::function<void()>& after_commit = {}) {
  for (int c = 0; c < commits; ++c) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    for (const char* name : shape.tables) {
      auto table = txn->open_table<U64Key>(name);
      ASSERT_TRUE(table.has_value());
      for (int i = 0; i < shape.ops_per_table; ++i) {
        const uint64_t key = rng() % shape.key_space;
        if (rng() % 3 == 0) {
          ASSERT_TRUE(table->remove(key).has_value());
        } else {
          ASSERT_TRUE(table->insert(key, std::string(rng() % shape.max_value, 'v')).has_value());
        }
      }
    }
    ASSERT_TRUE(txn->commit().has_value());
    if (after_commit) after_commit();
  }
}

// The page store of a database file, opened on a copy of `image` with the options of
// `small_options`, for checks below the public interface. `file` holds what the store writes.
struct StoreOnImage {
  std::shared_ptr<testing::MemoryFile> file;
  std::shared_ptr<TransactionalMemory> memory;
};

inline StoreOnImage open_store(const std::vector<uint8_t>& image) {
  PageStoreOptions options;
  options.page_size = 512;
  options.cache_bytes = uint64_t{1} << 24;
  auto file = std::make_shared<testing::MemoryFile>(image);
  auto opened = open_page_store(std::make_unique<testing::MemoryBackend>(file), options);
  EXPECT_TRUE(opened.has_value()) << to_string(opened.error());
  return {file, opened ? *opened : nullptr};
}

// The free pages of every region (as order-0 indexes), whatever their buddy grouping.
inline std::vector<std::set<uint32_t>> free_pages(
    const std::shared_ptr<TransactionalMemory>& memory) {
  std::vector<std::set<uint32_t>> out;
  for (const auto& bytes : memory->allocator_state_bytes().second) {
    auto allocator = BuddyAllocator::from_bytes(bytes);
    EXPECT_TRUE(allocator.has_value());
    std::set<uint32_t> free;
    for (uint32_t i = 0; allocator && i < allocator->len(); ++i) {
      const auto page = allocator->alloc(0);
      if (!page.has_value()) break;
      free.insert(*page);
    }
    out.push_back(std::move(free));
  }
  return out;
}

// The saved state of a cleanly closed image is trusted, equals the allocators rebuilt from the
// trees (no page leaked, none shared: the rebuild refuses a page reachable twice) and the image
// passes the integrity check.
inline void expect_trusted_and_exact(const std::vector<uint8_t>& image) {
  StoreOnImage trusted = open_store(image);
  ASSERT_NE(trusted.memory, nullptr);
  auto loaded = load_trusted_allocator_state(trusted.memory);
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  ASSERT_TRUE(*loaded);
  StoreOnImage rebuilt = open_store(image);
  ASSERT_NE(rebuilt.memory, nullptr);
  auto checked = verify_integrity(rebuilt.memory);
  ASSERT_TRUE(checked.has_value()) << to_string(checked.error());
  EXPECT_EQ(free_pages(trusted.memory), free_pages(rebuilt.memory));
}

}  // namespace vost::test
