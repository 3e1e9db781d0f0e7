// RocksDB: one column family per workload table, a write batch per transaction, written with
// sync = true.
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "store.h"

namespace store_bench {
namespace {

constexpr std::string_view kName = "rocksdb";

// A non-OK status is reported through `fail`, with its `ToString` text.
void must(const rocksdb::Status& status, std::string_view what) {
  if (!status.ok()) fail(kName, what, status.ToString());
}

rocksdb::Slice slice(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes bytes_of(const rocksdb::Slice& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class RocksReader final : public Reader {
 public:
  RocksReader(rocksdb::DB& db, const std::array<rocksdb::ColumnFamilyHandle*, 2>& families)
      : db_(db), families_(families) {}

  // Returns false on a missing key without touching `length`. Otherwise it copies at most
  // `prefix.size()` bytes of the value and reports its full size.
  bool get(TableId table, Bytes key, std::span<uint8_t> prefix, uint64_t& length) override {
    rocksdb::PinnableSlice value;
    const auto status =
        db_.Get(rocksdb::ReadOptions(), families_[static_cast<size_t>(table)], slice(key), &value);
    if (status.IsNotFound()) return false;
    must(status, "get");
    length = value.size();
    std::memcpy(prefix.data(), value.data(), std::min(prefix.size(), value.size()));
    return true;
  }

  // Reverse scans start at the last key and step back; forward scans start at the first key and
  // step on.
  void scan(TableId table, bool reverse, ScanVisitor& visitor) override {
    std::unique_ptr<rocksdb::Iterator> it(
        db_.NewIterator(rocksdb::ReadOptions(), families_[static_cast<size_t>(table)]));
    if (reverse) {
      for (it->SeekToLast(); it->Valid(); it->Prev()) {
        visitor.entry(bytes_of(it->key()), bytes_of(it->value()));
      }
    } else {
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        visitor.entry(bytes_of(it->key()), bytes_of(it->value()));
      }
    }
    // `Valid()` turns false both at the end and on an error, so the iterator's status is checked
    // once the loop stops.
    must(it->status(), "iterate");
  }

 private:
  rocksdb::DB& db_;
  std::array<rocksdb::ColumnFamilyHandle*, 2> families_;
};

class RocksStore final : public Store {
 public:
  ~RocksStore() override { close(); }
  std::string_view name() const override { return kName; }

  void open(const std::filesystem::path& dir) override {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.create_missing_column_families = true;
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    // The default column family has to be listed when opening with column families. It comes
    // first, so `handles_[0]` is the default one.
    descriptors.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());
    for (const auto table : kTableNames) {
      descriptors.emplace_back(std::string(table), rocksdb::ColumnFamilyOptions());
    }
    rocksdb::DB* db = nullptr;
    must(rocksdb::DB::Open(options, dir.string(), descriptors, &handles_, &db), "open");
    db_.reset(db);
    // Skipping the default handle maps table `i` to `handles_[i + 1]`.
    for (size_t i = 0; i < families_.size(); ++i) families_[i] = handles_[i + 1];
    // With sync on, every `Write` in `commit` waits until the write-ahead log is synced.
    write_options_.sync = true;
  }

  // A transaction is just the batch: `put` and `del` only add to it, and nothing reaches the
  // database before `commit`.
  void begin() override { batch_.Clear(); }

  void put(TableId table, Bytes key, Bytes value) override {
    must(batch_.Put(families_[static_cast<size_t>(table)], slice(key), slice(value)), "put");
  }

  void del(TableId table, Bytes key) override {
    must(batch_.Delete(families_[static_cast<size_t>(table)], slice(key)), "delete");
  }

  void commit() override {
    // The whole batch is applied in one write, and then cleared for reuse.
    must(db_->Write(write_options_, &batch_), "write");
    batch_.Clear();
  }

  std::unique_ptr<Reader> reader() override {
    return std::make_unique<RocksReader>(*db_, families_);
  }

  void close() override {
    // Returns at once when not open, so the destructor after an explicit `close` does nothing.
    if (!db_) return;
    // Every handle, the default one included, is destroyed before the database is closed.
    for (auto* handle : handles_) must(db_->DestroyColumnFamilyHandle(handle), "drop handle");
    handles_.clear();
    must(db_->Close(), "close");
    db_.reset();
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  std::array<rocksdb::ColumnFamilyHandle*, 2> families_{};
  rocksdb::WriteOptions write_options_;
  // One batch, reused across transactions: `begin` and `commit` both clear it.
  rocksdb::WriteBatch batch_;
};

}  // namespace

std::unique_ptr<Store> make_rocksdb_store() { return std::make_unique<RocksStore>(); }

}  // namespace store_bench
