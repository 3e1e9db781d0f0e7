// The small interface every store of the comparison benchmark is driven through: one write
// transaction at a time (put, del, commit) and per-thread readers that run each point read and
// each scan in a read transaction of its own. The workload driver (workload.cpp) knows only this
// interface; each store has one adapter file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace store_bench {

using Bytes = std::span<const uint8_t>;

// The two tables of the workload: many small entries, and large block values.
enum class TableId : uint8_t { Utxo = 0, Blocks = 1 };
inline constexpr std::string_view kTableNames[] = {"utxo", "blocks"};

// A failed store call ends the benchmark: a figure measured after an error means nothing.
[[noreturn]] inline void fail(std::string_view store, std::string_view what,
                              const std::string& detail) {
  std::fprintf(stderr, "store_bench: %.*s: %.*s failed: %s\n", static_cast<int>(store.size()),
               store.data(), static_cast<int>(what.size()), what.data(), detail.c_str());
  std::abort();
}

// Told every entry of a scan, in scan order.
class ScanVisitor {
 public:
  virtual ~ScanVisitor() = default;
  virtual void entry(Bytes key, Bytes value) = 0;
};

// Used by one thread; every call is its own read transaction.
class Reader {
 public:
  virtual ~Reader() = default;
  // Looks `key` up; when present copies the value's first bytes into `prefix` (as many as fit),
  // stores the value's full length in `length` and returns true.
  [[nodiscard]] virtual bool get(TableId table, Bytes key, std::span<uint8_t> prefix,
                                 uint64_t& length) = 0;
  // Visits every entry of the table in ascending (or, with `reverse`, descending) key order.
  virtual void scan(TableId table, bool reverse, ScanVisitor& visitor) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Creates the store in the empty directory `dir`, both tables included.
  virtual void open(const std::filesystem::path& dir) = 0;
  virtual void begin() = 0;
  // Inserts or replaces.
  virtual void put(TableId table, Bytes key, Bytes value) = 0;
  // Removes a key that is present.
  virtual void del(TableId table, Bytes key) = 0;
  // Durable when it returns.
  virtual void commit() = 0;
  // A reader for the calling thread; it must be dropped before `close`.
  [[nodiscard]] virtual std::unique_ptr<Reader> reader() = 0;
  virtual void close() = 0;
};

[[nodiscard]] std::unique_ptr<Store> make_vost_store();
[[nodiscard]] std::unique_ptr<Store> make_lmdb_store();
[[nodiscard]] std::unique_ptr<Store> make_sqlite_store();
[[nodiscard]] std::unique_ptr<Store> make_rocksdb_store();

}  // namespace store_bench
