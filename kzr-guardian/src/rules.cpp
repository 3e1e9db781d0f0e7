/*
 * Turns collector errors into warnings and stops at node_unreachable when there is no status
 * reply. Otherwise it derives RuleInputs once and lets the node, chain and event groups append
 * their findings in that fixed order. A stable sort by severity comes last.
 */
#include "rules.h"

#include <algorithm>

#include "json_read.h"
#include "rules_chain.h"
#include "rules_events.h"
#include "rules_node.h"

namespace kzr::guardian {
namespace {

constexpr uint64_t DEFAULT_TARGET_BLOCK_TIME = 120;

constexpr std::string_view COLLECT_ERROR = "collect_error";
constexpr std::string_view COLLECT_ERROR_ADVICE =
    "Check that the node / exchange is running and the token files are readable.";
constexpr std::string_view NODE_UNREACHABLE = "node_unreachable";
constexpr std::string_view NODE_UNREACHABLE_ADVICE =
    "Start the node (START-KZR.ps1) or check its log in <data-dir>/logs.";

}  // namespace

std::vector<Finding> run_rules(const Snapshot& snapshot) {
  std::vector<Finding> findings;
  // Each collector error string gives its own collect_error warning, in the collector's order.
  for (const auto& error : snapshot.errors) {
    findings.push_back(make_finding(Severity::Warning, COLLECT_ERROR, error, COLLECT_ERROR_ADVICE));
  }
  if (!snapshot.status) {
    findings.push_back(make_finding(Severity::Critical, NODE_UNREACHABLE,
                                    "The node API did not answer.", NODE_UNREACHABLE_ADVICE));
    return findings;
  }

  const json& status = *snapshot.status;
  const auto target_block_time = read_unsigned(member(status, "target_block_time"));
  // Example: target_block_time 0 becomes 1, an absent or unreadable value becomes 120 and 90 stays
  // 90; an unreadable height becomes 0.
  const RuleInputs inputs{
      read_unsigned(member(status, "height")).value_or(0),
      target_block_time ? std::max<uint64_t>(*target_block_time, 1) : DEFAULT_TARGET_BLOCK_TIME,
      snapshot.time,
  };
  append_node_findings(snapshot, inputs, findings);
  append_chain_findings(snapshot, inputs, findings);
  append_event_findings(snapshot, inputs, findings);

  // The comparator sorts highest severity first, and stable_sort keeps the catalogue order among
  // findings of equal severity, which also fixes the order of rule_signature.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
  return findings;
}

}  // namespace kzr::guardian
