// `TransactionalMemory`: the page store.
//
// It owns the in-memory copy of the file header (layout and the two commit slots), the region
// allocators and the page bookkeeping over one shared page cache (`PagedCachedFile`), and offers:
// - open: `open_page_store` takes the open-time locks of the lock mode, refuses a file that is not
//   a store, creates a new file, reads and reconciles the header (`transactional_memory_new`) and
//   builds the store with its allocator state `NotLoaded` (the database then loads or rebuilds
//   the allocators);
// - pages: `allocate` (lowest region first, growing the file when no region has room),
//   `free_page`, `get_page`, `get_page_writable`, `restore_layout`; per write transaction the set
//   of pages allocated since the last commit (`UncommittedPages`) decides whether a dropped page
//   is freed at once or waits in a freed list;
// - commits: the durable header `commit` and `commit_non_durable`, with the records that keep
//   pages of non-durable commits from being reused too early;
// - the lock protocol's page-store side: header lock, reader bytes and the oldest-reader search.
//
// A new file (`initialize_new_file`) is written in two steps: the header without the magic number,
// flushed and synced; then with it, flushed again. A crash between the two leaves a file that
// the next open refuses as "Not a vost database: magic number mismatch", never a half store.
//
// Durable commit, step by step (what a crash after the step leaves):
//   1. refuse after an earlier I/O failure of the page cache (nothing changed);
//   2. shrink the allocators and a copy of the header when the policy allows (memory only);
//   3-5. write the roots and id into the secondary slot of the copy and write the header, primary
//      bit and flags unchanged (the file still names the previous commit; a torn secondary slot
//      fails its checksum and is ignored);
//   6. with two-phase, flush: every page and the new slot are synced (still the previous commit);
//   7-9. flip the primary bit, record the two-phase choice, write the header and flush (the new
//      commit once the sync returns; before it, either commit: with two-phase the new slot is
//      already durable, without it the open picks the newer intact slot);
//   10. multi-process modes: clear `provisional_primary` and write the header, not synced
//      (while it is set on disk, other processes keep reading the previous slot);
//   11. shrink the file when step 2 changed the layout (the header already names the new layout;
//      a longer file is accepted at open);
//   12-13. clear the non-durable records and install the copy as the in-memory header.
// An error in steps 5 to 11 returns at once; the in-memory header still names the previous
// commit and the caller invalidates the allocator state.
//
// Threads: one write transaction allocates, frees and commits; any number of readers call
// `get_page` and the root accessors. Locks: the state mutex (header, layout, allocators) may be
// held across page-cache calls; the mutex of the freed-page records is never held while the state
// mutex is taken; the header lock (mutex, then byte range) is taken with neither of them held.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_store/cached_file.h"
#include "page_store/flat_page_set.h"
#include "page_store/freed_page_records.h"
#include "page_store/header.h"
#include "page_store/layout.h"
#include "page_store/lock_protocol.h"
#include "page_store/page.h"
#include "page_store/region.h"
#include "vost/backend.h"
#include "vost/error.h"

namespace vost {

// How much free space at the end of the file a durable commit gives back.
enum class ShrinkPolicy : uint8_t {
  // Only when at least half of the last region is free at its end; then half of that.
  Default = 0,
  // As much as the free tail allows.
  Aggressive = 1,
  Never = 2,
};

inline constexpr uint64_t DEFAULT_REGION_SIZE = 0x100000000ULL;

struct PageStoreOptions {
  // A power of two of at least 320.
  uint32_t page_size = 4096;
  // A power of two; capped at page_size * 2^20.
  uint64_t region_size = DEFAULT_REGION_SIZE;
  uint64_t cache_bytes = uint64_t{1} << 30;
  LockMode lock_mode = LockMode::Single;
  bool allow_create = true;
  // Names the file in warnings (for example its path).
  std::string name;
  // Receives warnings (the file system refused locking); absent: they go to standard error.
  std::function<void(std::string_view)> warning;
};

// The latest commit as a reader pins it.
struct CommittedState {
  uint64_t transaction_id = 0;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  friend bool operator==(const CommittedState&, const CommittedState&) = default;
};

// The set of pages allocated since the last commit, one per write transaction. Only that
// transaction's thread uses it (one thread at a time, as the transaction itself), so it takes no
// lock: every tree level a change descends asks it whether the page is the transaction's own.
class UncommittedPages {
 public:
  UncommittedPages() = default;
  UncommittedPages(const UncommittedPages&) = delete;
  UncommittedPages& operator=(const UncommittedPages&) = delete;

  // Fatal when the page is already in the set.
  void claim_allocated_page(PageNumber page);
  [[nodiscard]] bool uncommitted(PageNumber page) const { return pages_.contains(page); }
  // Removes the page; true when it was there. The caller then frees it at once.
  [[nodiscard]] bool free_if_uncommitted(PageNumber page) { return pages_.erase(page); }
  // Empties the set and returns what it held.
  [[nodiscard]] PageSet take_uncommitted_pages();
  // Empties the set (a commit made the pages committed).
  void clear() { pages_.clear(); }

 private:
  FlatPageSet pages_;
};

class TransactionalMemory;

// A write transaction's handle on the page store: the store, the transaction's set of pages
// allocated since the last commit, and its lowest-address preference.
struct PageAllocator {
  std::shared_ptr<TransactionalMemory> memory;
  std::shared_ptr<UncommittedPages> uncommitted = std::make_shared<UncommittedPages>();
  bool lowest = false;
};

// Allocates a page of at least `size` bytes through the handle's store, then records it in the
// tracker and in the handle's set. Nothing is recorded on failure.
[[nodiscard]] std::expected<PageMut, StorageError> allocate_page(const PageAllocator& allocator,
                                                                 uint64_t size,
                                                                 PageTracker& tracker);

// Moves pages of non-durable commits into the transaction's set of pages allocated since the
// last commit, so that they count as allocated by it. Each page must be unpersisted (fatal else).
void claim_unpersisted_pages(const PageAllocator& allocator, PageSet pages);

// The byte form of a list of region allocators (their byte forms one after the other); used to
// size a new file.
[[nodiscard]] std::vector<uint8_t> serialize_allocator_state(
    std::span<const BuddyAllocator> allocators);

// Writes a brand-new store into an empty (or short) file: sized for the allocator state and
// some pages, header without the magic number flushed, then with it flushed again.
[[nodiscard]] std::expected<void, StorageError> initialize_new_file(PagedCachedFile& file,
                                                                    uint32_t page_size,
                                                                    uint64_t region_size);

// Reads the header of an existing file under the shared header lock, reconciles it with the file
// length and chooses the primary slot; when anything needed fixing (recovery flag, length,
// provisional primary) writes the reconciled header back under the exclusive header lock.
[[nodiscard]] std::expected<DatabaseHeader, DatabaseError> transactional_memory_new(
    const std::shared_ptr<PagedCachedFile>& file, std::mutex& header_mutex, LockMode mode,
    uint64_t page_size);

// Under the header lock at open: an empty file becomes a new store when creation is allowed, else
// it is refused; a non-empty file must begin with the magic number.
[[nodiscard]] std::expected<void, DatabaseError> create_or_check_file(PagedCachedFile& file,
                                                                      bool allow_create,
                                                                      uint32_t page_size,
                                                                      uint64_t region_size);

// What `open_page_store_holding_writer` leaves: the store and, in `MultiShared` mode, the writer
// byte the open took, held until the caller drops it (no other process commits meanwhile).
struct OpenedPageStore {
  std::shared_ptr<TransactionalMemory> memory;
  std::shared_ptr<WriterLockGuard> open_writer;
};

// Opens a store over `backend`, the one open path of the store (`Database::open` goes through
// it): the open-time locks of the lock mode (`acquire_open_locks`, with the single-process
// fallback and its warning to `options.warning`), the magic-number check (creating an empty file
// when allowed), the header, then the store with its allocator state `NotLoaded`. In the
// multi-process modes it finally holds byte 2^62 + 4 shared.
[[nodiscard]] std::expected<OpenedPageStore, DatabaseError> open_page_store_holding_writer(
    std::unique_ptr<StorageBackend> backend, const PageStoreOptions& options);

// `open_page_store_holding_writer` with the writer byte released at once.
[[nodiscard]] std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open_page_store(
    std::unique_ptr<StorageBackend> backend, const PageStoreOptions& options);

class TransactionalMemory {
 public:
  enum class AllocatorStateKind : uint8_t { NotLoaded, Loaded, Invalidated };

  TransactionalMemory(std::shared_ptr<PagedCachedFile> file,
                      std::shared_ptr<std::mutex> header_mutex, LockMode mode,
                      DatabaseHeader header, std::shared_ptr<WriterLockGuard> writer);
  TransactionalMemory(const TransactionalMemory&) = delete;
  TransactionalMemory& operator=(const TransactionalMemory&) = delete;

  [[nodiscard]] uint32_t page_size() const { return page_size_; }
  [[nodiscard]] LockMode lock_mode() const { return mode_; }
  [[nodiscard]] const std::shared_ptr<PagedCachedFile>& file() const { return file_; }
  [[nodiscard]] const std::shared_ptr<WriterLockGuard>& writer_guard() const { return writer_; }

  // ---- Header and latest commit -----------------------------------------------------------
  [[nodiscard]] DatabaseHeader header() const;
  [[nodiscard]] std::optional<BtreeHeader> get_data_root() const;
  [[nodiscard]] std::optional<BtreeHeader> get_system_root() const;
  // The latest commit's transaction id (a non-durable one when pending).
  [[nodiscard]] std::expected<uint64_t, StorageError> latest_commit_slot() const;
  // The primary slot's transaction id: the last durable commit.
  [[nodiscard]] std::expected<uint64_t, StorageError> latest_transaction_id() const;
  // What a new reader is pinned to. In `MultiShared` mode the header is read again from the file
  // (another process may have committed); the caller holds the header lock.
  [[nodiscard]] std::expected<CommittedState, StorageError> refresh_header_from_file();
  // `MultiShared` write start, with the writer byte held: reads the file header under the
  // exclusive header lock and, when another process has committed since this store last read it
  // (a different latest id or file length, a provisional primary left behind) or `needs_repair`
  // is set, takes it as this store's header: both caches are emptied, a provisional primary is
  // settled on disk, and the allocator state becomes `NotLoaded` for the caller to load or
  // rebuild. True when it reloaded; on an error nothing in memory has changed.
  [[nodiscard]] std::expected<bool, StorageError> reload_header_if_changed();
  [[nodiscard]] DatabaseLayout get_layout() const;
  // Whether the file length still equals the in-memory layout's.
  [[nodiscard]] std::expected<bool, StorageError> check_file_len() const;
  // Data pages the layout provides.
  [[nodiscard]] uint64_t current_file_len() const;
  void set_recovery_required(bool value);
  // Repair: takes the other commit slot as the latest commit, in memory only (the latest one
  // failed verification). Nothing is written.
  void fall_back_to_secondary_slot();
  // Writes the in-memory header and flushes the page cache, under the exclusive header lock
  // (the caller's when given).
  [[nodiscard]] std::expected<void, StorageError> write_header_and_flush(HeaderLockGuard* held);

  // ---- Allocator state ----------------------------------------------------------------------
  [[nodiscard]] AllocatorStateKind allocator_state() const;
  void invalidate_allocator_state();
  // Fresh allocators for the current layout, every data page free.
  void reset_allocators_for_repair();
  // Marks one page found in use. Damage is `Corrupted`: an order above 20, a page outside the
  // regions or past its region's end, one overlapping a page already marked.
  [[nodiscard]] std::expected<void, StorageError> mark_page_allocated(PageNumber page);
  // Replaces the allocators with a stored state (the free index and each region's allocator in
  // their byte forms) brought to the current layout, and clears `recovery_required` in memory.
  // A state that does not decode or does not fit the layout is `Corrupted` "Malformed allocator
  // state", and nothing changes.
  [[nodiscard]] std::expected<void, StorageError> load_allocator_state_bytes(
      std::span<const uint8_t> free_index, std::span<const std::span<const uint8_t>> regions);
  // The byte forms of the free index and of each region's allocator (`Loaded` only: fatal else).
  [[nodiscard]] std::pair<std::vector<uint8_t>, std::vector<std::vector<uint8_t>>>
  allocator_state_bytes() const;
  // Runs `fn` on the loaded allocators under the state mutex (fatal when not loaded).
  template <typename Fn>
  auto with_allocators(Fn&& fn) const {
    const std::lock_guard guard(state_mutex_);
    return fn(static_cast<const RegionAllocators&>(
        const_cast<TransactionalMemory*>(this)->loaded_allocators()));
  }

  // While armed, dropping it invalidates the allocator state: for a write transaction start
  // that rebuilds the allocators and may stop half-way.
  class AllocatorStateGuard {
   public:
    explicit AllocatorStateGuard(TransactionalMemory& memory) : memory_(&memory) {}
    AllocatorStateGuard(const AllocatorStateGuard&) = delete;
    AllocatorStateGuard& operator=(const AllocatorStateGuard&) = delete;
    ~AllocatorStateGuard() {
      if (memory_ != nullptr) memory_->invalidate_allocator_state();
    }
    void disarm() { memory_ = nullptr; }

   private:
    TransactionalMemory* memory_;
  };

  [[nodiscard]] bool needs_repair() const { return needs_repair_.load(); }
  void set_needs_repair(bool value) { needs_repair_.store(value); }

  // ---- Pages --------------------------------------------------------------------------------
  // A page of the smallest order k with page_size << k >= size, from the lowest region with room
  // (the lowest address of that region when `lowest`), growing the file when none has room. An
  // order no region can hold is `ValueTooLarge` with the size, before anything changes.
  [[nodiscard]] std::expected<PageMut, StorageError> allocate(uint64_t size, bool lowest);
  // Gives the page back to its region now and drops any cached copy of it; its bytes are not
  // written. The page is removed from `tracker` first.
  void free_page(PageNumber page, PageTracker& tracker);
  [[nodiscard]] std::expected<PageImpl, StorageError> get_page(PageNumber page,
                                                               ReadHint hint) const;
  // The page's current bytes as a writable buffer (from the write buffer, the read cache or the
  // file). The caller drops its own read handles of the page first.
  [[nodiscard]] std::expected<PageMut, StorageError> get_page_writable(PageNumber page);
  // Rollback: shrinks the file and the allocators back to `layout` when it is shorter.
  [[nodiscard]] std::expected<void, StorageError> restore_layout(const DatabaseLayout& layout);

  // ---- Commits ------------------------------------------------------------------------------
  [[nodiscard]] std::expected<void, StorageError> commit(std::optional<BtreeHeader> data_root,
                                                         std::optional<BtreeHeader> system_root,
                                                         uint64_t transaction_id, bool two_phase,
                                                         ShrinkPolicy shrink,
                                                         HeaderLockGuard* held = nullptr);
  // Publishes the roots in memory only (the secondary slot; nothing reaches the file) and marks
  // the pages as allocated by a commit no durable commit has yet made persistent.
  [[nodiscard]] std::expected<void, StorageError> commit_non_durable(
      std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
      uint64_t transaction_id, PageSet pages);

  // ---- Freed pages across commits -----------------------------------------------------------
  [[nodiscard]] FreedPageRecords& freed_records() { return freed_records_; }
  // Frees the page now when it is unpersisted (claiming it from the records).
  [[nodiscard]] bool free_if_unpersisted(PageNumber page, PageTracker& tracker);
  // Frees, for each pending entry with id in [from, to), the pages no durable commit ever held;
  // the others stay pending. Returns the ids visited, in order.
  [[nodiscard]] std::vector<uint64_t> release_freed_pages(uint64_t from, uint64_t to,
                                                          const PageAllocator& allocator);

  // ---- Locks --------------------------------------------------------------------------------
  [[nodiscard]] std::expected<HeaderLockGuard, StorageError> header_lock_acquire(bool exclusive);
  // Nothing when the caller's guard is given (it stays the caller's), else a new exclusive guard.
  [[nodiscard]] std::expected<std::optional<HeaderLockGuard>, StorageError>
  header_lock_acquire_exclusive(HeaderLockGuard* held);
  // Takes the reader byte of `transaction_id` shared (multi-process modes; nothing in `Single`):
  // an attempt first, then, when another process holds it exclusively for an instant (a probe),
  // a blocking request.
  [[nodiscard]] std::expected<void, StorageError> lock_transaction_id(uint64_t transaction_id);
  [[nodiscard]] std::expected<void, StorageError> unlock_transaction_id(uint64_t transaction_id);
  // The oldest transaction id still read by any process, given the oldest read in this one.
  [[nodiscard]] std::expected<std::optional<uint64_t>, StorageError> oldest_locked_transaction(
      std::optional<uint64_t> local_oldest);
  [[nodiscard]] uint64_t stored_lowest_read_id();

 private:
  // Fatal unless `Loaded`; the state mutex is held.
  RegionAllocators& loaded_allocators();
  [[nodiscard]] uint64_t offset_of(PageNumber page) const;
  // Shrinks `header`'s layout and the allocators per `policy`; true when the layout changed.
  bool try_shrink(DatabaseHeader& header, ShrinkPolicy policy);
  [[nodiscard]] std::expected<void, StorageError> write_header(const DatabaseHeader& header);

  const std::shared_ptr<PagedCachedFile> file_;
  const std::shared_ptr<std::mutex> header_mutex_;
  const LockMode mode_;
  const uint32_t page_size_;
  const uint32_t region_header_pages_;
  const uint32_t region_max_data_pages_;
  std::shared_ptr<WriterLockGuard> writer_;

  mutable std::mutex state_mutex_;
  DatabaseHeader header_;
  AllocatorStateKind allocator_kind_ = AllocatorStateKind::NotLoaded;
  std::optional<RegionAllocators> allocators_;
  bool latest_is_secondary_ = false;

  FreedPageRecords freed_records_;

  std::mutex reader_scan_mutex_;
  uint64_t lowest_read_id_ = 0;

  std::atomic<bool> needs_repair_{false};
};

}  // namespace vost
