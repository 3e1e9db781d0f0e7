// The request gate: per-client token buckets for the public API and a small pool of permits for
// the reads that walk much of the chain.
//
// Every request whose path begins with "/api/" is charged one token of the client's bucket in
// the general limiter (10 per second, burst 40); POST "/api/tx" also one of the
// transaction-submission limiter (1 per second, burst 5). A limited request is marked `Public`.
// The heavy reads (`is_heavy_request`) then wait up to five seconds for one of four permits and
// hold it until their response is produced. Requests to "/admin/" are charged to the general
// limiter too, so that a remote client cannot flood the event log with refused administrative
// requests; they get no mark and no permit. Clients on the loopback interface that name no
// forwarded client have no key and pass untouched: the local web applications and the monitor
// are never limited and never wait.
//
// The limiters and the permits live in one `ApiLimits` per router (api_state.h). A limiter's
// table is guarded by its own mutex, held for one check; the semaphore by its own. Any thread may
// call them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kzr/node/guarded.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/node/rpc/http.h"

namespace kzr::node::rpc {

using SteadyTime = std::chrono::steady_clock::time_point;
// An injectable monotonic clock.
using MonotonicClock = std::function<SteadyTime()>;

inline constexpr size_t kRateLimitTableMax = 50'000;
inline constexpr std::chrono::seconds kBucketIdle{120};
inline constexpr std::chrono::seconds kHeavyWait{5};
inline constexpr size_t kHeavyPermits = 4;

// The address a client is counted under: IPv4 as it is, an IPv4-mapped IPv6 address as its IPv4
// address, any other IPv6 address with its last 64 bits cleared (one /64 network, one client).
[[nodiscard]] asio::ip::address normalize_client_ip(const asio::ip::address& address);

// The key a request is charged to, or nothing for an exempt client: a raw loopback peer without a
// forwarded-for text is exempt; with one, the key is the first comma-separated entry read as an
// address (0.0.0.0 when it is none); any other peer is its own key. Keys are normalised.
[[nodiscard]] std::optional<asio::ip::address> client_key(
    const asio::ip::tcp::endpoint& peer, std::optional<std::string_view> forwarded_for);

struct ClientKeyHash {
  [[nodiscard]] size_t operator()(const asio::ip::address& address) const;
  KeyedHash hash;
};

// A token bucket per client key.
class RateLimiter {
 public:
  RateLimiter(double rate, double burst, size_t table_max = kRateLimitTableMax);

  // Refills the key's bucket for the time since its last check and takes one token; false when
  // less than one was left. A new key in a full table first drops the buckets idle for
  // `kBucketIdle` or longer, and the whole table when that is not enough.
  [[nodiscard]] bool check(const asio::ip::address& key, SteadyTime now);

  [[nodiscard]] size_t size() const;

 private:
  struct Bucket {
    double tokens;
    SteadyTime last;
  };
  using Table = std::unordered_map<asio::ip::address, Bucket, ClientKeyHash>;

  double rate_;
  double burst_;
  size_t table_max_;
  Guarded<Table> table_;
};

// A counting semaphore whose waiters are served first come, first served, each for a bounded
// time.
class HeavySemaphore {
 public:
  // One permit; gives it back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class HeavySemaphore;
    explicit Permit(HeavySemaphore* owner) : owner_(owner) {}
    HeavySemaphore* owner_;
  };

  explicit HeavySemaphore(size_t permits);
  HeavySemaphore(const HeavySemaphore&) = delete;
  HeavySemaphore& operator=(const HeavySemaphore&) = delete;

  // Waits at most `wait` for a permit, behind every earlier waiter; nothing when the time ran
  // out.
  asio::awaitable<std::optional<Permit>> acquire(std::chrono::steady_clock::duration wait);

  [[nodiscard]] size_t available() const;

 private:
  struct Waiter;
  struct State {
    size_t available;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  void release();

  Guarded<State> state_;
};

// True for GET or HEAD (HEAD runs the GET handler) on "/api/block/…", "/api/tx/…",
// "/api/search/…", "/api/address/…", "/api/blocks", "/api/mempool" and "/api/difficulty".
[[nodiscard]] bool is_heavy_request(std::string_view method, std::string_view path);

// 429, `retry-after` "1", {"error":"too many requests, try again in a second"}.
[[nodiscard]] HttpResponse too_many_requests();
// 503, `retry-after` "2", {"error":"server busy, try again shortly"}.
[[nodiscard]] HttpResponse server_busy();

struct GateSettings {
  std::chrono::steady_clock::duration heavy_wait = kHeavyWait;
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
};

// The gate's limiters and permits.
struct ApiLimits {
  explicit ApiLimits(GateSettings gate_settings = {}) : settings(std::move(gate_settings)) {}

  GateSettings settings;
  RateLimiter general{10.0, 40.0};
  RateLimiter tx_submit{1.0, 5.0};
  HeavySemaphore heavy{kHeavyPermits};
};

// What the gate does with a request before the rest of the chain.
enum class GatePass : uint8_t {
  Untouched,  // not limited: no mark, no permit
  Limited,    // charged and marked `Public`
  Heavy,      // charged, marked, and must hold a permit
};

// Charges the request's client (steps before the permit wait) and marks it; the refusal when a
// limiter has no token.
[[nodiscard]] std::expected<GatePass, HttpResponse> gate_request(ApiLimits& limits,
                                                                 HttpRequest& request);

}  // namespace kzr::node::rpc
