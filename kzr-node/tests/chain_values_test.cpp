/*
 * Checks the value helpers behind the chain views: difficulty from compact bits, work as a double,
 * hex forms of bits and 256-bit values, height parsing, saturating counts and sums, kind names,
 * and the consensus subsidy schedule. Each test is a table of inputs with exact expected outputs.
 */
#include "kzr/node/rpc/chain_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kzr/consensus/subsidy.h"

namespace kzr::node::rpc {
namespace {

using core::U256;

TEST(ChainValues, DifficultyOfBits) {
  // Encodings with a zero mantissa, the sign bit set or an exponent past 256 bits all give
  // difficulty 1.0 rather than an error, and 0x207f0000 gives the same 2.0 as 0x207fffff.
  const struct {
    uint32_t bits;
    double difficulty;
  } cases[] = {
      {0x207fffff, 2.0},       {0x1f0fffff, 4096.0}, {0x1f00ffff, 65537.0},
      {0x1e0fffff, 1048577.0}, {0x00000000, 1.0},  // zero mantissa
      {0x20800000, 1.0},                           // sign bit
      {0x21010000, 1.0},                           // beyond 256 bits
      {0x207f0000, 2.0},       {0x1f7fffff, 512.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(difficulty_of_bits(c.bits), c.difficulty) << bits_hex(c.bits);
  }
}

TEST(ChainValues, WorkToF64TakesTheTop64BitsThenScales) {
  const U256 one = 1;
  const struct {
    U256 work;
    double value;
  } cases[] = {
      {0, 0.0},
      {2, 2.0},
      {(one << 53) + 1, 9007199254740992.0},  // fits in 64 bits: converted as a u64, rounded
      {std::numeric_limits<uint64_t>::max(), 18446744073709551615.0},
      // 2^64 + 2^11 + 1: the window 2^63 + 2^10 rounds to 2^63 (a tie, to even), then doubles;
      // a correctly rounded conversion would give 2^64 + 2^12.
      {((one << 63) + (one << 10)) * 2 + 1, 18446744073709551616.0},
      {(one << 200) + 1, std::ldexp(1.0, 200)},
      {~U256(0), std::ldexp(1.0, 256)},
  };
  // Results are compared exactly, so a conversion that rounds differently fails even when it is
  // off by one unit in the last place.
  for (const auto& c : cases) EXPECT_EQ(work_to_f64(c.work), c.value) << c.work;
  EXPECT_EQ(work_to_f64(std::numeric_limits<uint64_t>::max()), 1.8446744073709552e+19);
  // The value that a correctly rounded conversion would give must not appear.
  EXPECT_NE(work_to_f64(((one << 63) + (one << 10)) * 2 + 1), 1.8446744073709556e+19);
  EXPECT_EQ(work_to_f64((one << 200) + 1), 1.6069380442589903e+60);
}

TEST(ChainValues, HexForms) {
  // Bits print as eight lowercase hex digits with leading zeros, and a U256 prints as 64.
  EXPECT_EQ(bits_hex(0x207fffff), "207fffff");
  EXPECT_EQ(bits_hex(0x0000ffff), "0000ffff");
  EXPECT_EQ(bits_hex(0), "00000000");
  EXPECT_EQ(u256_hex(2), std::string(63, '0') + "2");
  EXPECT_EQ(u256_hex(0), std::string(64, '0'));
  EXPECT_EQ(u256_hex(~U256(0)), std::string(64, 'f'));
  EXPECT_EQ(u256_hex(U256(0xabcdef) << 232), "abcdef" + std::string(58, '0'));
}

TEST(ChainValues, ParseHeight) {
  // Only ASCII decimal digits with at most one leading '+' are accepted, with any number of
  // leading zeros. Whitespace, '-', exponents, 0x prefixes, non-ASCII digits and values past
  // UINT64_MAX all give nullopt.
  const struct {
    std::string text;
    std::optional<uint64_t> height;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"12", 12},
      {"+12", 12},
      {"0012", 12},
      {std::string(62, '0') + "12", 12},
      {"18446744073709551615", UINT64_MAX},
      {"+018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_height(c.text), c.height) << c.text;
}

TEST(ChainValues, SaturatingCountsAndSums) {
  // confirmations_at(a, b) is a - b + 1, so 13 and 0 give 14, while a second argument above the
  // first gives 0 instead of wrapping.
  EXPECT_EQ(confirmations_at(13, 13), 1u);
  EXPECT_EQ(confirmations_at(13, 0), 14u);
  EXPECT_EQ(confirmations_at(12, 13), 0u);
  EXPECT_EQ(confirmations_at(0, UINT64_MAX), 0u);
  EXPECT_EQ(confirmations_at(UINT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(saturating_sub(14, 15), 0u);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 2), UINT64_MAX);
  // net_amount gives the signed difference of its two arguments, clamped to the int64 range at
  // both ends.
  EXPECT_EQ(net_amount(5, 7), -2);
  EXPECT_EQ(net_amount(UINT64_MAX, 0), INT64_MAX);
  EXPECT_EQ(net_amount(0, UINT64_MAX), INT64_MIN);
  EXPECT_EQ(net_amount(UINT64_MAX, UINT64_MAX - 5), 5);
}

TEST(ChainValues, OutputSumAndKindNames) {
  core::Transaction tx;
  EXPECT_EQ(output_sum(tx), 0u);
  const auto paying = [](uint64_t value) {
    core::TxOut out;
    out.value = value;
    return out;
  };
  tx.outputs = {paying(UINT64_MAX - 1), paying(1)};
  EXPECT_EQ(output_sum(tx), UINT64_MAX);
  tx.outputs.push_back(paying(1));
  // An overflowing sum gives nullopt rather than a wrapped total; UINT64_MAX itself is still a
  // valid sum.
  EXPECT_EQ(output_sum(tx), std::nullopt);
  EXPECT_EQ(tx_kind_name(core::TxKind::Regular), "regular");
  EXPECT_EQ(tx_kind_name(core::TxKind::Coinbase), "coinbase");
  EXPECT_EQ(tx_kind_name(core::TxKind::Genesis), "genesis");
  EXPECT_EQ(lock_kind_name(core::LockKind::KeyHash), "key");
  EXPECT_EQ(lock_kind_name(core::LockKind::Multisig), "multisig");
}

// The schedule the block view shows is the consensus schedule.
TEST(ChainValues, BlockSubsidySchedule) {
  const struct {
    uint64_t height;
    uint64_t subsidy;
  } cases[] = {{0, 0},
               {1, 2'390'000'000},
               {1'000'000, 2'390'000'000},
               {1'000'001, 1'195'000'000},
               {31'000'001, 1},
               {32'000'000, 1},
               {32'000'001, 11'000'000},
               {32'000'002, 0},
               {64'000'000, 0},
               {64'000'001, 0},
               {UINT64_MAX, 0}};
  // Height 0 yields 0, and every height from 32'000'002 on, up to UINT64_MAX, also yields 0.
  for (const auto& c : cases) EXPECT_EQ(consensus::block_subsidy(c.height), c.subsidy) << c.height;
}

}  // namespace
}  // namespace kzr::node::rpc
