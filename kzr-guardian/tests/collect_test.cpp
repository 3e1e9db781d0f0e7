/*
 * Tests collect_snapshot end to end against two FakeHttpServer instances, one for the node and one
 * for the exchange, with token files in a temporary directory. The fixture gives each route an
 * answer read from fixture files and points args_ at the fake node. Each test sets the token files
 * or exchange URL it needs, then calls collect(), which clears both request logs and runs one
 * collection against a fixed clock. Assertions read both the returned Snapshot and the recorded
 * requests, so they cover what was stored and which routes were asked for, in what order and with
 * which Authorization header.
 */
#include "collect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_http_server.h"
#include "test_support.h"

namespace kzr::guardian {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::fixture;
using testing::fixture_text;
using testing::TempDir;
using testing::write_file;

// Returned by the clock lambda, so snapshot.time can be compared exactly.
constexpr uint64_t NOW = 1700000000;
// The routes read without a token, in request order; a run that skips every authenticated route
// records exactly these.
const std::vector<std::string> PUBLIC_TARGETS = {"/api/status", "/api/supply",
                                                 "/api/difficulty?limit=120"};

// A fake node answering every route the monitor reads from the fixture files, a fake exchange,
// and the token files.
class Collect : public ::testing::Test {
 protected:
  // Suite-level, so this one-time setup precedes every HttpClient built in collect().
  static void SetUpTestSuite() { testing::init_curl_once(); }

  // The exchange token file also carries spaces around the secret, so any test using it checks
  // trimming: ReadsEveryRouteInOrder expects "Bearer exchange-secret". Only args_.node is set
  // here; with no admin token or exchange, a plain collect() reads just the public routes.
  void SetUp() override {
    node_.answer("/api/status", FakeAnswer::canned(200, fixture_text("node/status.json")));
    node_.answer("/api/supply", FakeAnswer::canned(200, fixture_text("node/supply.json")));
    node_.answer("/api/difficulty?limit=120",
                 FakeAnswer::canned(200, fixture_text("node/difficulty.json")));
    node_.answer("/admin/overview", FakeAnswer::canned(200, fixture_text("node/overview.json")));
    node_.answer("/admin/events?limit=2000",
                 FakeAnswer::canned(200, fixture_text("node/events.json")));
    node_.answer("/admin/system", FakeAnswer::canned(200, fixture_text("node/system.json")));
    exchange_.answer("/exchange/admin/overview",
                     FakeAnswer::canned(200, fixture_text("exchange/overview.json")));
    exchange_.answer("/exchange/admin/reconciliation",
                     FakeAnswer::canned(200, fixture_text("exchange/reconciliation.json")));
    admin_token_ = dir_.path() / "admin.token";
    exchange_token_ = dir_.path() / "exchange.token";
    write_file(admin_token_, "0123abcd\n");
    write_file(exchange_token_, "\xEF\xBB\xBF  exchange-secret  ");  // a byte-order mark first
    args_.node = node_.base_url();
  }

  // Clearing the logs first makes targets() and requests() show only this run. A fresh HttpClient
  // per call lets each test choose its own time limit and body cap.
  Snapshot collect(HttpClientSettings settings = {}) {
    node_.clear_requests();
    exchange_.clear_requests();
    HttpClient client(settings);
    return collect_snapshot(args_, client, [] { return NOW; });
  }

  std::string node_url(const std::string& target) const { return node_.base_url() + target; }

  FakeHttpServer node_;
  FakeHttpServer exchange_;
  TempDir dir_;
  std::filesystem::path admin_token_;
  std::filesystem::path exchange_token_;
  Args args_;
};

// The node gets six GETs in fixed order. The first three are public and carry no Authorization;
// the last three carry the trimmed admin token as a Bearer header. No accept-encoding header is
// sent. The exchange base ends in a slash and still yields the plain paths.
TEST_F(Collect, ReadsEveryRouteInOrder) {
  args_.admin_token_file = admin_token_;
  args_.exchange = exchange_.base_url() + "/";
  args_.exchange_token_file = exchange_token_;
  const Snapshot snapshot = collect();

  EXPECT_EQ(snapshot.time, NOW);
  EXPECT_TRUE(snapshot.errors.empty()) << snapshot.errors.front();
  EXPECT_EQ(snapshot.status, fixture("node/status.json"));
  EXPECT_EQ(snapshot.supply, fixture("node/supply.json"));
  EXPECT_EQ(snapshot.difficulty, fixture("node/difficulty.json"));
  EXPECT_EQ(snapshot.overview, fixture("node/overview.json"));
  ASSERT_TRUE(snapshot.events.has_value());
  // Only the array under the reply's events key is kept, not the whole object.
  EXPECT_EQ(json(*snapshot.events), fixture("node/events.json")["events"]);
  EXPECT_EQ(snapshot.system, fixture("node/system.json"));
  EXPECT_EQ(snapshot.exchange_overview, fixture("exchange/overview.json"));
  EXPECT_EQ(snapshot.reconciliation, fixture("exchange/reconciliation.json"));

  const auto requests = node_.requests();
  ASSERT_EQ(node_.targets(), (std::vector<std::string>{
                                 "/api/status", "/api/supply", "/api/difficulty?limit=120",
                                 "/admin/overview", "/admin/events?limit=2000", "/admin/system"}));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].header("authorization"),
              i < 3 ? std::nullopt : std::optional<std::string>("Bearer 0123abcd"))
        << requests[i].target;
    EXPECT_FALSE(requests[i].header("accept-encoding").has_value());
  }
  ASSERT_EQ(exchange_.targets(), (std::vector<std::string>{"/exchange/admin/overview",
                                                           "/exchange/admin/reconciliation"}));
  for (const auto& request : exchange_.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer exchange-secret");
  }
}

// An unreachable node yields no error text: the snapshot holds only the time, even with an admin
// token set.
TEST_F(Collect, NodeDownGivesTimeAndNothingElse) {
  args_.node = "http://127.0.0.1:" + std::to_string(testing::unused_local_port());
  args_.admin_token_file = admin_token_;
  const Snapshot snapshot = collect();
  EXPECT_EQ(snapshot.time, NOW);
  EXPECT_FALSE(snapshot.status || snapshot.supply || snapshot.difficulty || snapshot.overview ||
               snapshot.events || snapshot.system);
  EXPECT_TRUE(snapshot.errors.empty());
}

// An error status, a body that is not JSON and a dropped connection all end the run after the
// status request, with no error text and no further request.
TEST_F(Collect, FailedStatusEndsCollectionSilently) {
  for (const auto& answer : {FakeAnswer::canned(500, R"({"error":"db"})"),
                             FakeAnswer::canned(200, "x"), FakeAnswer::close_without_answer()}) {
    node_.answer("/api/status", answer);
    args_.admin_token_file = admin_token_;
    const Snapshot snapshot = collect();
    EXPECT_FALSE(snapshot.status.has_value());
    EXPECT_TRUE(snapshot.errors.empty());
    EXPECT_EQ(node_.targets(), std::vector<std::string>{"/api/status"});
  }
}

// Three trailing slashes on the base still give targets with a single leading slash.
TEST_F(Collect, TrailingSlashesOfTheBaseAreDropped) {
  args_.node = node_.base_url() + "///";
  const Snapshot snapshot = collect();
  EXPECT_TRUE(snapshot.errors.empty());
  EXPECT_EQ(node_.targets(), PUBLIC_TARGETS);
}

// An error text is the full URL and a colon, then one of three things. It is the string under the
// reply's error key if there is one, the word error for JSON without such a string, or the JSON
// library's exception message. `exact` separates fixed texts from those checked only by prefix
// plus a non-empty remainder. A 302 is a failure, but any 2xx with valid JSON is stored, including
// 201 with a bare string. Over 128 levels of nesting gets its own text.
TEST_F(Collect, FailedRequestsBecomeErrorTextsAndTheNextRequestStillRuns) {
  const std::string url = node_url("/api/supply");
  const struct {
    FakeAnswer answer;
    std::string expected_prefix;  // of the error text; empty: the reply is stored
    bool exact;
  } cases[] = {
      {FakeAnswer::canned(500, R"({"error":"disk on fire"})"), url + ": disk on fire", true},
      {FakeAnswer::canned(500, R"({"error":5,"message":"x"})"), url + ": error", true},
      {FakeAnswer::canned(503, "[1,2]"), url + ": error", true},
      {FakeAnswer::canned(302, "{}"), url + ": error", true},  // redirects are not followed
      {FakeAnswer::canned(404, ""), url + ": [json.exception.parse_error", false},
      {FakeAnswer::canned(500, "<html>"), url + ": [json.exception.parse_error", false},
      {FakeAnswer::canned(200, "1e400"), url + ": [json.exception.out_of_range", false},
      {FakeAnswer::canned(200, std::string(1000, '[') + std::string(1000, ']')),
       url + ": JSON nested deeper than 128 levels", true},
      {FakeAnswer::close_without_answer(), url + ": ", false},
      {FakeAnswer::canned(200, "[1,2]"), "", true},
      {FakeAnswer::canned(201, "\"text\""), "", true},
  };
  for (const auto& c : cases) {
    node_.answer("/api/supply", c.answer);
    const Snapshot snapshot = collect();
    // A kept-alive connection closed without an answer is retried once on a fresh one.
    auto targets = node_.targets();
    // Collapsing adjacent repeats lets the close-without-answer case, which records /api/supply
    // twice, compare equal to PUBLIC_TARGETS.
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    EXPECT_EQ(targets, PUBLIC_TARGETS);
    // Difficulty is requested after supply, so its presence shows that a failed supply read does
    // not stop the run.
    EXPECT_TRUE(snapshot.difficulty.has_value());
    if (c.expected_prefix.empty()) {
      EXPECT_TRUE(snapshot.errors.empty());
      EXPECT_EQ(snapshot.supply, json::parse(c.answer.body));
      continue;
    }
    EXPECT_FALSE(snapshot.supply.has_value());
    ASSERT_EQ(snapshot.errors.size(), 1U) << c.expected_prefix;
    if (c.exact) {
      EXPECT_EQ(snapshot.errors[0], c.expected_prefix);
    } else {
      EXPECT_TRUE(snapshot.errors[0].starts_with(c.expected_prefix)) << snapshot.errors[0];
      EXPECT_GT(snapshot.errors[0].size(), c.expected_prefix.size());
    }
  }
}

// The first HttpClientSettings field is the time limit and the second the body cap in bytes. 2046
// x's plus two quotes make 2048 bytes, as does the chunked 2048, so the cap holds with or without
// Content-Length. A chunked body of exactly 1024 bytes passes and parses to 1022 x's.
TEST_F(Collect, TimeLimitAndBodyCapAreClientSettings) {
  // A short time limit only where the server stays silent: elsewhere it would only make answers
  // late on a loaded machine into failures.
  const HttpClientSettings quick{std::chrono::milliseconds(200), 1024};
  const HttpClientSettings capped{testing::kIoWait, 1024};
  const struct {
    FakeAnswer answer;
    HttpClientSettings settings;
    std::string expected_suffix;
  } cases[] = {
      {FakeAnswer::never_answer(), quick, ""},
      {FakeAnswer::canned(200, "\"" + std::string(2046, 'x') + "\""), capped,
       ": response larger than 1024 bytes"},
      {FakeAnswer::chunked(2048), capped, ": response larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    node_.answer("/api/supply", c.answer);
    const Snapshot snapshot = collect(c.settings);
    ASSERT_EQ(snapshot.errors.size(), 1U);
    EXPECT_TRUE(snapshot.errors[0].starts_with(node_url("/api/supply") + ": "))
        << snapshot.errors[0];
    EXPECT_TRUE(snapshot.errors[0].ends_with(c.expected_suffix)) << snapshot.errors[0];
    EXPECT_TRUE(snapshot.difficulty.has_value()) << "the next request still runs";
  }
  node_.answer("/api/supply", FakeAnswer::chunked(1024));
  const Snapshot snapshot = collect(capped);
  EXPECT_TRUE(snapshot.errors.empty());
  EXPECT_EQ(snapshot.supply, std::string(1022, 'x'));
}

// For each route, a body of exactly its cap passes and one byte more fails with a text naming the
// cap. Status is the exception: an oversize status leaves the status empty with no text, like any
// failed status read. Each route is reset to {} afterwards, so the next case starts without the
// oversize answer.
TEST_F(Collect, EachRouteHasItsOwnBodyCap) {
  args_.admin_token_file = admin_token_;
  args_.exchange = exchange_.base_url();
  args_.exchange_token_file = exchange_token_;
  const struct {
    FakeHttpServer& server;
    std::string target;
    size_t cap;
  } cases[] = {
      {node_, "/api/status", 64 * 1024},
      {node_, "/api/supply", 64 * 1024},
      {node_, "/api/difficulty?limit=120", 256 * 1024},
      {node_, "/admin/overview", 1024 * 1024},
      {node_, "/admin/events?limit=2000", 4 * 1024 * 1024},
      {node_, "/admin/system", 32 * 1024},
      {exchange_, "/exchange/admin/overview", 1024 * 1024},
      {exchange_, "/exchange/admin/reconciliation", 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    c.server.answer(c.target, FakeAnswer::chunked(c.cap));
    EXPECT_TRUE(collect().errors.empty());
    c.server.answer(c.target, FakeAnswer::chunked(c.cap + 1));
    const Snapshot snapshot = collect();
    const std::string error = c.server.base_url() + c.target + ": response larger than " +
                              std::to_string(c.cap) + " bytes";
    if (c.target == "/api/status") {
      EXPECT_FALSE(snapshot.status.has_value());
    } else {
      EXPECT_EQ(snapshot.errors, std::vector<std::string>{error});
    }
    c.server.answer(c.target, FakeAnswer::canned(200, "{}"));
  }
}

// A token is usable only if something is left after trimming white space and a leading byte-order
// mark, the rest is valid UTF-8, and it has no CR, LF or DEL (an inner tab is kept). Otherwise the
// admin routes are skipped with no error text, as they are for a missing file.
TEST_F(Collect, AdministrativeRoutesNeedAUsableToken) {
  const struct {
    std::string file_bytes;
    std::optional<std::string> sent;
  } cases[] = {
      {" \t\r\n", std::nullopt},
      {"", std::nullopt},
      {"abc\r\nX-Evil: 1\n", std::nullopt},
      {"a\x7F"
       "b",
       std::nullopt},
      {"\xFF\xFE"
       "abc",
       std::nullopt},
      {"\xE3\x80\x80 tok\xC2\xA0\n", "tok"},  // Unicode white space is trimmed
      {"a\tb", "a\tb"},
      {"\xEF\xBB\xBF\t0123abcd\r\n", "0123abcd"},  // a leading byte-order mark is dropped
      {"\xEF\xBB\xBF \n", std::nullopt},
  };
  args_.admin_token_file = admin_token_;
  for (const auto& c : cases) {
    write_file(admin_token_, c.file_bytes);
    const Snapshot snapshot = collect();
    EXPECT_TRUE(snapshot.errors.empty());
    const auto requests = node_.requests();
    if (!c.sent) {
      EXPECT_EQ(node_.targets(), PUBLIC_TARGETS) << c.file_bytes;
      EXPECT_FALSE(snapshot.overview || snapshot.events || snapshot.system);
    } else {
      ASSERT_EQ(requests.size(), 6U);
      // Index 3 is /admin/overview, the first authenticated request.
      EXPECT_EQ(requests[3].header("authorization"), "Bearer " + *c.sent);
    }
  }
  args_.admin_token_file = dir_.path() / "missing.token";
  EXPECT_TRUE(collect().errors.empty());
  EXPECT_EQ(node_.targets(), PUBLIC_TARGETS);
}

// A 401 on each admin route gives one text per route, in request order, while the public reads
// still succeed.
TEST_F(Collect, WrongTokenGivesThreeErrorTexts) {
  for (const std::string target :
       {"/admin/overview", "/admin/events?limit=2000", "/admin/system"}) {
    node_.answer(target, FakeAnswer::canned(401, R"({"error":"invalid admin token"})"));
  }
  args_.admin_token_file = admin_token_;
  const Snapshot snapshot = collect();
  EXPECT_EQ(snapshot.errors, (std::vector<std::string>{
                                 node_url("/admin/overview") + ": invalid admin token",
                                 node_url("/admin/events?limit=2000") + ": invalid admin token",
                                 node_url("/admin/system") + ": invalid admin token"}));
  EXPECT_TRUE(snapshot.supply.has_value());
}

// Any shape other than an object whose events value is an array drops events silently and leaves
// overview and system intact. An empty array is still kept, so has_value tells an empty log from
// an unusable reply.
TEST_F(Collect, EventsAreKeptOnlyFromAnObjectWithAnEventsArray) {
  args_.admin_token_file = admin_token_;
  for (const std::string body : {R"({"events":null})", R"([1,2])", R"({"events":{}})", R"({})"}) {
    node_.answer("/admin/events?limit=2000", FakeAnswer::canned(200, body));
    const Snapshot snapshot = collect();
    EXPECT_FALSE(snapshot.events.has_value()) << body;
    EXPECT_TRUE(snapshot.errors.empty());
    EXPECT_TRUE(snapshot.overview && snapshot.system) << body;
  }
  node_.answer("/admin/events?limit=2000", FakeAnswer::canned(200, R"({"events":[]})"));
  const Snapshot snapshot = collect();
  ASSERT_TRUE(snapshot.events.has_value());
  EXPECT_TRUE(snapshot.events->empty());
}

// The events request depends on the overview's events array: the largest integer seq is taken, and
// above 2000 the request adds after = largest − 2000. 5000 gives after=3000. In the second case
// the string and 3000.0 are not counted, leaving 2001 and after=1. A largest of exactly 2000, a
// non-array value or a failed overview give the plain request.
TEST_F(Collect, EventRequestAsksForTheNewestEntriesOnceTheLogHasPassedTheLimit) {
  args_.admin_token_file = admin_token_;
  const struct {
    std::optional<std::string> overview;  // nothing: the overview request fails
    std::string events_target;
  } cases[] = {
      {R"({"events":[{"seq":5000},{"seq":4999}]})", "/admin/events?after=3000&limit=2000"},
      {R"({"events":[{"seq":1},{"seq":2001},{"seq":"9999"},{"seq":-5},{"seq":3000.0}]})",
       "/admin/events?after=1&limit=2000"},
      {R"({"events":[{"seq":2000}]})", "/admin/events?limit=2000"},
      {R"({"events":"none"})", "/admin/events?limit=2000"},
      {std::nullopt, "/admin/events?limit=2000"},
  };
  for (const auto& c : cases) {
    node_.answer("/admin/overview", c.overview ? FakeAnswer::canned(200, *c.overview)
                                               : FakeAnswer::canned(500, R"({"error":"x"})"));
    const Snapshot snapshot = collect();
    const auto targets = node_.targets();
    ASSERT_EQ(targets.size(), 6U);
    EXPECT_EQ(targets[4], c.events_target);
  }
}

// Exchange routes run only when both the URL and the token file are set. With both, a 403 on the
// overview becomes an error text, but reconciliation is still read.
TEST_F(Collect, ExchangeNeedsBothItsUrlAndItsToken) {
  args_.exchange = exchange_.base_url();
  EXPECT_TRUE(collect().errors.empty());
  EXPECT_TRUE(exchange_.targets().empty());

  args_.exchange.reset();
  args_.exchange_token_file = exchange_token_;
  EXPECT_TRUE(collect().errors.empty());
  EXPECT_TRUE(exchange_.targets().empty());

  args_.exchange = exchange_.base_url();
  exchange_.answer("/exchange/admin/overview", FakeAnswer::canned(403, R"({"error":"no"})"));
  const Snapshot snapshot = collect();
  EXPECT_EQ(snapshot.errors,
            std::vector<std::string>{exchange_.base_url() + "/exchange/admin/overview: no"});
  EXPECT_FALSE(snapshot.exchange_overview.has_value());
  EXPECT_TRUE(snapshot.reconciliation.has_value());
}

// The token file is read on each collection, so a rewritten file changes the header on the next
// run.
TEST_F(Collect, RewrittenTokenFileIsReadAgain) {
  args_.admin_token_file = admin_token_;
  (void)collect();
  EXPECT_EQ(node_.requests().at(3).header("authorization"), "Bearer 0123abcd");
  write_file(admin_token_, "fresh-token");
  (void)collect();
  EXPECT_EQ(node_.requests().at(3).header("authorization"), "Bearer fresh-token");
}

// SIZE_MAX as the cap keeps size out of play. Each non-HTTP scheme gets a text with the URL prefix
// and "not supported".
TEST_F(Collect, ClientSpeaksOnlyHttpAndHttps) {
  HttpClient client(HttpClientSettings{testing::kIoWait, 1024});
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x",
                                "gopher://127.0.0.1:1/", "dict://127.0.0.1:1/x"}) {
    const auto reply = get_json(client, url, std::nullopt, SIZE_MAX);
    ASSERT_FALSE(reply.has_value()) << url;
    EXPECT_TRUE(reply.error().starts_with(url + ": ")) << reply.error();
    EXPECT_NE(reply.error().find("not supported"), std::string::npos) << reply.error();
  }
  // The handle is still good for the next request.
  EXPECT_TRUE(get_json(client, node_url("/api/status"), std::nullopt, SIZE_MAX).has_value());
}

// The size limit is inclusive: exactly MAX_TOKEN_FILE_BYTES passes and one more fails. A directory
// and each listed byte string that is not valid UTF-8 give nullopt, while valid multi-byte text
// comes back unchanged.
TEST(ReadTokenFile, SizeAndKindLimits) {
  const TempDir dir;
  const auto path = dir.path() / "t";
  EXPECT_EQ(read_token_file(std::nullopt), std::nullopt);
  write_file(path, std::string(MAX_TOKEN_FILE_BYTES, 'a'));
  EXPECT_EQ(read_token_file(path), std::string(MAX_TOKEN_FILE_BYTES, 'a'));
  write_file(path, std::string(MAX_TOKEN_FILE_BYTES + 1, 'a'));
  EXPECT_EQ(read_token_file(path), std::nullopt);
  EXPECT_EQ(read_token_file(dir.path()), std::nullopt);
  // Overlong encodings and surrogates are not UTF-8.
  for (const std::string bytes : {"a\xC0\xAF", "a\xED\xA0\x80", "a\xF4\x90\x80\x80", "\xE2\x82"}) {
    write_file(path, bytes);
    EXPECT_EQ(read_token_file(path), std::nullopt);
  }
  write_file(path, "\xE2\x82\xACuro \xF0\x9F\x98\x80");
  EXPECT_EQ(read_token_file(path), "\xE2\x82\xACuro \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kzr::guardian
