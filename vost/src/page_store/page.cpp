/*
 * Keeps thread-safe bookkeeping of the pages a write transaction allocated. `insert` and `remove`
 * change the set only while Tracking, and they skip the lock entirely once `active_` is false.
 * `close` hands the set over and leaves the tracker Closed.
 */
#include "page_store/page.h"

#include "fatal.h"

namespace vost {

void PageTracker::insert(PageNumber page) {
  // Only `reset` clears `active_`, and it leaves the state NotTracking, so skipping the lock
  // records nothing either way.
  if (!active_.load()) return;
  const std::lock_guard guard(mutex_);
  switch (state_) {
    case State::NotTracking:
      return;
    case State::Tracking:
      fatal_assert(pages_.insert(page).second, "x.insert(page)");
      return;
    case State::Closed:
      fatal("Page tracker is closed");
  }
}

void PageTracker::remove(PageNumber page) {
  if (!active_.load()) return;
  const std::lock_guard guard(mutex_);
  switch (state_) {
    case State::NotTracking:
      return;
    case State::Tracking:
      fatal_assert(pages_.erase(page) != 0, "x.remove(&page)");
      return;
    case State::Closed:
      fatal("Page tracker is closed");
  }
}

std::expected<PageSet, StorageError> PageTracker::close() {
  // Sets `active_` again, so later inserts and removes take the lock, see Closed and stop fatally
  // instead of being skipped.
  active_.store(true);
  const std::lock_guard guard(mutex_);
  switch (state_) {
    case State::NotTracking:
      state_ = State::Closed;
      return PageSet{};
    case State::Tracking:
      state_ = State::Closed;
      return std::move(pages_);
    case State::Closed:
      fatal("Page tracker is closed");
  }
  return PageSet{};
}

void PageTracker::reset() {
  {
    const std::lock_guard guard(mutex_);
    pages_ = PageSet{};
    state_ = State::NotTracking;
  }
  active_.store(false);
}

bool PageTracker::is_empty() {
  const std::lock_guard guard(mutex_);
  return state_ != State::Tracking || pages_.empty();
}

PageTracker::State PageTracker::state() {
  const std::lock_guard guard(mutex_);
  return state_;
}

}  // namespace vost
