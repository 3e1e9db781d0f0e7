/*
 * Implements the value guards. Construction checks that the range lies inside the handle's bytes,
 * and the two factories build guards over an owned buffer or over a writable leaf with a pending
 * removal. Moves transfer the pending removal, so only one guard ever carries it. The removal runs
 * exactly once, through LeafMutator on the held leaf, when the guard that carries it is destroyed
 * or assigned over.
 */
#include "tree_store/access_guard.h"

#include <utility>

#include "fatal.h"
#include "tree_store/btree_base.h"
#include "tree_store/page_mutator.h"

namespace vost {

// The handle's bytes are returned by checking which kind of handle it holds.
std::span<const uint8_t> EitherPage::bytes() const {
  if (const auto* page = std::get_if<PageImpl>(&handle_)) return page->bytes();
  if (const auto* page = std::get_if<PageMut>(&handle_)) return page->bytes();
  return std::get<Owned>(handle_);
}

const PageImpl& EitherPage::shared() const {
  fatal_assert(is_shared(), "page handle is shared");
  return std::get<PageImpl>(handle_);
}

PageMut& EitherPage::writable() {
  fatal_assert(is_writable(), "page handle is writable");
  return std::get<PageMut>(handle_);
}

AccessGuard::AccessGuard(EitherPage page, size_t offset, size_t length)
    : page_(std::move(page)), offset_(offset), length_(length) {
  const size_t size = page_.bytes().size();
  // The length is compared with size - offset, and never with offset + length, so the sum cannot
  // wrap. Example: a page of 4096 bytes with offset 4000 and length 100 gives 100 <= 96, which is
  // false, so the process ends.
  fatal_assert(offset_ <= size && length_ <= size - offset_, "guarded range lies inside the page");
}

AccessGuard AccessGuard::owned(std::vector<uint8_t> bytes) {
  const size_t length = bytes.size();
  return AccessGuard(EitherPage(std::move(bytes)), 0, length);
}

AccessGuard AccessGuard::with_pending_removal(PageMut page, size_t offset, size_t length,
                                              PendingRemoval removal) {
  AccessGuard guard(EitherPage(std::move(page)), offset, length);
  guard.pending_removal_ = removal;
  return guard;
}

// The exchange leaves the source guard with no pending removal, so its destructor does nothing and
// the removal runs once, from the new guard.
AccessGuard::AccessGuard(AccessGuard&& other) noexcept
    : pending_removal_(std::exchange(other.pending_removal_, std::nullopt)),
      page_(std::move(other.page_)),
      offset_(other.offset_),
      length_(other.length_) {}

AccessGuard& AccessGuard::operator=(AccessGuard&& other) noexcept {
  if (this != &other) {
    // This guard's own removal runs first, while it still holds its own page; after page_ is
    // replaced, that page would be gone.
    run_pending_removal();
    pending_removal_ = std::exchange(other.pending_removal_, std::nullopt);
    page_ = std::move(other.page_);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

AccessGuard::~AccessGuard() { run_pending_removal(); }

void AccessGuard::run_pending_removal() {
  if (!pending_removal_.has_value()) return;
  // The removal is cleared before it runs, so it can never run a second time.
  const PendingRemoval removal = *std::exchange(pending_removal_, std::nullopt);
  if (!page_.is_writable()) fatal("pending removal on a page that is not being written");
  PageMut& page = page_.writable();
  fatal_assert(!page.bytes().empty() && page.bytes()[0] == LEAF, "page is a leaf");
  // The leaf was validated when the removal made this guard and only this transaction can
  // have changed it since; damage here is a broken invariant, not file data.
  auto mutator = LeafMutator::open(page, removal.fixed_key_size, removal.fixed_value_size);
  if (!mutator) fatal("pending removal on a damaged leaf: " + to_string(mutator.error()));
  // The index is the one recorded when the guard was made, and only this transaction could have
  // changed the leaf since then.
  mutator->remove(removal.entry_index);
}

}  // namespace vost
