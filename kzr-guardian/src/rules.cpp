#include "rules.h"

#include <algorithm>

namespace kzr::guardian {
namespace {

constexpr std::string_view COLLECT_ERROR = "collect_error";
constexpr std::string_view COLLECT_ERROR_ADVICE =
    "Check that the node / exchange is running and the token files are readable.";
constexpr std::string_view NODE_UNREACHABLE = "node_unreachable";
constexpr std::string_view NODE_UNREACHABLE_ADVICE =
    "Start the node (START-KZR.ps1) or check its log in <data-dir>/logs.";

}  // namespace

std::vector<Finding> run_rules(const Snapshot& snapshot) {
  std::vector<Finding> findings;
  for (const auto& error : snapshot.errors) {
    findings.push_back(make_finding(Severity::Warning, COLLECT_ERROR, error, COLLECT_ERROR_ADVICE));
  }
  if (!snapshot.status) {
    findings.push_back(make_finding(Severity::Critical, NODE_UNREACHABLE,
                                    "The node API did not answer.", NODE_UNREACHABLE_ADVICE));
    return findings;
  }

  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
  return findings;
}

}  // namespace kzr::guardian
