/*
 * Implements the blocking client sockets and descriptor counts declared in the header with POSIX
 * calls directly. A RawClient owns one descriptor from construction until destruction or a move.
 * `read_status` collects received bytes in `buffer_` across calls, so bytes past one answer stay
 * there for the next call. Every wait goes through `poll` with a millisecond bound.
 * `open_descriptors` counts the entries of /proc/self/fd, and `descriptor_room` subtracts that
 * count and a reserve from the raised limit.
 */
#include "support/raw_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <utility>

#include "kzr/node/descriptors.h"

namespace kzr::node::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero because `poll` treats a negative timeout as waiting forever; a passed deadline
// becomes a poll that returns at once.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RawClient::RawClient(const boost::asio::ip::tcp::endpoint& server) {
  const int fd = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int result;
  do {
    result = ::connect(fd, server.data(), static_cast<socklen_t>(server.size()));
  } while (result != 0 && errno == EINTR);
  // On failure the descriptor is closed and `fd_` stays -1, which `connected()` reports.
  if (result != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Setting the source to -1 keeps its destructor from closing the descriptor that this object now
// owns.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a connection the server has closed return an error instead of
    // raising SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Partial writes loop on the unsent tail. A zero-byte write with data left counts as failure,
    // so the loop cannot spin.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<unsigned> RawClient::read_status(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // An answer that is already buffered is parsed first, so a later call can return without
    // touching the socket.
    if (const size_t end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
      // "HTTP/1.1 200 ..." and a content-length header, as the server writes them.
      std::string head = buffer_.substr(0, end + 2);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t length_at = head.find("\r\ncontent-length: ");
      if (head.size() < 12 || length_at == std::string::npos) return std::nullopt;
      // 18 is the length of the searched text, so `strtoul` starts at the digits. The copy was
      // lowercased, so any header casing matches.
      const size_t length = std::strtoul(head.c_str() + length_at + 18, nullptr, 10);
      // Waits until the whole body is buffered. With the blank line found at end = 100 and a
      // length of 5, 109 bytes are needed. Exactly those bytes are then erased, and any following
      // answer is kept.
      if (buffer_.size() >= end + 4 + length) {
        // Offset 9 skips "HTTP/1.1 " to reach the status digits.
        const auto status = static_cast<unsigned>(std::strtoul(buffer_.c_str() + 9, nullptr, 10));
        buffer_.erase(0, end + 4 + length);
        return status;
      }
    }
    pollfd fd{.fd = fd_, .events = POLLIN, .revents = 0};
    // A timeout, a poll error or an interrupting signal ends the read with nothing.
    if (::poll(&fd, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    char data[4096];
    const ssize_t n = ::recv(fd_, data, sizeof data, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(data, static_cast<size_t>(n));
  }
}

// True when `poll` reports any event at all, not only the ones asked for.
bool RawClient::wait(short events, std::chrono::milliseconds bound) const {
  pollfd fd{.fd = fd_, .events = events, .revents = 0};
  int result;
  do {
    result = ::poll(&fd, 1, static_cast<int>(bound.count()));
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

bool RawClient::input_within(std::chrono::milliseconds bound) const { return wait(POLLIN, bound); }

// POLLHUP and POLLERR are always reported; POLLRDHUP is the server's end of the stream.
bool RawClient::ended_within(std::chrono::milliseconds bound) const {
  return wait(POLLRDHUP, bound);
}

size_t open_descriptors() {
  std::error_code ec;
  // The error_code form keeps a missing /proc from throwing. The test fails and 0 is returned.
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) {
    ADD_FAILURE() << "cannot list /proc/self/fd: " << ec.message();
    return 0;
  }
  // Less the descriptor of the listing itself.
  return static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator{})) - 1;
}

size_t descriptor_room(size_t spare) {
  const uint64_t limit = raise_descriptor_limit();
  rlimit current{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &current), 0);
  // When there is no hard limit, there is nothing to compare the soft limit against.
  if (current.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(current.rlim_cur, current.rlim_max) << "the soft limit was not raised";
    EXPECT_EQ(limit, current.rlim_max);
  }
  const size_t used = open_descriptors() + spare;
  // With a limit of 1024, 40 descriptors open and the default spare of 64, 920 remain. Once the
  // used count reaches the limit, the result is 0 instead of wrapping around.
  return limit > used ? static_cast<size_t>(limit - used) : 0;
}

}  // namespace kzr::node::testing
