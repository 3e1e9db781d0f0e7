// The saved memory pool: lets the pool survive a restart.
//
// Files in the data directory; every record is a u32 little-endian length n followed by the n
// bytes of the transaction's full encoding (witnesses included), with no checksum, count or end
// marker:
//
//   file                  content
//   mempool.dat           "RAVUR1" (6 bytes), then one record per pooled transaction,
//                         parents before children
//   mempool.dat.tmp       a snapshot being written
//   mempool.journal       records of the transactions accepted since the last rotation
//   mempool.journal.old   the journal as it was when the latest save began
//
// Saving (`SavedMempool::save`), in this order; what a crash after each step leaves behind:
//   1. under the pool's lock: copy the pooled transactions in save order, then rename
//      `mempool.journal` to `mempool.journal.old` (replacing it). Every admission is therefore
//      in the copy or appended to the new journal. A failed rename ends the save, nothing
//      changed. Crash: old snapshot + both journals, together every transaction.
//   2. write "RAVUR1" and the records to `mempool.dat.tmp` and sync it. Crash: as after 1.
//   3. rename it to `mempool.dat` and sync the directory. Crash: the new snapshot and a stale
//      `mempool.journal.old`, whose records are refused or re-admitted harmlessly.
//   4. remove `mempool.journal.old` (a failure is ignored).
// The syncs make sure that a power cut cannot leave an empty `mempool.dat` and no journal. A save
// mutex keeps two saves (the autosave and the shutdown save) apart.
//
// Loading (`SavedMempool::load`) reads `mempool.dat` (only after an exact "RAVUR1"), then
// `mempool.journal.old`, then `mempool.journal`, at most MAX_SAVED_RECORDS records over all
// three; each file ends at its first short or undecodable record. Records are decoded in place
// from the file's buffer; no length field sizes an allocation. A live journal that ends in a torn
// record is cut after its last good record, so that later appends stay readable. Every
// transaction is then offered to the pool, in file order, under the pool's lock; the event
// `mempool_loaded` reports the counts when anything was offered.
//
// Journal appends (`append_journal`) are serialised by a journal mutex (no other lock held) and a
// failed or short write is cut back, so concurrent appends never interleave a torn record.
// Lock order: pool, then journal mutex.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kzr/core/tx.h"
#include "kzr/node/events.h"
#include "kzr/node/files.h"
#include "kzr/node/guarded.h"
#include "kzr/node/mempool.h"
#include "kzr/storage/chain_store.h"

namespace kzr::node {

inline constexpr std::string_view kMempoolMagic = "RAVUR1";
inline constexpr uint64_t MAX_SAVED_RECORDS = 100'000;
inline constexpr std::string_view kMempoolFile = "mempool.dat";
inline constexpr std::string_view kMempoolTmpFile = "mempool.dat.tmp";
inline constexpr std::string_view kMempoolJournal = "mempool.journal";
inline constexpr std::string_view kMempoolJournalOld = "mempool.journal.old";

// Appends the u32 little-endian length of the transaction's full encoding, then the encoding.
void write_len_prefixed_tx(std::vector<uint8_t>& out, const core::Transaction& tx);

// The steps of a save after which the save hook is called.
enum class SaveStep : uint8_t { JournalRotated, SnapshotWritten, SnapshotRenamed };

class SavedMempool {
 public:
  // Everything given must outlive this object.
  SavedMempool(std::filesystem::path data_dir, Guarded<Mempool>& pool,
               const storage::ChainStore& store, EventLog& events);
  SavedMempool(const SavedMempool&) = delete;
  SavedMempool& operator=(const SavedMempool&) = delete;

  // Writes a snapshot of the pool; the number of transactions written, or the error of the
  // first file operation that failed.
  [[nodiscard]] std::expected<uint64_t, FileError> save();

  // Offers every saved transaction to the pool; the number restored.
  uint64_t load();

  // Appends one accepted transaction to `mempool.journal`.
  [[nodiscard]] std::expected<void, FileError> append_journal(const core::Transaction& tx);

  [[nodiscard]] Guarded<Mempool>& pool() { return pool_; }

  // For crash tests: called after each step of a save; returning false ends the save there,
  // leaving the files as a crash at that point would.
  void set_save_hook(std::function<bool(SaveStep)> hook) { save_hook_ = std::move(hook); }

 private:
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return data_dir_ / name; }
  [[nodiscard]] bool continue_after(SaveStep step) const { return !save_hook_ || save_hook_(step); }

  std::filesystem::path data_dir_;
  Guarded<Mempool>& pool_;
  const storage::ChainStore& store_;
  EventLog& events_;
  std::mutex save_mutex_;
  std::mutex journal_mutex_;
  std::function<bool(SaveStep)> save_hook_;
};

// What one autosave cycle did.
enum class AutosaveCycle : uint8_t { Skipped, Saved, Failed };

// Every `interval` (measured from the end of the previous cycle): reads the pool's revision and,
// unless the last successful autosave saw the same revision, runs `save` on the blocking pool.
// The first cycle always saves. Failures are ignored; the next cycle tries again. Never returns;
// it ends with its execution context. `observer`, when given, is told each cycle's outcome.
boost::asio::awaitable<void> mempool_autosave_task(
    std::shared_ptr<SavedMempool> saved, boost::asio::thread_pool* blocking,
    std::chrono::milliseconds interval, std::function<void(AutosaveCycle)> observer = {});

}  // namespace kzr::node
