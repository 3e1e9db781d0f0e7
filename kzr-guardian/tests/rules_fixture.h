// Rule-test fixtures: a `Snapshot` written as one JSON object, and findings as comparable rows.
//
// `snapshot_from_json` reads the keys time, status, supply, difficulty, overview, events (an
// array), system, exchange_overview, reconciliation and errors (an array of strings); a missing key
// is an absent member.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "findings.h"
#include "rules.h"
#include "snapshot.h"

namespace kzr::guardian::testing {

inline Snapshot snapshot_from_json(std::string_view text) {
  const json value = json::parse(text);
  Snapshot snapshot;
  if (value.contains("time")) snapshot.time = value["time"].get<uint64_t>();
  const auto take = [&](const char* key, std::optional<json>& field) {
    if (value.contains(key)) field = value[key];
  };
  take("status", snapshot.status);
  take("supply", snapshot.supply);
  take("difficulty", snapshot.difficulty);
  take("overview", snapshot.overview);
  take("system", snapshot.system);
  take("exchange_overview", snapshot.exchange_overview);
  take("reconciliation", snapshot.reconciliation);
  if (value.contains("events")) {
    snapshot.events = value["events"].get<std::vector<json>>();
  }
  if (value.contains("errors")) snapshot.errors = value["errors"].get<std::vector<std::string>>();
  return snapshot;
}

struct Row {
  std::string rule;
  Severity severity;
  std::string message;

  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << '{' << row.rule << ", " << json_name(row.severity) << ", \"" << row.message
               << "\"}";
  }
};

inline std::vector<Row> judge(std::string_view snapshot_text) {
  std::vector<Row> rows;
  for (const auto& finding : run_rules(snapshot_from_json(snapshot_text))) {
    rows.push_back(Row{std::string(finding.rule), finding.severity, finding.message});
  }
  return rows;
}

struct RuleCase {
  std::string snapshot;
  std::vector<Row> expected;
};

inline void expect_cases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(judge(c.snapshot), c.expected) << c.snapshot;
  }
}

}  // namespace kzr::guardian::testing
