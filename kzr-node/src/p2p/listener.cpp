/*
 * Binds the node's P2P listening socket and runs the loop that screens each inbound connection
 * before a session starts. bind_p2p_listener builds the acceptor, which listener_task then owns
 * for as long as it runs. Each accepted socket goes through admit_connection: first the peer
 * table's bans, then, under the table lock, admit_inbound's pending-connection limits and accept
 * rate limiter. An admitted socket gets its own strand and a detached peer_session coroutine. A
 * refused socket is closed when it goes out of scope.
 */
#include "kzr/node/p2p/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <string>
#include <tuple>

#include "kzr/node/log.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/session.h"

namespace kzr::node::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::string_view kP2pLogTarget = "kzr_node::p2p";
}  // namespace

// Each step runs only if every earlier one succeeded, so the error returned is the first one met.
std::expected<tcp::acceptor, std::error_code> bind_p2p_listener(
    const asio::any_io_executor& executor, const network::SocketAddr& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // reuse_address lets a restarted node bind the port again while sockets from its last run are
  // still in TIME_WAIT.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  // Explicitly IPv6-only, whatever the system's default: IPv4 clients must not reach an IPv6
  // listener as mapped addresses, which the loopback and ban rules see differently.
  if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(std::error_code(error));
  return acceptor;
}

bool admit_inbound(PeerTableState& state, const network::IpAddr& ip, uint64_t max_inbound,
                   MonoTime now) {
  // Pending counts use the unmapped address, so a peer that arrives as an IPv4-mapped IPv6 address
  // shares a count with its plain IPv4 form.
  const network::IpAddr key = network::unmap_ip(ip);
  // A limit of zero refuses every inbound connection.
  if (max_inbound == 0) return false;
  if (state.pending_inbound >= kMaxPendingInbound) return false;
  const auto pending = state.pending_by_ip.find(key);
  if (!network::is_loopback_ip(ip) && pending != state.pending_by_ip.end() &&
      pending->second >= kMaxPendingPerIp) {
    return false;
  }
  // The limiter is checked last, so a connection refused by a pending limit spends no tokens. The
  // counts rise only after every check has passed.
  if (!state.accept_limiter.check(ip, now)) return false;
  ++state.pending_inbound;
  ++state.pending_by_ip[key];
  return true;
}

bool admit_connection(PeerTable& table, const network::IpAddr& ip, uint64_t max_inbound) {
  // Builds the same "ip:" key that ban_keys writes, so a ban on a peer also refuses that address's
  // later connections.
  const std::string key = "ip:" + network::format_ip(network::unmap_ip(ip));
  // Bans are checked before the limits, so a banned address spends no limiter tokens and adds
  // nothing to the pending counts.
  if (table.is_banned(std::span(&key, 1))) return false;
  auto locked = table.lock();
  return admit_inbound(*locked, ip, max_inbound, table.monotonic_now());
}

asio::awaitable<void> listener_task(std::shared_ptr<Node> node, tcp::acceptor acceptor) {
  asio::steady_timer retry(co_await asio::this_coro::executor);
  for (;;) {
    // Each accepted socket gets a fresh strand of the node's runtime executor, so the handlers of
    // its session never run at the same time.
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(node->runtime.executor),
                                                          asio::as_tuple(asio::use_awaitable));
    if (error) {
      log_fmt(LogLevel::Warn, kP2pLogTarget, "accept error: {}", error.message());
      // A failed accept waits kAcceptRetryDelay before the next try, so a lasting error does not
      // spin the loop.
      retry.expires_after(kAcceptRetryDelay);
      std::ignore = co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code gone;
    const tcp::endpoint remote = socket.remote_endpoint(gone);
    // Refused or already gone: the socket closes here, before any byte.
    if (gone || !admit_connection(node->peer_table, remote.address(), node->config.max_inbound)) {
      continue;
    }
    const auto executor = socket.get_executor();
    // The session runs detached on the socket's strand. The loop keeps no handle to it and goes
    // straight back to accepting.
    asio::co_spawn(executor, peer_session(node, std::move(socket), remote, Direction::Inbound),
                   asio::detached);
  }
}

}  // namespace kzr::node::p2p
