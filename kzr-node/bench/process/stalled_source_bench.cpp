// A new node C syncing a chain from a source S that stops answering partway, end to end with real
// `kzr_node` processes: how long C takes to reach the tip once another node A can serve it.
//
// Nodes A and S start on data directories holding the same localnet chain of N = 161 blocks.
// C, empty, reaches S only through a relay inside this process (`StallRelay`), which passes
// everything C sends and, of what S sends on a connection, only what its mode allows:
//   Silent  the first 25,000 bytes (the handshake and the first blocks), then nothing, with the
//           connection kept open: a peer that stops answering without closing;
//   Drip    the first 25,000 bytes, then 2,000 bytes every 20 s: a link that still delivers a
//           block now and then;
//   Close   the first 25,000 bytes, then both sides closed;
//   Pass    everything.
// The relay keeps reading what S sends (up to 64 MiB held per connection) instead of pushing
// back, so S itself never sees a stalled reader; when S closes a Silent or Drip connection, C's
// side stays open. Each connection C opens gets the same treatment, from its own first byte.
// A and S dial no one, and S listens on 127.0.0.2, so that the relay is C's only way to S.
//
// Scenarios (one benchmark each; C starts with `--peer` the relay):
//   SilentThenJoin, DripThenJoin, CloseThenJoin: C first stalls on S (the relay has passed its
//     first 25,000 bytes and C's height has not moved for 3 s), then A is connected through C's
//     `POST /admin/peers/connect`; T_tip runs from that request until C's `/api/status` tip is A's;
//   SilentAndPeerFromStart: C starts with `--peer` A as well; T_tip runs from C's start;
//   PassAlone: S through a Pass relay, no A: the relay's own cost, T_tip from C's start.
// Every wait is bounded by KZR_STALL_LIMIT_S seconds (default 300): a wait that passes its bound
// reports the bound as its time and the height C reached, and the run goes on.
// Counters: T_tip worst and mean over KZR_STALL_ROUNDS rounds (default 1), the rounds that reached
// the tip, C's lowest height at the join and at the end, `peer_misbehaviour` and `peer_banned`
// events on C, A and S, the relay's connections that C closed itself (C gave up on S), and the
// bytes of S the relay passed to C and held back (events, connections and bytes summed over the
// rounds). One line per round goes to stderr;
// KZR_STALL_LOGS names a directory that keeps each round's node logs.
// With KZR_BENCH_SMOKE=1: a 10-block chain, 10,000 first bytes (the handshake and a few blocks),
// a 60 s bound, only the scenarios whose time does not depend on C dropping a source that holds
// on (all but SilentThenJoin and DripThenJoin).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"

namespace kzr::node::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

enum class RelayMode { Silent, Drip, Close, Pass };

constexpr uint64_t kFirstBytes = 25'000;
// The smoke run's chain of 10 blocks fits in 25,000 bytes; this much is the handshake and a few.
constexpr uint64_t kSmokeFirstBytes = 10'000;
constexpr uint64_t kDripBytes = 2'000;
constexpr auto kDripInterval = 20s;
// Far above what S sends of a 161-block chain, so that S is never slowed by the relay.
constexpr size_t kHoldLimit = size_t{64} << 20;
constexpr const char* kSourceHost = "127.0.0.2";

// What a relay did over all its connections, read from any thread.
struct RelayTally {
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> source_refused{0};    // connections to S that failed
  std::atomic<uint64_t> closed_by_client{0};  // C ended them before the relay did
  std::atomic<uint64_t> received{0};          // bytes read from S
  std::atomic<uint64_t> passed{0};            // bytes of S written to C
};

// One relayed connection, touched only on the relay's thread. Its coroutines hold it; `close`
// ends all of them.
struct Link {
  Link(tcp::socket client_socket, RelayMode relay_mode, uint64_t first_bytes,
       std::shared_ptr<RelayTally> totals)
      : client(std::move(client_socket)),
        source(client.get_executor()),
        data(client.get_executor(), asio::steady_timer::time_point::max()),
        room(client.get_executor(), asio::steady_timer::time_point::max()),
        drip(client.get_executor()),
        mode(relay_mode),
        first(first_bytes),
        allowance(relay_mode == RelayMode::Pass ? UINT64_MAX : first_bytes),
        tally(std::move(totals)) {}

  void close() {
    closed = true;
    boost::system::error_code ignored;
    client.close(ignored);
    source.close(ignored);
    data.cancel();
    room.cancel();
    drip.cancel();
  }

  tcp::socket client;
  tcp::socket source;
  // Never expiring: a cancel wakes whoever waits on them. `data`: pending bytes, allowance or the
  // source's end changed; `room`: pending bytes were taken.
  asio::steady_timer data;
  asio::steady_timer room;
  asio::steady_timer drip;
  RelayMode mode;
  uint64_t first;       // of S's bytes, passed before the mode holds the rest
  std::string pending;  // read from S, not yet written to C
  uint64_t allowance;   // bytes of `pending` that may still go to C
  uint64_t passed = 0;
  bool source_ended = false;
  bool dripping = false;
  bool closed = false;
  std::shared_ptr<RelayTally> tally;
};

asio::awaitable<void> drip_allowance(std::shared_ptr<Link> link) {
  while (!link->closed) {
    link->drip.expires_after(kDripInterval);
    const auto [error] = co_await link->drip.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error || link->closed) co_return;
    link->allowance += kDripBytes;
    link->data.cancel();
  }
}

asio::awaitable<void> client_to_source(std::shared_ptr<Link> link) {
  std::array<char, 16384> buffer{};
  for (;;) {
    const auto [error, size] = co_await link->client.async_read_some(
        asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (!link->closed) ++link->tally->closed_by_client;
      link->close();
      co_return;
    }
    // Once S is gone from a Silent or Drip connection, what C sends goes nowhere.
    if (link->source_ended) continue;
    const auto [write_error, written] = co_await asio::async_write(
        link->source, asio::buffer(buffer.data(), size), asio::as_tuple(asio::use_awaitable));
    if (write_error && !link->closed) {
      link->source_ended = true;
      link->data.cancel();
    }
  }
}

asio::awaitable<void> source_to_pending(std::shared_ptr<Link> link) {
  std::array<char, 16384> buffer{};
  for (;;) {
    while (!link->closed && link->pending.size() >= kHoldLimit) {
      std::ignore = co_await link->room.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (link->closed) co_return;
    const auto [error, size] = co_await link->source.async_read_some(
        asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) {
      link->source_ended = true;
      link->data.cancel();
      co_return;
    }
    link->pending.append(buffer.data(), size);
    link->tally->received += size;
    link->data.cancel();
  }
}

asio::awaitable<void> pending_to_client(std::shared_ptr<Link> link) {
  const bool closes = link->mode == RelayMode::Close || link->mode == RelayMode::Pass;
  while (!link->closed) {
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(link->pending.size(), link->allowance));
    if (size > 0) {
      // A copy: S's bytes may be appended to `pending` while this write waits.
      const std::string chunk = link->pending.substr(0, size);
      link->pending.erase(0, size);
      link->allowance -= size;
      link->room.cancel();
      const auto [error, written] = co_await asio::async_write(link->client, asio::buffer(chunk),
                                                               asio::as_tuple(asio::use_awaitable));
      if (error) co_return;  // the reader of C's side sees it too and closes the link
      link->passed += written;
      link->tally->passed += written;
      continue;
    }
    if (link->mode == RelayMode::Close && link->passed >= link->first) break;
    if (closes && link->source_ended && link->pending.empty()) break;
    if (link->mode == RelayMode::Drip && link->allowance == 0 && !link->dripping) {
      link->dripping = true;
      asio::co_spawn(link->client.get_executor(), drip_allowance(link), asio::detached);
    }
    std::ignore = co_await link->data.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  link->close();
}

struct RelayShared {
  RelayShared(asio::io_context& io, tcp::endpoint to, RelayMode relay_mode, uint64_t first_bytes)
      : acceptor(io), source(std::move(to)), mode(relay_mode), first(first_bytes) {}

  tcp::acceptor acceptor;
  tcp::endpoint source;
  RelayMode mode;
  uint64_t first;
  std::shared_ptr<RelayTally> tally = std::make_shared<RelayTally>();
  std::vector<std::weak_ptr<Link>> links;
};

asio::awaitable<void> open_link(std::shared_ptr<RelayShared> shared, tcp::socket client) {
  auto link = std::make_shared<Link>(std::move(client), shared->mode, shared->first, shared->tally);
  shared->links.push_back(link);
  ++shared->tally->connections;
  const auto [error] =
      co_await link->source.async_connect(shared->source, asio::as_tuple(asio::use_awaitable));
  if (error) {
    ++shared->tally->source_refused;
    link->close();
    co_return;
  }
  const auto executor = link->client.get_executor();
  asio::co_spawn(executor, client_to_source(link), asio::detached);
  asio::co_spawn(executor, source_to_pending(link), asio::detached);
  asio::co_spawn(executor, pending_to_client(link), asio::detached);
}

asio::awaitable<void> accept_links(std::shared_ptr<RelayShared> shared) {
  for (;;) {
    auto [error, client] =
        co_await shared->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // closed at the relay's end
    std::erase_if(shared->links, [](const std::weak_ptr<Link>& link) { return link.expired(); });
    asio::co_spawn(shared->acceptor.get_executor(), open_link(shared, std::move(client)),
                   asio::detached);
  }
}

// A TCP relay on 127.0.0.1 (a port of its own) to the node at `source`, with S's side shaped by
// the mode. Its connections live on a thread of its own; the tally may be read from any thread.
// The destructor closes the listener and every connection and joins the thread.
class StallRelay {
 public:
  StallRelay(tcp::endpoint source, RelayMode mode, uint64_t first_bytes)
      : shared_(std::make_shared<RelayShared>(io_, std::move(source), mode, first_bytes)) {
    boost::system::error_code error;
    tcp::acceptor& acceptor = shared_->acceptor;
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol(), error);
    if (!error) acceptor.bind(local, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    require(!error, "the relay's listener");
    address_ = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
    asio::co_spawn(io_, accept_links(shared_), asio::detached);
    thread_ = std::thread([this] {
      io_.run();
      finished_ = true;
    });
  }

  ~StallRelay() {
    asio::post(io_, [shared = shared_] {
      boost::system::error_code ignored;
      shared->acceptor.close(ignored);
      for (const std::weak_ptr<Link>& weak : shared->links) {
        if (const auto link = weak.lock()) link->close();
      }
    });
    // Everything ends once closed; the stop only guards against a coroutine that would not.
    if (!testing::wait_until([&] { return finished_.load(); }, 10s)) io_.stop();
    thread_.join();
  }
  StallRelay(const StallRelay&) = delete;
  StallRelay& operator=(const StallRelay&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const RelayTally& tally() const { return *shared_->tally; }

 private:
  asio::io_context io_;
  std::shared_ptr<RelayShared> shared_;
  std::string address_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The localnet chain of `count` blocks, mined once for all the scenarios.
const MinedChain& shared_chain(size_t count) {
  static std::map<size_t, MinedChain> chains;
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  auto found = chains.find(count);
  if (found == chains.end()) {
    found = chains.emplace(count, mine_chain(count, parallel_width())).first;
  }
  return found->second;
}

std::chrono::seconds wait_limit() {
  return std::chrono::seconds(
      static_cast<int64_t>(env_number("KZR_STALL_LIMIT_S", smoke() ? 60 : 300)));
}

uint64_t first_bytes() { return smoke() ? kSmokeFirstBytes : kFirstBytes; }

int rounds_wanted() { return std::max(1, static_cast<int>(env_number("KZR_STALL_ROUNDS", 1))); }

// Until the relay has passed the first bytes of S and C's height has stayed the same for a
// while (C has taken in what it got and waits for S), or C is on `tip` already. False when
// `limit` passed first.
bool wait_stalled(const testing::TestNode& c, const StallRelay& relay, const std::string& tip,
                  std::chrono::milliseconds limit) {
  constexpr auto kQuiet = 3s;
  std::optional<uint64_t> last;
  auto since = SteadyClock::now();
  return testing::wait_until(
      [&] {
        const auto height = c.height();
        if (height != last) {
          last = height;
          since = SteadyClock::now();
          return false;
        }
        const bool fed = relay.tally().passed >= first_bytes() || c.tip() == tip;
        return fed && SteadyClock::now() - since >= kQuiet;
      },
      limit);
}

// The sessions `node` opened or accepted with the peer at `addr` (at most 1000).
size_t connections_to(const testing::TestNode& node, const std::string& addr) {
  const auto events = node.admin_get("/admin/events?kind=peer_connected&limit=1000");
  require(events.has_value(), "the event list");
  size_t count = 0;
  for (const auto& event : (*events)["events"]) {
    if (event["data"].value("addr", "") == addr) ++count;
  }
  return count;
}

// When C gets A as a peer: once it has stalled on S, from its start, or not at all.
enum class Join { AfterStall, FromStart, Never };

struct Scenario {
  const char* name;
  RelayMode mode;
  Join join;
  bool in_smoke;  // its time does not hang on C dropping a source that still holds on
};

struct Round {
  double seconds = 0;  // to the tip, or the bound
  bool on_tip = false;
  uint64_t height_at_join = 0;
  uint64_t height_reached = 0;
  std::array<size_t, 3> misbehaviour{};  // C, A, S
  std::array<size_t, 3> bans{};
  uint64_t closed_by_c = 0;
  uint64_t relay_connections = 0;
  uint64_t passed = 0;
  uint64_t held = 0;
};

// With KZR_STALL_LOGS set, the logs of C, A and S go to files in that directory, named after the
// scenario and the round.
void keep_log(const Scenario& scenario, int round, const char* node, const std::string& log) {
  if (const char* keep = std::getenv("KZR_STALL_LOGS")) {
    std::ofstream(fmt::format("{}/{}-round{}-{}.log", keep, scenario.name, round, node)) << log;
  }
}

Round run_round(const MinedChain& chain, const Scenario& scenario, int number,
                std::chrono::seconds limit) {
  const testing::TempDir dir;
  // The sources dial no one: S learns addresses from C (its own relay's among them) and would
  // otherwise reach C around the relay, or itself through it; A would reach S through the relay.
  // S listens on 127.0.0.2: C learns S's port from S's version message and dials it on the
  // address it knows S by, the relay's 127.0.0.1, where nothing listens.
  testing::TestNode a(dir.path() / "a", {"--max-outbound", "0"});
  testing::TestNode s(dir.path() / "s", {"--max-outbound", "0"}, std::string(kSourceHost));
  store_chain(a, chain);
  store_chain(s, chain);
  require(a.start(120s), "node A");
  require(s.start(120s), "node S");
  const auto tip = a.tip();
  require(tip.has_value() && s.tip() == tip, "A and S on the same tip");

  Round round;
  {
    StallRelay relay(tcp::endpoint(asio::ip::make_address(kSourceHost), s.p2p_port()),
                     scenario.mode, first_bytes());
    std::vector<std::string> peers = {"--peer", relay.address()};
    if (scenario.join == Join::FromStart) peers.insert(peers.end(), {"--peer", a.p2p_text()});
    testing::TestNode c(dir.path() / "c", peers);
    auto start = SteadyClock::now();
    require(c.start(120s), "node C");
    if (scenario.join == Join::AfterStall) {
      if (!wait_stalled(c, relay, *tip, limit)) {
        fmt::print(stderr, "{}: C did not stall within the bound; A joins anyway\n", scenario.name);
      }
      round.height_at_join = c.height().value_or(0);
      const std::string body = nlohmann::json{{"addr", a.p2p_text()}}.dump();
      start = SteadyClock::now();
      require(c.admin_post("/admin/peers/connect", body).has_value(), "A connected to C");
    }
    round.on_tip = testing::wait_until([&] { return c.tip() == tip; }, limit);
    round.seconds = round.on_tip ? seconds_since(start) : static_cast<double>(limit.count());
    round.height_reached = c.height().value_or(0);

    const std::array<const testing::TestNode*, 3> nodes = {&c, &a, &s};
    for (size_t i = 0; i < nodes.size(); ++i) {
      round.misbehaviour[i] = event_count(*nodes[i], "peer_misbehaviour");
      round.bans[i] = event_count(*nodes[i], "peer_banned");
    }
    const RelayTally& tally = relay.tally();
    require(tally.connections > 0 && tally.source_refused == 0, "the relay's connections to S");
    require(tally.passed > 0, "S's bytes through the relay");
    const bool capped = scenario.mode == RelayMode::Silent || scenario.mode == RelayMode::Close;
    require(!capped || tally.passed <= tally.connections * first_bytes(), "the relay's hold on S");
    require(connections_to(c, s.p2p_text()) == 0, "C reaching S only through the relay");
    round.closed_by_c = tally.closed_by_client;
    round.relay_connections = tally.connections;
    // Passed first: every byte passed was received before, so the difference cannot wrap.
    round.passed = tally.passed;
    round.held = tally.received - round.passed;
    stop(c);
    keep_log(scenario, number, "c", c.log_text());
  }
  stop(s);
  stop(a);
  keep_log(scenario, number, "a", a.log_text());
  keep_log(scenario, number, "s", s.log_text());
  return round;
}

void print_round(const Scenario& scenario, int number, const Round& round, size_t count) {
  const std::string bound = round.on_tip ? "" : " (bound passed)";
  const std::string tip = scenario.join == Join::AfterStall
                              ? fmt::format("{:.2f} s{} after A joined at C's height {}",
                                            round.seconds, bound, round.height_at_join)
                              : fmt::format("{:.2f} s{} from C's start", round.seconds, bound);
  fmt::print(stderr,
             "{} round {}: tip {}; C at {} of {} at the end; misbehaviour C/A/S {}/{}/{}, bans "
             "{}/{}/{}; relay: {} connection(s), {} "
             "closed by C, {} bytes of S passed, {} held\n",
             scenario.name, number, tip, round.height_reached, count, round.misbehaviour[0],
             round.misbehaviour[1], round.misbehaviour[2], round.bans[0], round.bans[1],
             round.bans[2], round.relay_connections, round.closed_by_c, round.passed, round.held);
}

void run_scenario(benchmark::State& state, const Scenario& scenario) {
  const size_t count = smoke() ? 10 : 161;
  const MinedChain& chain = shared_chain(count);
  const auto limit = wait_limit();
  const int rounds = rounds_wanted();
  double worst = 0;
  int on_tip = 0;
  uint64_t lowest_join = UINT64_MAX;
  uint64_t lowest_reached = UINT64_MAX;
  Round sum;  // the counts summed over the rounds
  for (auto _ : state) {
    for (int number = 1; number <= rounds; ++number) {
      const Round round = run_round(chain, scenario, number, limit);
      print_round(scenario, number, round, count);
      worst = std::max(worst, round.seconds);
      sum.seconds += round.seconds;
      if (round.on_tip) ++on_tip;
      lowest_join = std::min(lowest_join, round.height_at_join);
      lowest_reached = std::min(lowest_reached, round.height_reached);
      for (size_t i = 0; i < 3; ++i) {
        sum.misbehaviour[i] += round.misbehaviour[i];
        sum.bans[i] += round.bans[i];
      }
      sum.closed_by_c += round.closed_by_c;
      sum.relay_connections += round.relay_connections;
      sum.passed += round.passed;
      sum.held += round.held;
    }
    state.SetIterationTime(sum.seconds / rounds);
  }
  const auto number = [](auto value) { return static_cast<double>(value); };
  state.counters["blocks"] = number(count);
  state.counters["rounds"] = rounds;
  state.counters["rounds_on_tip"] = on_tip;
  state.counters["limit_s"] = number(limit.count());
  state.counters["T_tip_worst_s"] = worst;
  state.counters["T_tip_mean_s"] = sum.seconds / rounds;
  if (scenario.join == Join::AfterStall) {
    state.counters["C_height_at_join_min"] = number(lowest_join);
  }
  state.counters["C_height_reached_min"] = number(lowest_reached);
  state.counters["misbehaviour_C"] = number(sum.misbehaviour[0]);
  state.counters["misbehaviour_A"] = number(sum.misbehaviour[1]);
  state.counters["misbehaviour_S"] = number(sum.misbehaviour[2]);
  state.counters["bans_C"] = number(sum.bans[0]);
  state.counters["bans_A"] = number(sum.bans[1]);
  state.counters["bans_S"] = number(sum.bans[2]);
  state.counters["relay_closed_by_C"] = number(sum.closed_by_c);
  state.counters["relay_connections"] = number(sum.relay_connections);
  state.counters["relay_bytes_passed"] = number(sum.passed);
  state.counters["relay_bytes_held"] = number(sum.held);
}

constexpr std::array kScenarios = {
    Scenario{"BM_StalledSourceSilentThenJoin", RelayMode::Silent, Join::AfterStall, false},
    Scenario{"BM_StalledSourceDripThenJoin", RelayMode::Drip, Join::AfterStall, false},
    Scenario{"BM_StalledSourceCloseThenJoin", RelayMode::Close, Join::AfterStall, true},
    Scenario{"BM_StalledSourceSilentAndPeerFromStart", RelayMode::Silent, Join::FromStart, true},
    Scenario{"BM_StalledSourcePassAlone", RelayMode::Pass, Join::Never, true},
};

const bool registered = [] {
  for (const Scenario& scenario : kScenarios) {
    if (smoke() && !scenario.in_smoke) continue;
    benchmark::RegisterBenchmark(
        scenario.name, [scenario](benchmark::State& state) { run_scenario(state, scenario); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace kzr::node::bench
