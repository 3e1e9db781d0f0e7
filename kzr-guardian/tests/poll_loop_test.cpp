/*
 * Drives single poll cycles of the guardian loop under a fixed, adjustable clock and checks what
 * each cycle leaves behind: the shared report, the history, the appended findings file, and the
 * loop state that decides when the local model is asked. The PollCycle fixture spawns poll_cycle
 * as a coroutine on its own io_context and hands blocking jobs to a one-thread pool. It feeds the
 * returned LoopState into the next cycle, so tests that call cycle() repeatedly see the model
 * schedule carry over. Collection comes from canned snapshots or a fake HTTP node, and the model
 * from a counting fake server or inline jobs. Free-standing tests cover the signature, ask and
 * sleep helpers directly.
 */
#include "poll_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "collect.h"
#include "fake_http_server.h"
#include "llm.h"
#include "rules_fixture.h"
#include "test_support.h"

namespace kzr::guardian {
namespace {

namespace asio = boost::asio;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::read_file;
using testing::sha256_hex;
using testing::snapshot_from_json;
using testing::TempDir;

// Fixed clock value, used as `now_` and as event times; tests move `now_` relative to it to cross
// the 600 s model window.
constexpr uint64_t NOW = 1700000000;

// Parses the snapshot once, when the job is made, and returns that same parsed snapshot on every
// call, ignoring the Args. A cycle therefore sees exactly the given JSON and the snapshot's own
// time rather than the fixture clock.
CollectJob fixed(const std::string& snapshot_text) {
  return [snapshot = snapshot_from_json(snapshot_text)](Args) { return snapshot; };
}

// Default model job: any call records a non-fatal test failure, yet still returns a value so the
// cycle can finish and the rest of the test keeps checking.
AskJob must_not_ask() {
  return [](std::string, std::string, std::vector<Finding>, std::string) {
    ADD_FAILURE() << "the model was asked";
    return std::expected<std::string, std::string>("unexpected");
  };
}

// Runs cycles one at a time on a private runtime, with the clock at `now_`.
class PollCycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::init_curl_once(); }

  void SetUp() override { args_.data_dir = dir_.path(); }

  // Runs one poll_cycle to completion. The coroutine is spawned on io_, blocking work goes to the
  // one-thread pool, and the LoopState it returns replaces state_. The next call therefore
  // continues from the last signature, last model time and summary.
  void cycle(CollectJob collect, AskJob ask = must_not_ask()) {
    auto done = asio::co_spawn(io_,
                               poll_cycle(
                                   args_, shared_, state_, [this] { return now_; },
                                   std::move(collect), std::move(ask), pool_.get_executor()),
                               asio::use_future);
    // run() returns once io_ is out of work and leaves it stopped; without restart() a second
    // cycle's run() would return at once, the coroutine would never run and get() would wait
    // forever.
    io_.restart();
    io_.run();
    // get() rethrows whatever escaped the coroutine, which is how RunningOutOfMemoryLeavesTheCycle
    // sees bad_alloc.
    state_ = done.get();
  }

  // Collection from a real (fake) node with the clock at `now_`.
  CollectJob from_node() {
    // Collects over HTTP from args.node; the clock lambda reads now_ through this at call time, so
    // changing now_ between cycles takes effect.
    return [this](Args args) {
      HttpClient client;
      return collect_snapshot(args, client, [this] { return now_; });
    };
  }

  // Returns by value the report currently published in the shared state, so later cycles do not
  // change a report already taken.
  [[nodiscard]] json report() const { return *shared_->report(); }
  // Follows args_.data_dir, so tests that switch directories read the file of the directory in
  // use.
  [[nodiscard]] std::filesystem::path findings_file() const {
    return args_.data_dir / "findings.jsonl";
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  TempDir dir_;
  Args args_;
  // Starts from initial_report(0); a cycle that throws leaves it untouched, which is why its
  // overall still reads "starting" afterwards.
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>(initial_report(0));
  // Default-constructed, so the first cycle has no previous signature or model time.
  LoopState state_;
  uint64_t now_ = NOW;
};

// An unused local port makes the connection fail, so the cycle yields a node-down report. The full
// report and findings line are pinned by length and SHA-256. The start and end of the report are
// also spelled out, so a failure shows where the text changed.
TEST_F(PollCycle, NodeDownGivesTheKnownReportLineAndHistoryEntry) {
  args_.node = "http://127.0.0.1:" + std::to_string(testing::unused_local_port());
  cycle(from_node());

  const std::string text = to_json_text(report());
  EXPECT_EQ(text.size(), 490u) << text;
  EXPECT_EQ(sha256_hex(text), "b43a2ec95901bf4a552f69c53c6e5042e035a51d30ec04810617778e908b4b3f")
      << text;
  EXPECT_TRUE(text.starts_with(R"({"advisory_only":true,"checks":{"admin_api":false,)"));
  EXPECT_TRUE(text.ends_with(
      R"x("llm":{"enabled":false,"model":"llama3.2","note":"disabled (start with --ollama )x"
      R"x(http://127.0.0.1:11434)"},"llm_summary":null,"network":null,"overall":"critical"})x"))
      << text;

  const std::string line = read_file(findings_file());
  EXPECT_EQ(line.size(), 232u) << line;
  EXPECT_EQ(sha256_hex(line), "85807b609fe4a83b494f5127acdab33dab504bfd0225276a36b60cfae37261a5")
      << line;
  // The entry's time is the fixture clock NOW, because from_node collects with that clock; it
  // records one finding and overall critical.
  EXPECT_EQ(to_json_text(shared_->history_json()),
            R"({"history":[{"count":1,"overall":"critical","time":1700000000}]})");
}

// Table of canned snapshots. Each case checks the report's overall, timestamp, finding count,
// height, network and source flags, along with the single history entry and whether a findings
// line was written.
TEST_F(PollCycle, OverallReportAndFindingsLine) {
  struct Case {
    std::string name;
    CollectJob collect;
    std::string overall;
    size_t count;
    json height;
    json network;
    json checks;  // admin_api, events, exchange, system
  };
  // Source flags when the snapshot carries none of overview, events, exchange or system data.
  const json none =
      json{{"admin_api", false}, {"events", false}, {"exchange", false}, {"system", false}};
  // Cases to note: an info-only finding still gives "ok" with a count of 1, and no status at all
  // gives one critical finding. A status that is not an object gives one warning, and a height or
  // network of any other JSON type, including the string "250", reads as null. Empty overview,
  // events and system objects turn their flags on while exchange stays false. A throwing
  // collection job becomes one critical finding.
  const std::vector<Case> cases = {
      {"no findings",
       fixed(R"({"time":7,"status":{"peers_outbound":1,"height":250,"network":"localnet"}})"), "ok",
       0, 250, "localnet", none},
      {"info only", fixed(R"({"time":7,"status":{"peers_inbound":2,"orphans":101}})"), "ok", 1,
       nullptr, nullptr, none},
      {"warning and info", fixed(R"({"time":7,"status":{"orphans":101,"network":null}})"),
       "warning", 2, nullptr, nullptr, none},
      {"node down", fixed(R"({"time":7})"), "critical", 1, nullptr, nullptr, none},
      {"status not an object", fixed(R"({"time":7,"status":[250]})"), "warning", 1, nullptr,
       nullptr, none},
      {"height and network of other types",
       fixed(R"({"time":7,"status":{"peers_outbound":1,"height":[{},1],"network":{"a":"b"}}})"),
       "ok", 0, nullptr, nullptr, none},
      {"height as a string", fixed(R"({"time":7,"status":{"peers_outbound":1,"height":"250"}})"),
       "ok", 0, nullptr, nullptr, none},
      {"optional sources",
       fixed(R"({"time":7,"status":{"peers_outbound":1,"height":0},"overview":{},"events":[],)"
             R"("system":{}})"),
       "ok", 0, 0, nullptr,
       json{{"admin_api", true}, {"events", true}, {"exchange", false}, {"system", true}}},
      {"collection job failed",
       [](Args) -> Snapshot { throw std::runtime_error("collector crashed"); }, "critical", 1,
       nullptr, nullptr, none},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A directory and a fresh SharedState per case, so each case starts with no findings file and
    // an empty history. The directory is created here because the cycle does not create a missing
    // one.
    args_.data_dir = dir_.path() / std::to_string(i);
    std::filesystem::create_directory(args_.data_dir);
    shared_ = std::make_shared<SharedState>(initial_report(0));
    cycle(c.collect);

    const json got = report();
    // Canned snapshots carry time 7; the throwing job yields no snapshot, and the report and
    // history then show time 0.
    const uint64_t time = c.name == "collection job failed" ? 0 : 7;
    EXPECT_EQ(got["overall"], c.overall);
    EXPECT_EQ(got["generated_at"], time);
    EXPECT_EQ(got["findings"].size(), c.count);
    EXPECT_EQ(got["height"], c.height);
    EXPECT_EQ(got["network"], c.network);
    EXPECT_EQ(got["checks"], c.checks);
    EXPECT_EQ(got["advisory_only"], true);
    EXPECT_EQ(shared_->history_json()["history"],
              json::array({json{{"count", c.count}, {"overall", c.overall}, {"time", time}}}));
    // An "ok" cycle writes nothing, even with info findings; any other writes one line holding
    // findings, overall and time, ended by a newline.
    if (c.overall == "ok") {
      EXPECT_FALSE(std::filesystem::exists(findings_file()));
    } else {
      EXPECT_EQ(read_file(findings_file()),
                to_json_text(
                    json{{"findings", got["findings"]}, {"overall", c.overall}, {"time", time}}) +
                    "\n");
    }
  }
}

// "[{},{},…]" with `count` empty objects.
std::string empty_objects(size_t count) {
  // Each element after the first costs 3 bytes (",{}") and the first costs 2, so with the brackets
  // the text is 3·count+1 bytes; count 2 gives "[{},{}]", 7 bytes.
  std::string text = "[";
  text.reserve(3 * count + 1);
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

// A fake node answering every route with oversized or malformed data must still lead to a report
// and findings line of at most 1 MiB. The admin token file makes the cycle query the admin routes
// as well.
TEST_F(PollCycle, HostileNodeLeavesABoundedReport) {
  FakeHttpServer node;
  args_.node = node.base_url();
  args_.admin_token_file = dir_.path() / "admin.token";
  testing::write_file(*args_.admin_token_file, "token");
  // 15.5 MiB of {"peers_inbound":1,"height":[{},{},…]} on the routes that allow far less.
  const std::string flood =
      R"({"peers_inbound":1,"height":)" + empty_objects(15'872 * 1024 / 3) + "}";
  for (const std::string target : {"/api/supply", "/api/difficulty?limit=120", "/admin/system"}) {
    node.answer(target, FakeAnswer::canned(200, flood));
  }
  // Within their body caps: a status whose height and network are not what a node writes, an
  // overview of too many values, and more recent reorganisations than were asked for, each with
  // a large height.
  node.answer("/api/status",
              FakeAnswer::canned(200, R"({"peers_inbound":1,"network":)" + empty_objects(5000) +
                                          R"(,"height":)" + empty_objects(10'000) + "}"));
  // 300,000 empty objects exceed the 200,000-value limit named in the expected error, even though
  // the text fits the byte cap.
  node.answer("/admin/overview",
              FakeAnswer::canned(200, R"({"peers":)" + empty_objects(300'000) + "}"));
  // 2500 depth-9 reorganisations, each with a 1000-digit height string; the report keeps only 2000
  // of them.
  std::string events;
  for (int i = 0; i < 2500; ++i) {
    events += (i == 0 ? "" : ",") + std::string(R"({"kind":"reorg","time":)") +
              std::to_string(NOW) + R"(,"data":{"depth":9,"height":")" + std::string(1000, '9') +
              R"("}})";
  }
  node.answer("/admin/events?limit=2000",
              FakeAnswer::canned(200, R"({"events":[)" + events + "]}"));

  cycle(from_node());

  const json got = report();
  // The caps on response size, value count and events keep the serialized report under 1 MiB
  // despite the flood.
  EXPECT_LE(to_json_text(got).size(), 1024u * 1024u);
  // Those arrays read as null without turning the status route into a collect_error, as the error
  // list below shows.
  EXPECT_EQ(got["height"], nullptr);
  EXPECT_EQ(got["network"], nullptr);
  EXPECT_EQ(got["overall"], "critical");
  std::vector<std::string> errors;
  size_t reorgs = 0;
  for (const auto& finding : got["findings"]) {
    if (finding["rule"] == "reorg") {
      ++reorgs;
      // The 1000-digit height arrives as a string, so the message shows null.
      EXPECT_EQ(finding["message"], "Chain reorganisation of depth 9 at height null.");
    } else if (finding["rule"] == "collect_error") {
      errors.push_back(finding["message"]);
    }
  }
  // 2000 of the 2500 reorganisations, the number given as limit in the events query.
  EXPECT_EQ(reorgs, 2000u);
  // Each oversized source becomes one collect_error naming its URL and the cap it broke; the
  // status and events routes, within their caps, add none.
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                node.base_url() + "/api/supply: response larger than 65536 bytes",
                node.base_url() + "/api/difficulty?limit=120: response larger than 262144 bytes",
                node.base_url() + "/admin/overview: JSON holds more than 200000 values",
                node.base_url() + "/admin/system: response larger than 32768 bytes"}));
  EXPECT_LE(read_file(findings_file()).size(), 1024u * 1024u);
}

// rule_signature joins rule ids with commas in the findings' own order. overall_of picks the
// highest severity present; a list with only info findings, or no findings, reads as "ok".
TEST(RuleSignature, RuleIdsInOrderAndOverallFromTheHighestSeverity) {
  const std::vector<Finding> findings = {
      make_finding(Severity::Warning, "collect_error", "x", ""),
      make_finding(Severity::Critical, "node_unreachable", "", ""),
      make_finding(Severity::Info, "many_orphans", "", "")};
  EXPECT_EQ(rule_signature(findings), "collect_error,node_unreachable,many_orphans");
  EXPECT_EQ(overall_of(findings), "critical");  // the highest, not the first
  EXPECT_EQ(overall_of(std::span(findings).last(1)), "ok");
  EXPECT_EQ(rule_signature({}), "");
  EXPECT_EQ(overall_of({}), "ok");
}

// should_ask_llm asks when the signature differs from the last one, order included, or when more
// than 600 s have passed since the last ask: 600 s is not enough and 601 s is. A clock earlier
// than the last ask does not trigger by time.
TEST(ShouldAskLlm, SignatureOrTenMinutes) {
  struct Case {
    std::string signature, last_signature;
    uint64_t now, last_time;
    bool ask;
  };
  // The first case asks with an empty signature because NOW is far past a last time of 0. The last
  // case, max against max-1, differs by 1 s and must not ask, so the time test cannot wrap around
  // near the top of uint64_t.
  const std::vector<Case> cases = {
      {"", "", NOW, 0, true},  // the first cycle, even without findings
      {"", "", 0, 0, false},   // a clock before 1970 leaves only the signature test
      {"a", "", 0, 0, true},
      {"a", "a", NOW + 600, NOW, false},
      {"a", "a", NOW + 601, NOW, true},
      {"a,b", "b,a", NOW, NOW, true},
      {"a", "a,b", NOW, NOW, true},
      {"a", "a", NOW - 1000, NOW, false},  // the clock went back
      {"a", "a", 0, NOW, false},
      {"a", "a", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_ask_llm(c.signature, c.last_signature, c.now, c.last_time), c.ask)
        << '"' << c.signature << "\" \"" << c.last_signature << "\" " << c.now << ' '
        << c.last_time;
  }
}

// Walks the model schedule against a fake server that counts /api/generate requests. An ask
// happens on a new rule signature, or once 601 s have passed since the last ask, and answers are
// trimmed into llm_summary. A failed ask is shown as the summary and counted as an ask, so the
// retry waits the same 600 s.
TEST_F(PollCycle, ModelScheduleAgainstACountingServer) {
  FakeHttpServer model;
  model.answer("/api/generate", FakeAnswer::canned(200, R"({"response":" Totul e bine. "})"));
  args_.ollama = model.base_url();
  const AskJob ask = [](std::string url, std::string name, std::vector<Finding> findings,
                        std::string overall) { return ask_llm(url, name, findings, overall); };
  const auto asked = [&] { return model.requests().size(); };

  // Snapshot times here do not matter to the schedule, which runs on the fixture clock now_.
  const auto errors = fixed(R"({"time":1,"errors":["e1"]})");  // collect_error,node_unreachable
  const auto reorg = [](uint64_t depth) {
    return fixed(R"({"time":1700000000,"status":{"peers_outbound":1},"errors":["x"],)"
                 R"("events":[{"kind":"reorg","time":1700000000,"data":{"depth":)" +
                 std::to_string(depth) + R"(,"height":5}}]})");
  };

  cycle(errors, ask);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(report()["llm_summary"], "Totul e bine.");
  EXPECT_EQ(to_json_text(report()["llm"]),
            "{\"enabled\":true,\"model\":\"llama3.2\",\"note\":\"local model, advisory only "
            "\xe2\x80\x94 may be wrong; the rule findings are authoritative\"}");
  // The first cycle stores the signature and the clock time of the ask, the base the 600 s window
  // is measured from.
  EXPECT_EQ(state_.last_signature, "collect_error,node_unreachable");
  EXPECT_EQ(state_.last_llm_time, NOW);

  now_ = NOW + 600;
  cycle(errors, ask);
  EXPECT_EQ(asked(), 1u) << "same signature, 600 s after the answer";
  // At NOW + 601 the ask happens and last_llm_time moves to NOW + 601, the base for every later
  // check in this test.
  now_ = NOW + 601;
  cycle(errors, ask);
  EXPECT_EQ(asked(), 2u) << "same signature, 601 s after the answer";
  // Messages change but rule ids do not, and no time has passed since the last ask, so nothing is
  // asked.
  cycle(fixed(R"({"time":1,"errors":["a changed message"]})"), ask);
  EXPECT_EQ(asked(), 2u) << "changed messages, same rule ids";
  cycle(fixed(R"({"time":1})"), ask);
  EXPECT_EQ(asked(), 3u) << "another set of rule ids";
  // The depth-9 reorg is critical and sorts before the collect_error warning; with depth 1 it is
  // info and sorts after, which is another signature.
  cycle(reorg(9), ask);
  EXPECT_EQ(state_.last_signature, "reorg,collect_error");
  EXPECT_EQ(asked(), 4u);
  cycle(reorg(1), ask);
  EXPECT_EQ(state_.last_signature, "collect_error,reorg");
  EXPECT_EQ(asked(), 5u) << "another order of the same rule ids";

  model.answer("/api/generate", FakeAnswer::canned(503, "{}"));
  const std::string failure =
      "(LLM unavailable: " + model.base_url() + "/api/generate: HTTP status 503)";
  // A 503 answer still counts as an ask: the request count rises, the summary becomes the failure
  // text, and last_llm_time stays NOW + 601 because the clock has not moved.
  cycle(errors, ask);
  EXPECT_EQ(asked(), 6u);
  EXPECT_EQ(report()["llm_summary"], failure);
  // NOW + 1201 is exactly 600 s after that failed ask, so the failure text is kept and nothing is
  // retried; one second later the ask is made and the new answer replaces it.
  now_ = NOW + 601 + 600;
  cycle(errors, ask);
  EXPECT_EQ(asked(), 6u) << "a failure is not retried within 600 s";
  EXPECT_EQ(report()["llm_summary"], failure);
  now_ = NOW + 601 + 601;
  model.answer("/api/generate", FakeAnswer::canned(200, R"({"response":"back"})"));
  cycle(errors, ask);
  EXPECT_EQ(asked(), 7u);
  EXPECT_EQ(report()["llm_summary"], "back");
}

// A model job that throws shows up as "(LLM unavailable: …)" with the exception text. It still
// records the signature and the ask time, so the next ask waits as after any other failure.
TEST_F(PollCycle, ModelJobThatThrowsIsShownAsUnavailable) {
  args_.ollama = "http://127.0.0.1:11434";
  cycle(fixed(R"({"time":1})"),
        [](std::string, std::string, std::vector<Finding>,
           std::string) -> std::expected<std::string, std::string> {
          throw std::runtime_error("the model job died");
        });
  EXPECT_EQ(report()["llm_summary"], "(LLM unavailable: the model job died)");
  EXPECT_EQ(state_.last_signature, "node_unreachable");
  EXPECT_EQ(state_.last_llm_time, NOW);
}

// With args_.ollama unset, no ask is made, since the default job would fail the test. A summary
// left in the loop state is replaced by null.
TEST_F(PollCycle, WithoutOllamaNothingIsAskedAndTheSummaryIsNull) {
  state_.llm_summary = "left over";
  for (int i = 0; i < 2; ++i) cycle(fixed(R"({"time":1,"errors":["e"]})"));
  EXPECT_EQ(report()["llm_summary"], nullptr);
  EXPECT_EQ(report()["llm"]["enabled"], false);
}

// Unlike a runtime_error, bad_alloc from the collection job is not turned into a finding: it
// escapes the cycle through the future, and the report keeps its initial overall.
TEST_F(PollCycle, RunningOutOfMemoryLeavesTheCycle) {
  EXPECT_THROW(cycle([](Args) -> Snapshot { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(report()["overall"], "starting");
}

// 501 cycles with times 1 to 501: the history keeps 500 entries, newest first, and the entry of
// time 1 is the one dropped.
TEST_F(PollCycle, HistoryKeepsTheNewest500) {
  uint64_t collected = 0;
  const CollectJob collect = [&collected](Args) {
    Snapshot snapshot;
    snapshot.time = ++collected;
    snapshot.status = json{{"peers_outbound", 1}};
    return snapshot;
  };
  for (int i = 0; i < 501; ++i) cycle(collect);
  const json history = shared_->history_json()["history"];
  ASSERT_EQ(history.size(), 500u);
  EXPECT_EQ(history.front()["time"], 501);
  EXPECT_EQ(history.back()["time"], 2);
  EXPECT_EQ(report()["generated_at"], 501);
}

// Lines are appended cycle by cycle, and the ok cycle at time 2 adds none. The expected text is
// two findings_line results joined with nothing between, so each line carries its own newline.
TEST_F(PollCycle, FindingsFileGetsOneLinePerNonOkCycle) {
  cycle(fixed(R"({"time":1,"errors":["first"]})"));
  cycle(fixed(R"({"time":2,"status":{"peers_outbound":1}})"));  // ok: no line
  cycle(fixed(R"({"time":3})"));
  const std::string text = read_file(findings_file());
  const auto first = findings_line(
      run_rules(snapshot_from_json(R"({"time":1,"errors":["first"]})")), "critical", 1);
  const auto third = findings_line(run_rules(snapshot_from_json(R"({"time":3})")), "critical", 3);
  EXPECT_EQ(text, first + third);
}

// A data directory that does not exist is not created. The findings line is lost, while the report
// and history are still updated.
TEST_F(PollCycle, MissingDataDirectoryOnlyLosesTheLine) {
  args_.data_dir = dir_.path() / "never-created";
  cycle(fixed(R"({"time":5})"));
  EXPECT_FALSE(std::filesystem::exists(args_.data_dir));
  EXPECT_EQ(report()["overall"], "critical");
  EXPECT_EQ(report()["generated_at"], 5);
  EXPECT_EQ(shared_->history_json()["history"].size(), 1u);
}

// poll_sleep_secs clamps the interval to between 5 s and 2^32 s.
TEST(PollSleepSecs, AtLeastFiveAndAtMostTheCap) {
  constexpr uint64_t CAP = uint64_t{1} << 32;
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 5},   {3, 5},     {5, 5},         {6, 6},
      {15, 15}, {CAP, CAP}, {CAP + 1, CAP}, {std::numeric_limits<uint64_t>::max(), CAP}};
  for (const auto& [interval, sleep] : cases) {
    EXPECT_EQ(poll_sleep_secs(interval), sleep) << interval;
  }
  // The longest sleep still ends in the future: the timer's duration does not overflow.
  asio::io_context io;
  asio::steady_timer timer(io);
  // 2^32 s is about 136 years, while 24·365·100 hours is 100 years of 365 days, so the cap sits
  // well past the bound checked below.
  timer.expires_after(std::chrono::seconds(poll_sleep_secs(std::numeric_limits<uint64_t>::max())));
  EXPECT_GT(timer.expiry(), std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace kzr::guardian
