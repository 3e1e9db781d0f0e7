/*
 * Implements the page cache that sits between the page store and its storage backend. A read looks
 * in the write buffer (for `MaybeDirty`), then the read cache, then, for `Committed` reads while
 * committed pages are buffered, the write buffer again, and finally the file. A write checks a
 * page out of its write stripe as a `WritablePage` handle; the handle's destructor puts the buffer
 * back, and the page stays dirty until a spill or `flush` writes it. Every backend call goes
 * through `checked`, which holds `close_lock_` shared and enforces the sticky failure flag. Two
 * atomic byte counters weigh both caches against one budget.
 */
#include "page_store/cached_file.h"

#include <algorithm>

#include "fatal.h"
#include "prefetch.h"

namespace vost {
namespace {

// A page's read stripe and write stripe share this index. For example, offset 819200 (page 200 of
// 4096 bytes) gives 819200 mod 131 = 57.
size_t stripe_of(uint64_t offset) { return static_cast<size_t>(offset % READ_CACHE_STRIPES); }

// What a read-cache hit loads ahead: a page's header and the start of its offset table, which
// every search reads first.
constexpr size_t HIT_PREFETCH_BYTES = 128;

}  // namespace

// ---- WritablePage -------------------------------------------------------------------------

WritablePage::~WritablePage() { give_back(); }

// Gives this handle's current page back to its own stripe before taking the other's. The
// moved-from `stripe_` becomes null, so the other handle's destructor does nothing.
WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    give_back();
    stripe_ = std::move(other.stripe_);
    buffer_ = std::move(other.buffer_);
    offset_ = other.offset_;
    kept_in_memory_ = other.kept_in_memory_;
    used_length_ = other.used_length_;
  }
  return *this;
}

// A null `stripe_` means the handle was moved from or has already given its page back. Under the
// stripe mutex, the buffer fills the empty entry that `cached_write` left, so the page is dirty
// again and can be spilled or flushed.
void WritablePage::give_back() {
  if (stripe_ == nullptr) return;
  bool returned = false;
  {
    const std::lock_guard guard(stripe_->mutex);
    if (auto* entry = stripe_->cache.get_mut(offset_); entry != nullptr && !entry->has_value()) {
      // A used length smaller than the buffer is recorded for `bytes_to_write`. Otherwise any
      // earlier record is dropped, so a later spill writes the whole page.
      if (used_length_.has_value() && *used_length_ < buffer_->size()) {
        stripe_->used_lengths[offset_] = *used_length_;
      } else if (!stripe_->used_lengths.empty()) {
        stripe_->used_lengths.erase(offset_);
      }
      *entry = std::move(buffer_);
      returned = true;
    }
  }
  // Fatal when the stripe had no empty entry for this offset to receive the buffer.
  fatal_assert(returned, "returned || poisoned");
  stripe_.reset();
  buffer_.reset();
}

std::span<uint8_t> WritablePage::bytes_mut() {
  // A count of 1 means no reader, read cache or flush holds this buffer, so a change cannot alter
  // bytes that someone else is looking at.
  if (buffer_.use_count() != 1) fatal("page changed while another handle holds its buffer");
  return *buffer_;
}

// ---- PagedCachedFile ----------------------------------------------------------------------

PagedCachedFile::PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                                 uint64_t max_cache_bytes)
    : backend_(std::move(backend)),
      page_size_(page_size),
      max_cache_bytes_(max_cache_bytes),
      max_spare_pages_(std::max<uint64_t>(MIN_SPARE_BUFFERS, max_cache_bytes / 64 / page_size)) {
  // Each write stripe is shared so that `WritablePage` handles keep it alive. For the spare limit
  // computed above, a 64 MiB budget with 4096-byte pages allows 67108864/64/4096 = 256 spare
  // pages. A 1 MiB budget gives 4, which is raised to 64.
  for (auto& stripe : write_buffer_) stripe = std::make_shared<WriteBufferStripe>();
}

// `closed_` is tested first because `close` also sets `io_failed_`.
StorageError PagedCachedFile::failure() const {
  return closed_.load() ? StorageError::database_closed() : StorageError::previous_io();
}

// The first test avoids the lock once the flag is set. The second test, made under the shared
// lock, catches a `close` that set the flags while this call was waiting. Holding the lock keeps
// `close` from closing the backend in the middle of the call. When `mark_on_failure` is false, a
// failure is only reported, not made sticky.
template <typename T, typename Call>
std::expected<T, StorageError> PagedCachedFile::checked(Call&& call, bool mark_on_failure) {
  if (io_failed_.load()) return std::unexpected(failure());
  const std::shared_lock guard(close_lock_);
  if (io_failed_.load()) return std::unexpected(failure());
  auto result = call(*backend_);
  if (!result) {
    if (mark_on_failure) io_failed_.store(true);
    return std::unexpected(map_backend_error(result.error()));
  }
  // For `void`, the backend's result carries no value to move out.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::expected<uint64_t, StorageError> PagedCachedFile::raw_file_len() {
  return checked<uint64_t>([](StorageBackend& b) { return b.len(); });
}

std::expected<void, StorageError> PagedCachedFile::checked_read(uint64_t offset,
                                                                std::span<uint8_t> buffer) {
  return checked<void>([&](StorageBackend& b) { return b.read(offset, buffer); });
}

std::expected<std::vector<uint8_t>, StorageError> PagedCachedFile::read_direct(uint64_t offset,
                                                                               size_t len) {
  std::vector<uint8_t> bytes(len);
  if (auto read = checked_read(offset, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

std::expected<void, StorageError> PagedCachedFile::checked_write(uint64_t offset,
                                                                 std::span<const uint8_t> bytes) {
  return checked<void>([&](StorageBackend& b) { return b.write(offset, bytes); });
}

std::expected<void, StorageError> PagedCachedFile::checked_sync() {
  return checked<void>([](StorageBackend& b) { return b.sync_data(); });
}

// The six lock calls pass `false`, so a failed lock call is reported without failing the cache.
std::expected<bool, StorageError> PagedCachedFile::try_lock_exclusive(const LockRange& range) {
  return checked<bool>([&](StorageBackend& b) { return b.try_lock_exclusive(range); }, false);
}
std::expected<bool, StorageError> PagedCachedFile::try_lock_shared(const LockRange& range) {
  return checked<bool>([&](StorageBackend& b) { return b.try_lock_shared(range); }, false);
}
std::expected<void, StorageError> PagedCachedFile::lock_exclusive(const LockRange& range) {
  return checked<void>([&](StorageBackend& b) { return b.lock_exclusive(range); }, false);
}
std::expected<void, StorageError> PagedCachedFile::lock_shared(const LockRange& range) {
  return checked<void>([&](StorageBackend& b) { return b.lock_shared(range); }, false);
}
std::expected<void, StorageError> PagedCachedFile::unlock(const LockRange& range) {
  return checked<void>([&](StorageBackend& b) { return b.unlock(range); }, false);
}
std::expected<bool, StorageError> PagedCachedFile::probe_lock(const LockRange& range) {
  return checked<bool>([&](StorageBackend& b) { return b.probe_lock(range); }, false);
}

// Always a fresh zeroed buffer, never a spare. Nothing is cached on failure.
std::expected<PageBuffer, StorageError> PagedCachedFile::read_from_file(uint64_t offset,
                                                                        uint64_t len) {
  auto buffer = std::make_shared<std::vector<uint8_t>>(len);
  if (auto read = checked_read(offset, *buffer); !read) return std::unexpected(read.error());
  return buffer;
}

// The bytes are reserved with one `fetch_add` before the lock is taken, so two concurrent adders
// cannot both fit into the same remaining room. For example, with a budget of 1000, 900 already in
// use and a 200-byte page, the total would be 1100, so the reservation is undone and the page is
// not cached.
void PagedCachedFile::try_add_to_read_cache(uint64_t offset, const PageBuffer& buffer) {
  const uint64_t len = buffer->size();
  if (read_cache_bytes_.fetch_add(len) + len > max_cache_bytes_) {
    read_cache_bytes_.fetch_sub(len);
    return;
  }
  ReadStripe& stripe = read_cache_[stripe_of(offset)];
  const std::unique_lock guard(stripe.mutex);
  // Replacing an older entry at the same offset returns it; its bytes leave the count.
  if (auto old = stripe.cache.insert(offset, buffer))
    read_cache_bytes_.fetch_sub(old->buffer->size());
}

void PagedCachedFile::set_reloaded(uint64_t offset, bool reloaded) {
  // Clearing an offset needs no lock while the set is empty. `reloaded_count_` mirrors the set's
  // size after every change under the mutex.
  if (!reloaded && reloaded_count_.load() == 0) return;
  const std::lock_guard guard(reloaded_mutex_);
  if (reloaded) {
    reloaded_.insert(offset);
  } else {
    reloaded_.erase(offset);
  }
  reloaded_count_.store(reloaded_.size());
}

bool PagedCachedFile::is_reloaded(uint64_t offset) {
  if (reloaded_count_.load() == 0) return false;
  const std::lock_guard guard(reloaded_mutex_);
  return reloaded_.contains(offset);
}

void PagedCachedFile::clear_reloaded() {
  const std::lock_guard guard(reloaded_mutex_);
  reloaded_.clear();
  reloaded_count_.store(0);
}

void PagedCachedFile::keep_spare(PageBuffer buffer) {
  // A buffer still referenced elsewhere is not kept, because its old bytes would later be
  // overwritten while another holder could still read them.
  if (buffer == nullptr || buffer.use_count() != 1 || buffer->empty()) return;
  const std::lock_guard guard(spare_mutex_);
  if (buffer->size() == page_size_) {
    if (spare_pages_.size() < max_spare_pages_) spare_pages_.push_back(std::move(buffer));
  } else if (spare_large_.size() < MIN_SPARE_BUFFERS) {
    spare_large_.push_back(std::move(buffer));
  }
}

// Page-size requests take the most recently kept page spare. Any other length needs an exact size
// match among the large spares.
PageBuffer PagedCachedFile::new_buffer(uint64_t len) {
  {
    const std::lock_guard guard(spare_mutex_);
    if (len == page_size_) {
      if (!spare_pages_.empty()) {
        PageBuffer buffer = std::move(spare_pages_.back());
        spare_pages_.pop_back();
        return buffer;
      }
    } else {
      for (auto& spare : spare_large_) {
        if (spare->size() != len) continue;
        PageBuffer buffer = std::move(spare);
        // The last large spare fills the vacated slot, so removal costs no shifting.
        spare = std::move(spare_large_.back());
        spare_large_.pop_back();
        return buffer;
      }
    }
  }
  // A new vector is zero-filled; a spare keeps its old bytes.
  return std::make_shared<std::vector<uint8_t>>(len);
}

std::expected<PageBuffer, StorageError> PagedCachedFile::cached_read(uint64_t offset, uint64_t len,
                                                                     ReadHint hint) {
  const size_t s = stripe_of(offset);
  WriteBufferStripe& write_stripe = *write_buffer_[s];
  ReadStripe& read_stripe = read_cache_[s];

  // Dirty bytes are newer than any read-cache copy of the same offset, so `MaybeDirty` looks at
  // the write buffer first.
  if (hint == ReadHint::MaybeDirty) {
    const std::lock_guard guard(write_stripe.mutex);
    if (const auto* entry = write_stripe.cache.get(offset)) {
      if (!entry->has_value()) fatal("page read while it is checked out for writing");
      return **entry;
    }
  }
  {
    // A hit needs only the shared lock, so readers of one stripe do not wait on each other.
    const std::shared_lock guard(read_stripe.mutex);
    if (const auto* entry = read_stripe.cache.get(offset)) {
      prefetch_lines(entry->bytes, HIT_PREFETCH_BYTES);
      return entry->buffer;
    }
  }
  // Without committed pages buffered, a committed page cannot be in the write buffer, which lets
  // this lookup and its mutex be skipped.
  if (hint == ReadHint::Committed && has_committed_pages_buffered_.load()) {
    const std::lock_guard guard(write_stripe.mutex);
    if (const auto* entry = write_stripe.cache.get(offset)) {
      if (!entry->has_value()) fatal("page read while it is checked out for writing");
      PageBuffer buffer = **entry;
      // The read cache gets another reference to the buffer, so later hits on this page avoid the
      // write stripe's mutex.
      try_add_to_read_cache(offset, buffer);
      return buffer;
    }
  }

  auto buffer = read_from_file(offset, len);
  if (!buffer) return std::unexpected(buffer.error());
  // Committed pages held only in the write buffer count against the budget but cannot be evicted,
  // so room is made by writing some of them out.
  if (has_committed_pages_buffered_.load() &&
      read_cache_bytes_.load() + len + write_buffer_bytes_.load() > max_cache_bytes_) {
    // Best effort: room for this page, if the write buffer can give some; failure is ignored.
    (void)spill_write_buffer(len);
  }
  // Reserved before the stripe lock, as in `try_add_to_read_cache`.
  const uint64_t with_page = read_cache_bytes_.fetch_add(len) + len;
  const std::unique_lock guard(read_stripe.mutex);
  // `close` empties the caches; inserting now would leave a page behind it. The caller still gets
  // the bytes it read.
  if (closed_.load()) {
    read_cache_bytes_.fetch_sub(len);
    return buffer;
  }
  if (auto old = read_stripe.cache.insert(offset, *buffer)) {
    read_cache_bytes_.fetch_sub(old->buffer->size());
  }
  // Eviction stays within this stripe and stops once at least `len` bytes are freed or the stripe
  // is empty. For example, with a budget of 1000, `with_page` at 900 and 200 bytes in the write
  // buffer, the total is 1100, so up to `len` bytes of the stripe's least recent pages go.
  if (len > 0 && with_page + write_buffer_bytes_.load() > max_cache_bytes_) {
    uint64_t evicted = 0;
    while (evicted < len) {
      auto victim = read_stripe.cache.evict_next();
      if (!victim) break;
      evicted += victim->second.buffer->size();
    }
    read_cache_bytes_.fetch_sub(evicted);
  }
  return buffer;
}

// The caller holds `stripe.mutex`. `evict_next` removes the least recently used entry; a clean
// write leaves the page out of the buffer and its bytes out of the count.
std::expected<uint64_t, StorageError> PagedCachedFile::spill_stripe(WriteBufferStripe& stripe,
                                                                    uint64_t target,
                                                                    bool mark_on_failure) {
  uint64_t freed = 0;
  if (target == 0) return freed;
  const size_t entries = stripe.cache.size();
  size_t checked_out_in_row = 0;
  while (freed < target) {
    auto victim = stripe.cache.evict_next();
    if (!victim) break;
    auto& [offset, value] = *victim;
    if (!value.has_value()) {
      // Checked out: it goes to the back of the queue and stays in the buffer.
      stripe.cache.insert(offset, std::nullopt);
      // Each checked-out entry goes back to the end of the queue. Once as many in a row as the
      // stripe held at the start have been seen, only checked-out pages remain. For example, three
      // entries that are all checked out stop the loop after three turns.
      if (++checked_out_in_row >= entries) break;
      continue;
    }
    checked_out_in_row = 0;
    const PageBuffer buffer = std::move(*value);
    const std::span<const uint8_t> bytes = bytes_to_write(stripe, offset, buffer);
    auto written =
        checked<void>([&](StorageBackend& b) { return b.write(offset, bytes); }, mark_on_failure);
    if (!written) {
      // On a failed write the buffer is put back, so the page stays dirty and nothing is lost from
      // the buffer.
      fatal_assert(!stripe.cache.insert(offset, buffer).has_value(),
                   "write buffer entry already present");
      return std::unexpected(written.error());
    }
    write_buffer_bytes_.fetch_sub(buffer->size());
    freed += buffer->size();
  }
  return freed;
}

std::expected<uint64_t, StorageError> PagedCachedFile::spill_write_buffer(uint64_t target) {
  // A rotating start spreads spills over the stripes. A reader try-locks each stripe and skips any
  // that is held, so it never waits for the writer and holds at most one write stripe.
  const size_t start = stripe_of(eviction_cursor_.fetch_add(1));
  uint64_t freed = 0;
  for (size_t i = 0; i < READ_CACHE_STRIPES && freed < target; ++i) {
    WriteBufferStripe& stripe = *write_buffer_[(start + i) % READ_CACHE_STRIPES];
    const std::unique_lock guard(stripe.mutex, std::try_to_lock);
    if (!guard.owns_lock()) continue;
    // `false`: a spill made on a reader's behalf does not make the failure sticky, though its
    // error is still returned.
    auto spilled = spill_stripe(stripe, target - freed, false);
    if (!spilled) return std::unexpected(spilled.error());
    freed += *spilled;
  }
  return freed;
}

std::expected<WritablePage, StorageError> PagedCachedFile::cached_write(uint64_t offset,
                                                                        uint64_t len,
                                                                        bool overwrite) {
  // Fatal when the offset is not a multiple of the page size.
  fatal_assert(offset % page_size_ == 0, "offset % page_size == 0");
  const size_t s = stripe_of(offset);
  const std::shared_ptr<WriteBufferStripe>& stripe = write_buffer_[s];
  const std::lock_guard guard(stripe->mutex);

  // A dirty page is checked out from the write buffer. Its bytes are in the read cache too only
  // when a read with committed pages buffered put them there: that copy goes (it is about to be
  // changed). Otherwise the read cache is not looked at.
  if (auto* entry = stripe->cache.get_mut(offset)) {
    if (!entry->has_value()) fatal("page checked out for writing twice");
    // An entry left empty marks the page as checked out until the handle gives it back.
    PageBuffer buffer = std::move(**entry);
    entry->reset();
    // Only a read with committed pages buffered can have put a copy of a dirty page into the read
    // cache.
    if (has_committed_pages_buffered_.load()) (void)take_from_read_cache(s, offset, len);
    if (overwrite) set_reloaded(offset, false);
    // The page is kept in memory when this checkout overwrites it, or when no earlier checkout
    // without overwriting read its bytes back.
    return WritablePage(stripe, std::move(buffer), offset, overwrite || !is_reloaded(offset));
  }
  // A read-cache copy is moved over instead of being read from the file again.
  PageBuffer kept = take_from_read_cache(s, offset, len);

  // The page's bytes are counted before the spill, so the spill aims at the buffer's size
  // including this page. Every failure path below undoes this addition.
  const uint64_t total = write_buffer_bytes_.fetch_add(len) + len;
  if (auto spilled = spill_over_half(s, total); !spilled) {
    write_buffer_bytes_.fetch_sub(len);
    return std::unexpected(spilled.error());
  }
  // The read cache is trimmed after the spill, once the write buffer's share is known.
  evict_over_budget();

  PageBuffer buffer;
  // The sources are tried in order: the read-cache copy (even with `overwrite`), a spare or fresh
  // buffer for `overwrite`, then the file.
  if (kept != nullptr) {
    buffer = std::move(kept);
  } else if (overwrite) {
    buffer = new_buffer(len);
  } else {
    auto read = read_from_file(offset, len);
    if (!read) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(read.error());
    }
    buffer = std::move(*read);
  }
  // Fatal when the offset is already in the buffer; the lookup at the top of this method already
  // returned in that case.
  fatal_assert(!stripe->cache.insert(offset, std::nullopt).has_value(),
               "write buffer entry already present");
  (void)stripe->cache.get(offset);  // the page was just used
  // Bytes that came from the file or the read cache mark the page as reloaded until an overwriting
  // checkout clears the mark.
  set_reloaded(offset, !overwrite);
  return WritablePage(stripe, std::move(buffer), offset, overwrite);
}

// The caller holds write stripe `s`; taking read stripe `s` after it keeps the lock order.
PageBuffer PagedCachedFile::take_from_read_cache(size_t s, uint64_t offset, uint64_t len) {
  ReadStripe& read_stripe = read_cache_[s];
  const std::unique_lock read_guard(read_stripe.mutex);
  auto cached = read_stripe.cache.remove(offset);
  if (!cached) return nullptr;
  fatal_assert(cached->buffer->size() == len, "cached page length matches");
  read_cache_bytes_.fetch_sub(len);
  return std::move(cached->buffer);
}

// For example, with a budget of 1000 (half 500) and a `total` of 620, 120 bytes must be written
// out.
std::expected<void, StorageError> PagedCachedFile::spill_over_half(size_t s, uint64_t total) {
  const uint64_t half = max_cache_bytes_ / 2;
  if (total <= half) return {};
  const uint64_t excess = total - half;
  // The caller's own stripe (locked) first, then the others it can lock without waiting.
  auto freed = spill_stripe(*write_buffer_[s], excess, true);
  // The loop stops at the first error, since `freed` then holds it. Failures here are sticky
  // because the writer's own dirty pages are at stake.
  for (size_t i = 1; freed && *freed < excess && i < READ_CACHE_STRIPES; ++i) {
    WriteBufferStripe& other = *write_buffer_[(s + i) % READ_CACHE_STRIPES];
    const std::unique_lock other_guard(other.mutex, std::try_to_lock);
    if (!other_guard.owns_lock()) continue;
    auto more = spill_stripe(other, excess - *freed, true);
    if (!more) {
      freed = std::unexpected(more.error());
    } else {
      *freed += *more;
    }
  }
  if (!freed) return std::unexpected(freed.error());
  return {};
}

// Only clean pages are evicted; dirty ones leave through spills. Read stripes are locked one at a
// time, starting at a rotating cursor.
void PagedCachedFile::evict_over_budget() {
  const uint64_t used = read_cache_bytes_.load() + write_buffer_bytes_.load();
  if (used <= max_cache_bytes_) return;
  const uint64_t excess = used - max_cache_bytes_;
  const size_t start = stripe_of(eviction_cursor_.fetch_add(1));
  uint64_t evicted = 0;
  for (size_t i = 0; i < READ_CACHE_STRIPES && evicted < excess; ++i) {
    ReadStripe& read_stripe = read_cache_[(start + i) % READ_CACHE_STRIPES];
    const std::unique_lock read_guard(read_stripe.mutex);
    while (evicted < excess) {
      auto victim = read_stripe.cache.evict_next();
      if (!victim) break;
      const uint64_t victim_len = victim->second.buffer->size();
      read_cache_bytes_.fetch_sub(victim_len);
      evicted += victim_len;
    }
  }
}

void PagedCachedFile::invalidate_cache(uint64_t offset, uint64_t len) {
  ReadStripe& stripe = read_cache_[stripe_of(offset)];
  const std::unique_lock guard(stripe.mutex);
  if (auto removed = stripe.cache.remove(offset)) {
    fatal_assert(removed->buffer->size() == len, "cached page length matches");
    read_cache_bytes_.fetch_sub(len);
    // Becomes a spare only when no reader still holds a reference to it.
    keep_spare(std::move(removed->buffer));
  }
}

std::span<const uint8_t> PagedCachedFile::bytes_to_write(const WriteBufferStripe& stripe,
                                                         uint64_t offset,
                                                         const PageBuffer& buffer) const {
  const std::span<const uint8_t> bytes(*buffer);
  if (stripe.used_lengths.empty()) return bytes;
  const auto found = stripe.used_lengths.find(offset);
  if (found == stripe.used_lengths.end()) return bytes;
  const uint64_t used = found->second;
  // A partly used page is written up to its last used page-size block. For example, with 4096-byte
  // pages, a 65536-byte buffer and `used` 5000, (5000+4095)/4096 = 2 blocks, so 8192 bytes are
  // written.
  const uint64_t whole_pages = (used + page_size_ - 1) / page_size_ * page_size_;
  // The result is never longer than the buffer.
  return bytes.first(static_cast<size_t>(std::min<uint64_t>(bytes.size(), whole_pages)));
}

void PagedCachedFile::cancel_pending_write(uint64_t offset) {
  fatal_assert(offset % page_size_ == 0, "offset % page_size == 0");
  WriteBufferStripe& stripe = *write_buffer_[stripe_of(offset)];
  const std::lock_guard guard(stripe.mutex);
  // The dirty bytes are dropped without ever reaching the file.
  if (auto removed = stripe.cache.remove(offset)) {
    if (!removed->has_value()) fatal("pending write cancelled while the page is checked out");
    write_buffer_bytes_.fetch_sub((**removed)->size());
    keep_spare(std::move(**removed));
  }
}

std::expected<void, StorageError> PagedCachedFile::flush() {
  // One write stripe locked at a time (a lock-order checker follows that; it cannot follow 131
  // locks held at once). Only the write transaction's thread adds or checks out dirty pages, and
  // it is the one flushing, so the pages collected here stay as they are until they are written;
  // a reader's spill meanwhile may write some of them early, with the same bytes.
  struct Dirty {
    uint64_t offset;
    // Holding the buffer keeps `bytes`, a view into it, valid even if a spill removes the entry.
    PageBuffer buffer;
    std::span<const uint8_t> bytes;
  };
  std::vector<Dirty> dirty;
  for (const auto& stripe : write_buffer_) {
    const std::lock_guard guard(stripe->mutex);
    stripe->cache.for_each([&](uint64_t offset, std::optional<PageBuffer>& value) {
      if (!value.has_value()) fatal("flush while a page is checked out for writing");
      dirty.push_back({offset, *value, bytes_to_write(*stripe, offset, *value)});
    });
  }
  // The pages go out in file order, one backend call each. Adjacent pages are not gathered into
  // one call: the operating system's page cache would then hold them in one large unit, and a
  // later write of one page of such a unit costs the kernel in proportion to the whole unit
  // (about twice the time of a lone page's write, and again at the sync). Every commit rewrites
  // scattered single pages, so the file's pages are kept in page-sized units.
  std::sort(dirty.begin(), dirty.end(),
            [](const Dirty& a, const Dirty& b) { return a.offset < b.offset; });
  for (const Dirty& page : dirty) {
    auto written =
        checked<void>([&](StorageBackend& b) { return b.write(page.offset, page.bytes); });
    // The write buffer is left untouched, so every page stays dirty, and `checked` has already
    // made the failure sticky.
    if (!written) return written;
  }
  dirty.clear();
  // Written pages are clean: they move to the read cache.
  for (const auto& stripe : write_buffer_) {
    const std::lock_guard guard(stripe->mutex);
    stripe->cache.for_each([&](uint64_t offset, std::optional<PageBuffer>& value) {
      // The write buffer's reference passes to the read cache when the budget allows; otherwise it
      // is dropped. Both cases take the page's bytes out of the write buffer's count.
      try_add_to_read_cache(offset, *value);
      write_buffer_bytes_.fetch_sub((*value)->size());
    });
    stripe->cache.clear();
    stripe->used_lengths.clear();
  }
  // The buffer holds no committed pages now, and no entries are reloaded.
  has_committed_pages_buffered_.store(false);
  clear_reloaded();
  // The sync runs even when there was nothing to write.
  return checked_sync();
}

std::expected<void, StorageError> PagedCachedFile::resize(uint64_t len) {
  auto current = raw_file_len();
  if (!current) return std::unexpected(current.error());
  if (len < *current) {
    // Comparing `len - offset` avoids the overflow that `offset + size` could cause. For example,
    // with `len` 8192, a page at 4096 of 8192 bytes reaches past (4096 < 8192), and so does any
    // page at 8192 or beyond.
    const auto reaches_past = [len](uint64_t offset, uint64_t size) {
      return offset >= len || len - offset < size;
    };
    for (size_t i = 0; i < READ_CACHE_STRIPES; ++i) {
      WriteBufferStripe& stripe = *write_buffer_[i];
      const std::lock_guard guard(stripe.mutex);
      std::vector<uint64_t> doomed;
      stripe.cache.for_each([&](uint64_t offset, std::optional<PageBuffer>& value) {
        if (!value.has_value()) fatal("Cannot shrink with writable pages outstanding");
        if (reaches_past(offset, (*value)->size())) doomed.push_back(offset);
      });
      // Dirty pages past the new end are discarded unwritten.
      for (const uint64_t offset : doomed) {
        auto removed = stripe.cache.remove(offset);
        write_buffer_bytes_.fetch_sub((**removed)->size());
      }
      // The read stripe is locked after its write stripe, keeping the lock order.
      ReadStripe& read_stripe = read_cache_[i];
      const std::unique_lock read_guard(read_stripe.mutex);
      doomed.clear();
      read_stripe.cache.for_each([&](uint64_t offset, const CachedPage& value) {
        if (reaches_past(offset, value.buffer->size())) doomed.push_back(offset);
      });
      for (const uint64_t offset : doomed) {
        auto removed = read_stripe.cache.remove(offset);
        read_cache_bytes_.fetch_sub(removed->buffer->size());
      }
    }
  }
  // The length is set when growing or keeping the length as well.
  return checked<void>([len](StorageBackend& b) { return b.set_len(len); });
}

void PagedCachedFile::clear_read_cache() {
  for (auto& stripe : read_cache_) {
    const std::unique_lock guard(stripe.mutex);
    while (auto victim = stripe.cache.evict_next()) {
      read_cache_bytes_.fetch_sub(victim->second.buffer->size());
    }
  }
}

// Dirty pages are discarded without being written. Only entries that hold a buffer are subtracted
// from the count.
void PagedCachedFile::clear_write_buffer() {
  has_committed_pages_buffered_.store(false);
  clear_reloaded();
  for (auto& stripe : write_buffer_) {
    const std::lock_guard guard(stripe->mutex);
    stripe->cache.for_each([&](uint64_t, std::optional<PageBuffer>& value) {
      if (value.has_value()) write_buffer_bytes_.fetch_sub((*value)->size());
    });
    stripe->cache.clear();
    stripe->used_lengths.clear();
  }
}

void PagedCachedFile::set_cached_transaction_id(uint64_t id) {
  const std::lock_guard guard(cached_transaction_id_mutex_);
  cached_transaction_id_ = id;
}

// Any different id, including when none was set before, empties the read cache before it is
// recorded.
void PagedCachedFile::refresh_cached_transaction_id(uint64_t id) {
  const std::lock_guard guard(cached_transaction_id_mutex_);
  if (cached_transaction_id_ != id) {
    clear_read_cache();
    cached_transaction_id_ = id;
  }
}

std::expected<void, StorageError> PagedCachedFile::close() {
  // The flags are set before the exclusive lock, so new `checked` calls fail at once instead of
  // queueing behind `close`.
  closed_.store(true);
  io_failed_.store(true);
  std::expected<void, StorageError> result;
  {
    // Waits for backend calls in progress, which hold the lock shared.
    const std::unique_lock guard(close_lock_);
    if (auto closed = backend_->close(); !closed) {
      result = std::unexpected(map_backend_error(closed.error()));
    }
  }
  // Dirty pages are discarded. Each write stripe is locked before its read stripe, keeping the
  // lock order.
  for (size_t i = 0; i < READ_CACHE_STRIPES; ++i) {
    WriteBufferStripe& stripe = *write_buffer_[i];
    const std::lock_guard guard(stripe.mutex);
    stripe.cache.for_each([&](uint64_t, std::optional<PageBuffer>& value) {
      if (value.has_value()) write_buffer_bytes_.fetch_sub((*value)->size());
    });
    stripe.cache.clear();
    ReadStripe& read_stripe = read_cache_[i];
    const std::unique_lock read_guard(read_stripe.mutex);
    read_stripe.cache.for_each([&](uint64_t, const CachedPage& value) {
      read_cache_bytes_.fetch_sub(value.buffer->size());
    });
    read_stripe.cache.clear();
  }
  // Only the backend's own close error is reported; the caches are emptied either way.
  return result;
}

}  // namespace vost
