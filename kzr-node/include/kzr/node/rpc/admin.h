// The administrative access check that every "/admin/" handler runs first.
//
// A request is allowed only from the loopback interface (an IPv4 address 127.x.x.x, or exactly
// ::1: an IPv4-mapped loopback address does not count) and only with the node's administrative
// token presented as "authorization: Bearer <token>". Every refusal is recorded in the event log
// as a warning `admin_auth_failed` with the client's address, so operators see the attempts. The
// presented token is never logged, stored or compared in time that depends on where it differs.
//
// Reads only its arguments; the event push takes the event log's own lock. Safe from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "kzr/node/events.h"
#include "kzr/node/rpc/http.h"

namespace kzr::node::rpc {

struct AdminRefusal {
  unsigned status;      // 403 or 401
  std::string message;  // "admin API is local-only" or "invalid admin token"

  friend bool operator==(const AdminRefusal&, const AdminRefusal&) = default;
};

// Allows the request or says why not; handlers answer a refusal with
// `api_error(refusal.status, refusal.message)`.
[[nodiscard]] std::expected<void, AdminRefusal> admin_guard(std::string_view admin_token,
                                                            EventLog& events,
                                                            const Headers& headers,
                                                            const asio::ip::tcp::endpoint& client);

}  // namespace kzr::node::rpc
