/*
 * Tests the chain rules that read a snapshot's difficulty window: blocks_fast, hashrate_drop,
 * timestamp_skew and difficulty_jump. Window builds the blocks array row by row, each row a JSON
 * object of difficulty and solve_time given as raw JSON text. snapshot() wraps the array with a
 * quiet status naming the target block time T. Each case pairs such a snapshot with the findings
 * expected from it.
 */
#include "rules_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules_fixture.h"

namespace kzr::guardian {
namespace {

using testing::expect_cases;
using testing::Row;
constexpr Severity INFO = Severity::Info;
constexpr Severity WARNING = Severity::Warning;

// A difficulty window written row by row.
class Window {
 public:
  // `count` rows with the given JSON texts of solve_time and difficulty.
  Window& rows(size_t count, const std::string& solve_time,
               const std::string& difficulty = "1000.0") {
    for (size_t i = 0; i < count; ++i) {
      rows_.push_back(R"({"difficulty":)" + difficulty + R"(,"solve_time":)" + solve_time + "}");
    }
    return *this;
  }
  Window& raw(const std::string& row) {
    rows_.push_back(row);
    return *this;
  }

  // A snapshot with this window and a status naming T (quiet otherwise).
  [[nodiscard]] std::string snapshot(const std::string& target_block_time = "120") const {
    std::string blocks;
    // Rows join with commas in the order added, so the row added last is the last block of the
    // window, the one whose difficulty counts as current.
    for (const auto& row : rows_) blocks += (blocks.empty() ? "" : ",") + row;
    return R"({"time":1700000000,"status":{"peers_outbound":1,"target_block_time":)" +
           target_block_time + R"(},"difficulty":{"blocks":[)" + blocks + "]}}";
  }

 private:
  std::vector<std::string> rows_;
};

// The window needs 30 integer solve times: a leading null row plus 29 numbers gives nothing, and
// plus 30 gives a finding. Here 1.0, 1e0, 2^63 (one past the int64 range), a string, an array and
// a bare number row are not counted. Negative int64 values do count, and show up as timestamp
// skew.
TEST(ChainRules, SolveTimeWindowNeedsThirtyValues) {
  const Row fast_1{"blocks_fast", INFO, "Blocks average 1 s, well under the 120 s target."};
  expect_cases({
      {Window().rows(1, "null").rows(29, "1").snapshot(), {}},
      {Window().rows(1, "null").rows(30, "1").snapshot(), {fast_1}},
      // Fractional, exponent, out-of-range and non-numeric solve times are not counted.
      {Window().rows(29, "1").rows(1, "1.0").snapshot(), {}},
      {Window().rows(29, "1").rows(1, "1e0").snapshot(), {}},
      {Window().rows(29, "1").rows(1, "9223372036854775808").snapshot(), {}},
      {Window().rows(29, "1").rows(1, "\"1\"").raw("[1]").raw("5").snapshot(), {}},
      {Window().rows(20, "1").rows(10, "-9223372036854775808").snapshot(),
       {{"timestamp_skew", WARNING,
         "10 of 30 recent blocks have earlier timestamps than their parent."}}},
  });
}

// With T = 120, a window of 29 × 40 + 37 averages 39.9, shown as 40, and fires blocks_fast, while
// exactly 40 does not. For hashrate_drop, 80 × 10 + 10 × 500 over 90 blocks averages about 64
// against 500 for the last 10. A window of all zeros gives no finding.
TEST(ChainRules, HashrateDropAndBlocksFast) {
  expect_cases({
      {Window().rows(30, "0").snapshot(), {}},
      {Window().rows(20, "60").rows(10, "700").snapshot(), {}},
      {Window().rows(1, "null").rows(80, "10").rows(10, "500").snapshot(),
       {{"hashrate_drop", WARNING,
         "Last 10 blocks took 500 s on average vs 64 s over the window."}}},
      {Window().rows(1, "null").rows(80, "10").rows(10, "500").snapshot("300"),
       {{"blocks_fast", INFO, "Blocks average 64 s, well under the 300 s target."}}},
      {Window().rows(29, "40").rows(1, "37").snapshot(),
       {{"blocks_fast", INFO, "Blocks average 40 s, well under the 120 s target."}}},
      {Window().rows(30, "40").snapshot(), {}},
      // T unreadable counts as 120; T = 0 counts as 1.
      {Window().rows(29, "40").rows(1, "37").snapshot("\"x\""),
       {{"blocks_fast", INFO, "Blocks average 40 s, well under the 120 s target."}}},
      {Window().rows(30, "1").snapshot("0"), {}},
  });
}

// Negative solve times count as skew: 10 of 30 and 37 of 120 fire, while 9 of 30 and 36 of 120,
// both exactly 30%, do not.
TEST(ChainRules, TimestampSkew) {
  expect_cases({
      {Window().rows(9, "-1").rows(21, "100").snapshot(), {}},
      {Window().rows(10, "-1").rows(20, "100").snapshot(),
       {{"timestamp_skew", WARNING,
         "10 of 30 recent blocks have earlier timestamps than their parent."}}},
      {Window().rows(36, "-1").rows(84, "100").snapshot(), {}},
      {Window().rows(37, "-1").rows(83, "100").snapshot(),
       {{"timestamp_skew", WARNING,
         "37 of 120 recent blocks have earlier timestamps than their parent."}}},
  });
}

// jump() builds 29 rows at 1000.0 and a last row with the given difficulty, so the median is
// 1000.0. The finding fires only above four times or below a quarter of it: 4000.0 and 250.0 stay
// quiet, while 4000.1 and 249.9 fire.
TEST(ChainRules, DifficultyJump) {
  const auto jump = [](const std::string& last) {
    return Window().rows(29, "null").rows(1, "null", last).snapshot();
  };
  // Fewer than 30 numeric difficulties, or a median of 0.0, give nothing. In the median case the
  // sorted 30 values are 15 × 1.0 then 15 × 1000.0, and index 15 falls on 1000.0. The current
  // difficulty is one of those 30.
  expect_cases({
      {jump("4000.0"), {}},
      {jump("4000.1"),
       {{"difficulty_jump", WARNING, "Current difficulty 4000.1 vs median 1000.0 of the window."}}},
      {jump("250.0"), {}},
      {jump("249.9"),
       {{"difficulty_jump", WARNING, "Current difficulty 249.9 vs median 1000.0 of the window."}}},
      {Window().rows(28, "null").rows(1, "null", "4000.1").snapshot(), {}},
      {Window().rows(29, "null", "0.0").rows(1, "null", "5.0").snapshot(), {}},
      // The median is the element at index m div 2 of the sorted copy: here 1000.0, not 1.0.
      {Window().rows(14, "null", "1.0").rows(15, "null").rows(1, "null", "1.0").snapshot(),
       {{"difficulty_jump", WARNING, "Current difficulty 1.0 vs median 1000.0 of the window."}}},
      // Integer difficulties count; other values and rows do not.
      {Window().rows(29, "null", "1000").rows(1, "null", "4000.1").snapshot(),
       {{"difficulty_jump", WARNING, "Current difficulty 4000.1 vs median 1000.0 of the window."}}},
      {Window()
           .rows(28, "null")
           .rows(1, "null", "\"1\"")
           .raw("7")
           .rows(1, "null", "4000.1")
           .snapshot(),
       {}},
  });
}

}  // namespace
}  // namespace kzr::guardian
