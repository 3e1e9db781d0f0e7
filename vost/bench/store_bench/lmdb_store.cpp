// LMDB: one environment directory, default (synchronous) commits.
#include <lmdb.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "store.h"

namespace store_bench {
namespace {

constexpr std::string_view kName = "lmdb";

// Any code other than `MDB_SUCCESS` is reported through `fail`, with LMDB's own error text.
void must(int rc, std::string_view what) {
  if (rc != MDB_SUCCESS) fail(kName, what, mdb_strerror(rc));
}

// `MDB_val` holds a non-const data pointer, so the const is cast away here.
MDB_val val(Bytes bytes) { return {bytes.size(), const_cast<uint8_t*>(bytes.data())}; }

Bytes bytes_of(const MDB_val& v) { return {static_cast<const uint8_t*>(v.mv_data), v.mv_size}; }

// Aborts a read transaction when it goes out of scope.
struct ReadTxn {
  MDB_txn* txn = nullptr;
  explicit ReadTxn(MDB_env* env) { must(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin"); }
  ~ReadTxn() { mdb_txn_abort(txn); }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
};

class LmdbReader final : public Reader {
 public:
  LmdbReader(MDB_env* env, const std::array<MDB_dbi, 2>& dbis) : env_(env), dbis_(dbis) {}

  // Each call runs in its own read transaction. It copies at most `prefix.size()` bytes, sets
  // `length` to the full value size, and on a missing key returns false without touching `length`.
  bool get(TableId table, Bytes key, std::span<uint8_t> prefix, uint64_t& length) override {
    ReadTxn txn(env_);
    MDB_val k = val(key);
    MDB_val v{};
    const int rc = mdb_get(txn.txn, dbis_[static_cast<size_t>(table)], &k, &v);
    if (rc == MDB_NOTFOUND) return false;
    must(rc, "get");
    length = v.mv_size;
    std::memcpy(prefix.data(), v.mv_data, std::min<size_t>(prefix.size(), v.mv_size));
    return true;
  }

  void scan(TableId table, bool reverse, ScanVisitor& visitor) override {
    ReadTxn txn(env_);
    MDB_cursor* cursor = nullptr;
    must(mdb_cursor_open(txn.txn, dbis_[static_cast<size_t>(table)], &cursor), "cursor");
    MDB_val k{};
    MDB_val v{};
    // Starts at the last or first entry and steps back or forward. The loop stops on any
    // non-success code.
    int rc = mdb_cursor_get(cursor, &k, &v, reverse ? MDB_LAST : MDB_FIRST);
    while (rc == MDB_SUCCESS) {
      // The views point into LMDB's memory and are valid only while this read transaction is open.
      visitor.entry(bytes_of(k), bytes_of(v));
      rc = mdb_cursor_get(cursor, &k, &v, reverse ? MDB_PREV : MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    // `MDB_NOTFOUND` is the normal end of the cursor. Any other code fails, but only after the
    // cursor has been closed.
    if (rc != MDB_NOTFOUND) must(rc, "cursor_get");
  }

 private:
  MDB_env* env_;
  std::array<MDB_dbi, 2> dbis_;
};

class LmdbStore final : public Store {
 public:
  ~LmdbStore() override { close(); }
  std::string_view name() const override { return kName; }

  void open(const std::filesystem::path& dir) override {
    must(mdb_env_create(&env_), "env_create");
    // Named databases need a limit set before the environment opens; two of the four allowed are
    // used.
    must(mdb_env_set_maxdbs(env_, 4), "set_maxdbs");
    // Upper bound for the memory map: 64 GiB.
    must(mdb_env_set_mapsize(env_, size_t{64} << 30), "set_mapsize");
    // No flags, so commits use LMDB's default synchronous behaviour.
    must(mdb_env_open(env_, dir.c_str(), 0, 0644), "env_open");
    // Both tables are opened in one write transaction and committed, so their handles can be used
    // by every later transaction.
    must(mdb_txn_begin(env_, nullptr, 0, &txn_), "begin");
    for (size_t i = 0; i < dbis_.size(); ++i) {
      must(mdb_dbi_open(txn_, std::string(kTableNames[i]).c_str(), MDB_CREATE, &dbis_[i]),
           "dbi_open");
    }
    commit();
  }

  // Must be called before `put` or `del`, which work on `txn_`.
  void begin() override { must(mdb_txn_begin(env_, nullptr, 0, &txn_), "begin"); }

  void put(TableId table, Bytes key, Bytes value) override {
    MDB_val k = val(key);
    MDB_val v = val(value);
    must(mdb_put(txn_, dbis_[static_cast<size_t>(table)], &k, &v, 0), "put");
  }

  void del(TableId table, Bytes key) override {
    MDB_val k = val(key);
    must(mdb_del(txn_, dbis_[static_cast<size_t>(table)], &k, nullptr), "del");
  }

  void commit() override {
    must(mdb_txn_commit(txn_), "commit");
    // Clearing `txn_` keeps `close` from aborting a transaction that was already committed.
    txn_ = nullptr;
  }

  std::unique_ptr<Reader> reader() override { return std::make_unique<LmdbReader>(env_, dbis_); }

  void close() override {
    // An uncommitted transaction is aborted before the environment closes. Both pointers are
    // cleared, so a second call, such as from the destructor, does nothing.
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    txn_ = nullptr;
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  // Indexed by `TableId`, in the same order as `kTableNames`.
  std::array<MDB_dbi, 2> dbis_{};
};

}  // namespace

std::unique_ptr<Store> make_lmdb_store() { return std::make_unique<LmdbStore>(); }

}  // namespace store_bench
