/*
 * Removes and yields the entries of a key range that a predicate selects, one end at a time.
 * `step` peeks the cursor's next entry at the requested end and runs the predicate on it. A
 * rejected entry is skipped and stays in the tree; a selected one is removed and returned.
 * Removals the cursor records are pushed into the tree by `flush_both` when the range ends, when
 * an error occurs or when the owner calls `flush`.
 */
#include "tree_store/extract_if.h"

#include "fatal.h"

namespace vost {

// Both ends are flushed even when the front fails, so the back's removals are still attempted. The
// front's error wins over the back's.
std::expected<void, StorageError> ExtractIf::flush_both() {
  auto front = cursor_.flush_removals(Side::Front);
  auto back = cursor_.flush_removals(Side::Back);
  if (!front) return front;
  return back;
}

std::expected<void, StorageError> ExtractIf::flush() {
  // From Failed the flush already happened inside `step`, so a Failed iterator only changes state
  // here.
  if (state_ == State::Finished) return {};
  std::expected<void, StorageError> result;
  if (state_ == State::Running) {
    result = flush_both();
    // A poisoned cursor counts as a failed flush even when both flush calls reported success.
    if (!result || cursor_.poisoned()) flush_failed_ = true;
  }
  state_ = State::Finished;
  return result;
}

std::expected<std::optional<ExtractIf::Item>, StorageError> ExtractIf::step(Side side) {
  switch (state_) {
    case State::Finished:
      return std::nullopt;
    case State::Failed:
      return std::unexpected(StorageError::previous_io());
    case State::Running:
      break;
  }
  const auto fail = [&](StorageError error) -> std::expected<std::optional<Item>, StorageError> {
    state_ = State::Finished;
    if (!flush_both() || cursor_.poisoned()) flush_failed_ = true;
    // The final state is Failed, so every later `step` returns `PreviousIo` rather than this error
    // again.
    state_ = State::Failed;
    return std::unexpected(std::move(error));
  };
  // Each pass either yields an entry or steps past one the predicate keeps; the range is finite.
  for (;;) {
    auto peeked = cursor_.peek(side);
    if (!peeked) return fail(peeked.error());
    if (!peeked->has_value()) {
      // The state becomes Finished before flushing. A flush error turns it into Failed instead.
      state_ = State::Finished;
      if (auto flushed = flush_both(); !flushed) {
        flush_failed_ = true;
        state_ = State::Failed;
        return std::unexpected(flushed.error());
      }
      if (cursor_.poisoned()) flush_failed_ = true;
      return std::nullopt;
    }
    // The predicate is run with this flag set, so a re-entrant call from inside it stops the
    // process.
    fatal_assert(!predicate_running_, "!self.predicate_running");
    predicate_running_ = true;
    const bool selected = predicate_((*peeked)->key(), (*peeked)->value());
    predicate_running_ = false;
    // The peeked entry's guards are dropped before the cursor is moved or changed by `skip` or
    // `remove`.
    peeked->reset();
    if (!selected) {
      auto skipped = cursor_.skip(side);
      if (!skipped) return fail(skipped.error());
      fatal_assert(*skipped, "peeked cursor entry must be passable");
      continue;
    }
    auto removed = cursor_.remove(side);
    if (!removed) return fail(removed.error());
    fatal_assert(removed->has_value(), "peeked cursor entry must be removable");
    return std::move(*removed);
  }
}

}  // namespace vost
