/*
 * Turns one snapshot's node replies into findings. append_node_findings calls each rule in a fixed
 * order, and the call order is the order the findings are appended in. Each rule reads one reply,
 * checks a threshold and pushes at most one finding; supply_rules can push two. In most rules a
 * missing or mistyped field keeps the rule silent, while no_peers and supply_rules fall back to
 * default values instead.
 */
#include "rules_node.h"

#include <fmt/format.h>

#include <algorithm>

#include "json_read.h"

namespace kzr::guardian {
namespace {

// Caps the number of full eras summed, so every shift stays below 64; shifting a 64-bit value by
// 64 or more is undefined behaviour.
constexpr uint64_t ERA_LIMIT = 64;
constexpr uint64_t TAIL_AMOUNT = 11'000'000;
constexpr uint64_t TAIL_FROM_HEIGHT = 32'000'001;
// The tip is stale when it is older than this many target block times; with a 60 s target it must
// be over 1800 s old.
constexpr uint64_t STALE_FACTOR = 30;
constexpr uint64_t PEER_LAG = 2;
// Ban scores of 50 or more are listed, mempools strictly above 32 MiB are reported, and orphan
// counts of 101 or more are reported.
constexpr uint64_t BAN_SCORE_NOTICE = 50;
constexpr uint64_t MEMPOOL_NOTICE_BYTES = 33'554'432;  // 32 MiB
constexpr uint64_t ORPHAN_NOTICE = 101;

constexpr std::string_view STALE_TIP = "stale_tip";
constexpr std::string_view STALE_TIP_ADVICE =
    "Normal if nobody is mining on a test network. Otherwise check peers and miners.";
constexpr std::string_view NO_PEERS = "no_peers";
constexpr std::string_view NO_PEERS_ADVICE =
    "Add a peer (--peer ip:port or Control Center \u2192 Peers) and check the firewall rule for "
    "the "
    "P2P port.";
constexpr std::string_view BEHIND_PEERS = "behind_peers";
constexpr std::string_view BEHIND_PEERS_ADVICE =
    "Wait for sync; if it does not progress, check the log for invalid-block events.";
constexpr std::string_view PEER_BAN_SCORE = "peer_ban_score";
constexpr std::string_view PEER_BAN_SCORE_ADVICE =
    "No action needed; the node bans automatically at 100 points.";
constexpr std::string_view MINING_THERMAL = "mining_thermal";
constexpr std::string_view MINING_THERMAL_ADVICE =
    "Lower threads/intensity in the Miner app or improve cooling.";
constexpr std::string_view MEMPOOL_FULL = "mempool_full";
constexpr std::string_view MEMPOOL_FULL_ADVICE =
    "Possible spam: low-fee transactions are evicted first. Watch tx_rejected events.";
constexpr std::string_view MANY_ORPHANS = "many_orphans";
constexpr std::string_view MANY_ORPHANS_ADVICE =
    "Usually resolves after sync. Persistent orphans can mean a peer feeding unrelated blocks.";
constexpr std::string_view SUPPLY_OVERFLOW = "supply_overflow";
constexpr std::string_view SUPPLY_OVERFLOW_ADVICE =
    "STOP and investigate: run Control Center \u2192 Maintenance \u2192 Verify full chain.";
constexpr std::string_view SUPPLY_MISMATCH = "supply_mismatch";
constexpr std::string_view SUPPLY_MISMATCH_ADVICE =
    "STOP and investigate: run a full chain verification.";

// The node's miner reports a temperature pause as "paused: CPU temperature {t}°C above limit";
// "thermal" covers other wordings of the same state.
bool reports_thermal_pause(std::string_view status) {
  return status.find("thermal") != std::string_view::npos ||
         status.starts_with("paused: CPU temperature");
}

void stale_tip(const json& status, const RuleInputs& in, std::vector<Finding>& out) {
  const json* tip_time = member(status, "tip_time");
  if (tip_time == nullptr || !tip_time->is_number()) return;
  // If read_unsigned cannot take the number, the tip falls back to now, so the age is 0 and the
  // rule stays silent. A tip time in the future also gives age 0.
  const uint64_t tip = read_unsigned(tip_time).value_or(in.now);
  const uint64_t age = in.now >= tip ? in.now - tip : 0;
  // Height 0 is always skipped. Example: with a 60 s target, an age of 2000 s exceeds 1800 s, and
  // the message shows 33×, the integer quotient.
  if (in.height == 0 || age <= STALE_FACTOR * in.target_block_time) return;
  out.push_back(make_finding(Severity::Warning, STALE_TIP,
                             fmt::format("Last block is {} s old ({}\u00d7 the target block time).",
                                         age, age / in.target_block_time),
                             STALE_TIP_ADVICE));
}

void no_peers(const json& status, std::vector<Finding>& out) {
  // Absent or unreadable counts read as 0, so a status without either field still reports no
  // peers.
  const uint64_t inbound = read_unsigned(member(status, "peers_inbound")).value_or(0);
  const uint64_t outbound = read_unsigned(member(status, "peers_outbound")).value_or(0);
  if (inbound + outbound != 0) return;
  out.push_back(make_finding(Severity::Warning, NO_PEERS, "The node has no peer connections.",
                             NO_PEERS_ADVICE));
}

void behind_peers(const json& overview, const RuleInputs& in, std::vector<Finding>& out) {
  const json* peers = member(overview, "peers");
  if (peers == nullptr || !peers->is_array()) return;
  // Peers without a readable height are skipped; if no peer has one, best stays empty and no
  // finding is made.
  std::optional<uint64_t> best;
  for (const auto& peer : *peers) {
    if (const auto height = read_unsigned(member(peer, "height"))) {
      best = std::max(best.value_or(0), *height);
    }
  }
  // Example: at height 100, a best of 102 is within the lag and stays silent, while a best of 103
  // reports 3 blocks behind.
  if (!best || *best <= in.height + PEER_LAG) return;
  out.push_back(make_finding(Severity::Warning, BEHIND_PEERS,
                             fmt::format("Node height {} is {} blocks behind the best peer ({}).",
                                         in.height, *best - in.height, *best),
                             BEHIND_PEERS_ADVICE));
}

void peer_ban_score(const json& overview, std::vector<Finding>& out) {
  const json* peers = member(overview, "peers");
  if (peers == nullptr || !peers->is_array()) return;
  std::string addrs;
  bool any = false;
  // Every peer scoring 50 or more is listed in array order, joined by ", "; a peer without addr
  // shows as "?".
  for (const auto& peer : *peers) {
    const auto score = read_unsigned(member(peer, "ban_score"));
    if (!score || *score < BAN_SCORE_NOTICE) continue;
    if (any) addrs += ", ";
    addrs += read_text(member(peer, "addr")).value_or("?");
    any = true;
  }
  if (!any) return;
  out.push_back(make_finding(Severity::Info, PEER_BAN_SCORE,
                             "Peers close to the ban threshold: " + addrs, PEER_BAN_SCORE_ADVICE));
}

void mining_thermal(const json& overview, std::vector<Finding>& out) {
  const json* mining = member(overview, "mining");
  const auto enabled = read_flag(member(mining, "enabled"));
  const auto status = read_text(member(mining, "status"));
  // Comparing the optional flag with true also skips an absent flag.
  if (enabled != true || !status || !reports_thermal_pause(*status)) return;
  out.push_back(make_finding(Severity::Warning, MINING_THERMAL,
                             "Mining is paused because the CPU is too hot.",
                             MINING_THERMAL_ADVICE));
}

void mempool_full(const json& status, std::vector<Finding>& out) {
  const auto bytes = read_unsigned(member(status, "mempool_bytes"));
  // The limit is strictly greater than 32 MiB. The message shows whole mebibytes by shifting 20
  // bits, so 50,000,000 bytes shows 47.
  if (!bytes || *bytes <= MEMPOOL_NOTICE_BYTES) return;
  out.push_back(make_finding(Severity::Warning, MEMPOOL_FULL,
                             fmt::format("Mempool uses {} MB (limit 64 MB).", *bytes >> 20),
                             MEMPOOL_FULL_ADVICE));
}

void many_orphans(const json& status, std::vector<Finding>& out) {
  const json* orphans = member(status, "orphans");
  const auto count = read_unsigned(orphans);
  // The message prints the field's JSON text, not the parsed count.
  if (!count || *count < ORPHAN_NOTICE) return;
  out.push_back(make_finding(Severity::Info, MANY_ORPHANS,
                             json_text(orphans) + " orphan blocks held.", MANY_ORPHANS_ADVICE));
}

void supply_rules(const json& supply, const RuleInputs& in, std::vector<Finding>& out) {
  // A missing mined total counts as 0, and a missing height falls back to the input height.
  const uint64_t mined = read_unsigned(member(supply, "mined")).value_or(0);
  const uint64_t height = read_unsigned(member(supply, "height")).value_or(in.height);
  const uint64_t maximum = schedule_maximum(height);
  if (mined > maximum) {
    out.push_back(make_finding(
        Severity::Critical, SUPPLY_OVERFLOW,
        fmt::format("Reported mined supply {} exceeds the schedule maximum {} at height {}.", mined,
                    maximum, height),
        SUPPLY_OVERFLOW_ADVICE));
  }
  // Existing coins may be at most the mined total plus the genesis treasury. This check runs only
  // when existing is readable and is independent of the overflow check, so both findings can
  // appear.
  const auto existing = read_unsigned(member(supply, "existing"));
  const uint64_t limit = mined + GENESIS_TREASURY_TOTAL;
  if (existing && *existing > limit) {
    out.push_back(
        make_finding(Severity::Critical, SUPPLY_MISMATCH,
                     fmt::format("UTXO total {} exceeds emitted coins {}.", *existing, limit),
                     SUPPLY_MISMATCH_ADVICE));
  }
}

}  // namespace

uint64_t schedule_maximum(uint64_t height) {
  // Height h counts h block subsidies, so height 0 has none.
  if (height == 0) return 0;
  const uint64_t era = height / HALVING_INTERVAL;
  uint64_t sum = 0;
  // Each full era adds HALVING_INTERVAL blocks at the base subsidy halved i times. Example: height
  // 1,500,000 gives era 1. The loop adds 1,000,000 × 2,390,000,000, and the partial era adds
  // 500,000 × 1,195,000,000, for a total of 2,987,500,000,000,000.
  for (uint64_t i = 0; i < std::min(era, ERA_LIMIT); ++i) {
    sum += HALVING_INTERVAL * (BLOCK_SUBSIDY_BASE >> i);
  }
  // From era 64 on the partial era is skipped, because its shift would reach 64.
  if (era < ERA_LIMIT) sum += (height % HALVING_INTERVAL) * (BLOCK_SUBSIDY_BASE >> era);
  // The tail is one fixed lump, added once the height reaches the threshold.
  if (height >= TAIL_FROM_HEIGHT) sum += TAIL_AMOUNT;
  return sum;
}

void append_node_findings(const Snapshot& snapshot, const RuleInputs& inputs,
                          std::vector<Finding>& findings) {
  // This dereference is unchecked, so callers must pass a snapshot whose status reply is present.
  const json& status = *snapshot.status;
  stale_tip(status, inputs, findings);
  no_peers(status, findings);
  if (snapshot.overview) {
    behind_peers(*snapshot.overview, inputs, findings);
    peer_ban_score(*snapshot.overview, findings);
    mining_thermal(*snapshot.overview, findings);
  }
  mempool_full(status, findings);
  many_orphans(status, findings);
  if (snapshot.supply) supply_rules(*snapshot.supply, inputs, findings);
}

}  // namespace kzr::guardian
