// Serving `respond` (service.h) over HTTP/1.1 on a TCP listener.
//
// One coroutine per connection on the listener's executor, keep-alive, requests answered in
// order. A request head is limited to 8 KiB and a body to 64 KiB (431 or 413, then the
// connection closes); malformed HTTP gets 400 and a close; a connection idle for 30 s is closed.
// Accept errors (such as running out of file descriptors) pause 100 ms and never end serving.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "service.h"

namespace kzr::guardian {

// An open, bound and listening acceptor, or the system's description of the failure.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Starts the accept loop; it runs until the acceptor is closed or its executor stops.
// `on_failure` is called (on an executor thread) if the loop ends with an exception.
void serve(boost::asio::ip::tcp::acceptor acceptor, ServiceConfig config,
           std::shared_ptr<const SharedState> state,
           std::function<void(std::exception_ptr)> on_failure);

}  // namespace kzr::guardian
