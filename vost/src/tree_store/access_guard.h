// Value handles: `EitherPage` and `AccessGuard`.
//
// Every key or value the B-tree hands out is an `AccessGuard`: a byte range inside a page (or,
// rarely, inside a buffer the guard owns) together with the handle that keeps those bytes alive.
// Nothing is copied out of the page cache: a guard over a committed page costs one reference
// count, and the bytes stay readable for the guard's life even if the cache evicts the page or
// the page is freed and allocated again.
//
// `EitherPage` is the handle inside a guard:
// - Shared: a `PageImpl` of an immutable page. Committed pages are never written, so any number
//   of guards, on any threads, may view one.
// - Writable: a `PageMut` of a page the running write transaction allocated. It belongs to that
//   transaction's thread; dropping it gives the page back to the page cache's write buffer (the
//   bytes stay dirty there until flushed).
// - Owned: a byte buffer the guard owns.
//
// Sole-reference rule: an uncommitted page may be edited only while nothing else holds its
// buffer. A guard is such a holder: while any guard (or `PageImpl`) over a page is alive, the
// page must not be edited in place; the mutation edits a copy-on-write replacement instead or
// waits until the guards are gone. The rule is enforced where the bytes are taken for writing
// (`PageMut::bytes_mut` ends the process when the buffer is shared).
//
// Pending removal: a guard made by a removal from a leaf written in this transaction keeps the
// removed entry in the leaf while the guard lives (so its value stays readable) and removes it,
// in place, when the guard is dropped. Such a guard must hold the page as Writable, as its only
// holder, and the page must be a leaf; anything else is a broken invariant and fatal.
//
// Guards are move-only and never report errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "page_store/page.h"

namespace vost {

class EitherPage {
 public:
  using Owned = std::vector<uint8_t>;

  explicit EitherPage(PageImpl page) : handle_(std::move(page)) {}
  explicit EitherPage(PageMut page) : handle_(std::move(page)) {}
  explicit EitherPage(Owned bytes) : handle_(std::move(bytes)) {}

  [[nodiscard]] bool is_shared() const { return std::holds_alternative<PageImpl>(handle_); }
  [[nodiscard]] bool is_writable() const { return std::holds_alternative<PageMut>(handle_); }
  [[nodiscard]] bool is_owned() const { return std::holds_alternative<Owned>(handle_); }

  // All bytes of the page or buffer.
  [[nodiscard]] std::span<const uint8_t> bytes() const;
  // The page of a Shared or a Writable handle (fatal for any other kind).
  [[nodiscard]] const PageImpl& shared() const;
  [[nodiscard]] PageMut& writable();

 private:
  std::variant<PageImpl, PageMut, Owned> handle_;
};

// What a guard with a pending removal removes when dropped: entry `entry_index` of the leaf,
// whose tree has these fixed widths.
struct PendingRemoval {
  size_t entry_index = 0;
  std::optional<uint32_t> fixed_key_size;
  std::optional<uint32_t> fixed_value_size;
};

class AccessGuard {
 public:
  // [offset, offset + length) must lie inside the page or buffer (fatal otherwise).
  AccessGuard(EitherPage page, size_t offset, size_t length);
  // A guard over a whole owned buffer.
  [[nodiscard]] static AccessGuard owned(std::vector<uint8_t> bytes);
  // A guard whose drop removes an entry from the writable leaf it holds.
  [[nodiscard]] static AccessGuard with_pending_removal(PageMut page, size_t offset, size_t length,
                                                        PendingRemoval removal);

  AccessGuard(AccessGuard&& other) noexcept;
  AccessGuard& operator=(AccessGuard&& other) noexcept;
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  // Runs the pending removal, if any, then releases the page handle.
  ~AccessGuard();

  [[nodiscard]] std::span<const uint8_t> value() const {
    return page_.bytes().subspan(offset_, length_);
  }
  [[nodiscard]] size_t offset() const { return offset_; }
  [[nodiscard]] size_t length() const { return length_; }
  [[nodiscard]] const EitherPage& page() const { return page_; }
  [[nodiscard]] const std::optional<PendingRemoval>& pending_removal() const {
    return pending_removal_;
  }

 private:
  void run_pending_removal();

  std::optional<PendingRemoval> pending_removal_;
  EitherPage page_;
  size_t offset_;
  size_t length_;
};

}  // namespace vost
