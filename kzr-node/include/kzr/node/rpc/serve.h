// The HTTP server of the node's API: accepts connections on a listener and runs every request
// through the router.
//
// One coroutine per connection, on a strand of its own (a handler's waits resume there, and the
// server cancels them only from there, between the handler's steps): requests are read one after
// another (keep-alive; pipelined requests are answered in order), every request carries the
// client's socket address, and the answers are written as the router produced them (a HEAD answer
// with its GET headers, `content-length` included, and no body). Reading rules:
//
//   - the head may be at most 32 KiB (else 431 and the connection closes); malformed HTTP gets
//     400 "Bad Request" and the connection closes;
//   - a body is read only for a route that takes one (`read_json_body`, extract.h), and only then
//     is "100 Continue" sent to a client that waits for it; any other body of up to 2 MiB is read
//     and dropped after the answer is produced, a larger one (or one the client is still waiting
//     to send) ends the connection after the answer;
//   - a connection may be idle for `idle_timeout` between requests, gets `request_timeout` to
//     deliver a started request and `write_timeout` per write.
//
// Limits against remote exhaustion: at most `max_remote_connections` connections from other
// hosts together and `max_connections_per_client` from one client (addresses counted as the
// request gate counts them), `max_loopback_connections` from the loopback interface; a connection
// over a limit is closed as soon as it is accepted. When the process runs out of descriptors the
// accept loop waits `accept_backoff` and tries again (logged once).
//
// Shutdown: when `shutdown` completes, the listener stops accepting, idle connections are
// closed, event streams end, and requests in progress get `shutdown_grace` to finish (their
// answers carry `connection: close`); then every remaining connection is closed and `serve`
// returns. A handler still running then finishes on its own and its answer is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

struct ServeOptions {
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(10);
  std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(100);
  size_t max_remote_connections = 256;
  size_t max_connections_per_client = 32;
  size_t max_loopback_connections = 256;
  size_t header_limit = 32 * 1024;
};

// Serves `router` on `listener` until `shutdown` completes, then shuts down as described above.
// Connection tasks run on the listener's executor, which any number of threads may run.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                            asio::awaitable<void> shutdown, ServeOptions options = {});

}  // namespace kzr::node::rpc
