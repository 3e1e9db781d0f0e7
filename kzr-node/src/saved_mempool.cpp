/*
 * Saves the mempool to disk as a snapshot plus journals, and restores it at start. A snapshot
 * holds magic bytes followed by length-prefixed transactions. append_journal adds one such record
 * per transaction to a live journal. save rotates that journal aside, writes the snapshot through
 * a temporary file and a rename, then deletes the rotated journal. load reads the snapshot, the
 * rotated journal and the live journal in that order, so a save cut short after rotation still has
 * its records read. mempool_autosave_task calls save on a timer whenever the pool's revision
 * changed.
 */
#include "kzr/node/saved_mempool.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "kzr/core/encode.h"
#include "kzr/node/blocking.h"

namespace kzr::node {
namespace {

// How reading one file ended.
enum class ParseEnd : uint8_t { Complete, Torn, RecordLimit };

struct Parsed {
  ParseEnd end = ParseEnd::Complete;
  // The length a torn live journal is cut back to. It starts at the offset, so a file with no
  // whole record is cut to that offset.
  size_t good_length = 0;  // bytes up to the end of the last record taken
};

// Appends the records of `bytes` from `offset` on to `out`, counting them in `records`.
Parsed parse_records(std::span<const uint8_t> bytes, size_t offset,
                     std::vector<core::Transaction>& out, uint64_t& records) {
  Parsed parsed{ParseEnd::Complete, offset};
  size_t pos = offset;
  while (pos < bytes.size()) {
    // records counts across every file load passes in, so MAX_SAVED_RECORDS caps the total, not
    // each file. Reaching the cap stops without marking the rest as torn.
    if (records >= MAX_SAVED_RECORDS) {
      parsed.end = ParseEnd::RecordLimit;
      return parsed;
    }
    // Each record is a 4-byte little-endian length followed by that many bytes of one encoded
    // transaction. A short header, a short body or bytes that do not decode stop the read.
    if (bytes.size() - pos < 4) break;
    const uint64_t length = uint64_t{bytes[pos]} | uint64_t{bytes[pos + 1]} << 8 |
                            uint64_t{bytes[pos + 2]} << 16 | uint64_t{bytes[pos + 3]} << 24;
    if (bytes.size() - pos - 4 < length) break;
    auto tx = core::decode_tx_exact(bytes.subspan(pos + 4, length));
    if (!tx) break;
    out.push_back(std::move(*tx));
    ++records;
    pos += 4 + length;
    parsed.good_length = pos;
  }
  // For example, 10 bytes holding one 3-byte record leave 3 bytes after pos 7, too few for a
  // header, so the end is Torn with good_length 7.
  if (pos < bytes.size()) parsed.end = ParseEnd::Torn;
  return parsed;
}

// A save stopped by continue_after reports this error with code 0.
std::unexpected<FileError> interrupted() {
  return std::unexpected(FileError{0, "save interrupted"});
}

}  // namespace

void write_len_prefixed_tx(std::vector<uint8_t>& out, const core::Transaction& tx) {
  core::Encoder enc;
  enc.reserve(core::tx_size(tx));
  core::encode_tx(enc, tx);
  const uint32_t length = static_cast<uint32_t>(enc.size());
  // Little-endian, matching parse_records; length 300 is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), enc.view().begin(), enc.view().end());
}

SavedMempool::SavedMempool(std::filesystem::path data_dir, Guarded<Mempool>& pool,
                           const storage::ChainStore& store, EventLog& events)
    : data_dir_(std::move(data_dir)), pool_(pool), store_(store), events_(events) {}

std::expected<uint64_t, FileError> SavedMempool::save() {
  // Saves are serialised with each other. Journal appends take only journal_mutex_, so they wait
  // only while the journal is rotated.
  const std::lock_guard save_lock(save_mutex_);
  std::vector<core::Transaction> txs;
  {
    auto pool = pool_.lock();
    const auto order = pool->sorted_for_save();
    txs.reserve(order.size());
    for (const Hash256& id : order) txs.push_back(pool->entry(id).tx);
    // The journal is rotated while the pool is still locked, so the copied transactions and the
    // journal cut are taken at one point. A journal that does not exist yet is not an error.
    const std::lock_guard journal_lock(journal_mutex_);
    if (auto rotated = rename_file(file(kMempoolJournal), file(kMempoolJournalOld));
        !rotated && !rotated.error().not_found()) {
      return std::unexpected(rotated.error());
    }
  }
  // continue_after can stop the save after each step, which then returns interrupted().
  if (!continue_after(SaveStep::JournalRotated)) return interrupted();

  std::vector<uint8_t> snapshot(kMempoolMagic.begin(), kMempoolMagic.end());
  for (const auto& tx : txs) write_len_prefixed_tx(snapshot, tx);
  // The snapshot goes to a temporary file and is synced before the rename, so kMempoolFile holds
  // either the old snapshot or the complete new one.
  if (auto written = write_file_synced(file(kMempoolTmpFile), snapshot); !written) {
    return std::unexpected(written.error());
  }
  if (!continue_after(SaveStep::SnapshotWritten)) return interrupted();

  if (auto renamed = rename_file(file(kMempoolTmpFile), file(kMempoolFile)); !renamed) {
    return std::unexpected(renamed.error());
  }
  // Without this sync a power cut could keep the journal's removal but lose the rename.
  if (auto synced = sync_directory(data_dir_); !synced) return std::unexpected(synced.error());
  if (!continue_after(SaveStep::SnapshotRenamed)) return interrupted();

  (void)remove_file(file(kMempoolJournalOld));
  return txs.size();
}

uint64_t SavedMempool::load() {
  std::vector<core::Transaction> txs;
  uint64_t records = 0;
  if (auto bytes = read_file(file(kMempoolFile));
      bytes && bytes->size() >= kMempoolMagic.size() &&
      std::equal(kMempoolMagic.begin(), kMempoolMagic.end(), bytes->begin())) {
    // A snapshot whose magic does not match, or that cannot be read, is skipped, and the journals
    // are still read.
    parse_records(*bytes, kMempoolMagic.size(), txs, records);
  }
  // The rotated journal is read before the live one, keeping records in the order they were
  // written.
  if (auto bytes = read_file(file(kMempoolJournalOld))) parse_records(*bytes, 0, txs, records);
  {
    // Appends wait while the live journal is read and, if torn, cut back.
    const std::lock_guard journal_lock(journal_mutex_);
    if (auto bytes = read_file(file(kMempoolJournal))) {
      const Parsed parsed = parse_records(*bytes, 0, txs, records);
      // Only a torn live journal is truncated, so the next append starts after its last whole
      // record; the other files are left as they are.
      if (parsed.end == ParseEnd::Torn) {
        (void)truncate_file(file(kMempoolJournal), parsed.good_length);
      }
    }
  }

  const uint64_t offered = txs.size();
  uint64_t restored = 0;
  {
    auto pool = pool_.lock();
    for (auto& tx : txs) {
      // A transaction the pool refuses, such as one repeated across files, is counted in offered
      // but not in restored.
      if (pool->add(std::move(tx), store_)) ++restored;
    }
  }
  if (offered > 0) {
    events_.push("info", "mempool_loaded",
                 fmt::format("{} of {} saved mempool transaction(s) restored", restored, offered),
                 nlohmann::json{{"offered", offered}, {"restored", restored}});
  }
  return restored;
}

std::expected<void, FileError> SavedMempool::append_journal(const core::Transaction& tx) {
  std::vector<uint8_t> record;
  // The record is encoded before the lock is taken, so the lock covers only the file append.
  write_len_prefixed_tx(record, tx);
  const std::lock_guard journal_lock(journal_mutex_);
  return append_file(file(kMempoolJournal), record);
}

boost::asio::awaitable<void> mempool_autosave_task(std::shared_ptr<SavedMempool> saved,
                                                   boost::asio::thread_pool* blocking,
                                                   std::chrono::milliseconds interval,
                                                   std::function<void(AutosaveCycle)> observer) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The watch is taken once and then read without the pool lock on every tick.
  const auto revision_watch = saved->pool().lock()->revision_watch();
  // Empty at first, so the first tick always saves.
  std::optional<uint64_t> last_saved;
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    const uint64_t revision = revision_watch->load(std::memory_order_acquire);
    AutosaveCycle cycle = AutosaveCycle::Skipped;
    // A save runs only when the revision moved since the last successful save. A failed save
    // leaves last_saved unchanged and is retried on the next tick.
    if (last_saved != revision) {
      // Built before the co_await: g++ 12 destroys a capturing temporary of a co_await
      // expression twice.
      auto job = [saved] { return saved->save(); };
      const auto result = co_await run_blocking(*blocking, std::move(job));
      // The outer check is run_blocking's result; the inner one is save's.
      if (result && *result) {
        last_saved = revision;
        cycle = AutosaveCycle::Saved;
      } else {
        cycle = AutosaveCycle::Failed;
      }
    }
    // The observer hears every tick, skipped ones included.
    if (observer) observer(cycle);
  }
}

}  // namespace kzr::node
