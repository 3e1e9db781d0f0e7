/*
 * Maps backend errors to storage errors and turns a lock range, given as two bounds, into a byte
 * start and length. Empty ranges and ranges that do not fit in 64 bits are refused, and so are
 * ranges touching backend-reserved bytes unless a whole-file lock is allowed. Also provides a
 * gathered write that writes each part in turn.
 */
#include "vost/backend.h"

#include <limits>

namespace vost {
namespace {

constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

IoError invalid_input(std::string text) {
  return IoError::custom(IoErrorKind::InvalidInput, std::move(text));
}

}  // namespace

StorageError map_backend_error(const BackendError& error) {
  // An I/O error of kind Unsupported becomes StorageError::unsupported, so it reports the same
  // kind as the Unsupported backend error.
  const auto from_io = [](const IoError& io) {
    return io.kind == IoErrorKind::Unsupported ? StorageError::unsupported() : StorageError::io(io);
  };
  switch (error.kind()) {
    case BackendError::Kind::Io:
      return from_io(error.io());
    case BackendError::Kind::Other:
      // An Other error that carries an I/O error is reported as that I/O error.
      if (error.other().io.has_value()) return from_io(*error.other().io);
      return StorageError::backend(error.other());
    case BackendError::Kind::Unsupported:
      return StorageError::unsupported();
  }
  return StorageError::unsupported();
}

std::expected<ByteSpan, IoError> lock_range_bytes(const LockRange& range) {
  const auto refused = [] {
    return std::unexpected(invalid_input("empty or unrepresentable lock range"));
  };
  uint64_t first = 0;
  switch (range.start.kind) {
    case Bound::Kind::Included:
      first = range.start.value;
      break;
    case Bound::Kind::Excluded:
      // Excluded(MAX) would start past the last representable byte.
      if (range.start.value == MAX) return refused();
      first = range.start.value + 1;
      break;
    case Bound::Kind::Unbounded:
      first = 0;
      break;
  }
  uint64_t length = 0;
  switch (range.end.kind) {
    case Bound::Kind::Included:
      // Example: Included(5) to Included(9) gives first 5, length 5. Included(MAX) is refused
      // because the length could reach 2^64.
      if (range.end.value == MAX || first > range.end.value) return refused();
      length = range.end.value - first + 1;
      break;
    case Bound::Kind::Excluded:
      if (first >= range.end.value) return refused();
      length = range.end.value - first;
      break;
    case Bound::Kind::Unbounded:
      if (first == MAX) return refused();
      // An unbounded end gives length MAX - first, so the byte at MAX itself is never covered;
      // first 10 gives MAX - 10.
      length = MAX - first;
      break;
  }
  return ByteSpan{first, length};
}

bool is_whole_file_range(const LockRange& range) {
  // A whole-file range starts at byte 0 (Unbounded or Included(0)) and has an unbounded end.
  const bool from_start = range.start.kind == Bound::Kind::Unbounded ||
                          (range.start.kind == Bound::Kind::Included && range.start.value == 0);
  return from_start && range.end.kind == Bound::Kind::Unbounded;
}

bool overlaps_backend_reserved(const LockRange& range) {
  // Computed in 128 bits so that Excluded(2^64 - 1) and Included(2^64 - 1) do not wrap.
  using u128 = unsigned __int128;
  u128 first = 0;
  switch (range.start.kind) {
    case Bound::Kind::Included:
      first = range.start.value;
      break;
    case Bound::Kind::Excluded:
      first = static_cast<u128>(range.start.value) + 1;
      break;
    case Bound::Kind::Unbounded:
      first = 0;
      break;
  }
  u128 end = 0;
  switch (range.end.kind) {
    case Bound::Kind::Included:
      end = static_cast<u128>(range.end.value) + 1;
      break;
    case Bound::Kind::Excluded:
      end = range.end.value;
      break;
    case Bound::Kind::Unbounded:
      end = MAX;
      break;
  }
  // Tests the half-open span [first, end) against the reserved span [START, END).
  return first < BACKEND_RESERVED_LOCK_END && end > BACKEND_RESERVED_LOCK_START;
}

std::expected<ByteSpan, IoError> checked_lock_range(const LockRange& range, bool allow_whole_file) {
  // The reserved check runs first, so a range that overlaps reserved bytes is refused for that
  // reason even if it is also empty.
  if (overlaps_backend_reserved(range) && !(allow_whole_file && is_whole_file_range(range))) {
    return std::unexpected(invalid_input("lock range overlaps backend-reserved bytes"));
  }
  return lock_range_bytes(range);
}

std::expected<void, BackendError> StorageBackend::write_gathered(
    uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  // Each part is written at the running offset, which advances by that part's size. The loop stops
  // at the first failed part and returns its error; parts before it stay written.
  for (const auto part : parts) {
    if (auto written = write(offset, part); !written) return written;
    offset += part.size();
  }
  return {};
}

}  // namespace vost
