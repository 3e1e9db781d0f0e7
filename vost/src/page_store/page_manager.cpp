/*
 * Opens the page store and drives its page-level state. Opening takes the open-time byte-range
 * locks, creates or checks the file under the header lock, and reads and if needed repairs the
 * header. Only then does it build a `TransactionalMemory` and take the opened byte.
 * `TransactionalMemory` keeps the header, with its two commit slots, and the per-region allocators
 * under `state_mutex_`; where both locks are needed, the header lock comes first. Durable commits
 * write the secondary slot and then flip which slot is primary, while non-durable ones change only
 * the in-memory secondary slot. Reader bytes let processes find the oldest transaction still being
 * read.
 */
#include "page_store/page_manager.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "fatal.h"

namespace vost {
namespace {

// The smallest order k with page_size << k >= size (0 and one page give order 0).
uint32_t order_for(uint64_t size, uint32_t page_size) {
  // Rounds up to whole pages; bit_width(pages - 1) is then the smallest k with 2^k >= pages. With
  // 4096-byte pages, 12289 bytes is 4 pages and bit_width(3) = 2. 16385 bytes is 5 pages and
  // bit_width(4) = 3.
  const uint64_t pages = size / page_size + (size % page_size != 0 ? 1 : 0);
  if (pages <= 1) return 0;
  return static_cast<uint32_t>(std::bit_width(pages - 1));
}

AllocatorLayout allocator_layout_of(const DatabaseLayout& layout) {
  AllocatorLayout result;
  result.full_region_pages = layout.full_region_layout.num_pages;
  result.num_full_regions = layout.num_full_regions;
  if (layout.trailing_region.has_value()) {
    result.trailing_region_pages = layout.trailing_region->num_pages;
  }
  return result;
}

StorageError order_too_large(PageNumber page) {
  return StorageError::corrupted("Page " + to_string(page) +
                                 " has order greater than the maximum of " +
                                 std::to_string(MAX_PAGE_ORDER));
}

StorageError open_error_as_storage(const DatabaseError& error) {
  // Storage errors pass through unchanged. Any other open error becomes a corruption error that
  // carries its text.
  if (error.kind() == DatabaseError::Kind::Storage) return error.storage_error();
  return StorageError::corrupted(to_string(error));
}

std::expected<void, StorageError> lock_range_check(uint64_t transaction_id) {
  // The reader byte READER_LOCK_BASE + id must stay within the lock space. With this limit, the
  // highest allowed id maps to byte 2^63 - 1.
  if (transaction_id >= READER_LOCK_ID_LIMIT) {
    return std::unexpected(StorageError::corrupted("transaction id " +
                                                   std::to_string(transaction_id) +
                                                   " is outside the multi-process lock range"));
  }
  return {};
}

// Header writes go straight to the file in the multi-process modes, where other processes read
// it from there.
bool header_direct(LockMode mode) { return mode != LockMode::Single; }

}  // namespace

// ---- UncommittedPages ---------------------------------------------------------------------

void UncommittedPages::claim_allocated_page(PageNumber page) {
  // Claiming a page that is already in the uncommitted set is fatal.
  fatal_assert(pages_.insert(page), "page not yet allocated");
}

PageSet UncommittedPages::take_uncommitted_pages() {
  PageSet result;
  result.reserve(pages_.size());
  pages_.for_each([&](PageNumber page) { result.insert(page); });
  // The set is emptied here, so a second call returns nothing.
  pages_.clear();
  return result;
}

std::expected<PageMut, StorageError> allocate_page(const PageAllocator& allocator, uint64_t size,
                                                   PageTracker& tracker) {
  // Nothing is recorded when the allocation fails. A page that was handed out goes into the
  // tracker first and is then claimed as uncommitted.
  auto page = allocator.memory->allocate(size, allocator.lowest);
  if (!page) return std::unexpected(page.error());
  tracker.insert(page->page_number());
  allocator.uncommitted->claim_allocated_page(page->page_number());
  return page;
}

void claim_unpersisted_pages(const PageAllocator& allocator, PageSet pages) {
  for (const PageNumber page : pages) {
    // Each page must be claimable from the freed records as unpersisted, or the call is fatal. It
    // then becomes an uncommitted page of this allocator.
    fatal_assert(allocator.memory->freed_records().claim_unpersisted(page),
                 "self.mem.claim_unpersisted(page)");
    allocator.uncommitted->claim_allocated_page(page);
  }
}

// ---- Creating and opening -----------------------------------------------------------------

std::vector<uint8_t> serialize_allocator_state(std::span<const BuddyAllocator> allocators) {
  std::vector<uint8_t> out;
  for (const BuddyAllocator& allocator : allocators) {
    // The per-region forms are joined with no separator or count.
    const std::vector<uint8_t> form = allocator.to_vec();
    out.insert(out.end(), form.begin(), form.end());
  }
  return out;
}

std::expected<void, StorageError> initialize_new_file(PagedCachedFile& file, uint32_t page_size,
                                                      uint64_t region_size) {
  // Room for the allocator state of a small file, and some pages.
  const std::vector<BuddyAllocator> estimate(21, BuddyAllocator(1000, 1000));
  const uint64_t state_bytes = serialize_allocator_state(estimate).size();
  const uint64_t state_pages = state_bytes / page_size + (state_bytes % page_size != 0 ? 1 : 0);
  const uint64_t desired =
      state_pages * page_size + std::max<uint64_t>(uint64_t{10} * page_size, 65536);
  const uint64_t page_capacity = region_size / page_size;
  // Fatal when the region size is smaller than one page or gives more than MAX_PAGES_PER_REGION
  // pages.
  fatal_assert(page_capacity > 0 && page_capacity <= MAX_PAGES_PER_REGION,
               "pages per region fit u32");
  const DatabaseLayout layout =
      database_layout_calculate(desired, static_cast<uint32_t>(page_capacity), 0, page_size);

  auto len = file.raw_file_len();
  if (!len) return std::unexpected(len.error());
  // A file that is already long enough is not shortened.
  if (*len < database_layout_len(layout)) {
    if (auto resized = file.resize(database_layout_len(layout)); !resized) return resized;
  }
  const DatabaseHeader header = new_database_header(layout);
  // The header goes out twice: first without the magic number, flushed, then with it. A file that
  // shows the magic number therefore had the rest of its header flushed first.
  for (const bool with_magic : {false, true}) {
    {
      const auto bytes = encode_database_header(header, with_magic);
      auto region = file.cached_write(0, DB_HEADER_SIZE, true);
      if (!region) return std::unexpected(region.error());
      std::memcpy(region->bytes_mut().data(), bytes.data(), bytes.size());
    }
    if (auto flushed = file.flush(); !flushed) return flushed;
  }
  return {};
}

std::expected<DatabaseHeader, DatabaseError> transactional_memory_new(
    const std::shared_ptr<PagedCachedFile>& file, std::mutex& header_mutex, LockMode mode,
    uint64_t page_size) {
  fatal_assert(page_size <= UINT32_MAX, "page size fits u32");
  std::expected<DatabaseHeader, DatabaseError> read = std::unexpected(StorageError::previous_io());
  {
    // The header is read under the shared header lock. The lock is released at the end of the
    // block, before the file length is taken.
    auto lock = header_lock_acquire(file, header_mutex, mode, false);
    if (!lock) return std::unexpected(DatabaseError(lock.error()));
    read = read_header(*file, static_cast<uint32_t>(page_size));
  }
  if (!read) return std::unexpected(read.error());
  auto file_len = file->raw_file_len();
  if (!file_len) return std::unexpected(DatabaseError(file_len.error()));

  // With `recovery_required` the stored layout is not trusted (it may describe no region at all).
  const bool needs_fixup = read->recovery_required || read->provisional_primary ||
                           database_layout_len(read->layout()) != *file_len;
  auto header = validate_layout_against_file(std::move(*read), *file_len);
  if (!header) return std::unexpected(DatabaseError(header.error()));

  // Repair rewrites the header under the exclusive header lock, which is taken only here because a
  // plain open needs only the shared one.
  if (needs_fixup) {
    auto lock = header_lock_acquire(file, header_mutex, mode, true);
    if (!lock) return std::unexpected(DatabaseError(lock.error()));
    if (header->provisional_primary) {
      // A provisional flip is treated as complete: the file is flushed before the flag is cleared
      // and the header is rewritten.
      if (auto flushed = file->flush(); !flushed) return std::unexpected(flushed.error());
      header->provisional_primary = false;
    }
    if (auto written = write_header(*file, *header, header_direct(mode)); !written) {
      return std::unexpected(written.error());
    }
    if (auto flushed = file->flush(); !flushed) return std::unexpected(flushed.error());
  }
  // With or without repair, the layout must now describe exactly the file's length.
  fatal_assert(database_layout_len(header->layout()) == *file_len,
               "reconciled layout length equals the file length");
  return std::move(*header);
}

std::expected<void, DatabaseError> create_or_check_file(PagedCachedFile& file, bool allow_create,
                                                        uint32_t page_size, uint64_t region_size) {
  auto len = file.raw_file_len();
  if (!len) return std::unexpected(DatabaseError(len.error()));
  if (*len == 0) {
    if (!allow_create) {
      return std::unexpected(DatabaseError(StorageError::io(IoError::custom(
          IoErrorKind::InvalidData,
          "Database file is empty and creating a new database was not requested"))));
    }
    if (auto made = initialize_new_file(file, page_size, region_size); !made) {
      return std::unexpected(DatabaseError(made.error()));
    }
  } else {
    std::array<uint8_t, MAGICNUMBER.size()> magic{};
    // A file shorter than the magic number fails the match without being read.
    bool matches = *len >= magic.size();
    if (matches) {
      if (auto read = file.checked_read(0, magic); !read) {
        return std::unexpected(DatabaseError(read.error()));
      }
      matches = magic == MAGICNUMBER;
    }
    if (!matches) {
      return std::unexpected(DatabaseError(StorageError::io(IoError::custom(
          IoErrorKind::InvalidData, "Not a vost database: magic number mismatch"))));
    }
  }
  return {};
}

std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open_page_store(
    std::unique_ptr<StorageBackend> backend, const PageStoreOptions& options) {
  // Only the memory is returned, so the `open_writer` guard is dropped here, which releases a
  // `MultiShared` opener's writer byte.
  auto opened = open_page_store_holding_writer(std::move(backend), options);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->memory);
}

std::expected<OpenedPageStore, DatabaseError> open_page_store_holding_writer(
    std::unique_ptr<StorageBackend> backend, const PageStoreOptions& options) {
  const uint32_t page_size = options.page_size;
  fatal_assert(std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE,
               "page size is a power of two of at least 320");
  fatal_assert(std::has_single_bit(options.region_size) && options.region_size >= page_size,
               "region size is a power of two of at least a page");
  // Caps the region size so that a region holds at most MAX_PAGES_PER_REGION pages.
  const uint64_t region_size =
      std::min(options.region_size, uint64_t{page_size} * MAX_PAGES_PER_REGION);

  auto file = std::make_shared<PagedCachedFile>(std::move(backend), page_size, options.cache_bytes);
  // Called only when `Single` mode found no file locking. The message goes to `options.warning` if
  // one is set, else to standard error.
  const auto warn_unlocked = [&options] {
    const std::string message =
        "file locking is not supported for " +
        (options.name.empty() ? std::string("the database file") : options.name) +
        "; opened without a lock, so another process could open it too";
    if (options.warning) {
      options.warning(message);
    } else {
      warn_on_stderr(message);
    }
  };
  // The open-time locks come before the header lock and before any read of the file's contents.
  auto locks = acquire_open_locks(file, options.lock_mode, warn_unlocked);
  if (!locks) return std::unexpected(locks.error());
  auto header_mutex = std::make_shared<std::mutex>();
  {
    // The header lock is exclusive only when the file may be created and so written. The block
    // ends before `transactional_memory_new` takes the header lock itself.
    auto lock = header_lock_acquire(file, *header_mutex, options.lock_mode, options.allow_create);
    if (!lock) return std::unexpected(DatabaseError(lock.error()));
    if (auto checked = create_or_check_file(*file, options.allow_create, page_size, region_size);
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  auto header = transactional_memory_new(file, *header_mutex, options.lock_mode, page_size);
  if (!header) return std::unexpected(header.error());
  auto memory = std::make_shared<TransactionalMemory>(file, header_mutex, options.lock_mode,
                                                      std::move(*header), locks->writer);
  if (options.lock_mode != LockMode::Single) {
    // The opened byte is taken shared only once the store is built. An error here drops the new
    // `TransactionalMemory`.
    if (auto held = file->lock_shared(LockRange::byte(OPENED_LOCK_BYTE)); !held) {
      return std::unexpected(DatabaseError(held.error()));
    }
  }
  // The caller receives `open_writer`; in `MultiShared` mode the writer byte stays locked until
  // that guard is dropped.
  return OpenedPageStore{std::move(memory), std::move(locks->open_writer)};
}

// ---- TransactionalMemory: header ----------------------------------------------------------

TransactionalMemory::TransactionalMemory(std::shared_ptr<PagedCachedFile> file,
                                         std::shared_ptr<std::mutex> header_mutex, LockMode mode,
                                         DatabaseHeader header,
                                         std::shared_ptr<WriterLockGuard> writer)
    : file_(std::move(file)),
      header_mutex_(std::move(header_mutex)),
      mode_(mode),
      page_size_(header.page_size),
      region_header_pages_(header.region_header_pages),
      region_max_data_pages_(header.region_max_data_pages),
      writer_(std::move(writer)),
      header_(std::move(header)) {}

DatabaseHeader TransactionalMemory::header() const {
  const std::lock_guard guard(state_mutex_);
  return header_;
}

std::optional<BtreeHeader> TransactionalMemory::get_data_root() const {
  const std::lock_guard guard(state_mutex_);
  // After a non-durable commit, the newest commit is in the secondary slot. With `primary` 0 and
  // `latest_is_secondary_` set, slot 1 is read.
  return header_.slots[header_.primary ^ (latest_is_secondary_ ? 1 : 0)].data_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_system_root() const {
  const std::lock_guard guard(state_mutex_);
  return header_.slots[header_.primary ^ (latest_is_secondary_ ? 1 : 0)].system_root;
}

std::expected<uint64_t, StorageError> TransactionalMemory::latest_commit_slot() const {
  const std::lock_guard guard(state_mutex_);
  return header_.slots[header_.primary ^ (latest_is_secondary_ ? 1 : 0)].transaction_id;
}

std::expected<uint64_t, StorageError> TransactionalMemory::latest_transaction_id() const {
  const std::lock_guard guard(state_mutex_);
  // Always reads the primary slot, the last durable commit, whereas `latest_commit_slot` includes
  // non-durable ones.
  return header_.primary_slot().transaction_id;
}

std::expected<CommittedState, StorageError> TransactionalMemory::refresh_header_from_file() {
  // Outside `MultiShared` mode, the open locks keep every other process from committing, so the
  // in-memory latest slot is current.
  if (mode_ != LockMode::MultiShared) {
    const std::lock_guard guard(state_mutex_);
    const CommitSlot& slot = header_.slots[header_.primary ^ (latest_is_secondary_ ? 1 : 0)];
    return CommittedState{slot.transaction_id, slot.data_root, slot.system_root};
  }
  auto read = read_header(*file_, page_size_);
  if (!read) return std::unexpected(open_error_as_storage(read.error()));
  if (read->primary_checksum_mismatch()) {
    return std::unexpected(StorageError::corrupted("Primary commit slot is corrupted"));
  }
  // While a flip is provisional, the slot that was primary before it is used. With `primary` 1 and
  // the flag set, slot 0 is read.
  const CommitSlot& slot = read->slots[read->primary ^ (read->provisional_primary ? 1 : 0)];
  file_->refresh_cached_transaction_id(slot.transaction_id);
  return CommittedState{slot.transaction_id, slot.data_root, slot.system_root};
}

std::expected<bool, StorageError> TransactionalMemory::reload_header_if_changed() {
  // The exclusive header lock is held for the whole reload, including the rewrite of a provisional
  // header.
  auto lock = header_lock_acquire(true);
  if (!lock) return std::unexpected(lock.error());
  auto read = read_header(*file_, page_size_);
  if (!read) return std::unexpected(open_error_as_storage(read.error()));
  auto file_len = file_->raw_file_len();
  if (!file_len) return std::unexpected(file_len.error());
  const bool provisional = read->provisional_primary;
  auto header = validate_layout_against_file(std::move(*read), *file_len);
  if (!header) return std::unexpected(header.error());
  auto latest = latest_transaction_id();
  if (!latest) return std::unexpected(latest.error());
  // The header counts as unchanged when there is no provisional flip, no pending repair, the same
  // durable transaction id and the same file length; then nothing is reloaded.
  if (!provisional && !needs_repair() && header->primary_slot().transaction_id == *latest &&
      *file_len == database_layout_len(get_layout())) {
    return false;
  }
  // The clears below would discard committed pages still held only in the write buffer, so their
  // presence is fatal.
  fatal_assert(!file_->has_committed_pages_buffered(),
               "!self.storage.has_committed_pages_buffered()");
  // Both caches may hold bytes that another process has since replaced, so they are emptied.
  file_->clear_write_buffer();
  file_->clear_read_cache();
  if (provisional) {
    // The committer died between its synced flip and clearing the flag: its commit is durable.
    header->provisional_primary = false;
    if (auto written = write_header(*header); !written) return std::unexpected(written.error());
  }
  file_->set_cached_transaction_id(header->primary_slot().transaction_id);
  freed_records_.clear();
  // `state_mutex_` is taken only now because `latest_transaction_id` and `get_layout` above lock
  // it themselves.
  const std::lock_guard guard(state_mutex_);
  header_ = std::move(*header);
  latest_is_secondary_ = false;
  allocators_.reset();
  // The allocator state must be loaded again before any allocation, since `loaded_allocators` is
  // fatal on NotLoaded.
  allocator_kind_ = AllocatorStateKind::NotLoaded;
  return true;
}

DatabaseLayout TransactionalMemory::get_layout() const {
  const std::lock_guard guard(state_mutex_);
  return header_.layout();
}

std::expected<bool, StorageError> TransactionalMemory::check_file_len() const {
  auto len = file_->raw_file_len();
  if (!len) return std::unexpected(len.error());
  return *len == database_layout_len(get_layout());
}

uint64_t TransactionalMemory::current_file_len() const { return get_layout().usable_pages(); }

void TransactionalMemory::set_recovery_required(bool value) {
  const std::lock_guard guard(state_mutex_);
  header_.recovery_required = value;
}

void TransactionalMemory::fall_back_to_secondary_slot() {
  const std::lock_guard guard(state_mutex_);
  // Swaps which slot is primary; the latest state is then read from the new primary.
  header_.primary ^= 1;
  latest_is_secondary_ = false;
}

std::expected<void, StorageError> TransactionalMemory::write_header(const DatabaseHeader& header) {
  return vost::write_header(*file_, header, header_direct(mode_));
}

std::expected<void, StorageError> TransactionalMemory::write_header_and_flush(
    HeaderLockGuard* held) {
  // The header lock is taken before `state_mutex_`, the order used where both are held. With
  // `held` set, no new lock is taken.
  auto lock = header_lock_acquire_exclusive(held);
  if (!lock) return std::unexpected(lock.error());
  const std::lock_guard guard(state_mutex_);
  if (auto written = write_header(header_); !written) return written;
  return file_->flush();
}

// ---- TransactionalMemory: allocator state -------------------------------------------------

RegionAllocators& TransactionalMemory::loaded_allocators() {
  // Callers hold `state_mutex_`. Anything but Loaded is fatal, and the message tells NotLoaded
  // apart from Invalidated.
  switch (allocator_kind_) {
    case AllocatorStateKind::NotLoaded:
      fatal("allocator state has not been loaded yet");
    case AllocatorStateKind::Invalidated:
      fatal("allocator state has been invalidated");
    case AllocatorStateKind::Loaded:
      break;
  }
  return *allocators_;
}

TransactionalMemory::AllocatorStateKind TransactionalMemory::allocator_state() const {
  const std::lock_guard guard(state_mutex_);
  return allocator_kind_;
}

void TransactionalMemory::invalidate_allocator_state() {
  const std::lock_guard guard(state_mutex_);
  allocators_.reset();
  allocator_kind_ = AllocatorStateKind::Invalidated;
}

void TransactionalMemory::reset_allocators_for_repair() {
  const std::lock_guard guard(state_mutex_);
  // Replaces the allocators with ones built from the current layout alone and marks them Loaded.
  allocators_.emplace(allocator_layout_of(header_.layout()));
  allocator_kind_ = AllocatorStateKind::Loaded;
}

std::expected<void, StorageError> TransactionalMemory::mark_page_allocated(PageNumber page) {
  // The order is checked before the lock is taken and before any shift uses it.
  if (page.page_order > MAX_PAGE_ORDER) return std::unexpected(order_too_large(page));
  const std::lock_guard guard(state_mutex_);
  const DatabaseLayout layout = header_.layout();
  if (page.region >= layout.num_regions()) {
    return std::unexpected(StorageError::corrupted(
        "Page " + to_string(page) + " is in region " + std::to_string(page.region) +
        ", but the database has " + std::to_string(layout.num_regions()) + " region(s)"));
  }
  const uint32_t region_pages = layout.region_layout(page.region).num_pages;
  // A page covers [index << order, (index + 1) << order) of its region. Index 3 at order 2 ends at
  // page 16, so it is rejected in a 15-page region.
  if ((uint64_t{page.page_index} + 1) << page.page_order > region_pages) {
    return std::unexpected(StorageError::corrupted("Page " + to_string(page) +
                                                   " extends past the end of its region, which "
                                                   "has " +
                                                   std::to_string(region_pages) + " pages"));
  }
  if (!loaded_allocators().record_alloc(page.region, page.page_index, page.page_order)) {
    return std::unexpected(StorageError::corrupted("Page " + to_string(page) +
                                                   " overlaps a page that is already allocated"));
  }
  return {};
}

std::expected<void, StorageError> TransactionalMemory::load_allocator_state_bytes(
    std::span<const uint8_t> free_index, std::span<const std::span<const uint8_t>> regions) {
  const auto malformed = [] { return StorageError::corrupted("Malformed allocator state"); };
  // Every part is parsed before `state_mutex_` is taken. A malformed part, or a state that does
  // not fit the current layout, gives the same corruption error.
  auto index = RegionFreeIndex::from_bytes(free_index);
  if (!index) return std::unexpected(malformed());
  std::vector<BuddyAllocator> allocators;
  allocators.reserve(regions.size());
  for (const auto bytes : regions) {
    auto allocator = BuddyAllocator::from_bytes(bytes);
    if (!allocator) return std::unexpected(malformed());
    allocators.push_back(std::move(*allocator));
  }
  const std::lock_guard guard(state_mutex_);
  const DatabaseLayout layout = header_.layout();
  auto state = RegionAllocators::from_parts(std::move(*index), std::move(allocators),
                                            layout.full_region_layout.num_pages);
  if (!state || !state->resize_to(allocator_layout_of(layout))) return std::unexpected(malformed());
  allocators_ = std::move(*state);
  allocator_kind_ = AllocatorStateKind::Loaded;
  header_.recovery_required = false;
  return {};
}

std::pair<std::vector<uint8_t>, std::vector<std::vector<uint8_t>>>
TransactionalMemory::allocator_state_bytes() const {
  // Yields the free index's bytes, then one byte vector per region in region order.
  return with_allocators([](const RegionAllocators& allocators) {
    std::vector<std::vector<uint8_t>> regions;
    for (const BuddyAllocator& allocator : allocators.allocators()) {
      regions.push_back(allocator.to_vec());
    }
    return std::pair(allocators.free_index().to_vec(), std::move(regions));
  });
}

// ---- TransactionalMemory: pages -----------------------------------------------------------

uint64_t TransactionalMemory::offset_of(PageNumber page) const {
  return page_offset(page, page_size_, region_header_pages_, region_max_data_pages_);
}

std::expected<PageMut, StorageError> TransactionalMemory::allocate(uint64_t size, bool lowest) {
  // The order is computed before the lock is taken. With 4096-byte pages, 10000 bytes is 3 pages,
  // which gives order 2, a 16384-byte page.
  const uint32_t order = order_for(size, page_size_);
  const std::lock_guard guard(state_mutex_);
  RegionAllocators& allocators = loaded_allocators();
  // No region can ever hold a larger page: growing the file would not help.
  if (order > allocators.max_order()) return std::unexpected(StorageError::value_too_large(size));
  const auto k = static_cast<uint8_t>(order);

  // When no region has room, the file grows and the allocators follow it. Eight rounds without
  // success are fatal.
  std::optional<RegionPage> found = allocators.alloc(k, lowest);
  // Each growth adds at least one region's worth of room for the request when the region size is
  // a power of two; a stored odd region size may need another round.
  for (int round = 0; !found; ++round) {
    if (round == 8) fatal("allocation failed after growing the file");
    const DatabaseLayout layout = header_.layout();
    const uint64_t req = uint64_t{page_size_} << k;
    const uint64_t n = layout.full_region_layout.num_pages;
    const uint64_t f = layout.num_full_regions;
    const uint64_t t = layout.trailing_region.has_value() ? layout.trailing_region->num_pages : 0;
    uint64_t desired = 0;
    // With only a trailing region, its size at least doubles and gains room for at least two
    // requests. For 32 pages of 4096 bytes and an order-5 request, the target is max(262144,
    // 131072 + 262144) = 393216 bytes.
    if (f == 0) {
      const uint64_t cur = t * page_size_;
      desired = std::max(2 * cur, cur + 2 * req);
    } else if (t == 0) {
      // With only full regions, one more full region is added.
      desired = (f + 1) * n * page_size_;
    } else {
      // Two more full regions are asked for when twice the request is at least the room left to
      // fill the trailing region. With 1024-page regions, 1000 trailing pages and an order-5
      // request of 131072 bytes, 262144 >= 24 * 4096, so the target is f + 2.
      desired = (2 * req >= (n - t) * page_size_ ? f + 2 : f + 1) * n * page_size_;
    }
    const DatabaseLayout grown = database_layout_calculate(
        desired, layout.full_region_layout.num_pages, region_header_pages_, page_size_);
    fatal_assert(database_layout_len(grown) >= database_layout_len(layout),
                 "new_layout.len() >= layout.len()");
    if (auto resized = file_->resize(database_layout_len(grown)); !resized) {
      return std::unexpected(resized.error());
    }
    // The new length is synced before the allocators and the layout are changed to use it.
    if (auto synced = file_->checked_sync(); !synced) return std::unexpected(synced.error());
    fatal_assert(allocators.resize_to(allocator_layout_of(grown)),
                 "allocators follow the grown layout");
    header_.set_layout(grown);
    found = allocators.alloc(k, lowest);
  }
  const PageNumber page{found->region, found->index, k};
  auto buffer = file_->cached_write(offset_of(page), uint64_t{page_size_} << k, true);
  if (!buffer) return std::unexpected(buffer.error());
  return PageMut(std::move(*buffer), page);
}

void TransactionalMemory::free_page(PageNumber page, PageTracker& tracker) {
  // The tracker is updated before `state_mutex_` is taken, since it has its own lock.
  tracker.remove(page);
  const std::lock_guard guard(state_mutex_);
  // A page outside the regions cannot have been handed out; the allocators ignore it.
  (void)loaded_allocators().free(page.region, page.page_index, page.page_order);
  // The freed page's cached bytes, and any pending write at its offset, are dropped so that
  // neither outlives the free.
  const uint64_t offset = offset_of(page);
  file_->invalidate_cache(offset, page_length(page, page_size_));
  file_->cancel_pending_write(offset);
}

std::expected<PageImpl, StorageError> TransactionalMemory::get_page(PageNumber page,
                                                                    ReadHint hint) const {
  // An order above MAX_PAGE_ORDER is refused before its offset or length is computed.
  if (page.page_order > MAX_PAGE_ORDER) return std::unexpected(order_too_large(page));
  auto buffer = file_->cached_read(offset_of(page), page_length(page, page_size_), hint);
  if (!buffer) return std::unexpected(buffer.error());
  return PageImpl(std::move(*buffer), page);
}

std::expected<PageMut, StorageError> TransactionalMemory::get_page_writable(PageNumber page) {
  if (page.page_order > MAX_PAGE_ORDER) return std::unexpected(order_too_large(page));
  auto buffer = file_->cached_write(offset_of(page), page_length(page, page_size_), false);
  if (!buffer) return std::unexpected(buffer.error());
  return PageMut(std::move(*buffer), page);
}

std::expected<void, StorageError> TransactionalMemory::restore_layout(
    const DatabaseLayout& layout) {
  const std::lock_guard guard(state_mutex_);
  // Only a shorter layout is applied. An equal or longer one leaves the file, allocators and
  // header as they are.
  if (database_layout_len(layout) < database_layout_len(header_.layout())) {
    if (auto resized = file_->resize(database_layout_len(layout)); !resized) return resized;
    fatal_assert(loaded_allocators().resize_to(allocator_layout_of(layout)),
                 "pages past the restored layout are free");
    header_.set_layout(layout);
  }
  return {};
}

// ---- TransactionalMemory: commits ---------------------------------------------------------

bool TransactionalMemory::try_shrink(DatabaseHeader& header, ShrinkPolicy policy) {
  // Works on the header copy passed in, but resizes the shared allocators at once. The caller
  // holds `state_mutex_`.
  RegionAllocators& allocators = loaded_allocators();
  bool changed = false;
  while (true) {
    const DatabaseLayout layout = header.layout();
    const uint32_t regions = layout.num_regions();
    const uint32_t last = regions - 1;
    const uint32_t region_pages = layout.region_layout(last).num_pages;
    const uint32_t free_tail = allocators.allocators()[last].trailing_free_pages();
    if (free_tail == 0) break;
    // `Default` shrinks only when at least half of the last region is free at its end.
    if (policy == ShrinkPolicy::Default && free_tail < region_pages / 2) break;
    uint32_t release = 0;
    // A wholly free last region is removed entirely when another region remains. Otherwise
    // `Aggressive` keeps one page, and `Default` releases half the free tail: with 1000 pages and
    // 600 free at the end, it releases 300.
    if (regions >= 2 && free_tail == region_pages) {
      release = region_pages;
    } else if (policy == ShrinkPolicy::Aggressive) {
      release = std::min(free_tail, region_pages - 1);
    } else {
      release = free_tail / 2;
    }
    if (release == 0) break;

    DatabaseLayout shrunk = layout;
    if (layout.trailing_region.has_value()) {
      fatal_assert(release <= layout.trailing_region->num_pages, "pages <= trailing.num_pages");
      const uint32_t left = layout.trailing_region->num_pages - release;
      if (left == 0) {
        shrunk.trailing_region.reset();
      } else {
        shrunk.trailing_region->num_pages = left;
      }
    } else {
      // Without a trailing region, the last full region loses `release` pages and what remains
      // becomes the trailing region. Three full 1024-page regions releasing 300 pages become two
      // full regions and a 724-page trailing one.
      shrunk.num_full_regions -= 1;
      const uint32_t left = layout.full_region_layout.num_pages - release;
      if (left != 0) {
        shrunk.trailing_region =
            RegionLayout{left, layout.full_region_layout.header_pages, page_size_};
      }
    }
    fatal_assert(allocators.resize_to(allocator_layout_of(shrunk)), "the released tail is free");
    fatal_assert(database_layout_len(shrunk) < database_layout_len(layout),
                 "new_layout.len() < layout.len()");
    header.set_layout(shrunk);
    changed = true;
    // Only `Aggressive` loops, and it keeps releasing until a step finds nothing to free.
    if (policy != ShrinkPolicy::Aggressive) break;
  }
  return changed;
}

std::expected<void, StorageError> TransactionalMemory::commit(
    std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
    uint64_t transaction_id, bool two_phase, ShrinkPolicy shrink, HeaderLockGuard* held) {
  // A page cache that has already failed refuses the commit before any header change.
  if (file_->io_failed()) return std::unexpected(file_->failure());
  DatabaseHeader header;
  bool shrunk = false;
  {
    const std::lock_guard guard(state_mutex_);
    // The header is copied, and shrunk, under `state_mutex_`. The writes below work on the copy,
    // which replaces `header_` only after they succeed.
    header = header_;
    if (shrink != ShrinkPolicy::Never) shrunk = try_shrink(header, shrink);
  }
  if (transaction_id <= header.primary_slot().transaction_id) {
    fatal("commit transaction id not newer than the primary slot's");
  }
  const uint64_t previous_secondary_id = header.secondary_slot().transaction_id;
  // The new roots go into the secondary slot, which leaves the primary slot's durable commit
  // intact until the flip.
  CommitSlot& slot = header.secondary_slot();
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  slot.verbatim.reset();

  // Each write takes the exclusive header lock for itself and releases it afterwards. When `held`
  // is set, no lock is taken.
  const auto write_locked = [&]() -> std::expected<void, StorageError> {
    auto lock = header_lock_acquire_exclusive(held);
    if (!lock) return std::unexpected(lock.error());
    return write_header(header);
  };
  if (auto written = write_locked(); !written) return written;
  // With `two_phase`, the new slot and everything written before it are flushed before any header
  // names that slot primary.
  if (two_phase) {
    if (auto flushed = file_->flush(); !flushed) return flushed;
  }
  header.primary ^= 1;
  header.two_phase_commit = two_phase;
  // In the multi-process modes, the flipped header is first marked provisional. Readers that see
  // the flag use the previous primary slot, and a reload that finds it completes the header.
  header.provisional_primary = mode_ != LockMode::Single;
  if (auto written = write_locked(); !written) return written;
  if (auto flushed = file_->flush(); !flushed) return flushed;
  if (mode_ != LockMode::Single) {
    // The flag is cleared with a plain write that is not flushed here.
    header.provisional_primary = false;
    auto lock = header_lock_acquire_exclusive(held);
    if (!lock) return std::unexpected(lock.error());
    if (auto written = write_header(header); !written) return written;
    if (mode_ == LockMode::MultiShared) file_->set_cached_transaction_id(transaction_id);
  }
  // The file is cut to the shrunk layout only after a header with that layout has been flushed.
  if (shrunk) {
    if (auto resized = file_->resize(database_layout_len(header.layout())); !resized) {
      return resized;
    }
  }
  freed_records_.clear();
  const std::lock_guard guard(state_mutex_);
  // Any change to the secondary slot of `header_` since the copy was taken, such as one made by
  // `commit_non_durable`, is fatal.
  fatal_assert(header_.secondary_slot().transaction_id == previous_secondary_id,
               "secondary slot unchanged during the commit");
  header_ = std::move(header);
  latest_is_secondary_ = false;
  return {};
}

std::expected<void, StorageError> TransactionalMemory::commit_non_durable(
    std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
    uint64_t transaction_id, PageSet pages) {
  if (file_->io_failed()) return std::unexpected(file_->failure());
  // Nothing is written to the file here. Freed pages are recorded as unpersisted, and buffered
  // writes are marked as holding committed pages, which `reload_header_if_changed` refuses to
  // drop.
  freed_records_.add_unpersisted(pages);
  if (file_->write_buffer_bytes() > 0) file_->set_committed_pages_buffered();
  const std::lock_guard guard(state_mutex_);
  fatal_assert(header_.primary <= 1, "primary slot index is 0 or 1");
  // Only the in-memory secondary slot changes. The primary keeps the last durable commit, and
  // `latest_is_secondary_` points readers of the latest roots at this slot.
  CommitSlot& slot = header_.secondary_slot();
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  slot.verbatim.reset();
  latest_is_secondary_ = true;
  return {};
}

// ---- TransactionalMemory: freed pages across commits --------------------------------------

bool TransactionalMemory::free_if_unpersisted(PageNumber page, PageTracker& tracker) {
  // Only a page still recorded as unpersisted is freed at once. Otherwise nothing happens and
  // false is returned.
  const bool claimed = freed_records_.claim_unpersisted(page);
  if (claimed) free_page(page, tracker);
  return claimed;
}

std::vector<uint64_t> TransactionalMemory::release_freed_pages(uint64_t from, uint64_t to,
                                                               const PageAllocator& allocator) {
  std::vector<uint64_t> visited;
  // A NotTracking tracker records nothing, so the frees here are charged to no transaction.
  PageTracker inactive(PageTracker::State::NotTracking);
  for (auto& [id, pages] : freed_records_.pending_in(from, to)) {
    std::vector<PageNumber> kept;
    for (const PageNumber page : pages) {
      // Each page claimable as unpersisted is freed now. The rest are kept under the same id, and
      // every visited id is returned.
      if (freed_records_.claim_unpersisted(page)) {
        allocator.memory->free_page(page, inactive);
      } else {
        kept.push_back(page);
      }
    }
    freed_records_.set_pending(id, std::move(kept));
    visited.push_back(id);
  }
  return visited;
}

// ---- TransactionalMemory: locks -----------------------------------------------------------

std::expected<HeaderLockGuard, StorageError> TransactionalMemory::header_lock_acquire(
    bool exclusive) {
  return vost::header_lock_acquire(file_, *header_mutex_, mode_, exclusive);
}

std::expected<std::optional<HeaderLockGuard>, StorageError>
TransactionalMemory::header_lock_acquire_exclusive(HeaderLockGuard* held) {
  // With `held` set the caller already holds the header lock, so an empty optional is returned and
  // nothing is locked or released.
  if (held != nullptr) return std::optional<HeaderLockGuard>();
  auto lock = header_lock_acquire(true);
  if (!lock) return std::unexpected(lock.error());
  return std::optional<HeaderLockGuard>(std::move(*lock));
}

std::expected<void, StorageError> TransactionalMemory::lock_transaction_id(
    uint64_t transaction_id) {
  // `Single` mode takes no reader bytes, because its exclusive open locks already cover them.
  if (mode_ == LockMode::Single) return {};
  if (auto in_range = lock_range_check(transaction_id); !in_range) return in_range;
  if (file_->io_failed()) return std::unexpected(file_->failure());
  const LockRange byte = LockRange::byte(READER_LOCK_BASE + transaction_id);
  // A non-blocking shared attempt comes first. Only when it is refused does the call block, after
  // checking again that the page cache has not failed.
  auto taken = file_->try_lock_shared(byte);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return {};
  if (file_->io_failed()) return std::unexpected(file_->failure());
  return file_->lock_shared(byte);
}

std::expected<void, StorageError> TransactionalMemory::unlock_transaction_id(
    uint64_t transaction_id) {
  if (mode_ == LockMode::Single) return {};
  if (auto in_range = lock_range_check(transaction_id); !in_range) return in_range;
  // A closed page cache is not unlocked. A failed unlock marks the page cache failed, so later
  // operations report the failure.
  if (file_->closed()) return std::unexpected(StorageError::database_closed());
  auto unlocked = file_->unlock(LockRange::byte(READER_LOCK_BASE + transaction_id));
  if (!unlocked) {
    file_->mark_failed();
    return unlocked;
  }
  return {};
}

std::expected<std::optional<uint64_t>, StorageError> TransactionalMemory::oldest_locked_transaction(
    std::optional<uint64_t> local_oldest) {
  // Without other processes, the local oldest reader is the answer.
  if (mode_ == LockMode::Single) return local_oldest;
  auto latest = latest_commit_slot();
  if (!latest) return std::unexpected(latest.error());
  if (auto in_range = lock_range_check(*latest); !in_range) {
    return std::unexpected(in_range.error());
  }
  const std::lock_guard guard(reader_scan_mutex_);
  // The scan starts at the id cached by the previous scan. Only ids below the local oldest reader
  // matter, or ids up to the latest commit when there is no local reader.
  const uint64_t start = lowest_read_id_;
  const uint64_t bound = local_oldest.has_value() ? *local_oldest - 1 : *latest;
  // When nothing older is found, the cache moves up to the local oldest reader, or to the latest
  // commit, and the local oldest is returned.
  const auto nothing_older = [&]() -> std::optional<uint64_t> {
    lowest_read_id_ = local_oldest.value_or(*latest);
    return local_oldest;
  };
  // A local reader with id 0 leaves no older id to look for.
  if (local_oldest == uint64_t{0} || start > bound) return nothing_older();
  if (file_->io_failed()) return std::unexpected(file_->failure());
  // The start byte alone is probed first, then the rest of the range at once, before any search.
  auto held = file_->probe_lock(LockRange::byte(READER_LOCK_BASE + start));
  if (!held) return std::unexpected(held.error());
  if (*held) return start;
  if (start == bound) return nothing_older();
  held = file_->probe_lock(LockRange{Bound::included(READER_LOCK_BASE + start + 1),
                                     Bound::included(READER_LOCK_BASE + bound)});
  if (!held) return std::unexpected(held.error());
  if (!*held) return nothing_older();
  // Binary search for the lowest held byte, probing [lo, mid] at each step. With start 10, bound
  // 17 and only id 13 held, the probes are 11..14 (held), 11..12 (free) and 13..13 (held), which
  // gives 13.
  uint64_t lo = start + 1;
  uint64_t hi = bound;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    held = file_->probe_lock(
        LockRange{Bound::included(READER_LOCK_BASE + lo), Bound::included(READER_LOCK_BASE + mid)});
    if (!held) return std::unexpected(held.error());
    if (*held) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  lowest_read_id_ = lo;
  return lo;
}

uint64_t TransactionalMemory::stored_lowest_read_id() {
  const std::lock_guard guard(reader_scan_mutex_);
  return lowest_read_id_;
}

}  // namespace vost
