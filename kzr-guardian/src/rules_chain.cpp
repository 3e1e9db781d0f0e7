/*
 * Reads the difficulty reply's blocks array into two independent lists, solve times and
 * difficulties, and applies window statistics to them. solve_time_rules compares the mean of the
 * last ten solve times with the mean of the whole list and with the target. It also compares the
 * whole mean with the target and counts negative times. difficulty_jump compares the last
 * difficulty with the median of the list.
 */
#include "rules_chain.h"

#include <fmt/format.h>

#include <algorithm>

#include "json_read.h"

namespace kzr::guardian {
namespace {

constexpr size_t MINIMUM_WINDOW = 30;
constexpr size_t RECENT_SAMPLE = 10;
constexpr double SLOW_DOWN_FACTOR = 4.0;
constexpr double SLOW_DOWN_FLOOR_FACTOR = 2.0;
constexpr double FAST_DIVISOR = 3.0;
constexpr double NEGATIVE_SHARE = 0.3;
constexpr double JUMP_UP = 4.0;
constexpr double JUMP_DOWN = 0.25;

constexpr std::string_view HASHRATE_DROP = "hashrate_drop";
constexpr std::string_view HASHRATE_DROP_ADVICE =
    "Miners may have left or the node may be partitioned; compare heights with other nodes.";
constexpr std::string_view BLOCKS_FAST = "blocks_fast";
constexpr std::string_view BLOCKS_FAST_ADVICE =
    "Difficulty (LWMA, 60 blocks) is still adjusting to new hashrate.";
constexpr std::string_view TIMESTAMP_SKEW = "timestamp_skew";
constexpr std::string_view TIMESTAMP_SKEW_ADVICE =
    "Possible timestamp manipulation by a miner; check node clocks (NTP).";
constexpr std::string_view DIFFICULTY_JUMP = "difficulty_jump";
constexpr std::string_view DIFFICULTY_JUMP_ADVICE =
    "Large sudden hashrate change. On a public network this can precede a 51% attempt; wait for "
    "more confirmations.";

void solve_time_rules(const std::vector<double>& solve, const RuleInputs& in,
                      std::vector<Finding>& out) {
  const size_t n = solve.size();
  // At least 30 values also keeps the start index n - 10 of the recent loop from wrapping below
  // zero.
  if (n < MINIMUM_WINDOW) return;
  double sum = 0.0;
  size_t negative = 0;
  for (const double value : solve) {
    sum += value;
    if (value < 0.0) ++negative;
  }
  double recent_sum = 0.0;
  // The recent mean is over the last ten entries in the reply's array order.
  for (size_t i = n - RECENT_SAMPLE; i < n; ++i) recent_sum += solve[i];
  const double avg = sum / static_cast<double>(n);
  const double last10 = recent_sum / static_cast<double>(RECENT_SAMPLE);
  const auto target = static_cast<double>(in.target_block_time);

  // Example with target 120 and window mean 100: a recent mean of 450 fires (450 > 400 and 450 >
  // 240). The target floor keeps a fast chain, mean 10 and recent mean 41, from firing.
  if (avg > 0.0 && last10 > SLOW_DOWN_FACTOR * avg && last10 > SLOW_DOWN_FLOOR_FACTOR * target) {
    out.push_back(
        make_finding(Severity::Warning, HASHRATE_DROP,
                     fmt::format("Last 10 blocks took {} s on average vs {} s over the window.",
                                 fixed0(last10), fixed0(avg)),
                     HASHRATE_DROP_ADVICE));
  }
  // Fires when the mean is under a third of the target: with target 120, a mean of 39 fires and 40
  // does not.
  if (avg > 0.0 && target / FAST_DIVISOR > avg) {
    out.push_back(make_finding(Severity::Info, BLOCKS_FAST,
                               fmt::format("Blocks average {} s, well under the {} s target.",
                                           fixed0(avg), in.target_block_time),
                               BLOCKS_FAST_ADVICE));
  }
  // Negative solve times mark blocks stamped earlier than their parent. With 30 values, 10 or more
  // negatives fire (more than 9).
  if (static_cast<double>(negative) > NEGATIVE_SHARE * static_cast<double>(n)) {
    out.push_back(make_finding(
        Severity::Warning, TIMESTAMP_SKEW,
        fmt::format("{} of {} recent blocks have earlier timestamps than their parent.", negative,
                    n),
        TIMESTAMP_SKEW_ADVICE));
  }
}

void difficulty_jump(const std::vector<double>& diffs, std::vector<Finding>& out) {
  if (diffs.size() < MINIMUM_WINDOW) return;
  std::vector<double> sorted = diffs;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this takes the upper middle value: with 30 values it is sorted[15].
  const double median = sorted[sorted.size() / 2];
  const double current = diffs.back();
  // A median of zero or below stops the rule. Example with median 1000: a current value above 4000
  // or below 250 fires.
  if (!(median > 0.0) || !(current > JUMP_UP * median || current < JUMP_DOWN * median)) return;
  out.push_back(make_finding(Severity::Warning, DIFFICULTY_JUMP,
                             fmt::format("Current difficulty {} vs median {} of the window.",
                                         fixed1(current), fixed1(median)),
                             DIFFICULTY_JUMP_ADVICE));
}

}  // namespace

void append_chain_findings(const Snapshot& snapshot, const RuleInputs& inputs,
                           std::vector<Finding>& findings) {
  // Without a difficulty reply no chain rule runs.
  if (!snapshot.difficulty) return;
  // The two lists are built independently: a row may add to one of them only.
  std::vector<double> solve;
  std::vector<double> diffs;
  const json* blocks = member(*snapshot.difficulty, "blocks");
  if (blocks != nullptr && blocks->is_array()) {
    for (const auto& row : *blocks) {
      // A row without an integer solve_time can still add its difficulty, so the two lists may
      // differ in length and equal indexes need not belong to one block.
      if (const auto solve_time = read_signed(member(row, "solve_time"))) {
        solve.push_back(static_cast<double>(*solve_time));
      }
      if (const auto difficulty = read_number(member(row, "difficulty"))) {
        diffs.push_back(*difficulty);
      }
    }
  }
  solve_time_rules(solve, inputs, findings);
  difficulty_jump(diffs, findings);
}

}  // namespace kzr::guardian
