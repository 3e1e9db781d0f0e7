/*
 * Tests the node rules by writing snapshots as JSON text through the fixture and comparing the
 * findings as rows, and tests `schedule_maximum` directly. Every snapshot is taken at time
 * 1700000000. Most snapshots carry a status with one outbound peer, so only the rule under test
 * speaks. The cases probe each rule's threshold from both sides and show that values of the wrong
 * JSON type, including floats such as 1.0 and numeric strings, are ignored rather than read. The
 * last test shows the sort: critical first, then warnings, then infos.
 */
#include "rules_node.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "rules_fixture.h"

namespace kzr::guardian {
namespace {

using testing::expect_cases;
using testing::judge;
using testing::Row;
constexpr Severity INFO = Severity::Info;
constexpr Severity WARNING = Severity::Warning;
constexpr Severity CRITICAL = Severity::Critical;

// A snapshot taken at 1700000000 with the given members.
std::string at_now(const std::string& members) { return R"({"time":1700000000,)" + members + "}"; }

// A status with one outbound peer (so that no_peers stays quiet) and the given members.
std::string with_status(const std::string& status_members, const std::string& more = "") {
  // status_members go inside the status object after peers_outbound, and more is added as further
  // top-level members. For example, with_status(R"("height":5)") gives
  // {"time":1700000000,"status":{"peers_outbound":1,"height":5}}.
  return at_now(R"("status":{"peers_outbound":1)" +
                (status_members.empty() ? "" : "," + status_members) + "}" +
                (more.empty() ? "" : "," + more));
}

// The maximum grows by 2,390,000,000 per block up to height 1,000,000 and by 1,195,000,000 per
// block after it. So height 1,500,000 gives 2,390,000,000,000,000 + 500,000 × 1,195,000,000 =
// 2,987,500,000,000,000. From height 32,000,001 on, including the largest uint64_t, it stays at
// 4,780,000,000,000,000.
TEST(ScheduleMaximum, KnownValues) {
  const struct {
    uint64_t height;
    uint64_t maximum;
  } cases[] = {
      {0, 0},
      {1, 2'390'000'000},
      {2, 4'780'000'000},
      {999'999, 2'389'997'610'000'000},
      {1'000'000, 2'390'000'000'000'000},
      {1'000'001, 2'390'001'195'000'000},
      {1'500'000, 2'987'500'000'000'000},
      {31'999'999, 4'779'999'988'999'999},
      {32'000'000, 4'779'999'989'000'000},
      {32'000'001, 4'780'000'000'000'000},
      {63'999'999, 4'780'000'000'000'000},
      {64'000'000, 4'780'000'000'000'000},
      {std::numeric_limits<uint64_t>::max(), 4'780'000'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule_maximum(c.height), c.maximum) << c.height;
}

TEST(NodeRules, StaleTip) {
  // At 1700000000 a tip at 1699996399 is 3601 s old. With the default target of 120 s that is more
  // than 30 targets, and 3601 / 120 rounds down to 30.
  const std::string stale_3601 = "Last block is 3601 s old (30\u00d7 the target block time).";
  // The warning starts only above 30 targets, so 3600 s is quiet. A height of 0 or a missing
  // height gives nothing, as does a tip_time that is not a non-negative integer or a tip in the
  // future. A target of 0 acts as a 30 s cutoff whose multiple is the age itself, and a float
  // target such as 10.0 falls back to 120.
  expect_cases({
      {with_status(R"("height":5,"tip_time":1699996399)"), {{"stale_tip", WARNING, stale_3601}}},
      {with_status(R"("height":5,"tip_time":1699996400)"), {}},
      {with_status(R"("height":0,"tip_time":0)"), {}},
      {with_status(R"("tip_time":0)"), {}},
      {with_status(R"("height":5)"), {}},
      {with_status(R"("height":5,"tip_time":null)"), {}},
      {with_status(R"("height":5,"tip_time":"1")"), {}},
      {with_status(R"("height":5,"tip_time":-5)"), {}},
      {with_status(R"("height":5,"tip_time":1.5)"), {}},
      {with_status(R"("height":5,"tip_time":1800000000)"), {}},
      {with_status(R"("height":5,"target_block_time":0,"tip_time":1699999969)"),
       {{"stale_tip", WARNING, "Last block is 31 s old (31\u00d7 the target block time)."}}},
      {with_status(R"("height":5,"target_block_time":0,"tip_time":1699999970)"), {}},
      {with_status(R"("height":5,"target_block_time":10,"tip_time":1699999699)"),
       {{"stale_tip", WARNING, "Last block is 301 s old (30\u00d7 the target block time)."}}},
      {with_status(R"("height":5,"target_block_time":10.0,"tip_time":1699996399)"),
       {{"stale_tip", WARNING, stale_3601}}},  // T unreadable: 120
  });
}

// no_peers fires unless peers_inbound or peers_outbound is a positive integer. An empty status, a
// status that is an array, a float 1.0 and a string "1" all count as no peers.
TEST(NodeRules, NoPeers) {
  const Row no_peers{"no_peers", WARNING, "The node has no peer connections."};
  expect_cases({
      {at_now(R"("status":{})"), {no_peers}},
      {at_now(R"("status":[1,2])"), {no_peers}},
      {at_now(R"("status":{"peers_inbound":0,"peers_outbound":1})"), {}},
      {at_now(R"("status":{"peers_inbound":1})"), {}},
      {at_now(R"("status":{"peers_inbound":1.0,"peers_outbound":0})"), {no_peers}},
      {at_now(R"("status":{"peers_inbound":"1"})"), {no_peers}},
  });
}

TEST(NodeRules, BehindPeers) {
  // Builds a status with the given height members and an overview whose peers member is the given
  // list. Passing target_block_time as the second argument leaves height out.
  const auto peers = [](const std::string& list, const std::string& height = R"("height":100)") {
    return with_status(height, R"("overview":{"peers":)" + list + "}");
  };
  // With the node at 100, a best peer at 102 is quiet and one at 103 warns, so the rule needs a
  // gap of at least 3. Peer entries whose height is not a non-negative integer, and entries that
  // are not objects, are skipped. So is a peers value that is not an array or an overview that is
  // not an object. A missing node height counts as 0.
  expect_cases({
      {peers(R"([{"height":102},{"height":90}])"), {}},
      {peers(R"([{"height":90},{"height":103},{"height":"200"},7])"),
       {{"behind_peers", WARNING, "Node height 100 is 3 blocks behind the best peer (103)."}}},
      {peers("[]"), {}},
      {peers(R"([{"height":103.0},{"height":-1},{}])"), {}},
      {peers(R"({"height":200})"), {}},
      {peers(R"([{"height":3}])", R"("target_block_time":5)"),
       {{"behind_peers", WARNING, "Node height 0 is 3 blocks behind the best peer (3)."}}},
      {peers(R"([{"height":2}])", R"("target_block_time":5)"), {}},
      {with_status(R"("height":100)", R"("overview":7)"), {}},
  });
}

TEST(NodeRules, PeerBanScore) {
  const auto peers = [](const std::string& list) {
    return with_status("", R"("overview":{"peers":)" + list + "}");
  };
  // Peers with an integer ban_score of 50 or more are named in list order. An addr that is not a
  // string prints as ?, an empty addr prints empty, and float or string scores are not counted.
  expect_cases({
      {peers(R"([{"addr":"a","ban_score":49}])"), {}},
      {peers(R"([{"addr":"a","ban_score":50}])"),
       {{"peer_ban_score", INFO, "Peers close to the ban threshold: a"}}},
      {peers(R"([{"addr":"A","ban_score":99},{"ban_score":20},{"ban_score":50,"addr":7}])"),
       {{"peer_ban_score", INFO, "Peers close to the ban threshold: A, ?"}}},
      {peers(R"([{"addr":"","ban_score":50},{"addr":"B","ban_score":60}])"),
       {{"peer_ban_score", INFO, "Peers close to the ban threshold: , B"}}},
      {peers(R"([{"addr":"a","ban_score":50.0},{"addr":"b","ban_score":"60"}])"), {}},
  });
}

TEST(NodeRules, MiningThermal) {
  const auto mining = [](const std::string& object) {
    return with_status("", R"("overview":{"mining":)" + object + "}");
  };
  const Row thermal{"mining_thermal", WARNING, "Mining is paused because the CPU is too hot."};
  // The warning needs enabled to be the boolean true and a status text that the rule recognises.
  // The match is case-sensitive, since a status starting with Paused gives nothing. A missing
  // status, or a mining value that is not an object, also gives nothing.
  expect_cases({
      {mining(R"({"enabled":true,"status":"paused: CPU temperature 95°C above limit"})"),
       {thermal}},
      {mining(R"({"enabled":true,"status":"thermal pause"})"), {thermal}},
      {mining(R"({"enabled":false,"status":"paused: CPU temperature 95°C above limit"})"), {}},
      {mining(R"({"enabled":"true","status":"thermal"})"), {}},
      {mining(R"({"enabled":true,"status":"stopped"})"), {}},
      {mining(R"({"enabled":true,"status":"Paused: CPU temperature 95°C above limit"})"), {}},
      {mining(R"({"enabled":true})"), {}},
      {mining(R"("thermal")"), {}},
  });
}

// The mempool warning starts above 33554432 bytes and shows the size in whole MB, so one byte over
// still shows as 32. Orphans give an info above 100. Float values such as 4e7 and 101.0 are
// ignored.
TEST(NodeRules, MempoolAndOrphans) {
  expect_cases({
      {with_status(R"("mempool_bytes":33554432)"), {}},
      {with_status(R"("mempool_bytes":33554433)"),
       {{"mempool_full", WARNING, "Mempool uses 32 MB (limit 64 MB)."}}},
      {with_status(R"("mempool_bytes":67108864)"),
       {{"mempool_full", WARNING, "Mempool uses 64 MB (limit 64 MB)."}}},
      {with_status(R"("mempool_bytes":4e7)"), {}},
      {with_status(R"("orphans":100)"), {}},
      {with_status(R"("orphans":101)"), {{"many_orphans", INFO, "101 orphan blocks held."}}},
      {with_status(R"("orphans":101.0)"), {}},
  });
}

// At height 100 the schedule allows 100 × 2,390,000,000 = 239,000,000,000, so one unit more is
// critical. The float supply height 5.0 is not read, so the status height 1 is used. With no
// height anywhere it is 0, where nothing may be mined. Emitted coins are mined plus
// 20,000,000,000,000, and an existing total above that is a mismatch. A string mined, or a supply
// that is not an object, is ignored.
TEST(NodeRules, Supply) {
  expect_cases({
      {with_status(R"("height":100)", R"("supply":{"mined":239000000000,"height":100})"), {}},
      {with_status(R"("height":100)", R"("supply":{"mined":239000000001,"height":100})"),
       {{"supply_overflow", CRITICAL,
         "Reported mined supply 239000000001 exceeds the schedule maximum 239000000000 at height "
         "100."}}},
      {with_status("", R"("supply":{"mined":1})"),
       {{"supply_overflow", CRITICAL,
         "Reported mined supply 1 exceeds the schedule maximum 0 at height 0."}}},
      {with_status(R"("height":1)", R"("supply":{"mined":2390000001,"height":5.0})"),
       {{"supply_overflow", CRITICAL,
         "Reported mined supply 2390000001 exceeds the schedule maximum 2390000000 at height 1."}}},
      {with_status(R"("height":1)", R"("supply":{"mined":"9","height":0})"), {}},
      {with_status("", R"("supply":{"existing":20000000000000})"), {}},
      {with_status("", R"("supply":{"existing":20000000000001})"),
       {{"supply_mismatch", CRITICAL,
         "UTXO total 20000000000001 exceeds emitted coins 20000000000000."}}},
      {with_status(R"("height":10)",
                   R"("supply":{"mined":5,"existing":20000000000005,"height":10})"),
       {}},
      {with_status(R"("height":10)",
                   R"("supply":{"mined":5,"existing":20000000000006,"height":10})"),
       {{"supply_mismatch", CRITICAL,
         "UTXO total 20000000000006 exceeds emitted coins 20000000000005."}}},
      {with_status("", R"("supply":[])"), {}},
  });
}

// stale_tip comes before no_peers although both are warnings, so within a severity the catalogue
// order is kept. The tip at time 1 is 1699999999 s old, which is 14166666 targets of 120 s rounded
// down. Height 5 allows 5 × 2,390,000,000 = 11,950,000,000.
TEST(NodeRules, SortKeepsCatalogueOrderWithinASeverity) {
  EXPECT_EQ(judge(at_now(R"("status":{"height":5,"tip_time":1,"orphans":101},)"
                         R"("supply":{"mined":99999999999999})")),
            (std::vector<Row>{
                {"supply_overflow", CRITICAL,
                 "Reported mined supply 99999999999999 exceeds the schedule maximum 11950000000 at "
                 "height 5."},
                {"stale_tip", WARNING,
                 "Last block is 1699999999 s old (14166666\u00d7 the target block time)."},
                {"no_peers", WARNING, "The node has no peer connections."},
                {"many_orphans", INFO, "101 orphan blocks held."},
            }));
}

}  // namespace
}  // namespace kzr::guardian
