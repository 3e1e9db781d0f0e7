/*
 * Checks the frame around the rules: what `run_rules` returns for a node that did not answer and
 * for collector errors, how `make_finding` trims long messages at a character boundary, how
 * findings are written as JSON, the severity names and order, and how `clone_findings` copies
 * findings. Each test calls these functions directly on hand-built snapshots or findings.
 */
#include <gtest/gtest.h>

#include <string>

#include "findings.h"
#include "rules.h"

namespace kzr::guardian {
namespace {

// A collector error that carries a URL, used to check that such a message passes through
// unchanged.
const std::string URL_ERROR = "http://127.0.0.1:39331/api/supply: invalid admin token";

// An empty snapshot has no status, so the node counts as not answering, and the test requires this
// critical finding to be the only one.
TEST(RunRules, NodeThatDidNotAnswerGivesOnlyTheCriticalFinding) {
  const auto findings = run_rules(Snapshot{});
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_EQ(findings[0].severity, Severity::Critical);
  EXPECT_EQ(findings[0].rule, "node_unreachable");
  EXPECT_EQ(findings[0].message, "The node API did not answer.");
  EXPECT_EQ(findings[0].recommendation,
            "Start the node (START-KZR.ps1) or check its log in <data-dir>/logs.");
}

// Collector errors become warnings ahead of node_unreachable even though that finding is critical,
// so this list is not sorted by severity. An empty error string still yields its own finding.
TEST(RunRules, CollectorErrorsComeFirstAndStayUnsortedWhenTheNodeDidNotAnswer) {
  Snapshot snapshot;
  snapshot.errors = {"first", ""};
  const auto findings = run_rules(snapshot);
  ASSERT_EQ(findings.size(), 3U);
  EXPECT_EQ(findings[0].rule, "collect_error");
  EXPECT_EQ(findings[0].message, "first");
  EXPECT_EQ(findings[0].severity, Severity::Warning);
  EXPECT_EQ(findings[0].recommendation,
            "Check that the node / exchange is running and the token files are readable.");
  EXPECT_EQ(findings[1].rule, "collect_error");
  EXPECT_EQ(findings[1].message, "");
  EXPECT_EQ(findings[2].rule, "node_unreachable");
}

// A status with one outbound peer makes the node count as answering and keeps no_peers quiet. That
// leaves the two collector errors as the only findings, in the order they were collected.
TEST(RunRules, CollectorErrorsKeepTheirOrderWhenTheNodeAnswered) {
  Snapshot snapshot;
  snapshot.status = json::parse(R"({"peers_outbound":1})");
  snapshot.errors = {URL_ERROR, "second"};
  const auto findings = run_rules(snapshot);
  ASSERT_EQ(findings.size(), 2U);
  EXPECT_EQ(findings[0].message, URL_ERROR);
  EXPECT_EQ(findings[1].message, "second");
}

// A message of 4095 single-byte characters followed by copies of a wider character puts that
// character across the 4096-byte limit. For the 1-byte character the cut lands exactly on 4096.
TEST(RunRules, LongMessagesAreCutWithoutSplittingACharacter) {
  // The character that straddles byte 4096 is dropped whole; 1-, 2-, 3- and 4-byte characters.
  const struct {
    std::string character;
    size_t kept;
  } cases[] = {{"a", 4096}, {"\xC3\xA9", 4095}, {"\xE2\x82\xAC", 4095}, {"\xF0\x9F\x98\x80", 4095}};
  for (const auto& c : cases) {
    std::string message(4095, 'm');
    while (message.size() < 10'000) message += c.character;
    Snapshot snapshot;
    snapshot.errors = {message};
    const auto findings = run_rules(snapshot);
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings[0].message, message.substr(0, c.kept)) << c.character.size();
  }
  // Bytes that are not UTF-8 never make the cut give back more than three bytes.
  EXPECT_EQ(make_finding(Severity::Info, "r", std::string(10'000, '\x80'), "").message.size(),
            4093U);
  // A message of exactly 4096 bytes is at the limit and is kept unchanged.
  EXPECT_EQ(make_finding(Severity::Info, "r", std::string(4096, 'x'), "").message.size(), 4096U);
}

// Each finding object lists message, recommendation, rule and severity in byte order. A byte that
// is not valid UTF-8 in a message comes out as the three-byte sequence shown in the expected text,
// and an empty list is written as [].
TEST(FindingJson, KeysComeOutInByteOrder) {
  const std::vector<Finding> findings = {
      make_finding(Severity::Warning, "no_peers", "The node has no peer connections.", "Add one."),
      make_finding(Severity::Critical, "x", "bad \xFF byte", "r"),
  };
  EXPECT_EQ(to_json_text(finding_to_json(findings)),
            R"([{"message":"The node has no peer connections.","recommendation":"Add one.",)"
            R"("rule":"no_peers","severity":"warning"},)"
            "{\"message\":\"bad \xEF\xBF\xBD byte\",\"recommendation\":\"r\",\"rule\":\"x\","
            "\"severity\":\"critical\"}]");
  EXPECT_EQ(to_json_text(finding_to_json({})), "[]");
}

// Info is reported overall as ok, while Warning and Critical use their JSON name. The two
// comparisons fix the order Info < Warning < Critical.
TEST(FindingJson, SeverityNames) {
  const struct {
    Severity severity;
    std::string_view json, display, overall;
  } cases[] = {{Severity::Info, "info", "Info", "ok"},
               {Severity::Warning, "warning", "Warning", "warning"},
               {Severity::Critical, "critical", "Critical", "critical"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json_name(c.severity), c.json);
    EXPECT_EQ(display_name(c.severity), c.display);
    EXPECT_EQ(overall_word(c.severity), c.overall);
  }
  EXPECT_LT(Severity::Info, Severity::Warning);
  EXPECT_LT(Severity::Warning, Severity::Critical);
}

// Changing the original's message after cloning leaves the copy unchanged. Rule and recommendation
// point at the same characters in both, so those texts are shared rather than copied.
TEST(FindingJson, CloneCopiesMessagesAndSharesStaticTexts) {
  std::vector<Finding> original = {make_finding(Severity::Info, "a", "one", "ra"),
                                   make_finding(Severity::Critical, "b", "two", "rb")};
  auto copy = clone_findings(original);
  original[0].message = "changed";
  ASSERT_EQ(copy.size(), 2U);
  EXPECT_EQ(copy[0].message, "one");
  EXPECT_EQ(copy[1].message, "two");
  EXPECT_EQ(copy[1].rule.data(), original[1].rule.data());
  EXPECT_EQ(copy[1].recommendation.data(), original[1].recommendation.data());
}

}  // namespace
}  // namespace kzr::guardian
