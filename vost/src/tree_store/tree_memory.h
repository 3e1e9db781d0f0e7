// What the B-tree read path needs from the page store.
//
// Lookups, walks, cursors and the checksum work read pages only through `TreeMemory`: shared
// immutable page handles by page number, and, for the commit's checksum finalization, the
// writable form of a page the running write transaction allocated. The page store serves it
// through `PageStoreTreeMemory` (db/store_pages.h); nothing here knows the page store.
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

}  // namespace vost
