// One snapshot in which 23 findings of 21 rules fire together, pinned by the SHA-256 of their
// JSON array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules_fixture.h"
#include "test_support.h"

namespace kzr::guardian {
namespace {

TEST(CompositeSnapshot, TwentyThreeFindingsInSeverityThenCatalogueOrder) {
  // An empty text stops the test before the rules run on nothing.
  const std::string text = testing::read_file(testing::testdata_path("composite_snapshot.json"));
  ASSERT_FALSE(text.empty());
  const auto findings = run_rules(testing::snapshot_from_json(text));

  // Rule id and severity pairs are compared as one vector, so a failure shows the whole order at
  // once.
  std::vector<std::pair<std::string, Severity>> order;
  for (const auto& finding : findings) order.emplace_back(finding.rule, finding.severity);
  using S = Severity;
  // Critical findings come first, then warnings, then info, and within one severity the order is
  // the rules' own. reorg appears twice, once critical and once as a warning.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, Severity>>{
                       {"supply_overflow", S::Critical},
                       {"supply_mismatch", S::Critical},
                       {"reorg", S::Critical},
                       {"storage_error", S::Critical},
                       {"exchange_unbalanced", S::Critical},
                       {"exchange_invariant", S::Critical},
                       {"collect_error", S::Warning},
                       {"stale_tip", S::Warning},
                       {"no_peers", S::Warning},
                       {"behind_peers", S::Warning},
                       {"mining_thermal", S::Warning},
                       {"mempool_full", S::Warning},
                       {"hashrate_drop", S::Warning},
                       {"difficulty_jump", S::Warning},
                       {"reorg", S::Warning},
                       {"admin_auth_failures", S::Warning},
                       {"disk_low", S::Warning},
                       {"memory_high", S::Warning},
                       {"exchange_gateway", S::Warning},
                       {"withdrawals_need_review", S::Warning},
                       {"peer_ban_score", S::Info},
                       {"many_orphans", S::Info},
                       {"peers_banned", S::Info},
                   }));
  // Asserted before indexing, so the message checks below cannot read past the end.
  ASSERT_EQ(findings.size(), 23U);
  // Index 2 is the critical reorg of depth 6 and index 14 the warning one of depth 2, matching the
  // severity split above.
  EXPECT_EQ(findings[2].message, "Chain reorganisation of depth 6 at height 95.");
  EXPECT_EQ(findings[14].message, "Chain reorganisation of depth 2 at height 99.");
  EXPECT_EQ(findings[20].message, "Peers close to the ban threshold: 10.0.0.1:39330, ?");

  // The serialized array is pinned by size and SHA-256, so any change in a message, field or order
  // fails here.
  const std::string array = to_json_text(finding_to_json(findings));
  EXPECT_EQ(array.size(), 4636U);
  EXPECT_EQ(testing::sha256_hex(array),
            "910a6272cb135a72cec1b4e34c7a1d23b6bf951fd33fbb2cceb69e5a78e34e2e");
}

}  // namespace
}  // namespace kzr::guardian
