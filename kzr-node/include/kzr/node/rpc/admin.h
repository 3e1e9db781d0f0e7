// The administrative access check that every "/admin/" handler runs first, and the record of its
// refusals.
//
// A request is allowed only from the loopback interface (an IPv4 address 127.x.x.x, or exactly
// ::1: an IPv4-mapped loopback address does not count) and only with the node's administrative
// token presented as "authorization: Bearer <token>". Refusals are recorded in the event log as
// warnings `admin_auth_failed` with the client's address (`AdminRefusalLog`), so operators see
// the attempts. The presented token is never logged, stored or compared in time that depends on
// where it differs.
//
// Reads only its arguments; the refusal log and the event log take their own locks. Safe from any
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kzr/node/events.h"
#include "kzr/node/guarded.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/ratelimit.h"

namespace kzr::node {
class Node;
}

namespace kzr::node::rpc {

struct ApiState;

// A client adds at most one `admin_auth_failed` event per window.
inline constexpr std::chrono::seconds kRefusalWindow{1};
// The most clients counted separately at one time; the others share one count.
inline constexpr size_t kRefusalClients = 16;
// The data key of an event that stands for more than one refusal: how many.
inline constexpr std::string_view kRefusalCountKey = "failures";

// The refusals of the access check as `admin_auth_failed` events, so that a flood of wrong tokens
// cannot push the rest of the event log out.
//
// A client's refusal is recorded at once unless the client already had an event less than
// `kRefusalWindow` ago; then it is only counted, and the count travels with the client's next
// event: the next refusal after the window ("admin request with invalid token (and 4 more since
// the last such event)"), or an event of its own that `flush` records once the window is over
// ("4 more admin requests with invalid token since the last such event"). Such an event holds the
// number of refusals it stands for under `kRefusalCountKey` in its data, next to `addr`; an event
// without that key stands for one. The node flushes every `kRefusalWindow`
// (`admin_refusal_flush_task`), so a count is recorded at most two windows after the event before
// it, and every refusal is counted in exactly one event.
//
// Clients are told apart by their exact address, as `addr` shows it. At most `max_clients` are
// counted separately: those with an event in the current window or a count not yet recorded. A
// refusal that finds them all taken (a quiet client's place is freed first) goes to the other
// clients' shared count, recorded the same way, at most once per window, with the address of the
// latest of them ("12 more refused admin requests from other clients since the last such
// event"). So memory stays bounded, the refusals add at most `max_clients` + 1 events per window
// however many addresses they come from, and none goes uncounted.
//
// One mutex guards the counts; events are pushed under it (the event log's lock comes after it
// and takes no other), so the events reach the log in the order decided. Times are monotonic.
class AdminRefusalLog {
 public:
  explicit AdminRefusalLog(size_t max_clients = kRefusalClients);

  // One refused request from `client`.
  void record(EventLog& events, const asio::ip::address& client, SteadyTime now);
  // Records the counts whose window is over and forgets the quiet clients.
  void flush(EventLog& events, SteadyTime now);
  // The clients counted separately.
  [[nodiscard]] size_t clients() const;

 private:
  struct Count {
    std::optional<SteadyTime> last_event;
    uint64_t uncounted = 0;  // refusals since `last_event` that no event holds yet
  };
  struct Others : Count {
    asio::ip::address latest;  // the client of the latest refusal counted here
  };
  struct Counts {
    std::unordered_map<asio::ip::address, Count, ClientKeyHash> clients;
    Others others;
  };

  static void flush_locked(Counts& counts, EventLog& events, SteadyTime now);

  size_t max_clients_;
  Guarded<Counts> counts_;
};

struct AdminRefusal {
  unsigned status;      // 403 or 401
  std::string message;  // "admin API is local-only" or "invalid admin token"

  friend bool operator==(const AdminRefusal&, const AdminRefusal&) = default;
};

// Allows the request or says why not, recording the refusal in `refusals`; handlers answer a
// refusal with `api_error(refusal.status, refusal.message)`.
[[nodiscard]] std::expected<void, AdminRefusal> admin_guard(std::string_view admin_token,
                                                            EventLog& events,
                                                            AdminRefusalLog& refusals,
                                                            SteadyTime now, const Headers& headers,
                                                            const asio::ip::tcp::endpoint& client);

// Flushes `state->admin_refusals` into the node's event log every `kRefusalWindow`; ends at the
// first tick after the node's shutdown notification is raised, recording nothing more.
asio::awaitable<void> admin_refusal_flush_task(std::shared_ptr<Node> node,
                                               std::shared_ptr<ApiState> state);

}  // namespace kzr::node::rpc
