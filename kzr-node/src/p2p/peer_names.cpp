/*
 * Turns configured peer names into socket addresses and asks the peer table to connect to each
 * address that newly appears. resolve_peer_name splits a "host:port" text and resolves the host
 * with getaddrinfo. resolve_peer_names uses literal addresses as they are and sends other names to
 * a PeerResolver on the blocking pool. p2p_startup_task repeats that every kPeerNamesInterval. It
 * passes a per-name map of the addresses last seen from one round to the next, so unchanged
 * results cause neither events nor connection requests.
 */
#include "kzr/node/p2p/peer_names.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <utility>

#include "kzr/node/blocking.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/request_connect.h"

namespace kzr::node::p2p {

namespace asio = boost::asio;

namespace {

// A getaddrinfo result list, freed on scope exit.
struct AddrInfoList {
  addrinfo* head = nullptr;
  AddrInfoList() = default;
  // Copying is deleted so that getaddrinfo's list is freed exactly once.
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

// The address is copied with memcpy into a local sockaddr instead of being read through a cast of
// ai_addr. Families other than IPv4 and IPv6, and addresses shorter than their struct, give
// nullopt.
std::optional<network::SocketAddr> endpoint_of(const addrinfo& ai, uint16_t port) {
  if (ai.ai_family == AF_INET && ai.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, ai.ai_addr, sizeof in);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    // The port comes from the name, because getaddrinfo is called without a service.
    return network::SocketAddr(asio::ip::address_v4(bytes), port);
  }
  if (ai.ai_family == AF_INET6 && ai.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, ai.ai_addr, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    // The IPv6 scope id is kept so that link-local addresses stay usable.
    return network::SocketAddr(asio::ip::address_v6(bytes, in6.sin6_scope_id), port);
  }
  return std::nullopt;
}

// The addresses of one name, on the blocking pool; a pool that drops the job is an error too.
asio::awaitable<ResolveResult> resolve_on_pool(std::shared_ptr<Node> node, PeerResolver resolver,
                                               std::string name) {
  auto job = [resolver = std::move(resolver), name = std::move(name)] { return resolver(name); };
  auto result = co_await run_blocking(*node->runtime.blocking, std::move(job));
  // A job the pool fails to run becomes an error text, just like a failed lookup.
  if (!result) co_return std::unexpected(join_error_fmt(result.error()));
  co_return std::move(*result);
}

}  // namespace

ResolveResult resolve_peer_name(const std::string& name) {
  // Splits at the last colon, so "seed.example:9000" gives host "seed.example" and port 9000.
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos) return std::unexpected("invalid socket address");
  const std::string host = name.substr(0, colon);
  const std::string_view port_text = std::string_view(name).substr(colon + 1);
  uint16_t port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port must be all digits and fit in 16 bits. "", "80x" and "70000" are each refused.
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size()) {
    return std::unexpected("invalid port value");
  }

  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6. SOCK_STREAM keeps one entry per address instead of one
  // per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list.head);
  if (rc != 0) {
    // errno is saved at once and used only for EAI_SYSTEM, where getaddrinfo reports its cause
    // through errno.
    const int saved_errno = errno;
    if (rc == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(saved_errno)));
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<network::SocketAddr> out;
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    if (auto addr = endpoint_of(*ai, port)) out.push_back(*addr);
  }
  // A lookup that yields no usable address succeeds with an empty list.
  return out;
}

asio::awaitable<ResolvedNames> resolve_peer_names(std::shared_ptr<Node> node,
                                                  std::vector<std::string> names,
                                                  PeerResolver resolver, ResolvedNames remembered) {
  for (const std::string& name : names) {
    ResolveResult result;
    // Literal addresses skip the resolver and the pool.
    if (auto literal = network::parse_socket_addr(name)) {
      result = std::vector{*literal};
    } else {
      result = co_await resolve_on_pool(node, resolver, name);
    }
    if (!result) {
      node->events.push("warn", "seed_resolve_failed",
                        fmt::format("could not resolve peer {}: {}", name, result.error()),
                        {{"name", name}, {"error", result.error()}});
      // A failed name keeps its remembered set unchanged, so a passing failure does not count as a
      // change in the next round.
      continue;
    }
    std::set<std::string> texts;
    for (const network::SocketAddr& addr : *result) texts.insert(network::format_socket_addr(addr));
    // A name seen for the first time gets an empty set here. A first result that is also empty
    // therefore matches it and stays silent.
    std::set<std::string>& known = remembered[name];
    if (texts == known) continue;

    node->events.push("info", "seed_resolved",
                      fmt::format("{} resolved to {}", name, fmt::join(texts, ", ")),
                      {{"name", name}, {"addrs", texts}});
    for (const std::string& text : texts) {
      // Only addresses new since the last round are requested; for example, {A, B} becoming {B, C}
      // requests C alone. Addresses that disappear cause no disconnect here.
      if (!known.contains(text)) request_connect(node->peer_table, text);
    }
    known = std::move(texts);
  }
  co_return remembered;
}

asio::awaitable<void> p2p_startup_task(std::shared_ptr<Node> node, std::vector<std::string> names,
                                       PeerResolver resolver) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  ResolvedNames remembered;
  for (;;) {
    // The map is moved in and returned each round, carrying what was last seen forward.
    remembered = co_await resolve_peer_names(node, names, resolver, std::move(remembered));
    timer.expires_after(kPeerNamesInterval);
    // The wait's result is ignored, so a cancelled wait just starts the next round early.
    std::ignore = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kzr::node::p2p
