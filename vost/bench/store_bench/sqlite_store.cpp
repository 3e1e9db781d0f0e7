// SQLite: WAL journal, synchronous=FULL, one WITHOUT ROWID table per workload table; each reader
// thread has its own connection.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "store.h"

namespace store_bench {
namespace {

constexpr std::string_view kName = "sqlite";

// Accepts SQLITE_DONE and SQLITE_ROW as well as SQLITE_OK, because `sqlite3_step` reports success
// with those two. Any other code ends the run through `fail`. With no connection the message comes
// from the code alone.
void must(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fail(kName, what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

void exec(sqlite3* db, const std::string& sql) {
  must(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql);
}

struct Connection {
  sqlite3* db = nullptr;
  explicit Connection(const std::filesystem::path& path) {
    // No connection exists yet, so a failed open is reported from its return code through
    // `sqlite3_errstr`.
    must(nullptr,
         sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
         "open");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=FULL");
  }
  ~Connection() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] sqlite3_stmt* prepare(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    must(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), sql);
    return stmt;
  }
};

// One statement per table and purpose, finalized with its owner.
struct Statements {
  std::array<sqlite3_stmt*, 2> stmts{};
  // Builds one statement per entry of `kTableNames` as `before + name + after`. For example,
  // "SELECT v FROM " + "utxo" + " WHERE k = ?1" gives slot 0. The slot index equals the `TableId`
  // value used by `operator[]`.
  Statements(const Connection& c, std::string_view before, std::string_view after) {
    for (size_t i = 0; i < stmts.size(); ++i) {
      stmts[i] = c.prepare(std::string(before) + std::string(kTableNames[i]) + std::string(after));
    }
  }
  ~Statements() {
    for (auto* s : stmts) sqlite3_finalize(s);
  }
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;
  sqlite3_stmt* operator[](TableId t) const { return stmts[static_cast<size_t>(t)]; }
};

// `SQLITE_STATIC` makes SQLite use the caller's bytes without copying them, so they must stay
// valid until the statement has been stepped and reset.
void bind(sqlite3* db, sqlite3_stmt* stmt, int index, Bytes bytes) {
  must(db,
       sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC),
       "bind");
}

// The returned span points into SQLite's row buffer. It is valid only until the statement is
// stepped again or reset.
Bytes column(sqlite3_stmt* stmt, int index) {
  const void* data = sqlite3_column_blob(stmt, index);
  const int size = sqlite3_column_bytes(stmt, index);
  return {static_cast<const uint8_t*>(data), static_cast<size_t>(size)};
}

class SqliteReader final : public Reader {
 public:
  explicit SqliteReader(const std::filesystem::path& path)
      : conn_(path),
        get_(conn_, "SELECT v FROM ", " WHERE k = ?1"),
        forward_(conn_, "SELECT k, v FROM ", " ORDER BY k"),
        reverse_(conn_, "SELECT k, v FROM ", " ORDER BY k DESC") {}

  // The key is the primary key, so one step yields at most one row: ROW means present, DONE means
  // absent. The value is copied into `prefix` before the reset, since the reset invalidates the
  // column bytes.
  bool get(TableId table, Bytes key, std::span<uint8_t> prefix, uint64_t& length) override {
    sqlite3_stmt* stmt = get_[table];
    bind(conn_.db, stmt, 1, key);
    const int rc = sqlite3_step(stmt);
    must(conn_.db, rc, "select");
    const bool found = rc == SQLITE_ROW;
    if (found) {
      const Bytes value = column(stmt, 0);
      length = value.size();
      std::memcpy(prefix.data(), value.data(), std::min(prefix.size(), value.size()));
    }
    must(conn_.db, sqlite3_reset(stmt), "reset");
    return found;
  }

  // Steps until the result is no longer ROW. DONE passes `must`, and any error aborts. Each
  // visited key and value are borrowed from the current row only for the duration of `entry`.
  void scan(TableId table, bool reverse, ScanVisitor& visitor) override {
    sqlite3_stmt* stmt = reverse ? reverse_[table] : forward_[table];
    int rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW) {
      visitor.entry(column(stmt, 0), column(stmt, 1));
      rc = sqlite3_step(stmt);
    }
    must(conn_.db, rc, "scan");
    must(conn_.db, sqlite3_reset(stmt), "reset");
  }

 private:
  Connection conn_;
  Statements get_;
  Statements forward_;
  Statements reverse_;
};

class SqliteStore final : public Store {
 public:
  std::string_view name() const override { return kName; }

  // Statements are prepared only after their tables exist, since preparing against a missing table
  // fails.
  void open(const std::filesystem::path& dir) override {
    path_ = dir / "sqlite.db";
    conn_ = std::make_unique<Connection>(path_);
    exec(conn_->db, "PRAGMA page_size=4096");
    for (const auto table : kTableNames) {
      // A BLOB primary key on a WITHOUT ROWID table stores the rows in key order. That order is
      // the one the reader's `ORDER BY k` scans return.
      exec(conn_->db, "CREATE TABLE " + std::string(table) +
                          " (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    }
    // "INSERT OR REPLACE" gives `put` its insert-or-replace meaning.
    put_ =
        std::make_unique<Statements>(*conn_, "INSERT OR REPLACE INTO ", " (k, v) VALUES (?1, ?2)");
    del_ = std::make_unique<Statements>(*conn_, "DELETE FROM ", " WHERE k = ?1");
    begin_ = conn_->prepare("BEGIN");
    commit_ = conn_->prepare("COMMIT");
  }

  void begin() override { step(begin_, "begin"); }

  void put(TableId table, Bytes key, Bytes value) override {
    sqlite3_stmt* stmt = (*put_)[table];
    bind(conn_->db, stmt, 1, key);
    bind(conn_->db, stmt, 2, value);
    step(stmt, "insert");
  }

  void del(TableId table, Bytes key) override {
    sqlite3_stmt* stmt = (*del_)[table];
    bind(conn_->db, stmt, 1, key);
    step(stmt, "delete");
    // `sqlite3_changes` counts the rows removed by this DELETE. Zero means the key was absent,
    // which `del` treats as a failure.
    if (sqlite3_changes(conn_->db) != 1) fail(kName, "delete", "the key was not present");
  }

  void commit() override { step(commit_, "commit"); }

  // Each reader opens its own Connection on the same file, so its reads run in its own
  // transactions, apart from the writer's connection.
  std::unique_ptr<Reader> reader() override { return std::make_unique<SqliteReader>(path_); }

  // All statements are finalized before the connection is closed.
  void close() override {
    put_.reset();
    del_.reset();
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    begin_ = nullptr;
    commit_ = nullptr;
    conn_.reset();
  }

 private:
  // Resets right after stepping so that the same prepared statement can be reused by the next
  // call.
  void step(sqlite3_stmt* stmt, std::string_view what) {
    must(conn_->db, sqlite3_step(stmt), what);
    must(conn_->db, sqlite3_reset(stmt), what);
  }

  std::filesystem::path path_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Statements> put_;
  std::unique_ptr<Statements> del_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> make_sqlite_store() { return std::make_unique<SqliteStore>(); }

}  // namespace store_bench
