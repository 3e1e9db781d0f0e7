#include "kzr/node/rpc/admin.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kzr/network/socket_addr.h"
#include "kzr/node/node.h"
#include "kzr/node/rpc/api_state.h"

namespace kzr::node::rpc {
namespace {

constexpr std::string_view kAuthFailed = "admin_auth_failed";

// The token after "Bearer " (this spelling, one space), unchanged; empty in every other case.
std::string_view presented_token(const Headers& headers) {
  constexpr std::string_view kScheme = "Bearer ";
  const auto value = headers.get("authorization");
  if (!value || !is_visible_ascii(*value) || !value->starts_with(kScheme)) return {};
  return value->substr(kScheme.size());
}

bool tokens_match(std::string_view expected, std::string_view presented) {
  return expected.size() == presented.size() &&
         CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

// Whose refusals an event counts: the client's own, or those of the clients not counted
// separately.
enum class CountOf : uint8_t { Client, Others };

// The event for `count` refusals, `client`'s being the latest; `current` when that refusal is
// the one being answered, otherwise they are all earlier ones that no event holds yet.
void push_refusals(EventLog& events, const asio::ip::address& client, uint64_t count, bool current,
                   CountOf whose) {
  const std::string address = network::format_ip(client);
  // Locality decides the refusal, so all of a client's refusals are of one sort.
  const std::string what = network::is_loopback_ip(client) ? std::string(" with invalid token")
                                                           : " from non-local address " + address;
  const std::string_view plural = count == 1 ? "" : "s";
  const std::string_view from = whose == CountOf::Others ? " from other clients" : "";
  std::string message;
  if (current && count == 1) {
    message = "admin request" + what;
  } else if (current) {
    message = fmt::format("admin request{} (and {} more{} since the last such event)", what,
                          count - 1, from);
  } else if (whose == CountOf::Others) {
    message = fmt::format(
        "{} more refused admin request{} from other clients since the last "
        "such event",
        count, plural);
  } else {
    message =
        fmt::format("{} more admin request{}{} since the last such event", count, plural, what);
  }
  nlohmann::json data{{"addr", address}};
  if (count != 1) data[std::string(kRefusalCountKey)] = count;
  events.push("warn", kAuthFailed, std::move(message), std::move(data));
}

}  // namespace

AdminRefusalLog::AdminRefusalLog(size_t max_clients) : max_clients_(max_clients) {}

void AdminRefusalLog::record(EventLog& events, const asio::ip::address& client, SteadyTime now) {
  auto counts = counts_.lock();
  auto it = counts->clients.find(client);
  if (it == counts->clients.end()) {
    if (counts->clients.size() >= max_clients_) flush_locked(*counts, events, now);
    if (counts->clients.size() < max_clients_) it = counts->clients.emplace(client, Count{}).first;
  }
  const CountOf whose = it != counts->clients.end() ? CountOf::Client : CountOf::Others;
  Count& count = whose == CountOf::Client ? it->second : counts->others;
  if (whose == CountOf::Others) counts->others.latest = client;
  if (count.last_event && now - *count.last_event < kRefusalWindow) {
    ++count.uncounted;
    return;
  }
  push_refusals(events, client, count.uncounted + 1, true, whose);
  count = Count{now, 0};
}

void AdminRefusalLog::flush(EventLog& events, SteadyTime now) {
  flush_locked(*counts_.lock(), events, now);
}

void AdminRefusalLog::flush_locked(Counts& counts, EventLog& events, SteadyTime now) {
  // Records a count whose window is over; true for a client with nothing left to record.
  const auto settle = [&](Count& count, const asio::ip::address& client, CountOf whose) {
    if (count.last_event && now - *count.last_event < kRefusalWindow) return false;
    if (count.uncounted != 0) {
      push_refusals(events, client, count.uncounted, false, whose);
      count = Count{now, 0};
      return false;
    }
    return true;
  };
  for (auto it = counts.clients.begin(); it != counts.clients.end();) {
    it = settle(it->second, it->first, CountOf::Client) ? counts.clients.erase(it) : std::next(it);
  }
  settle(counts.others, counts.others.latest, CountOf::Others);
}

size_t AdminRefusalLog::clients() const { return counts_.lock()->clients.size(); }

std::expected<void, AdminRefusal> admin_guard(std::string_view admin_token, EventLog& events,
                                              AdminRefusalLog& refusals, SteadyTime now,
                                              const Headers& headers,
                                              const asio::ip::tcp::endpoint& client) {
  if (!network::is_loopback_ip(client.address())) {
    refusals.record(events, client.address(), now);
    return std::unexpected(AdminRefusal{403, "admin API is local-only"});
  }
  if (tokens_match(admin_token, presented_token(headers))) return {};
  refusals.record(events, client.address(), now);
  return std::unexpected(AdminRefusal{401, "invalid admin token"});
}

asio::awaitable<void> admin_refusal_flush_task(std::shared_ptr<Node> node,
                                               std::shared_ptr<ApiState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kRefusalWindow);
    const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // After the notification the node is stopping: its last log line must stay the last.
    if (error || node->shutdown.notified()) co_return;
    state->admin_refusals.flush(node->events, state->limits.settings.now());
  }
}

}  // namespace kzr::node::rpc
