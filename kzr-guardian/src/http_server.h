// Serving `respond` (service.h) over HTTP/1.1 on a TCP listener.
//
// One coroutine per connection, keep-alive, requests answered in order. A request head is limited
// to 8 KiB and a body to 64 KiB (431 or 413, then the connection closes); malformed HTTP gets 400
// and a close. A connection must send its first request within the first-request time and each
// later one within the idle time, or it is closed. Accept errors (such as running out of file
// descriptors) pause 100 ms and never end serving.
//
// The service holds at most `ServerLimits::max_connections` connections, so that a flood of
// connections cannot take the descriptors that the poll loop needs for its requests and for
// `findings.jsonl`. A connection accepted at that limit takes the place of the one that has
// waited longest for a request, which is closed; when every connection is busy answering, the
// new one is closed instead. All connections of a listener and its accept loop share one strand,
// so a connection closed to make room gives its descriptor back at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service.h"

namespace kzr::guardian {

// A browser or a dashboard needs a handful of connections; this is far above that.
inline constexpr size_t MAX_SERVICE_CONNECTIONS = 1024;
// Descriptors left to the rest of the process (standard streams, the runtime, the listener, the
// poll loop's requests, the model request and `findings.jsonl`); they need about twenty.
inline constexpr size_t RESERVED_DESCRIPTORS = 128;
// The fewest connections served, however low the descriptor limit.
inline constexpr size_t MIN_SERVICE_CONNECTIONS = 4;

struct ServerLimits {
  size_t max_connections = MAX_SERVICE_CONNECTIONS;
  // From accepting a connection to having read its first request.
  std::chrono::milliseconds first_request_timeout{10'000};
  // For each later request, and for writing each answer.
  std::chrono::milliseconds idle_timeout{30'000};
};

// The limits for a process that may hold `open_files` descriptors (nothing: no limit): at most
// `MAX_SERVICE_CONNECTIONS` connections, and few enough to leave `RESERVED_DESCRIPTORS` to the
// rest of the process (but at least `MIN_SERVICE_CONNECTIONS`).
[[nodiscard]] ServerLimits server_limits_for(std::optional<uint64_t> open_files);

// An open, bound and listening acceptor, or the system's description of the failure.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Starts the accept loop; it runs until the acceptor is closed or its executor stops.
// `on_failure` is called (on an executor thread) if the loop ends with an exception.
void serve(boost::asio::ip::tcp::acceptor acceptor, ServiceConfig config,
           std::shared_ptr<const SharedState> state, ServerLimits limits,
           std::function<void(std::exception_ptr)> on_failure);

}  // namespace kzr::guardian
