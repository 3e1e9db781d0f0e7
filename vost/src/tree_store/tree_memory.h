// What the B-tree read path needs from the page store.
//
// Lookups, walks, cursors and the checksum work read pages only through `TreeMemory`: shared
// immutable page handles by page number, and, for the commit's checksum finalization, the
// writable form of a page the running write transaction allocated. `PageStoreTreeMemory` serves
// it from the page store (`TransactionalMemory`).
//
// Implementations are shared (`std::shared_ptr`) by every tree handle, cursor and iterator that
// reads through them, and must allow concurrent `get_page` calls. `uncommitted` and
// `get_page_writable` are called only by the single write transaction's thread.
#pragma once

#include <expected>
#include <memory>

#include "page_store/cached_file.h"
#include "page_store/layout.h"
#include "page_store/page.h"
#include "page_store/page_manager.h"
#include "vost/error.h"

namespace vost {

class TreeMemory {
 public:
  virtual ~TreeMemory() = default;

  // A shared handle of the whole page (page_size << order bytes). `hint` is passed to the page
  // cache unchanged. Errors: an order above 20 (`Corrupted`), a failed or closed page cache.
  [[nodiscard]] virtual std::expected<PageImpl, StorageError> get_page(PageNumber page,
                                                                       ReadHint hint) = 0;
  // Whether the running write transaction allocated `page` since the last commit.
  [[nodiscard]] virtual bool uncommitted(PageNumber page) = 0;
  // The page taken out of the write buffer for writing, its contents kept. The page must not be
  // held by any other handle while the returned one is edited.
  [[nodiscard]] virtual std::expected<PageMut, StorageError> get_page_writable(PageNumber page) = 0;
  // A page this memory keeps readable for its own lifetime, borrowed without a reference count;
  // nullptr when it keeps none for `page` (the caller then uses `get_page`). The caller must keep
  // the memory alive while it uses the page.
  [[nodiscard]] virtual const PageImpl* kept_page(PageNumber /*page*/) { return nullptr; }
};

// The page store seen by the trees of one transaction. A reader has no set of pages allocated
// since the last commit (nothing is uncommitted for it); a write transaction passes its own.
class PageStoreTreeMemory final : public TreeMemory {
 public:
  PageStoreTreeMemory(std::shared_ptr<TransactionalMemory> memory,
                      std::shared_ptr<const UncommittedPages> uncommitted)
      : memory_(std::move(memory)), uncommitted_(std::move(uncommitted)) {}

  [[nodiscard]] std::expected<PageImpl, StorageError> get_page(PageNumber page,
                                                               ReadHint hint) override {
    return memory_->get_page(page, hint);
  }
  [[nodiscard]] bool uncommitted(PageNumber page) override {
    return uncommitted_ != nullptr && uncommitted_->uncommitted(page);
  }
  [[nodiscard]] std::expected<PageMut, StorageError> get_page_writable(PageNumber page) override {
    return memory_->get_page_writable(page);
  }
  [[nodiscard]] const std::shared_ptr<TransactionalMemory>& memory() const { return memory_; }

 private:
  std::shared_ptr<TransactionalMemory> memory_;
  std::shared_ptr<const UncommittedPages> uncommitted_;
};

}  // namespace vost
