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
//   - a connection that has sent nothing gets `first_request_timeout` to begin its first request;
//     between requests it may be idle for `idle_timeout`; it gets `request_timeout` to deliver a
//     started request and `write_timeout` per write of an answer.
//
// Connection budget. Every open connection holds a descriptor, so each kind has a cap of its own
// and no client can take a slot from the others for long:
//
//   - other hosts: at most `max_remote_connections` together and `max_connections_per_client`
//     from one client (addresses counted as the request gate counts them); a connection over
//     either is closed as soon as it is accepted;
//   - the loopback interface (the web applications, the monitor, local tools): at most
//     `max_loopback_connections` (1024, so that a local client may send 1,000 requests at once on
//     as many connections and none is refused). When they are all open, a new one is admitted by
//     closing the one that has waited on its client the longest: waiting for a request to begin
//     (never sent a byte, or idle between requests) or for the rest of one the client is slow to
//     send, with no unread bytes in the kernel. Connections that have never completed a request
//     go first, so a client that has been answered keeps its connection while there are others.
//     A connection the server is working for (a handler running, an answer being written) is
//     never closed for another; when there is none to close, the new one is;
//   - event streams from the loopback interface leave that budget for one of their own,
//     `max_loopback_streams` (64: a browser opens at most six connections to one host, so this
//     serves some ten browsers). When it is full, a new stream ends the oldest one, whose client
//     (an `EventSource`) reconnects as it does after any end. A stream from another host stays in
//     its client's remote budget.
//
// An event stream also ends when its client stops reading: when bytes wait in the kernel's send
// queue and the client has acknowledged none of them for `write_timeout`, the connection is reset
// (its unsent bytes dropped). This follows the client's progress, not one write: a write into
// the kernel's buffers completes at once long after the client has stopped reading. (A stream
// that only ever sends its 3-byte keep-alives takes hours to fill a client's receive window, so
// such a client is ended only by the stream budget.)
//
// Descriptors: a connection closed to make room may keep its descriptor for a moment while its
// task ends; once `kClosingSlack` such connections are still closing the server stops accepting
// until they are gone, so the server never holds more than `max_descriptors(options)`.
// `fit_to_descriptors` lowers the caps to what the process may open; the node raises its
// descriptor limit to the hard limit at start (descriptors.h) and serves with the caps fitted to
// what is left after the rest of the node. When accepting fails for lack of descriptors anyway,
// the accept loop waits `accept_backoff` and tries again (logged once).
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

// Connections closed to make room whose tasks have not yet let go of their descriptors, beyond
// which the server waits before accepting more.
inline constexpr size_t kClosingSlack = 64;

struct ServeOptions {
  std::chrono::steady_clock::duration first_request_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(10);
  std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(100);
  size_t max_remote_connections = 256;
  size_t max_connections_per_client = 32;
  size_t max_loopback_connections = 1024;
  size_t max_loopback_streams = 64;
  size_t header_limit = 32 * 1024;
};

// The most descriptors the server holds with `options`: every connection of every budget, those
// still closing, and the listener.
[[nodiscard]] size_t max_descriptors(const ServeOptions& options);

// `options` with the caps lowered, in proportion, until `max_descriptors` is at most `available`
// (each cap stays at least 4, so a tiny `available` is not met); unchanged when they fit.
[[nodiscard]] ServeOptions fit_to_descriptors(ServeOptions options, size_t available);

// Serves `router` on `listener` until `shutdown` completes, then shuts down as described above.
// Connection tasks run on the listener's executor, which any number of threads may run.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                            asio::awaitable<void> shutdown, ServeOptions options = {});

}  // namespace kzr::node::rpc
