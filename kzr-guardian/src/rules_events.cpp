/*
 * Rules over the events list, the system figures, the exchange reconciliation and the exchange
 * overview, each group run only when its reply is present. event_rules first keeps the events
 * within EVENT_WINDOW_SECS of the snapshot time. From those it emits one reorg finding per reorg
 * event, then the table-driven count rules, then a storage error finding. The other groups read
 * single values through the json_read helpers, so a missing or mistyped field usually keeps a rule
 * from firing.
 */
#include "rules_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "json_read.h"

namespace kzr::guardian {
namespace {

constexpr uint64_t DEEP_REORG_DEPTH = 6;
constexpr uint64_t NOTABLE_REORG_DEPTH = 2;
// 5 × 1024³ bytes.
constexpr uint64_t LOW_DISK_BYTES = 5'368'709'120;  // 5 GiB
constexpr uint64_t HIGH_MEMORY_PERCENT = 93;

constexpr std::string_view REORG = "reorg";
constexpr std::string_view REORG_ADVICE =
    "Deep reorgs can indicate a 51% attack. Exchanges should raise required confirmations until "
    "it is explained.";
constexpr std::string_view STORAGE_ERROR = "storage_error";
constexpr std::string_view STORAGE_ERROR_ADVICE =
    "Check free disk space and the node log; restore from backup if the database is damaged.";
constexpr std::string_view DISK_LOW = "disk_low";
constexpr std::string_view DISK_LOW_ADVICE = "Free disk space before the database fills it.";
constexpr std::string_view MEMORY_HIGH = "memory_high";
constexpr std::string_view MEMORY_HIGH_ADVICE =
    "Mining in fast mode needs ~2.3 GB; switch to light mode or close programs.";
constexpr std::string_view EXCHANGE_UNBALANCED = "exchange_unbalanced";
constexpr std::string_view EXCHANGE_UNBALANCED_ADVICE =
    "Halt trading and withdrawals in the exchange admin page, then compare deposits/withdrawals "
    "with the explorer.";
constexpr std::string_view EXCHANGE_INVARIANT = "exchange_invariant";
constexpr std::string_view EXCHANGE_INVARIANT_ADVICE = "Halt trading and investigate.";
constexpr std::string_view EXCHANGE_GATEWAY = "exchange_gateway";
constexpr std::string_view EXCHANGE_GATEWAY_ADVICE =
    "Check that the node is reachable from the exchange.";
constexpr std::string_view WITHDRAWALS_NEED_REVIEW = "withdrawals_need_review";
constexpr std::string_view WITHDRAWALS_NEED_REVIEW_ADVICE = "Open the DEMO exchange admin page.";

// A rule that counts the recent events of one kind and fires at a threshold.
struct CountRule {
  std::string_view rule;
  std::string_view kind;
  uint64_t threshold;
  Severity severity;
  std::string_view message;  // "{}" stands for the count
  std::string_view advice;
  // When not empty, an event counts as the positive integer under this key of its data, or as 1
  // when it holds none there.
  std::string_view count_key = {};
};

// The node records a burst of refused admin requests from one client as few events; one that
// stands for more than one refusal holds their number under this data key.
constexpr std::string_view REFUSALS_KEY = "failures";

// Rows are checked in this order, which is the order their findings are appended. Each threshold
// is inclusive: three admin_auth_failed refusals already fire.
constexpr CountRule COUNT_RULES[] = {
    {"admin_auth_failures", "admin_auth_failed", 3, Severity::Warning,
     "{} failed admin-API logins in the last hour.",
     "Someone on this computer is guessing the admin token. Rotate it (delete admin.token and "
     "restart the node).",
     REFUSALS_KEY},
    {"invalid_blocks", "invalid_block", 3, Severity::Warning,
     "{} invalid blocks received in the last hour.",
     "Peers sending invalid blocks are penalised automatically; check which peers."},
    {"tx_reject_spike", "tx_rejected", 50, Severity::Warning,
     "{} transactions rejected in the last hour.",
     "Possible spam or a misconfigured wallet sending bad transactions."},
    {"peers_banned", "peer_banned", 1, Severity::Info, "{} peer(s) banned in the last hour.",
     "Automatic protection; review peer_misbehaviour events for the reasons."},
};

std::string_view kind_of(const json& event) {
  // An event without a text kind gives an empty view, which matches no kind used below.
  return read_text(member(event, "kind")).value_or(std::string_view());
}

void event_rules(const std::vector<json>& events, uint64_t now, std::vector<Finding>& out) {
  std::vector<const json*> recent;
  for (const auto& event : events) {
    // A missing time reads as 0, so such an event counts only while now is at most
    // EVENT_WINDOW_SECS. Events stamped after now always count as recent.
    const uint64_t time = read_unsigned(member(event, "time")).value_or(0);
    if (time + EVENT_WINDOW_SECS >= now) recent.push_back(&event);
  }
  // No recent events means no reorg, count or storage findings.
  if (recent.empty()) return;

  for (const json* event : recent) {
    if (kind_of(*event) != REORG) continue;
    const json* data = member(*event, "data");
    const uint64_t depth = read_unsigned(member(data, "depth")).value_or(0);
    // Example: depth 6 or more is Critical, 2 to 5 Warning, and 0 or 1 Info; a reorg event without
    // a readable depth reads as 0 and still gives an Info finding.
    const Severity severity = depth >= DEEP_REORG_DEPTH      ? Severity::Critical
                              : depth >= NOTABLE_REORG_DEPTH ? Severity::Warning
                                                             : Severity::Info;
    out.push_back(make_finding(severity, REORG,
                               fmt::format("Chain reorganisation of depth {} at height {}.", depth,
                                           json_text(height_or_null(member(data, "height")))),
                               REORG_ADVICE));
  }
  // Sums the recent events of one kind. Without a count key each event weighs 1; with one, its
  // data value under that key is used, and a missing value or 0 weighs 1. Example:
  // admin_auth_failed events holding failures 2, nothing and 0 sum to 2 + 1 + 1 = 4, which reaches
  // the threshold of 3.
  const auto count = [&](std::string_view kind, std::string_view count_key = {}) {
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    uint64_t n = 0;
    for (const json* event : recent) {
      if (kind_of(*event) != kind) continue;
      uint64_t weight = 1;
      if (!count_key.empty()) {
        weight = std::max<uint64_t>(
            read_unsigned(member(member(*event, "data"), count_key)).value_or(1), 1);
      }
      // Saturating addition: a sum that would pass the largest uint64_t stays at that maximum
      // instead of wrapping to a small count below the threshold.
      n = weight > MAX - n ? MAX : n + weight;
    }
    return n;
  };
  for (const auto& rule : COUNT_RULES) {
    const uint64_t n = count(rule.kind, rule.count_key);
    if (n < rule.threshold) continue;
    // fmt::runtime is needed because the message comes from the table at run time, not from a
    // literal that fmt can check when compiling.
    out.push_back(make_finding(rule.severity, rule.rule, fmt::format(fmt::runtime(rule.message), n),
                               rule.advice));
  }
  // A single storage_error event in the window is enough for a Critical finding.
  if (count(STORAGE_ERROR) >= 1) {
    out.push_back(make_finding(Severity::Critical, STORAGE_ERROR,
                               "The node reported a storage error.", STORAGE_ERROR_ADVICE));
  }
}

void system_rules(const json& system, std::vector<Finding>& out) {
  const json* disks = member(system, "disks");
  if (disks != nullptr && disks->is_array()) {
    for (const auto& disk : *disks) {
      const auto total = read_unsigned(member(disk, "total"));
      // A disk without a readable positive total is skipped entirely.
      if (!total || *total == 0) continue;
      // A missing free value counts as unlimited, so that disk never fires.
      const uint64_t free =
          read_unsigned(member(disk, "free")).value_or(std::numeric_limits<uint64_t>::max());
      if (free >= LOW_DISK_BYTES) continue;
      const std::string_view mount = read_text(member(disk, "mount")).value_or("?");
      // Free space is shown in whole MiB: 4 GiB free prints 4096.
      out.push_back(make_finding(Severity::Warning, DISK_LOW,
                                 fmt::format("Disk {} has {} MB free.", mount, free / 1'048'576),
                                 DISK_LOW_ADVICE));
    }
  }
  const uint64_t used = read_unsigned(member(system, "mem_used")).value_or(0);
  const auto total = read_unsigned(member(system, "mem_total"));
  // Without a readable positive mem_total no memory finding is possible; a missing mem_used reads
  // as 0.
  if (!total || *total == 0) return;
  // Integer division truncates. Example: 15 GB used of 16 gives 1500 / 16 = 93, which fires; 14.8
  // of 16 gives 92, which does not.
  const uint64_t percent = used * 100 / *total;
  if (percent < HIGH_MEMORY_PERCENT) return;
  out.push_back(make_finding(Severity::Warning, MEMORY_HIGH,
                             fmt::format("Memory usage {}%.", percent), MEMORY_HIGH_ADVICE));
}

void reconciliation_rule(const json& reconciliation, std::vector<Finding>& out) {
  // Only an explicit false fires; a missing or non-boolean balanced compares unequal to false and
  // returns.
  if (read_flag(member(reconciliation, "balanced")) != false) return;
  out.push_back(
      make_finding(Severity::Critical, EXCHANGE_UNBALANCED,
                   fmt::format("Exchange ledger differs from on-chain holdings by {} base units.",
                               json_text(member(reconciliation, "difference"))),
                   EXCHANGE_UNBALANCED_ADVICE));
}

void exchange_overview_rules(const json& overview, std::vector<Finding>& out) {
  const json* invariants = member(overview, "invariants");
  const auto invariants_text = read_text(invariants);
  // Fires only for a text value other than "ok"; invariants of any other JSON type are ignored.
  if (invariants_text && *invariants_text != "ok") {
    out.push_back(make_finding(Severity::Critical, EXCHANGE_INVARIANT,
                               "Exchange ledger invariant failed: " + json_text(invariants),
                               EXCHANGE_INVARIANT_ADVICE));
  }
  const json* gateway = member(overview, "gateway");
  // Fires only when gateway.ok is explicitly false; a missing gateway or flag stays silent.
  if (read_flag(member(gateway, "ok")) == false) {
    out.push_back(make_finding(Severity::Warning, EXCHANGE_GATEWAY,
                               "Exchange gateway error: " + json_text(member(gateway, "message")),
                               EXCHANGE_GATEWAY_ADVICE));
  }
  const json* withdrawals = member(overview, "withdrawals");
  if (withdrawals == nullptr || !withdrawals->is_array()) return;
  uint64_t waiting = 0;
  for (const auto& withdrawal : *withdrawals) {
    // Withdrawals whose status is missing or not text do not count.
    if (read_text(member(withdrawal, "status")) == "needs_review") ++waiting;
  }
  if (waiting == 0) return;
  out.push_back(make_finding(Severity::Warning, WITHDRAWALS_NEED_REVIEW,
                             fmt::format("{} withdrawal(s) need manual review.", waiting),
                             WITHDRAWALS_NEED_REVIEW_ADVICE));
}

}  // namespace

void append_event_findings(const Snapshot& snapshot, const RuleInputs& inputs,
                           std::vector<Finding>& findings) {
  // The groups run in this order, which is their order in the findings before run_rules sorts
  // them.
  if (snapshot.events) event_rules(*snapshot.events, inputs.now, findings);
  if (snapshot.system) system_rules(*snapshot.system, findings);
  if (snapshot.reconciliation) reconciliation_rule(*snapshot.reconciliation, findings);
  if (snapshot.exchange_overview) exchange_overview_rules(*snapshot.exchange_overview, findings);
}

}  // namespace kzr::guardian
