/*
 * Keeps a test file as a byte vector in a file object that backends may share, guarded by that
 * object's mutex. Reads copy out after a bounds check, and writes copy in, growing the vector with
 * zeros. Both writes and set_len refuse sizes above 2^40 bytes with EFBIG. Locks go to the file's
 * lock table under this backend's owner id, and the blocking calls here return only after the lock
 * is held.
 */
#include "vost/testing/memory_backend.h"

#include <algorithm>
#include <cerrno>

namespace vost::testing {

namespace {

std::expected<void, BackendError> read_image(const std::vector<uint8_t>& image, uint64_t offset,
                                             std::span<uint8_t> buffer) {
  // An empty read succeeds at any offset, even one past the end.
  if (buffer.empty()) return {};
  // The test is split to avoid overflow. Example: with 100 bytes, offset 90 and a 20-byte buffer
  // give 10 < 20, so the call reports UnexpectedEof.
  if (offset > image.size() || image.size() - offset < buffer.size()) {
    return std::unexpected(
        IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  std::copy_n(image.begin() + static_cast<ptrdiff_t>(offset), buffer.size(), buffer.begin());
  return {};
}

// Writes past the end extend the image with zeros first.
std::expected<void, BackendError> write_image(std::vector<uint8_t>& image, uint64_t offset,
                                              std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const uint64_t end = offset + bytes.size();
  // end < offset catches a uint64 wrap. The check runs before any resize, so a failed write leaves
  // the image untouched.
  if (end < offset || end > (uint64_t{1} << 40)) return std::unexpected(IoError::from_errno(EFBIG));
  if (image.size() < end) image.resize(end);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<ptrdiff_t>(offset));
  return {};
}

}  // namespace

std::expected<uint64_t, BackendError> MemoryBackend::len() {
  const std::lock_guard guard(file_->mutex_);
  return file_->bytes_.size();
}

std::expected<void, BackendError> MemoryBackend::read(uint64_t offset, std::span<uint8_t> buffer) {
  const std::lock_guard guard(file_->mutex_);
  return read_image(file_->bytes_, offset, buffer);
}

std::expected<void, BackendError> MemoryBackend::set_len(uint64_t length) {
  // The limit is checked before the mutex is taken. Shrinking drops the bytes past length, and
  // growing fills with zeros.
  if (length > (uint64_t{1} << 40)) return std::unexpected(IoError::from_errno(EFBIG));
  const std::lock_guard guard(file_->mutex_);
  file_->bytes_.resize(length);
  return {};
}

std::expected<void, BackendError> MemoryBackend::write(uint64_t offset,
                                                       std::span<const uint8_t> bytes) {
  const std::lock_guard guard(file_->mutex_);
  return write_image(file_->bytes_, offset, bytes);
}

std::expected<void, BackendError> MemoryBackend::lock_exclusive(const LockRange& range) {
  // The blocking call returns only once the lock is held, so its bool is dropped and only an error
  // is passed on.
  auto result = file_->locks().lock(owner_, range, true, true);
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, BackendError> MemoryBackend::lock_shared(const LockRange& range) {
  auto result = file_->locks().lock(owner_, range, false, true);
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace vost::testing
