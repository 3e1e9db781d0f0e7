/*
 * Simulates a disk for crash and fault tests. SimulatedDisk keeps two images: image_, which reads
 * see, and durable_, which holds the contents as of the last successful sync. Between them sits
 * unsynced_, the ordered list of writes and length changes made since that sync. Each
 * FaultInjectingBackend I/O call takes the disk's mutex and asks should_fail whether to inject
 * EIO. If not, the call applies its change to image_ and appends it to unsynced_; a sync copies
 * image_ into durable_ and empties the list. crash_image rebuilds a file that survived a crash by
 * replaying a chosen subset of the unsynced changes onto durable_. Lock calls skip the I/O
 * counters and go to the disk's shared lock table under this backend's owner id.
 */
#include "vost/testing/fault_backend.h"

#include <algorithm>
#include <cerrno>
#include <random>

namespace vost::testing {
namespace {

// Writes and set_len calls that would make the image larger than 2^40 bytes fail with EFBIG
// instead of allocating.
constexpr uint64_t MAX_IMAGE = uint64_t{1} << 40;

// Every injected failure is the same EIO error, whatever call it hits.
BackendError injected() { return IoError::from_errno(EIO); }

}  // namespace

// Both images start as the given bytes, so a new disk has nothing unsynced.
SimulatedDisk::SimulatedDisk(std::vector<uint8_t> image)
    : image_(image), durable_(std::move(image)) {}

// Only the write whose running count equals n fails. The count includes writes made before this
// was set, and later writes succeed again.
void SimulatedDisk::fail_write(uint64_t n) {
  const std::lock_guard guard(mutex_);
  fail_write_ = n;
}
void SimulatedDisk::fail_sync(uint64_t n) {
  const std::lock_guard guard(mutex_);
  fail_sync_ = n;
}
void SimulatedDisk::fail_set_len(uint64_t n) {
  const std::lock_guard guard(mutex_);
  fail_set_len_ = n;
}
// Power goes off at the mutating call (write, sync or set_len) that brings the mutation count to
// the given number, and that call already fails.
void SimulatedDisk::cut_power_at(uint64_t mutation) {
  const std::lock_guard guard(mutex_);
  cut_at_ = mutation;
}
void SimulatedDisk::cut_power_now() {
  const std::lock_guard guard(mutex_);
  powered_off_ = true;
}
bool SimulatedDisk::powered_off() const {
  const std::lock_guard guard(mutex_);
  return powered_off_;
}
uint64_t SimulatedDisk::writes() const {
  const std::lock_guard guard(mutex_);
  return writes_;
}
uint64_t SimulatedDisk::syncs() const {
  const std::lock_guard guard(mutex_);
  return syncs_;
}
uint64_t SimulatedDisk::set_lens() const {
  const std::lock_guard guard(mutex_);
  return set_lens_;
}
uint64_t SimulatedDisk::mutations() const {
  const std::lock_guard guard(mutex_);
  return mutations_;
}
std::vector<uint8_t> SimulatedDisk::image() const {
  const std::lock_guard guard(mutex_);
  return image_;
}
std::vector<uint8_t> SimulatedDisk::durable_image() const {
  const std::lock_guard guard(mutex_);
  return durable_;
}
size_t SimulatedDisk::unsynced_changes() const {
  const std::lock_guard guard(mutex_);
  return unsynced_.size();
}

std::vector<SimulatedDisk::Change> SimulatedDisk::unsynced() const {
  const std::lock_guard guard(mutex_);
  return unsynced_;
}

// Starts from durable_ and replays the unsynced changes in their original order, applying change i
// only when keep(i) is true. Example: with [write A, set_len 10, write B] and keep true for 0 and
// 2, the result is durable_ plus A and B, with no truncation. keep runs while the disk's mutex is
// held.
std::vector<uint8_t> SimulatedDisk::crash_image(const std::function<bool(size_t)>& keep) const {
  const std::lock_guard guard(mutex_);
  std::vector<uint8_t> result = durable_;
  for (size_t i = 0; i < unsynced_.size(); ++i) {
    if (keep(i)) apply(result, unsynced_[i]);
  }
  return result;
}

// Each change is kept with probability one half by a seeded mt19937_64, so the same seed always
// gives the same image.
std::vector<uint8_t> SimulatedDisk::crash_image_random(uint64_t seed) const {
  std::mt19937_64 rng(seed);
  return crash_image([&rng](size_t) { return (rng() & 1) != 0; });
}

// A change that is not a write is a set_len whose new length is stored in offset, so the image is
// truncated or zero-extended to it. A write past the end first zero-fills the image up to the
// write's end.
void SimulatedDisk::apply(std::vector<uint8_t>& image, const Change& change) {
  if (!change.is_write) {
    image.resize(change.offset);
    return;
  }
  const uint64_t end = change.offset + change.bytes.size();
  if (image.size() < end) image.resize(end);
  std::copy(change.bytes.begin(), change.bytes.end(),
            image.begin() + static_cast<ptrdiff_t>(change.offset));
}

// Runs under the disk's mutex. Mutations are counted before the power check, so a cut takes effect
// on the very call that reaches cut_at_. Once the power is off, every call fails, including reads
// and len, but the per-kind counters still advance.
bool SimulatedDisk::should_fail(Call call) {
  if (call == Call::Write || call == Call::Sync || call == Call::SetLen) {
    ++mutations_;
    if (cut_at_.has_value() && mutations_ >= *cut_at_) powered_off_ = true;
  }
  if (powered_off_) {
    // Still count the call so that tests see what was attempted.
    if (call == Call::Write) ++writes_;
    if (call == Call::Sync) ++syncs_;
    if (call == Call::SetLen) ++set_lens_;
    return true;
  }
  switch (call) {
    case Call::Write:
      // Example: with fail_write(3), writes 1 and 2 succeed, write 3 fails, and write 4 succeeds
      // because the count is then 4.
      return fail_write_ == ++writes_;
    case Call::Sync:
      return fail_sync_ == ++syncs_;
    case Call::SetLen:
      return fail_set_len_ == ++set_lens_;
    case Call::Read:
    case Call::Len:
      return false;
  }
  return false;
}

bool FaultInjectingBackend::dead() const { return disk_->powered_off(); }

std::expected<uint64_t, BackendError> FaultInjectingBackend::len() {
  const std::lock_guard guard(disk_->mutex_);
  if (disk_->should_fail(SimulatedDisk::Call::Len)) return std::unexpected(injected());
  return disk_->image_.size();
}

std::expected<void, BackendError> FaultInjectingBackend::read(uint64_t offset,
                                                              std::span<uint8_t> buffer) {
  const std::lock_guard guard(disk_->mutex_);
  if (disk_->should_fail(SimulatedDisk::Call::Read)) return std::unexpected(injected());
  // An empty read succeeds at any offset, even past the end, but only after should_fail, so it
  // still fails when the power is off.
  if (buffer.empty()) return {};
  const auto& image = disk_->image_;
  // The bounds test is split so it cannot overflow. Example: for an image of 100 bytes, offset 90
  // and a 20-byte buffer give 10 < 20, so the call reports UnexpectedEof and copies nothing.
  if (offset > image.size() || image.size() - offset < buffer.size()) {
    return std::unexpected(
        IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  std::copy_n(image.begin() + static_cast<ptrdiff_t>(offset), buffer.size(), buffer.begin());
  return {};
}

std::expected<void, BackendError> FaultInjectingBackend::set_len(uint64_t length) {
  const std::lock_guard guard(disk_->mutex_);
  if (disk_->should_fail(SimulatedDisk::Call::SetLen)) return std::unexpected(injected());
  // The size limit is checked after should_fail, so a set_len that is too large still counts as a
  // mutation and as a set_len.
  if (length > MAX_IMAGE) return std::unexpected(IoError::from_errno(EFBIG));
  SimulatedDisk::Change change{false, length, {}};
  SimulatedDisk::apply(disk_->image_, change);
  disk_->unsynced_.push_back(std::move(change));
  return {};
}

std::expected<void, BackendError> FaultInjectingBackend::sync_data() {
  const std::lock_guard guard(disk_->mutex_);
  if (disk_->should_fail(SimulatedDisk::Call::Sync)) return std::unexpected(injected());
  // Everything written so far becomes durable at once, and no earlier change can be dropped from a
  // crash image any more.
  disk_->durable_ = disk_->image_;
  disk_->unsynced_.clear();
  return {};
}

std::expected<void, BackendError> FaultInjectingBackend::write(uint64_t offset,
                                                               std::span<const uint8_t> bytes) {
  const std::lock_guard guard(disk_->mutex_);
  if (disk_->should_fail(SimulatedDisk::Call::Write)) return std::unexpected(injected());
  // An empty write records no change, yet it still counts as a write and a mutation.
  if (bytes.empty()) return {};
  const uint64_t end = offset + bytes.size();
  // end < offset catches a uint64 wrap of offset + size.
  if (end < offset || end > MAX_IMAGE) return std::unexpected(IoError::from_errno(EFBIG));
  SimulatedDisk::Change change{true, offset, {bytes.begin(), bytes.end()}};
  SimulatedDisk::apply(disk_->image_, change);
  disk_->unsynced_.push_back(std::move(change));
  return {};
}

// Close does not check the power state and does not count as a call. It only drops every lock this
// owner holds, so it succeeds even after a cut.
std::expected<void, BackendError> FaultInjectingBackend::close() {
  disk_->locks().release_all(owner_);
  return {};
}

std::expected<bool, BackendError> FaultInjectingBackend::try_lock_exclusive(
    const LockRange& range) {
  // Lock calls are not counted as mutations and cannot be failed one by one; they fail only when
  // the power is off.
  if (dead()) return std::unexpected(injected());
  return disk_->locks().lock(owner_, range, true, false);
}

std::expected<bool, BackendError> FaultInjectingBackend::try_lock_shared(const LockRange& range) {
  if (dead()) return std::unexpected(injected());
  return disk_->locks().lock(owner_, range, false, false);
}

std::expected<void, BackendError> FaultInjectingBackend::lock_exclusive(const LockRange& range) {
  if (dead()) return std::unexpected(injected());
  auto result = disk_->locks().lock(owner_, range, true, true);
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, BackendError> FaultInjectingBackend::lock_shared(const LockRange& range) {
  if (dead()) return std::unexpected(injected());
  auto result = disk_->locks().lock(owner_, range, false, true);
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, BackendError> FaultInjectingBackend::unlock(const LockRange& range) {
  if (dead()) return std::unexpected(injected());
  return disk_->locks().unlock(owner_, range);
}

std::expected<bool, BackendError> FaultInjectingBackend::probe_lock(const LockRange& range) {
  if (dead()) return std::unexpected(injected());
  return disk_->locks().probe(owner_, range);
}

}  // namespace vost::testing
