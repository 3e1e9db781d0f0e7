// Plain client sockets for tests that hold hundreds or thousands of connections to one server:
// one descriptor each (an `HttpConnection` keeps an io_context and its descriptors as well), every
// wait bounded by `poll`. And the process's descriptors: how many are open, how many more fit.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kzr::node::testing {

class RawClient {
 public:
  // Connects (blocking) to `server`.
  explicit RawClient(const boost::asio::ip::tcp::endpoint& server);
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&&) = delete;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false when that fails.
  bool send(std::string_view bytes);
  // Reads one answer with a `content-length` body; its status, or nothing when the connection
  // ends or `bound` passes first.
  std::optional<unsigned> read_status(std::chrono::milliseconds bound);
  // Without reading anything: whether bytes have arrived within `bound`, or the server ended the
  // connection within `bound` (its end of the stream or a reset; what arrived before is ignored).
  bool input_within(std::chrono::milliseconds bound) const;
  bool ended_within(std::chrono::milliseconds bound) const;

 private:
  bool wait(short events, std::chrono::milliseconds bound) const;

  int fd_ = -1;
  std::string buffer_;
};

// The descriptors this process has open now.
[[nodiscard]] size_t open_descriptors();

// Raises the descriptor limit to the hard limit (a test failure when it stays lower) and returns
// how many more descriptors the process may open, `spare` of them kept back.
[[nodiscard]] size_t descriptor_room(size_t spare = 64);

}  // namespace kzr::node::testing
