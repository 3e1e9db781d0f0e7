// vost: one file, 4 KiB pages, durable default commit.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "store.h"
#include "vost/database.h"
#include "vost/file_backend.h"

namespace store_bench {
namespace {

constexpr std::string_view kName = "vost";

// Turns a vost error into text with `vost::to_string` and ends the run through `fail`.
template <typename E>
[[noreturn]] void fail_with(std::string_view what, const E& error) {
  fail(kName, what, vost::to_string(error));
}

vost::RangeBound<vost::BytesKey> unbounded() {
  return vost::RangeBound<vost::BytesKey>::unbounded();
}

class VostReader final : public Reader {
 public:
  explicit VostReader(vost::Database& db) : db_(db) {}

  // Each call opens its own read transaction and table handle. The inner optional of `get` is
  // empty when the key is absent. The value is copied into `prefix` while the transaction is still
  // open.
  bool get(TableId table, Bytes key, std::span<uint8_t> prefix, uint64_t& length) override {
    auto txn = db_.begin_read();
    if (!txn) fail_with("begin_read", txn.error());
    auto handle = txn->open_table<vost::BytesKey>(kTableNames[static_cast<size_t>(table)]);
    if (!handle) fail_with("open_table", handle.error());
    auto value = handle->get(key);
    if (!value) fail_with("get", value.error());
    if (!value->has_value()) return false;
    const auto bytes = (*value)->bytes();
    length = bytes.size();
    std::memcpy(prefix.data(), bytes.data(), std::min(prefix.size(), bytes.size()));
    return true;
  }

  // With both bounds unbounded the range covers the whole table. `next_back_view` walks it from
  // the highest key and `next_view` from the lowest. An empty entry ends the loop.
  void scan(TableId table, bool reverse, ScanVisitor& visitor) override {
    auto txn = db_.begin_read();
    if (!txn) fail_with("begin_read", txn.error());
    auto handle = txn->open_table<vost::BytesKey>(kTableNames[static_cast<size_t>(table)]);
    if (!handle) fail_with("open_table", handle.error());
    auto range = handle->range(unbounded(), unbounded());
    // The visitor looks at each entry once, so the entries are borrowed, not shared.
    for (;;) {
      const auto entry = reverse ? range.next_back_view() : range.next_view();
      if (!entry) fail_with("range", entry.error());
      if (!entry->has_value()) break;
      visitor.entry((*entry)->key_bytes, (*entry)->value);
    }
  }

 private:
  // A reference only: the Database is owned by the store, so the reader must be dropped before the
  // store closes.
  vost::Database& db_;
};

class VostStore final : public Store {
 public:
  std::string_view name() const override { return kName; }

  // The `begin()` and `commit()` at the end open both tables in an otherwise empty write
  // transaction and commit it, so both tables exist before any reader looks them up.
  void open(const std::filesystem::path& dir) override {
    auto backend = vost::FileBackend::open(dir / "vost.db", true);
    if (!backend) fail_with("open file", backend.error());
    vost::DatabaseOptions options;
    options.backend = std::move(*backend);
    options.page_size = 4096;
    options.name = (dir / "vost.db").string();
    auto db = vost::Database::open(std::move(options));
    if (!db) fail_with("open", db.error());
    db_.emplace(std::move(*db));
    begin();
    commit();
  }

  // Opens both table handles in the new write transaction and stores them at the index equal to
  // their `TableId`. `put` and `del` rely on these handles, so `begin` must come before them.
  void begin() override {
    auto txn = db_->begin_write();
    if (!txn) fail_with("begin_write", txn.error());
    txn_.emplace(std::move(*txn));
    for (size_t i = 0; i < tables_.size(); ++i) {
      auto table = txn_->open_table<vost::BytesKey>(kTableNames[i]);
      if (!table) fail_with("open_table", table.error());
      tables_[i].emplace(std::move(*table));
    }
  }

  void put(TableId table, Bytes key, Bytes value) override {
    auto r = tables_[static_cast<size_t>(table)]->insert(key, value);
    if (!r) fail_with("insert", r.error());
  }

  void del(TableId table, Bytes key) override {
    auto r = tables_[static_cast<size_t>(table)]->remove(key);
    if (!r) fail_with("remove", r.error());
    // `remove` yields an empty optional when nothing was stored under the key.
    if (!r->has_value()) fail(kName, "remove", "the key was not present");
  }

  void commit() override {
    // The table handles are dropped before the transaction commits, so none of them outlives it.
    for (auto& table : tables_) table.reset();
    auto r = txn_->commit();
    if (!r) fail_with("commit", r.error());
    txn_.reset();
  }

  std::unique_ptr<Reader> reader() override { return std::make_unique<VostReader>(*db_); }

  void close() override {
    // A store that was never opened has nothing to close.
    if (!db_) return;
    auto r = db_->close();
    if (!r) fail_with("close", r.error());
    db_.reset();
  }

 private:
  std::optional<vost::Database> db_;
  std::optional<vost::WriteTransaction> txn_;
  std::array<std::optional<vost::Table<vost::BytesKey>>, 2> tables_;
};

}  // namespace

std::unique_ptr<Store> make_vost_store() { return std::make_unique<VostStore>(); }

}  // namespace store_bench
