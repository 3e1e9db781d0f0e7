/*
 * Tests the rules that read a snapshot's events, system, reconciliation and exchange_overview
 * members. Helpers build snapshot JSON at a fixed time with a quiet status, so only the member
 * under test can produce findings. events() adds an events list, repeated() a run of one kind at
 * one time, and reorg() one reorganisation event with the given data. Each case pairs a snapshot
 * with the findings expected, in order.
 */
#include "rules_events.h"

#include <gtest/gtest.h>

#include <string>

#include "rules_fixture.h"

namespace kzr::guardian {
namespace {

using testing::expect_cases;
using testing::Row;
constexpr Severity INFO = Severity::Info;
constexpr Severity WARNING = Severity::Warning;
constexpr Severity CRITICAL = Severity::Critical;

// A snapshot at `now` with a quiet status and the given members.
std::string snapshot(const std::string& members, const std::string& now = "1700000000") {
  return R"({"time":)" + now + R"(,"status":{"peers_outbound":1},)" + members + "}";
}

std::string events(const std::string& list, const std::string& now = "1700000000") {
  return snapshot(R"("events":)" + list, now);
}

// `count` events of one kind at the given time.
std::string repeated(size_t count, const std::string& kind, uint64_t time = 1699999000) {
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    list += (list.empty() ? "" : ",") + std::string(R"({"kind":")") + kind + R"(","time":)" +
            std::to_string(time) + "}";
  }
  return "[" + list + "]";
}

// The default time, like repeated()'s, is 1000 s before the snapshot's default now, so the event
// counts as recent.
std::string reorg(const std::string& data, uint64_t time = 1699999000) {
  return R"({"kind":"reorg","time":)" + std::to_string(time) + R"(,"data":)" + data + "}";
}

constexpr std::string_view REORG_DEPTH_1 = "Chain reorganisation of depth 1 at height 5.";

// Depth sets severity: 1 is info, 2 to 5 warning, 6 and up critical. A missing or non-integer
// depth, or data that is not an object, reads as depth 0 and so info, and a negative integer
// height is shown as it is. Events of another kind, with no kind, or that are not objects give
// nothing.
TEST(EventRules, Reorganisations) {
  expect_cases({
      {events("[" + reorg(R"({"depth":1,"height":5})") + "]"),
       {{"reorg", INFO, std::string(REORG_DEPTH_1)}}},
      {events("[" + reorg(R"({"depth":2,"height":5})") + "]"),
       {{"reorg", WARNING, "Chain reorganisation of depth 2 at height 5."}}},
      {events("[" + reorg(R"({"depth":5,"height":5})") + "]"),
       {{"reorg", WARNING, "Chain reorganisation of depth 5 at height 5."}}},
      {events("[" + reorg(R"({"depth":6,"height":5})") + "]"),
       {{"reorg", CRITICAL, "Chain reorganisation of depth 6 at height 5."}}},
      // A height is shown only as the integer a node writes; anything else reads as null.
      {events("[" + reorg(R"({"height":"x\n"})") + "," + reorg(R"({"height":[1,2]})") + "," +
              reorg(R"({"height":-3})") + "]"),
       {{"reorg", INFO, "Chain reorganisation of depth 0 at height null."},
        {"reorg", INFO, "Chain reorganisation of depth 0 at height null."},
        {"reorg", INFO, "Chain reorganisation of depth 0 at height -3."}}},
      {events("[" + reorg(R"({"depth":2})") + "]"),
       {{"reorg", WARNING, "Chain reorganisation of depth 2 at height null."}}},
      {events("[" + reorg(R"({"depth":2.0})") + "," + reorg("7") + "]"),
       {{"reorg", INFO, "Chain reorganisation of depth 0 at height null."},
        {"reorg", INFO, "Chain reorganisation of depth 0 at height null."}}},
      // Two findings of equal severity keep the events' order through the sort.
      {events("[" + reorg(R"({"depth":3,"height":8})") + "," + reorg(R"({"depth":1,"height":5})") +
              "," + reorg(R"({"depth":4,"height":9})") + "]"),
       {{"reorg", WARNING, "Chain reorganisation of depth 3 at height 8."},
        {"reorg", WARNING, "Chain reorganisation of depth 4 at height 9."},
        {"reorg", INFO, std::string(REORG_DEPTH_1)}}},
      // Kinds compare byte for byte.
      {events(R"([{"kind":"Reorg","time":1699999000},{"kind":"reorg ","time":1699999000},)"
              R"({"kind":"reorgs","time":1699999000},{"time":1699999000},"reorg"])"),
       {}},
  });
}

// Recent means at most 3600 s before now: with now 1700000000, 1699996400 counts and 1699996399
// does not. An event without a time counts as time 0, recent at now 3600 but not at 3601. A time
// of -1 is not recent at 3601.
TEST(EventRules, RecentMeansWithinTheLastHour) {
  const Row depth_1{"reorg", INFO, std::string(REORG_DEPTH_1)};
  expect_cases({
      {events("[" + reorg(R"({"depth":1,"height":5})", 1699996400) + "]"), {depth_1}},
      {events("[" + reorg(R"({"depth":1,"height":5})", 1699996399) + "]"), {}},
      {events(R"([{"kind":"reorg","data":{"depth":1,"height":5}}])", "3600"), {depth_1}},
      {events(R"([{"kind":"reorg","data":{"depth":1,"height":5}}])", "3601"), {}},
      {events(R"([{"kind":"reorg","time":-1,"data":{"depth":1,"height":5}}])", "3601"), {}},
      // The sum t + 3600 wraps in 64 bits.
      {events(R"([{"kind":"reorg","time":18446744073709551615,"data":{"depth":1,"height":5}}])"),
       {}},
      {events("[]"), {}},
      {snapshot(R"("system":{})"), {}},
  });
}

// Thresholds are 3 failed admin logins, 3 invalid blocks, 50 rejected transactions and 1 banned
// peer (info). Two storage errors still give a single critical finding. Three admin failures older
// than the hour give nothing.
TEST(EventRules, Counts) {
  expect_cases({
      {events(repeated(2, "admin_auth_failed")), {}},
      {events(repeated(3, "admin_auth_failed")),
       {{"admin_auth_failures", WARNING, "3 failed admin-API logins in the last hour."}}},
      {events(repeated(2, "invalid_block")), {}},
      {events(repeated(3, "invalid_block")),
       {{"invalid_blocks", WARNING, "3 invalid blocks received in the last hour."}}},
      {events(repeated(49, "tx_rejected")), {}},
      {events(repeated(50, "tx_rejected")),
       {{"tx_reject_spike", WARNING, "50 transactions rejected in the last hour."}}},
      {events(repeated(1, "peer_banned")),
       {{"peers_banned", INFO, "1 peer(s) banned in the last hour."}}},
      {events(repeated(2, "storage_error")),
       {{"storage_error", CRITICAL, "The node reported a storage error."}}},
      {events(repeated(3, "admin_auth_failed", 1699996399)), {}},
  });
}

// A burst of refused admin requests reaches the node's log as few events; those standing for more
// than one carry the count in data.failures, and the rule adds the refusals up.
TEST(EventRules, FailedLoginsCountTheRefusalsEachEventStandsFor) {
  const auto refused = [](const std::string& data) {
    return R"({"kind":"admin_auth_failed","time":1699999000,"data":)" + data + "}";
  };
  const auto logins = [](const std::string& n) {
    return Row{"admin_auth_failures", WARNING, n + " failed admin-API logins in the last hour."};
  };
  // A refusal without data.failures counts as one.
  const std::string one = refused(R"({"addr":"127.0.0.1"})");
  // 1 + 59,999 + 40,000 = 100,000. A lone event carrying 2 stays under the threshold of 3, and
  // adding one plain refusal reaches it. The uint64 maximum plus 2 is shown as the maximum, so the
  // sum stops at the top instead of wrapping to 1.
  expect_cases({
      // As the node writes a flood of 100,000: the first refusal, carried counts, a final count.
      {events("[" + one + "," + refused(R"({"addr":"127.0.0.1","failures":59999})") + "," +
              refused(R"({"addr":"127.0.0.1","failures":40000})") + "]"),
       {logins("100000")}},
      {events("[" + refused(R"({"failures":2})") + "]"), {}},
      {events("[" + one + "," + refused(R"({"failures":2})") + "]"), {logins("3")}},
      // Anything but a positive integer counts as one refusal.
      {events("[" + refused(R"({"failures":"7"})") + "," + refused(R"({"failures":7.0})") + "," +
              refused(R"({"failures":0})") + "," + refused(R"({"failures":-4})") + "," +
              refused("5") + "]"),
       {logins("5")}},
      {events("[" + refused(R"({"failures":18446744073709551615})") + "," +
              refused(R"({"failures":2})") + "]"),
       {logins("18446744073709551615")}},
      // Old refusals are not counted, whatever they carry; other kinds ignore the key.
      {events(R"([{"kind":"admin_auth_failed","time":1699996399,"data":{"failures":50}}])"), {}},
      {events(R"([{"kind":"invalid_block","time":1699999000,"data":{"failures":50}}])"), {}},
  });
}

// disk_low fires below 5,368,709,120 free bytes and shows free space in whole MB rounded down, so
// 5,368,709,119 bytes shows 5119 MB. A disk with total 0 or 1.0, or with total or free missing, is
// skipped, and a missing or non-string mount shows "?". Memory reads mem_used over mem_total: 93
// of 100 fires, 929 of 1000 does not, and a zero or missing total gives nothing.
TEST(EventRules, DiskAndMemory) {
  const auto system = [](const std::string& object) { return snapshot(R"("system":)" + object); };
  expect_cases({
      {system(R"({"disks":[{"mount":"/","total":100,"free":5368709119}]})"),
       {{"disk_low", WARNING, "Disk / has 5119 MB free."}}},
      {system(R"({"disks":[{"mount":"/","total":100,"free":5368709120}]})"), {}},
      {system(R"({"disks":[{"total":100,"free":5368709119}]})"),
       {{"disk_low", WARNING, "Disk ? has 5119 MB free."}}},
      {system(R"({"disks":[{"mount":"/","total":0,"free":1},{"mount":"/b","free":1},)"
              R"({"mount":"/c","total":1},{"mount":"/d","total":1.0,"free":1},"x"]})"),
       {}},
      {system(R"({"disks":[{"total":1,"free":0},{"mount":7,"total":1,"free":1048575},)"
              R"({"mount":"/data","total":1,"free":2097152}]})"),
       {{"disk_low", WARNING, "Disk ? has 0 MB free."},
        {"disk_low", WARNING, "Disk ? has 0 MB free."},
        {"disk_low", WARNING, "Disk /data has 2 MB free."}}},
      {system(R"({"disks":{"mount":"/","total":1,"free":1}})"), {}},
      {system(R"({"mem_used":93,"mem_total":100})"),
       {{"memory_high", WARNING, "Memory usage 93%."}}},
      {system(R"({"mem_used":929,"mem_total":1000})"), {}},
      {system(R"({"mem_total":100})"), {}},
      {system(R"({"mem_used":100,"mem_total":0})"), {}},
      {system(R"({"mem_used":100})"), {}},
      {system(R"({"mem_used":150,"mem_total":100})"),
       {{"memory_high", WARNING, "Memory usage 150%."}}},
  });
}

// Reconciliation fires only when balanced is the boolean false, and prints difference as its JSON
// text: 1500, "1500" with quotes, or null when missing. invariants fires for any string other than
// "ok", shown JSON-escaped. A gateway whose ok is the boolean false fires with its message as
// JSON, keys sorted. withdrawals counts array entries that are objects whose status is exactly
// "needs_review".
TEST(EventRules, Exchange) {
  const auto recon = [](const std::string& object) {
    return snapshot(R"("reconciliation":)" + object);
  };
  const auto overview = [](const std::string& object) {
    return snapshot(R"("exchange_overview":)" + object);
  };
  expect_cases({
      {recon(R"({"balanced":false,"difference":1500})"),
       {{"exchange_unbalanced", CRITICAL,
         "Exchange ledger differs from on-chain holdings by 1500 base units."}}},
      {recon(R"({"balanced":false,"difference":"1500"})"),
       {{"exchange_unbalanced", CRITICAL,
         "Exchange ledger differs from on-chain holdings by \"1500\" base units."}}},
      {recon(R"({"balanced":false})"),
       {{"exchange_unbalanced", CRITICAL,
         "Exchange ledger differs from on-chain holdings by null base units."}}},
      {recon(R"({"balanced":true,"difference":1})"), {}},
      {recon(R"({"balanced":"false","difference":1})"), {}},
      {recon(R"({"difference":1})"), {}},
      {recon("[false]"), {}},
      {overview(R"({"invariants":"ok"})"), {}},
      {overview(R"({"invariants":null})"), {}},
      {overview(R"({"invariants":3})"), {}},
      {overview(R"({"invariants":"bad \"x\"\n"})"),
       {{"exchange_invariant", CRITICAL,
         "Exchange ledger invariant failed: \"bad \\\"x\\\"\\n\""}}},
      {overview(R"({"gateway":{"ok":false}})"),
       {{"exchange_gateway", WARNING, "Exchange gateway error: null"}}},
      {overview(R"({"gateway":{"ok":false,"message":{"b":1,"a":"down"}}})"),
       {{"exchange_gateway", WARNING, "Exchange gateway error: {\"a\":\"down\",\"b\":1}"}}},
      {overview(R"({"gateway":{"ok":true,"message":"x"}})"), {}},
      {overview(R"({"gateway":{"ok":"false"}})"), {}},
      {overview(R"({"gateway":"down"})"), {}},
      {overview(R"({"withdrawals":[{"status":"needs_review"},{"status":"done"},)"
                R"({"status":"needs_review"},"needs_review",{"status":"Needs_review"}]})"),
       {{"withdrawals_need_review", WARNING, "2 withdrawal(s) need manual review."}}},
      {overview(R"({"withdrawals":[{"status":"done"}]})"), {}},
      {overview(R"({"withdrawals":{"status":"needs_review"}})"), {}},
  });
}

}  // namespace
}  // namespace kzr::guardian
