// Helpers shared by the database tests: opening databases on in-memory files and reading whole
// tables back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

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

}  // namespace vost::test
