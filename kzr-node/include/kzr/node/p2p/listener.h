// Inbound connections: the peer-to-peer listen socket and the admission of what it accepts.
//
// Floods are turned away before any cryptographic work: a banned IP, a node that takes no
// inbound peers, 64 handshakes already pending, 2 pending from the same non-loopback IP, or the
// connection-rate buckets (`AcceptLimiter`). A refused connection is closed without a byte, an
// event or a log record. An admitted one raises both pending counts (the session gives them back
// when its handshake ends) and gets an inbound peer session on a strand of its own.
//
// IPs are keyed in their IPv4 form when they arrive IPv4-mapped; the loopback exemptions look at
// the address as it arrived, so a mapped loopback address is not exempt. The listen socket is
// IPv6-only when bound to an IPv6 address, so mapped addresses do not arrive in practice.
//
// Threads: the listener is one task on the node's runtime; each admission decision is made under
// one hold of the peer table's lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

#include "kzr/network/socket_addr.h"
#include "kzr/node/p2p/peer_table.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::p2p {

inline constexpr size_t kMaxPendingInbound = 64;
inline constexpr size_t kMaxPendingPerIp = 2;
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{200};

// A listening socket on `endpoint`: address reuse on, IPv6-only for an IPv6 address.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::error_code> bind_p2p_listener(
    const boost::asio::any_io_executor& executor, const network::SocketAddr& endpoint);

// The admission decision for a connection from `ip` (as it arrived), at monotonic time `now`,
// on the locked table: false for `max_inbound` 0, for 64 pending handshakes, for 2 pending from
// this non-loopback IP, and when the limiter refuses. Admitted, both pending counts are raised.
[[nodiscard]] bool admit_inbound(PeerTableState& state, const network::IpAddr& ip,
                                 uint64_t max_inbound, MonoTime now);

// The whole decision for a connection from `ip` (as it arrived): refused when its IP (IPv4 form
// of a mapped address) is banned, before the limiter is asked; otherwise `admit_inbound` under
// the table's lock, at the table's monotonic time.
[[nodiscard]] bool admit_connection(PeerTable& table, const network::IpAddr& ip,
                                    uint64_t max_inbound);

// Accepts connections on `acceptor` forever, admits them as above and starts an inbound peer
// session for each admitted one. Accept errors are logged ("accept error: {}", warn,
// kzr_node::p2p) and retried after 200 ms.
boost::asio::awaitable<void> listener_task(std::shared_ptr<Node> node,
                                           boost::asio::ip::tcp::acceptor acceptor);

}  // namespace kzr::node::p2p
