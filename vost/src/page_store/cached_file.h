// `PagedCachedFile`: the page cache, the only path between the page store and its backend.
//
// Two caches share one byte budget (`max_cache_bytes`):
// - the read cache: clean pages, 131 stripes (a page lives in stripe offset mod 131), each a
//   reader-writer lock over an `LruCache` of shared page buffers; hits run under the shared lock;
// - the write buffer: dirty pages of the single write transaction, 131 stripes with a mutex
//   each. An entry without a buffer is a page checked out as a `WritablePage`; the page puts its
//   buffer back when dropped. Dirty pages reach the file when the buffer spills or is flushed:
//   whole, or, for a page whose holder said where its used bytes end, up to the page-size block
//   holding the last of them (a large page often holds far less than its size).
// The write buffer spills (writes its oldest pages to the file) once it would pass half of the
// budget; the read cache evicts when both together pass the budget. Pages are shared,
// reference-counted buffers: a read hands out another reference, never a copy, and a flush moves
// the written buffers into the read cache.
//
// Every backend call goes through a sticky failure check: after one failed call, every later one
// fails with `StorageError::PreviousIo` ("Previous I/O error occurred. Please close and re-open
// the database."), or `DatabaseClosed` once closed, until the database is reopened. Work that
// needs no backend call (cache hits, overwriting writes without spill) still succeeds.
//
// Buffers of pages the write transaction frees (cancelled writes, dropped cached copies) that
// nobody else holds are kept as spares, up to 1/64 of the budget (at least `MIN_SPARE_BUFFERS`
// order-0 pages and as many larger ones), and handed to
// the next `cached_write` with `overwrite` of the same length: their old bytes stay in them, so
// such a caller writes every byte it relies on (the page builders write the used length).
//
// Threads: any number of threads read; only the write transaction's thread writes, flushes,
// resizes or cancels. Lock order: a write stripe before any read stripe, both before
// `close_lock_` (held shared around every backend call, exclusively by close). A writer holding
// its own write stripe only try-locks others when spilling; every other operation (the flush
// included) holds at most one write stripe at a time. Byte counters are atomics tested without a
// lock, so under concurrency the budget holds approximately.
//
// Broken caller invariants are fatal: reading, writing twice or flushing a page that is checked
// out; shrinking while a page is checked out; an offset not a multiple of the page size.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "page_store/lru_cache.h"
#include "vost/backend.h"
#include "vost/error.h"

namespace vost {

// A page (or the header region) in memory, shared by the caches and the page handles. Its
// bytes may be changed only by a holder of the sole reference.
using PageBuffer = std::shared_ptr<std::vector<uint8_t>>;

inline constexpr size_t READ_CACHE_STRIPES = 131;
// The fewest spare page buffers kept (see `PagedCachedFile`).
inline constexpr size_t MIN_SPARE_BUFFERS = 64;

// Given with every page read. `Committed` means the caller knows the page is committed, so it
// can be in the write buffer only while committed pages are still buffered there.
enum class ReadHint : uint8_t { MaybeDirty = 0, Committed = 1 };

struct WriteBufferStripe {
  std::mutex mutex;
  LruCache<std::optional<PageBuffer>> cache;
  // Dirty pages whose bytes past a used length carry nothing (see
  // `WritablePage::limit_written_length`): offset to used length. Every page in the buffer was
  // last given back by a `WritablePage`, which set or dropped its entry then, so an entry left by
  // a page no longer buffered never applies to another; the map is emptied with the buffer.
  std::unordered_map<uint64_t, uint64_t> used_lengths;
};

// A page taken out of the write buffer for writing. While it lives, the write buffer's entry for
// its offset holds no buffer; dropping it puts the buffer back (it stays dirty). Move-only.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteBufferStripe> stripe, PageBuffer buffer, uint64_t offset,
               bool kept_in_memory = false)
      : stripe_(std::move(stripe)),
        buffer_(std::move(buffer)),
        offset_(offset),
        kept_in_memory_(kept_in_memory) {}
  ~WritablePage();
  WritablePage(WritablePage&&) noexcept = default;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;

  [[nodiscard]] std::span<const uint8_t> bytes() const { return *buffer_; }
  // Fatal unless this handle holds the only reference to the buffer.
  [[nodiscard]] std::span<uint8_t> bytes_mut();
  [[nodiscard]] uint64_t offset() const { return offset_; }
  [[nodiscard]] uint64_t len() const { return buffer_->size(); }
  // Says that the bytes past `used` carry nothing (no reader looks at them, no checksum covers
  // them), so that writing the page to the file may stop at the end of the page-size block that
  // holds byte `used - 1`. Applies to the bytes as they are when this handle gives the page back;
  // a later checkout without it writes the whole page again.
  void limit_written_length(uint64_t used) { used_length_ = used; }
  // Another reference to the buffer, for tests that check sharing.
  [[nodiscard]] const PageBuffer& buffer() const { return buffer_; }
  // True when every byte of the buffer was written in memory since the page was allocated for
  // overwriting: the buffer never came from the file (nor from the read cache) since then. The
  // bytes are then exactly what the write transaction wrote, and checks it made on them still hold.
  [[nodiscard]] bool kept_in_memory() const { return kept_in_memory_; }

 private:
  void give_back();

  std::shared_ptr<WriteBufferStripe> stripe_;
  PageBuffer buffer_;
  uint64_t offset_;
  bool kept_in_memory_;
  std::optional<uint64_t> used_length_;
};

class PagedCachedFile {
 public:
  PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                  uint64_t max_cache_bytes);
  PagedCachedFile(const PagedCachedFile&) = delete;
  PagedCachedFile& operator=(const PagedCachedFile&) = delete;

  // Checked backend calls.
  [[nodiscard]] std::expected<uint64_t, StorageError> raw_file_len();
  [[nodiscard]] std::expected<void, StorageError> checked_read(uint64_t offset,
                                                               std::span<uint8_t> buffer);
  // A fresh buffer of `len` bytes read from the file, bypassing both caches.
  [[nodiscard]] std::expected<std::vector<uint8_t>, StorageError> read_direct(uint64_t offset,
                                                                              size_t len);
  [[nodiscard]] std::expected<void, StorageError> checked_write(uint64_t offset,
                                                                std::span<const uint8_t> bytes);
  [[nodiscard]] std::expected<void, StorageError> checked_sync();

  // The lock operations of the backend, behind the same failure check (a failed lock call does
  // not mark the cache failed; the page store decides, see `mark_failed`).
  [[nodiscard]] std::expected<bool, StorageError> try_lock_exclusive(const LockRange& range);
  [[nodiscard]] std::expected<bool, StorageError> try_lock_shared(const LockRange& range);
  [[nodiscard]] std::expected<void, StorageError> lock_exclusive(const LockRange& range);
  [[nodiscard]] std::expected<void, StorageError> lock_shared(const LockRange& range);
  [[nodiscard]] std::expected<void, StorageError> unlock(const LockRange& range);
  [[nodiscard]] std::expected<bool, StorageError> probe_lock(const LockRange& range);

  // Pages.
  [[nodiscard]] std::expected<PageBuffer, StorageError> cached_read(uint64_t offset, uint64_t len,
                                                                    ReadHint hint);
  // With `overwrite` the caller writes the whole page, so its old bytes are not read.
  [[nodiscard]] std::expected<WritablePage, StorageError> cached_write(uint64_t offset,
                                                                       uint64_t len,
                                                                       bool overwrite);
  void invalidate_cache(uint64_t offset, uint64_t len);
  void cancel_pending_write(uint64_t offset);

  // Writes every dirty page, moves them into the read cache, then syncs (also when nothing was
  // dirty). Pages reach the file in no particular order; the sync orders them before later
  // writes.
  [[nodiscard]] std::expected<void, StorageError> flush();
  // Sets the file length; when shrinking, first drops every cached page reaching past it.
  [[nodiscard]] std::expected<void, StorageError> resize(uint64_t len);
  void clear_read_cache();
  void clear_write_buffer();
  void set_cached_transaction_id(uint64_t id);
  // Empties the read cache unless it already reflects `id`.
  void refresh_cached_transaction_id(uint64_t id);
  // Marks closed, closes the backend (waiting for calls in progress) and drops both caches.
  [[nodiscard]] std::expected<void, StorageError> close();

  [[nodiscard]] bool has_committed_pages_buffered() const {
    return has_committed_pages_buffered_.load();
  }
  // Called by a commit that leaves committed pages only in the write buffer.
  void set_committed_pages_buffered() { has_committed_pages_buffered_.store(true); }
  // The sticky failure: every later checked call fails.
  void mark_failed() { io_failed_.store(true); }
  [[nodiscard]] bool io_failed() const { return io_failed_.load(); }
  [[nodiscard]] bool closed() const { return closed_.load(); }
  // PreviousIo or DatabaseClosed, as the flags say; for callers that test `io_failed` first.
  [[nodiscard]] StorageError failure() const;

  [[nodiscard]] uint64_t page_size() const { return page_size_; }
  [[nodiscard]] uint64_t max_cache_bytes() const { return max_cache_bytes_; }
  [[nodiscard]] uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  [[nodiscard]] uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }

 private:
  // A clean page and where its bytes start. A hit asks the processor to load the first bytes
  // before it takes a reference, so that the miss on the buffer's reference count and the misses
  // on the page come in together rather than one after the other. `bytes` is only ever a
  // prefetch address: it is not read through.
  struct CachedPage {
    CachedPage(PageBuffer page)  // implicit: the cache is handed PageBuffers
        : buffer(std::move(page)), bytes(buffer->data()) {}
    PageBuffer buffer;
    const uint8_t* bytes;
  };
  struct ReadStripe {
    std::shared_mutex mutex;
    LruCache<CachedPage> cache;
  };

  template <typename T, typename Call>
  std::expected<T, StorageError> checked(Call&& call, bool mark_on_failure = true);
  std::expected<PageBuffer, StorageError> read_from_file(uint64_t offset, uint64_t len);
  // Writes victims of one locked write stripe until `target` bytes are freed.
  std::expected<uint64_t, StorageError> spill_stripe(WriteBufferStripe& stripe, uint64_t target,
                                                     bool mark_on_failure);
  std::expected<uint64_t, StorageError> spill_write_buffer(uint64_t target);
  // Removes the page at `offset` (in read stripe `s`, `len` bytes) from the read cache and hands
  // it over; nullptr when it is not there.
  PageBuffer take_from_read_cache(size_t s, uint64_t offset, uint64_t len);
  // `cached_write`'s first step, with write stripe `s` locked and the write buffer at `total`
  // bytes: spills what passes half of the budget.
  std::expected<void, StorageError> spill_over_half(size_t s, uint64_t total);
  // `cached_write`'s second step: evicts clean pages while both caches pass the budget.
  void evict_over_budget();
  // Adds a clean page to the read cache if the budget allows; else drops it.
  void try_add_to_read_cache(uint64_t offset, const PageBuffer& buffer);
  // The bytes of the dirty page at `offset` that must reach the file: all of `buffer`, or its
  // used part rounded up to whole pages. Stripe `stripe` locked.
  [[nodiscard]] std::span<const uint8_t> bytes_to_write(const WriteBufferStripe& stripe,
                                                        uint64_t offset,
                                                        const PageBuffer& buffer) const;
  // Keeps `buffer` as a spare when nothing else holds it and there is room.
  void keep_spare(PageBuffer buffer);
  // A spare buffer of `len` bytes (old contents), or a new zeroed one.
  [[nodiscard]] PageBuffer new_buffer(uint64_t len);

  std::array<ReadStripe, READ_CACHE_STRIPES> read_cache_;
  std::array<std::shared_ptr<WriteBufferStripe>, READ_CACHE_STRIPES> write_buffer_;
  std::unique_ptr<StorageBackend> backend_;
  std::shared_mutex close_lock_;
  std::atomic<bool> io_failed_{false};
  std::atomic<bool> closed_{false};
  const uint64_t page_size_;
  std::atomic<uint64_t> read_cache_bytes_{0};
  std::mutex cached_transaction_id_mutex_;
  std::optional<uint64_t> cached_transaction_id_;
  std::atomic<uint64_t> write_buffer_bytes_{0};
  const uint64_t max_cache_bytes_;
  std::atomic<uint64_t> eviction_cursor_{0};
  std::atomic<bool> has_committed_pages_buffered_{false};
  // Offsets whose write-buffer entry took its bytes from the file or the read cache (a page read
  // back for writing, possibly after a spill) since the page was last allocated for overwriting.
  // Usually empty; the count lets the common case skip the lock.
  std::mutex reloaded_mutex_;
  std::unordered_set<uint64_t> reloaded_;
  std::atomic<size_t> reloaded_count_{0};
  void set_reloaded(uint64_t offset, bool reloaded);
  [[nodiscard]] bool is_reloaded(uint64_t offset);
  void clear_reloaded();
  std::mutex spare_mutex_;
  // Spares of the order-0 length, then of any other length (searched linearly, few of them).
  std::vector<PageBuffer> spare_pages_;
  std::vector<PageBuffer> spare_large_;
  const size_t max_spare_pages_;
};

}  // namespace vost
