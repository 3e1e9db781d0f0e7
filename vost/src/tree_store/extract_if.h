// `ExtractIf`: an iterator over a key range of a writable tree that removes the entries a
// predicate selects and yields each removed entry as a pair of guards (key, value).
//
// It drives a `RangeCursorMut` from the front (`next`, ascending keys) or from the back
// (`next_back`, descending keys); both may be mixed and together visit every entry of the range
// once. Entries the predicate does not select are stepped over and stay in the tree. When the
// range is used up, and also when an error ends the iteration, both ends are flushed, so every
// recorded removal reaches the tree (after an error on a best-effort basis). An owner that lets an
// unfinished iterator go calls `flush` first.
//
// States: running; finished (the range is used up: every later call returns nothing); failed (the
// first error is returned once, every later call returns `StorageError::PreviousIo`).
//
// The predicate must not call back into the iterator (fatal). One thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "tree_store/removal_cursor.h"

namespace vost {

class ExtractIf {
 public:
  using Predicate = std::function<bool(std::span<const uint8_t>, std::span<const uint8_t>)>;
  using Item = std::pair<AccessGuard, AccessGuard>;

  ExtractIf(std::optional<BtreeHeader>& root, MutationPages& pages, std::vector<PageNumber>& freed,
            std::mutex* freed_mutex, TreeFormat format, KeyBound start, KeyBound end,
            Predicate predicate)
      : cursor_(root, pages, freed, freed_mutex, format, std::move(start), std::move(end)),
        predicate_(std::move(predicate)) {}

  // The next removed entry in ascending key order; nothing when the range is used up.
  [[nodiscard]] std::expected<std::optional<Item>, StorageError> next() {
    return step(Side::Front);
  }
  // The next removed entry in descending key order.
  [[nodiscard]] std::expected<std::optional<Item>, StorageError> next_back() {
    return step(Side::Back);
  }
  // Applies the pending removals of an unfinished iterator (both ends, keeping the first error)
  // and marks it finished.
  [[nodiscard]] std::expected<void, StorageError> flush();

  [[nodiscard]] bool finished() const { return state_ == State::Finished; }
  [[nodiscard]] bool failed() const { return state_ == State::Failed; }
  [[nodiscard]] bool flush_failed() const { return flush_failed_; }

 private:
  enum class State : uint8_t { Running, Finished, Failed };

  std::expected<std::optional<Item>, StorageError> step(Side side);
  std::expected<void, StorageError> flush_both();

  RangeCursorMut cursor_;
  bool predicate_running_ = false;
  bool flush_failed_ = false;
  State state_ = State::Running;
  Predicate predicate_;
};

}  // namespace vost
