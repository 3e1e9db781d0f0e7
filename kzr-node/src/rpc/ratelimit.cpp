/*
 * Decides whether each API and admin request may pass, counting per client address. gate_request
 * keys a request by its normalized peer address, or, for a loopback peer such as a local proxy, by
 * the first X-Forwarded-For entry. It then charges a token bucket in the general RateLimiter,
 * charges a second one for transaction submission, and classifies what passes. The router makes
 * requests classed Heavy take a permit from HeavySemaphore, which hands freed permits to queued
 * waiters in arrival order or lets them time out. The limiter table and the semaphore state are
 * each reached only under their lock, so checks and releases may come from any thread.
 */
#include "kzr/node/rpc/ratelimit.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kzr/network/socket_addr.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

using namespace asio::experimental::awaitable_operators;

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // All-whitespace text gives an empty view, which parse_address then refuses.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// An IPv4 or IPv6 address in standard text form (no zone).
std::optional<asio::ip::address> parse_address(std::string_view text) {
  // Text with a zone index is refused before parsing rather than having its zone stripped.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

HttpResponse gate_refusal(unsigned status, std::string_view retry_after, std::string message) {
  HttpResponse response = api_error(status, std::move(message));
  response.headers.add("retry-after", std::string(retry_after));
  return response;
}

}  // namespace

// IPv4-mapped addresses count as their IPv4 form. An IPv6 address keeps only its first 8 bytes, so
// a whole /64 shares one key: 2001:db8:1:2::5 and 2001:db8:1:2:aaaa::1 both become 2001:db8:1:2::.
asio::ip::address normalize_client_ip(const asio::ip::address& address) {
  const asio::ip::address unmapped = network::unmap_ip(address);
  if (unmapped.is_v4()) return unmapped;
  auto bytes = unmapped.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), uint8_t{0});
  return asio::ip::address_v6(bytes);
}

// A non-loopback peer is keyed by its own address and the header is ignored. A loopback peer
// without the header gets no key and goes unlimited. With the header, only the text before the
// first comma counts. If that text does not parse, the request is keyed as the unspecified IPv4
// address, one bucket shared by all such requests.
std::optional<asio::ip::address> client_key(const asio::ip::tcp::endpoint& peer,
                                            std::optional<std::string_view> forwarded_for) {
  const asio::ip::address address = peer.address();
  if (!network::is_loopback_ip(address)) return normalize_client_ip(address);
  if (!forwarded_for) return std::nullopt;
  const std::string_view first = trim(forwarded_for->substr(0, forwarded_for->find(',')));
  if (const auto forwarded = parse_address(first)) return normalize_client_ip(*forwarded);
  return asio::ip::address(asio::ip::address_v4::any());
}

size_t ClientKeyHash::operator()(const asio::ip::address& address) const {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return hash(std::span<const uint8_t>(bytes));
  }
  const auto bytes = address.to_v6().to_bytes();
  return hash(std::span<const uint8_t>(bytes));
}

RateLimiter::RateLimiter(double rate, double burst, size_t table_max)
    : rate_(rate), burst_(burst), table_max_(table_max) {}

// Token bucket: a new key starts full at burst_, refills at rate_ per second since its last check
// up to burst_, and each passing request spends one token. Example: rate 2, burst 5, 0.5 tokens,
// checked 0.3 s later gives 0.5 + 0.6 = 1.1, so the request passes and leaves 0.1.
bool RateLimiter::check(const asio::ip::address& key, SteadyTime now) {
  auto table = table_.lock();
  // Only a new key meeting a full table triggers cleanup. Buckets idle for kBucketIdle or longer
  // go first. If none can go, the whole table is cleared, giving every client a full bucket again,
  // so the table never grows past table_max_.
  if (table->size() >= table_max_ && !table->contains(key)) {
    std::erase_if(*table, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.last) >=
             kBucketIdle;
    });
    if (table->size() >= table_max_) table->clear();
  }
  auto [it, inserted] = table->try_emplace(key, Bucket{burst_, now});
  Bucket& bucket = it->second;
  // A fresh bucket, or a clock that has not moved forward, refills nothing, so elapsed is never
  // negative.
  const double elapsed =
      now > bucket.last
          ? static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - bucket.last).count()) /
                1e9
          : 0.0;
  bucket.tokens = std::min(burst_, bucket.tokens + elapsed * rate_);
  bucket.last = now;
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return true;
  }
  return false;
}

size_t RateLimiter::size() const { return table_.lock()->size(); }

// A queued acquire. `granted` is written under the semaphore's mutex. The timer is the waiter's
// own; a releaser on another thread wakes the waiter through the (thread-safe) channel instead of
// touching the timer.
struct HeavySemaphore::Waiter {
  // The channel buffers one message, so release's single try_send is kept even when the waiter has
  // not begun receiving.
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor), wake(executor, 1) {}
  asio::steady_timer timer;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;
};

// Releases the permit this one already holds before taking the other's; self-assignment changes
// nothing.
HeavySemaphore::Permit& HeavySemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

HeavySemaphore::Permit::~Permit() {
  if (owner_ != nullptr) owner_->release();
}

HeavySemaphore::HeavySemaphore(size_t permits) : state_(State{permits, {}}) {}

// The fast path is taken only when no one is queued, so a newcomer never overtakes a waiter.
// Otherwise the waiter is queued with its timer set to `wait`. The result is a permit, or nullopt
// when the time runs out first.
asio::awaitable<std::optional<HeavySemaphore::Permit>> HeavySemaphore::acquire(
    std::chrono::steady_clock::duration wait) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    auto state = state_.lock();
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      co_return Permit(this);
    }
    waiter->timer.expires_after(wait);
    state->waiters.push_back(waiter);
  }
  // Should this coroutine be destroyed while queued (its context torn down), the queue entry goes
  // and a permit already granted to it comes back.
  struct Unqueue {
    HeavySemaphore* self;
    std::shared_ptr<Waiter> waiter;
    bool armed = true;
    ~Unqueue() {
      if (!armed) return;
      bool granted = false;
      {
        auto state = self->state_.lock();
        granted = waiter->granted;
        if (!granted) std::erase(state->waiters, waiter);
      }
      if (granted) self->release();
    }
  } unqueue{this, waiter};

  // Whichever side finishes first cancels the other. Its outcome is not inspected; `granted`, read
  // under the lock below, decides, so a grant that races the timeout still counts.
  co_await (waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // From here the code below settles the queue itself, so the guard must not also do it.
  unqueue.armed = false;
  auto state = state_.lock();
  if (waiter->granted) co_return Permit(this);
  // Not granted: a timed-out waiter takes itself out of the queue.
  std::erase(state->waiters, waiter);
  co_return std::nullopt;
}

// With no one queued the permit returns to the pool; otherwise it goes straight to the oldest
// waiter and `available` stays unchanged.
void HeavySemaphore::release() {
  std::shared_ptr<Waiter> next;
  {
    auto state = state_.lock();
    if (state->waiters.empty()) {
      ++state->available;
      return;
    }
    // The permit passes straight to the first waiter: marked here, under the mutex, so that a
    // waiter whose time runs out at this moment still finds it when it looks.
    next = std::move(state->waiters.front());
    state->waiters.pop_front();
    next->granted = true;
  }
  // Sent outside the lock; the concurrent channel may be used from this thread, and its one-slot
  // buffer holds the signal.
  next->wake.try_send(boost::system::error_code{});
}

size_t HeavySemaphore::available() const { return state_.lock()->available; }

// Only GET and HEAD count. The prefixes end in a slash, so "/api/block/abc" matches while
// "/api/blocks" is caught by the exact list; POST /api/tx is never heavy.
bool is_heavy_request(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return false;
  static constexpr std::array<std::string_view, 4> kPrefixes = {"/api/block/", "/api/tx/",
                                                                "/api/search/", "/api/address/"};
  static constexpr std::array<std::string_view, 3> kExact = {"/api/blocks", "/api/mempool",
                                                             "/api/difficulty"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view p) { return path.starts_with(p); }) ||
         std::find(kExact.begin(), kExact.end(), path) != kExact.end();
}

// Retry-After is in seconds: one here, two for server_busy.
HttpResponse too_many_requests() {
  return gate_refusal(429, "1", "too many requests, try again in a second");
}

HttpResponse server_busy() { return gate_refusal(503, "2", "server busy, try again shortly"); }

// Paths outside /api/ and /admin/ are untouched. Admin requests are charged only to the general
// limiter, are never marked public and are never Heavy. A loopback request without a forwarded
// header also skips everything, so it is not marked public.
std::expected<GatePass, HttpResponse> gate_request(ApiLimits& limits, HttpRequest& request) {
  const std::string_view path = request_path(request.target);
  const bool api = path.starts_with("/api/");
  if (!api && !path.starts_with("/admin/")) return GatePass::Untouched;

  // A request with no recorded client endpoint is keyed as coming from the unspecified IPv4
  // address.
  const asio::ip::tcp::endpoint peer =
      request.client.value_or(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  std::optional<std::string_view> forwarded = request.headers.get("x-forwarded-for");
  // A header with anything but visible ASCII is treated as absent.
  if (forwarded && !is_visible_ascii(*forwarded)) forwarded.reset();
  const auto key = client_key(peer, forwarded);
  if (!key) return GatePass::Untouched;

  const SteadyTime now = limits.settings.now();
  if (!limits.general.check(*key, now)) return std::unexpected(too_many_requests());
  if (!api) return GatePass::Untouched;
  // Transaction submission is charged to both limiters, the general one first; a refusal by either
  // gives 429.
  if (request.method == "POST" && path == "/api/tx" && !limits.tx_submit.check(*key, now)) {
    return std::unexpected(too_many_requests());
  }
  // Marks the request public only once it has passed the limiters; handlers such as difficulty
  // apply their public caps from this.
  request.is_public = true;
  return is_heavy_request(request.method, path) ? GatePass::Heavy : GatePass::Limited;
}

}  // namespace kzr::node::rpc
