/*
 * Implements the page store's file backend on one POSIX descriptor. Reads and gathered writes use
 * positioned calls that retry on EINTR and resume after short transfers. Byte-range locks use open
 * file description fcntl locks. Because all of this backend's locks belong to one description,
 * `held_` counts shared, exclusive and waiting holds per system range under `mutex_`. The system
 * lock changes only when those counts call for it. A blocking lock drops the mutex while it waits,
 * and `pending` keeps its entry and its bytes in place until it returns.
 */
#include "vost/file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <vector>

namespace vost {
namespace {

// Largest value an off_t offset can take. Every offset and length is checked against it before it
// is cast for a system call.
constexpr uint64_t OFF_MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Must run straight after the failing call, before anything else can change errno.
IoError last_error() { return IoError::from_errno(errno); }

// Lock failures of the unsupported kind are the backend's own "unsupported" answer.
BackendError lock_error(IoError error) {
  if (error.kind == IoErrorKind::Unsupported) return BackendError::unsupported();
  return error;
}

// Only non-blocking requests report Conflict. A blocking request either gets the lock or fails.
enum class LockResult : uint8_t { Acquired, Conflict, Failed };

// One fcntl lock call; `error` is filled on Failed.
LockResult os_lock(int fd, int64_t start, int64_t len, short type, bool blocking, IoError& error) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = len;
  // Open file description locks require l_pid to be zero.
  request.l_pid = 0;
  for (;;) {
    if (::fcntl(fd, blocking ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0) {
      return LockResult::Acquired;
    }
    // An interrupted call, blocking or not, is issued again with the same request.
    if (errno == EINTR) continue;
    // For a non-blocking request, EAGAIN and EACCES both mean another lock already holds
    // overlapping bytes.
    if (!blocking && (errno == EAGAIN || errno == EACCES)) return LockResult::Conflict;
    error = last_error();
    return LockResult::Failed;
  }
}

// Returns 0 or the errno of the failed open or fsync. Fsyncing the directory makes a newly created
// entry durable. A path with no parent component syncs the current directory.
int sync_directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  int result = 0;
  if (::fsync(dfd) != 0) result = errno;
  ::close(dfd);
  return result;
}

}  // namespace

// Opens the file read-write, creating it when it is missing and `create` is set. Each of the three
// attempts covers one race: an interrupted open, or another opener creating the file between the
// plain open and the exclusive create, which sends the loop back to the plain open. If every
// attempt is used up this way, the result is EAGAIN.
std::expected<std::unique_ptr<FileBackend>, IoError> FileBackend::open(
    const std::filesystem::path& path, bool create) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) return std::make_unique<FileBackend>(fd);
    if (errno == EINTR) continue;
    if (errno != ENOENT || !create) return std::unexpected(last_error());
    // O_EXCL lets exactly one of several racing creators succeed.
    const int created = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0644);
    if (created >= 0) {
      auto backend = std::make_unique<FileBackend>(created);
      // On failure the backend is destroyed, which closes the descriptor, but the created file
      // stays on disk.
      if (const int error = sync_directory_of(path); error != 0) {
        return std::unexpected(IoError::from_errno(error));
      }
      return backend;
    }
    // Another opener created it between the two calls: open the existing file.
    if (errno != EEXIST && errno != EINTR) return std::unexpected(last_error());
  }
  return std::unexpected(IoError::from_errno(EAGAIN));
}

FileBackend::~FileBackend() {
  if (fd_ >= 0) ::close(fd_);
}

// The size comes from fstat, so it includes writes made through any opener of the file.
std::expected<uint64_t, BackendError> FileBackend::len() {
  struct stat info = {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(last_error());
  return static_cast<uint64_t>(info.st_size);
}

// Fills the whole buffer or fails. pread may return fewer bytes, so the loop resumes after what
// arrived. Reaching end of file first gives UnexpectedEof, and an empty buffer succeeds without a
// system call.
std::expected<void, BackendError> FileBackend::read(uint64_t offset, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const uint64_t at = offset + done;
    // Checked on every round because `at` grows with each partial read.
    if (at > OFF_MAX) return std::unexpected(IoError::from_errno(EINVAL));
    const ssize_t got =
        ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) {
      return std::unexpected(
          IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

std::expected<void, BackendError> FileBackend::write(uint64_t offset,
                                                     std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> whole[] = {bytes};
  return write_gathered(offset, whole);
}

// Writes all parts back to back from `offset`, as if they were one buffer. `part` and
// `done_in_part` mark the first byte not yet written, each round sends at most IOV_MAX vectors
// from that mark, and a short write just moves it. Example: parts of 4 and 6 bytes with a first
// pwritev returning 7 leave part 1 and done_in_part 3, so the next round sends the last 3 bytes at
// offset + 7.
std::expected<void, BackendError> FileBackend::write_gathered(
    uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  std::vector<iovec> vectors;
  vectors.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  size_t part = 0;
  size_t done_in_part = 0;  // bytes of parts[part] already written
  uint64_t at = offset;
  while (true) {
    // Skips finished and empty parts, so no zero-length vector is built and an all-empty input
    // returns without a system call.
    while (part < parts.size() && done_in_part == parts[part].size()) {
      ++part;
      done_in_part = 0;
    }
    if (part == parts.size()) return {};
    vectors.clear();
    for (size_t p = part; p < parts.size() && vectors.size() < IOV_MAX; ++p) {
      const size_t from = p == part ? done_in_part : 0;
      // pwritev only reads through these pointers.
      vectors.push_back({const_cast<uint8_t*>(parts[p].data() + from), parts[p].size() - from});
    }
    if (at > OFF_MAX) return std::unexpected(IoError::from_errno(EFBIG));
    const ssize_t put =
        ::pwritev(fd_, vectors.data(), static_cast<int>(vectors.size()), static_cast<off_t>(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A zero return with bytes still left would loop forever, so it is treated as an error.
    if (put == 0) {
      return std::unexpected(
          IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    at += static_cast<uint64_t>(put);
    // Moves the mark over the bytes just written. `put` is at most what the vectors held, so
    // `part` stays in range.
    for (auto left = static_cast<size_t>(put); left > 0;) {
      const size_t rest = parts[part].size() - done_in_part;
      if (left < rest) {
        done_in_part += left;
        break;
      }
      left -= rest;
      ++part;
      done_in_part = 0;
    }
  }
}

// Extends or shortens the file to exactly `length` bytes.
std::expected<void, BackendError> FileBackend::set_len(uint64_t length) {
  if (length > OFF_MAX) return std::unexpected(IoError::from_errno(EFBIG));
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

// fdatasync flushes the file's data and the metadata needed to read it back, such as its size.
std::expected<void, BackendError> FileBackend::sync_data() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

// Releases every system lock this backend holds and forgets its counts. The descriptor stays open
// until the destructor. After a failed unlock it keeps going and returns the first error.
std::expected<void, BackendError> FileBackend::close() {
  const std::lock_guard guard(mutex_);
  std::expected<void, BackendError> result;
  for (auto it = held_.begin(); it != held_.end();) {
    auto& [range, holds] = *it;
    if (holds.shared > 0 || holds.exclusive > 0) {
      IoError error;
      if (os_lock(fd_, range.first, range.second, F_UNLCK, false, error) != LockResult::Acquired &&
          result.has_value()) {
        result = std::unexpected(error);
      }
    }
    // A blocking request still waiting keeps its entry to account for itself when it returns.
    if (holds.pending > 0) {
      holds.shared = 0;
      holds.exclusive = 0;
      ++it;
    } else {
      it = held_.erase(it);
    }
  }
  return result;
}

namespace {

// The system's view of a lock range: offsets are signed, so a range starting beyond 2^63 - 1
// cannot be expressed, and one reaching past it is locked to the end (length 0).
std::expected<std::pair<int64_t, int64_t>, IoError> os_range(const LockRange& range,
                                                             bool check_reserved) {
  // Lock and probe requests use the checked conversion with reserved bytes. Unlock uses the plain
  // conversion.
  auto bytes = check_reserved ? checked_lock_range(range, true) : lock_range_bytes(range);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->first > OFF_MAX) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "empty or unrepresentable lock range"));
  }
  // The sum is taken in 128 bits so a length near 2^64 cannot wrap. Example: first 2^63 - 10 with
  // length 20 ends past OFF_MAX, so the system range becomes (2^63 - 10, 0).
  const unsigned __int128 end = static_cast<unsigned __int128>(bytes->first) + bytes->length;
  const int64_t len = end > OFF_MAX ? 0 : static_cast<int64_t>(bytes->length);
  return std::pair{static_cast<int64_t>(bytes->first), len};
}

}  // namespace

// Takes a shared or exclusive hold for the caller, so several callers of this backend share one
// system lock per range. Returns false only when a non-blocking request meets another holder.
std::expected<bool, BackendError> FileBackend::lock(const LockRange& range, bool exclusive,
                                                    bool blocking) {
  const auto os = os_range(range, true);
  if (!os) return std::unexpected(os.error());
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  const auto take = [exclusive](Holds& holds) {
    if (exclusive) {
      ++holds.exclusive;
    } else {
      ++holds.shared;
    }
  };
  {
    const std::lock_guard guard(mutex_);
    Holds& holds = held_[*os];
    // An exclusive hold covers both kinds and a shared hold covers shared requests, so only the
    // count changes. A shared holder asking for exclusive still makes the system call, which turns
    // this description's read lock into a write lock.
    const bool covered = holds.exclusive > 0 || (!exclusive && holds.shared > 0);
    if (covered) {
      take(holds);
      return true;
    }
    IoError error;
    switch (os_lock(fd_, os->first, os->second, type, false, error)) {
      case LockResult::Acquired:
        take(holds);
        return true;
      case LockResult::Conflict:
        if (!blocking) {
          // The entry that held_[*os] created above is dropped unless shared holds or a waiting
          // request still use it.
          if (holds.shared == 0 && holds.pending == 0) held_.erase(*os);
          return false;
        }
        // The pending count keeps the entry alive, and stops unlock from releasing the bytes,
        // while this request waits.
        ++holds.pending;
        break;
      case LockResult::Failed:
        if (holds.shared == 0 && holds.pending == 0) held_.erase(*os);
        return std::unexpected(lock_error(error));
    }
  }
  // Another holder has the range: wait in the operating system without the mutex.
  IoError error;
  // Waits without the mutex, so other lock and unlock calls on this backend can proceed meanwhile.
  const LockResult waited = os_lock(fd_, os->first, os->second, type, true, error);
  const std::lock_guard guard(mutex_);
  // Looked up again because the mutex was released. The pending count kept the entry in place.
  Holds& holds = held_[*os];
  --holds.pending;
  if (waited == LockResult::Acquired) {
    take(holds);
    return true;
  }
  if (holds.shared == 0 && holds.exclusive == 0 && holds.pending == 0) {
    // An unlock that ran while we waited left the bytes to us; nobody holds them now.
    IoError ignored;
    (void)os_lock(fd_, os->first, os->second, F_UNLCK, false, ignored);
    held_.erase(*os);
  }
  return std::unexpected(lock_error(error));
}

std::expected<bool, BackendError> FileBackend::try_lock_exclusive(const LockRange& range) {
  return lock(range, true, false);
}

std::expected<bool, BackendError> FileBackend::try_lock_shared(const LockRange& range) {
  return lock(range, false, false);
}

// A blocking request ends only in success or an error, so the bool is dropped.
std::expected<void, BackendError> FileBackend::lock_exclusive(const LockRange& range) {
  auto result = lock(range, true, true);
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, BackendError> FileBackend::lock_shared(const LockRange& range) {
  auto result = lock(range, false, true);
  if (!result) return std::unexpected(result.error());
  return {};
}

// Drops one hold of the range, exclusive holds first. The system lock changes only when a kind's
// count reaches zero. For example, shared 1 and exclusive 1 become shared 1 with a downgrade to
// F_RDLCK, and removing the last hold releases the bytes.
std::expected<void, BackendError> FileBackend::unlock(const LockRange& range) {
  const auto os = os_range(range, false);
  if (!os) return std::unexpected(os.error());
  const std::lock_guard guard(mutex_);
  const auto it = held_.find(*os);
  // A range that has only waiting requests counts as not locked.
  if (it == held_.end() || (it->second.shared == 0 && it->second.exclusive == 0)) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "unlock of a range that is not locked"));
  }
  Holds& holds = it->second;
  const Holds before = holds;
  short type = -1;  // no system call
  if (holds.exclusive > 0) {
    --holds.exclusive;
    if (holds.exclusive == 0) type = holds.shared > 0 ? F_RDLCK : F_UNLCK;
  } else {
    --holds.shared;
    if (holds.shared == 0) type = F_UNLCK;
  }
  // A blocking request of this backend waiting for the same bytes keeps them.
  if (type == F_UNLCK && holds.pending > 0) type = -1;
  if (type != -1) {
    IoError error;
    if (os_lock(fd_, os->first, os->second, type, false, error) != LockResult::Acquired) {
      // If the system call fails, the counts are restored so they still match the system's lock.
      holds = before;
      return std::unexpected(lock_error(error));
    }
  }
  if (holds.shared == 0 && holds.exclusive == 0 && holds.pending == 0) held_.erase(it);
  return {};
}

// Asks the system whether some lock would block an exclusive lock of the range, without taking
// one. True means such a lock exists.
std::expected<bool, BackendError> FileBackend::probe_lock(const LockRange& range) {
  if (is_whole_file_range(range)) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "lock range overlaps backend-reserved bytes"));
  }
  const auto os = os_range(range, true);
  if (!os) return std::unexpected(os.error());
  struct flock query = {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = os->first;
  query.l_len = os->second;
  query.l_pid = 0;
  while (::fcntl(fd_, F_OFD_GETLK, &query) != 0) {
    if (errno != EINTR) return std::unexpected(lock_error(last_error()));
  }
  return query.l_type != F_UNLCK;
}

// Ranges that have only waiting requests are not counted.
size_t FileBackend::locked_range_count() {
  const std::lock_guard guard(mutex_);
  size_t count = 0;
  for (const auto& [range, holds] : held_) {
    if (holds.shared > 0 || holds.exclusive > 0) ++count;
  }
  return count;
}

}  // namespace vost
