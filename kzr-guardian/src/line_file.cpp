#include "line_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kzr::guardian {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// True when the file's byte at `offset` is a line feed. The append descriptor is write-only, so
// the byte is read through a descriptor of its own. A byte that cannot be read counts as torn:
// an empty line costs nothing, a new line run into a torn one is lost.
bool line_feed_at(const std::filesystem::path& path, off_t offset) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  char byte = 0;
  ssize_t read = -1;
  do {
    read = ::pread(file.get(), &byte, 1, offset);
  } while (read < 0 && errno == EINTR);
  return read == 1 && byte == '\n';
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

void append_line(const std::filesystem::path& path, std::string_view line) {
  const Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (file.get() < 0) return;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return;
  const off_t size_before = info.st_size;

  std::string bytes;
  if (size_before > 0 && !line_feed_at(path, size_before - 1)) bytes += '\n';
  bytes += line;
  if (!write_all(file.get(), bytes)) {
    // A partial line would run into the next one: give back whatever part of it was written.
    while (::ftruncate(file.get(), size_before) != 0 && errno == EINTR) {
    }
  }
  ::fdatasync(file.get());
}

}  // namespace kzr::guardian
