// The operating system's side of the node's descriptors: the process's limit on open descriptors,
// and what the kernel holds for one TCP socket. This is the one platform file for them; on Linux
// it uses `getrlimit`/`setrlimit`, `ioctl` (FIONREAD, SIOCOUTQ) and `TCP_INFO`.
//
// Thread-safe: every call asks the kernel afresh. The socket queries take a descriptor that the
// caller keeps open for the call.
#pragma once

#include <cstdint>
#include <optional>

namespace kzr::node {

// Raises the soft limit on open descriptors to the hard limit, as servers do at start; returns the
// soft limit in force afterwards (unchanged when raising is refused; UINT64_MAX for no limit).
uint64_t raise_descriptor_limit();

// The bytes received on socket `fd` that nobody has read yet; nothing when the kernel does not say.
[[nodiscard]] std::optional<uint64_t> unread_bytes(int fd);

// How far the peer of TCP socket `fd` has taken what was written to it: `acknowledged` counts
// every byte it has acknowledged since the connection opened, `queued` the bytes still in the
// send queue (not sent, or sent and not acknowledged). A peer whose receive window is full
// acknowledges nothing more while `queued` stays above zero.
struct SendProgress {
  uint64_t acknowledged = 0;
  uint64_t queued = 0;
};
[[nodiscard]] std::optional<SendProgress> send_progress(int fd);

}  // namespace kzr::node
