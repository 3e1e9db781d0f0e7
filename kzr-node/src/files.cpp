/*
 * POSIX file helpers used by the node's data files. Each retries on EINTR and reports failures as
 * FileError built from errno, with an `Fd` guard closing every descriptor on all return paths.
 * `write_file_synced` overwrites in place and fsyncs. `append_file` cuts a failed append back to
 * its old length. `replace_file_synced` writes a fresh temporary, syncs it, renames it over the
 * target and then syncs the directory.
 */
#include "kzr/node/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace kzr::node {
namespace {

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  // A negative descriptor, such as a failed open, is held but never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership, so the destructor will not close the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads errno, so it must be called straight after the failing call.
std::unexpected<FileError> last_error() { return std::unexpected(FileError::from_errno(errno)); }

// Every open gets O_CLOEXEC; the 0644 mode applies only when O_CREAT creates the file.
int open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `bytes`; a write that makes no progress is an error of its own.
std::expected<void, FileError> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A zero-byte write would loop forever, so it is reported with os_error 0.
    if (n == 0) return std::unexpected(FileError{0, "failed to write whole buffer"});
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, FileError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

}  // namespace

FileError FileError::from_errno(int error) {
  return FileError{
      error, std::system_category().message(error) + " (os error " + std::to_string(error) + ")"};
}

bool FileError::not_found() const { return os_error == ENOENT; }

std::expected<std::vector<uint8_t>, FileError> read_file(const std::filesystem::path& path) {
  const Fd fd(open_file(path, O_RDONLY));
  if (!fd.valid()) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  // One byte more than the length, so that the end is seen without growing the buffer.
  std::vector<uint8_t> bytes(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t used = 0;
  for (;;) {
    // Doubling covers a file that grew after fstat or that reports no size.
    if (used == bytes.size()) bytes.resize(2 * bytes.size());  // the file grew, or has no length
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

std::expected<void, FileError> write_file_synced(const std::filesystem::path& path,
                                                 std::span<const uint8_t> bytes) {
  // An existing file is truncated before writing, so a failure part-way leaves it partly written.
  const Fd fd(open_file(path, O_WRONLY | O_CREAT | O_TRUNC));
  if (!fd.valid()) return last_error();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // The fsync runs only after the whole buffer is written.
  return sync_fd(fd.get());
}

std::expected<void, FileError> append_file(const std::filesystem::path& path,
                                           std::span<const uint8_t> bytes) {
  const Fd fd(open_file(path, O_WRONLY | O_CREAT | O_APPEND));
  if (!fd.valid()) return last_error();
  // The size before the append is what a failed write is truncated back to.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  auto written = write_all(fd.get(), bytes);
  if (!written) {
    // The truncate is retried only on EINTR; its other failures are ignored, and the write error
    // is returned.
    while (::ftruncate(fd.get(), st.st_size) != 0 && errno == EINTR) {
    }
  }
  return written;
}

std::expected<void, FileError> replace_file_synced(const std::filesystem::path& path,
                                                   std::span<const uint8_t> bytes, unsigned mode) {
  // The temporary sits beside the target as "<path>.tmp", so the rename stays within one
  // directory.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // A leftover temporary is removed first, because O_EXCL below refuses an existing file and
  // O_NOFOLLOW refuses a symlink.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return last_error();
  {
    int raw;
    do {
      raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode));
    } while (raw < 0 && errno == EINTR);
    Fd fd(raw);
    if (!fd.valid()) return last_error();
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (auto synced = sync_fd(fd.get()); !synced) return synced;
    // A deferred write error may surface only at close.
    if (::close(fd.release()) != 0) return last_error();
  }
  // The rename replaces the target in one step; the directory is then synced to make the rename
  // durable.
  if (auto renamed = rename_file(temporary, path); !renamed) return renamed;
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, so the current directory is synced instead.
  return sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
}

std::expected<void, FileError> truncate_file(const std::filesystem::path& path, uint64_t length) {
  while (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, FileError> rename_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  // POSIX rename sets errno on failure, which `last_error` reports.
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::expected<void, FileError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

// Opens the directory read-only so that fsync can flush its entries.
std::expected<void, FileError> sync_directory(const std::filesystem::path& path) {
  const Fd fd(open_file(path, O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) return last_error();
  return sync_fd(fd.get());
}

}  // namespace kzr::node
