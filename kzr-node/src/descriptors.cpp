/*
 * Linux probes for the node's descriptor and socket accounting: raising the open-file limit to its
 * hard maximum, counting the bytes waiting to be read on a socket, and reporting TCP bytes
 * acknowledged against bytes still queued. Failures give 0 or nullopt rather than an error.
 */
#include "kzr/node/descriptors.h"

// <linux/tcp.h>, not <netinet/tcp.h>: only the kernel's header has `tcpi_bytes_acked`.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstddef>
#include <limits>

namespace kzr::node {

uint64_t raise_descriptor_limit() {
  rlimit limit{};
  // A failed query returns 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising the limit fails, the current soft limit is kept and returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited limit is reported as the largest uint64.
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<uint64_t>::max();
  return limit.rlim_cur;
}

std::optional<uint64_t> unread_bytes(int fd) {
  int count = 0;
  // A failed query or a negative count gives nullopt.
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return std::nullopt;
  return static_cast<uint64_t>(count);
}

std::optional<SendProgress> send_progress(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // An older kernel fills a shorter record.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  int queued = 0;
  // SIOCOUTQ reports the bytes still held in the socket's send queue.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return SendProgress{.acknowledged = info.tcpi_bytes_acked,
                      .queued = static_cast<uint64_t>(queued)};
}

}  // namespace kzr::node
