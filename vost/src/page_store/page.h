// Page handles and the page tracker.
//
// Pages leave the page cache as handles that own a reference to the page's buffer:
// - `PageImpl`: an immutable view; any number of threads may hold copies. It keeps the bytes
//   readable after the page is freed or replaced, even when the page is allocated again.
// - `PageMut`: a `WritablePage` (taken out of the write buffer for its lifetime, put back when
//   dropped, so the changed bytes stay dirty until flushed or spilled) and the page number. It
//   belongs to the write transaction's thread. Changing its bytes while another handle (say a
//   `PageImpl` of the same page) is alive is fatal.
//
// `PageTracker` records the pages a write transaction allocated, so that they can be given back
// when the transaction is aborted or dropped and checked for leftovers. States: Tracking (a set
// of pages), NotTracking (records nothing; `active` is false and calls skip the lock) and Closed
// (recording has ended; touching it again is fatal, "Page tracker is closed"). Shared between
// the transaction and the trees it changes; thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "page_store/cached_file.h"
#include "page_store/layout.h"
#include "vost/error.h"

namespace vost {

class PageImpl {
 public:
  PageImpl(std::shared_ptr<const std::vector<uint8_t>> buffer, PageNumber number)
      : buffer_(std::move(buffer)), number_(number) {}

  [[nodiscard]] std::span<const uint8_t> bytes() const { return *buffer_; }
  [[nodiscard]] PageNumber page_number() const { return number_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> buffer_;
  PageNumber number_;
};

class PageMut {
 public:
  PageMut(WritablePage page, PageNumber number) : page_(std::move(page)), number_(number) {}

  [[nodiscard]] std::span<const uint8_t> bytes() const { return page_.bytes(); }
  // Fatal unless this handle holds the only reference to the buffer.
  [[nodiscard]] std::span<uint8_t> bytes_mut() { return page_.bytes_mut(); }
  [[nodiscard]] PageNumber page_number() const { return number_; }
  // See `WritablePage::kept_in_memory`.
  [[nodiscard]] bool kept_in_memory() const { return page_.kept_in_memory(); }
  // See `WritablePage::limit_written_length`. Only a page of more than one page-size block can
  // leave some out, so an order-0 page is not recorded.
  void limit_written_length(uint64_t used) {
    if (number_.page_order > 0) page_.limit_written_length(used);
  }

 private:
  WritablePage page_;
  PageNumber number_;
};

using PageSet = std::unordered_set<PageNumber, PageNumberHash>;

class PageTracker {
 public:
  enum class State : uint8_t { NotTracking, Tracking, Closed };

  // A write transaction's tracker: Tracking, empty, active.
  [[nodiscard]] static std::shared_ptr<PageTracker> new_tracking() {
    return std::make_shared<PageTracker>(State::Tracking);
  }
  // A tracker that stops any allocation made through it: Closed, active.
  [[nodiscard]] static std::shared_ptr<PageTracker> new_closed() {
    return std::make_shared<PageTracker>(State::Closed);
  }
  explicit PageTracker(State state) : state_(state) {}

  void insert(PageNumber page);
  void remove(PageNumber page);
  // Ends recording and hands over the recorded set (empty when not tracking). Closing twice is
  // fatal. Never fails: a poisoned lock cannot be observed here.
  [[nodiscard]] std::expected<PageSet, StorageError> close();
  // Stops recording for good: the set is dropped and later inserts and removes do nothing.
  void reset();
  [[nodiscard]] bool is_empty();
  [[nodiscard]] State state();

 private:
  std::mutex mutex_;
  State state_;
  PageSet pages_;
  std::atomic<bool> active_{true};
};

}  // namespace vost
