/*
 * Tests the RPC views over the pool: `mempool_row` for a single entry, `fee_estimate_json` with
 * its saturating arithmetic, and `mempool_json` for the whole pool, newest first with totals. Row
 * cases build entries directly with `entry_with` and need no pool. The view tests use a fixture
 * whose funding is mined, so the pool holds only the spends admitted there.
 */
#include "kzr/node/rpc/mempool_view.h"

#include <gtest/gtest.h>

#include "kzr/core/ids.h"
#include "kzr/node/rpc/response.h"
#include "support/mempool_fixture.h"

namespace kzr::node::rpc {
namespace {

// The transaction has outputs only, so the txid depends on the values alone. The fixed
// `first_seen` is checked below as `time`.
MempoolEntry entry_with(uint64_t fee, uint64_t size, std::vector<uint64_t> values) {
  MempoolEntry entry;
  for (const uint64_t value : values) entry.tx.outputs.push_back(testing::pay_test(value));
  entry.txid = core::txid(entry.tx);
  entry.fee = fee;
  entry.size = size;
  entry.first_seen = 1'800'000'123;
  return entry;
}

TEST(MempoolRow, Table) {
  // The smallest fee whose product with 1000 overflows 64 bits. The expected rate, `UINT64_MAX /
  // 7`, shows the product clamps to `UINT64_MAX` before the division by size.
  constexpr uint64_t kBigFee = UINT64_MAX / 1000 + 1;
  struct Case {
    const char* name;
    MempoolEntry entry;
    uint64_t fee_per_kb;
    nlohmann::json value;
  };
  // 7400 × 1000 / 7400 = 1000, and the value is 5 + 6 = 11. A size of 0 divides as 1, so the rate
  // is 3000. An output sum past 2^64 becomes null, while one ending exactly at `UINT64_MAX` is
  // kept.
  const Case cases[] = {
      {"plain", entry_with(7400, 7400, {5, 6}), 1000, 11u},
      {"size 0 counts as 1", entry_with(3, 0, {1}), 3000, 1u},
      {"saturated product", entry_with(kBigFee, 7, {1}), UINT64_MAX / 7, 1u},
      {"output sum past 2^64", entry_with(1, 1000, {UINT64_MAX, 1}), 1, nullptr},
      {"output sum exactly 2^64 - 1", entry_with(1, 1000, {UINT64_MAX - 1, 1}), 1, UINT64_MAX},
      {"no outputs", entry_with(0, 100, {}), 0, 0u},
  };
  for (const Case& c : cases) {
    const nlohmann::json row = mempool_row(c.entry);
    EXPECT_EQ(row["fee"], c.entry.fee) << c.name;
    EXPECT_EQ(row["fee_per_kb"], c.fee_per_kb) << c.name;
    EXPECT_EQ(row["size"], c.entry.size) << c.name;
    EXPECT_EQ(row["time"], 1'800'000'123u) << c.name;
    EXPECT_EQ(row["txid"], c.entry.txid.to_hex()) << c.name;
    EXPECT_EQ(row["value"], c.value) << c.name;
    // Exactly six keys: unlike `mempool_tx_rows`, there is no descendant count and the timestamp
    // is under `time`.
    EXPECT_EQ(row.size(), 6u) << c.name;
  }
}

TEST(FeeEstimate, DefaultRate) {
  // At 1000/kB the suggestion doubles to 2000, and the typical fee is 2000 × 7,400 / 1000 =
  // 14,800.
  EXPECT_EQ(
      json_text(fee_estimate_json(MempoolLimits{}.min_fee_per_kb)),
      R"({"min_fee_per_kb":1000,"suggested_fee_per_kb":2000,"typical_fee":14800,"typical_tx_bytes":7400})");
}

TEST(FeeEstimate, ProductsSaturate) {
  // 2^63 doubled overflows and clamps to `UINT64_MAX`. That clamped rate times 7,400 clamps again,
  // leaving `UINT64_MAX / 1000` after the division.
  const nlohmann::json huge = fee_estimate_json(uint64_t{1} << 63);
  EXPECT_EQ(huge["suggested_fee_per_kb"], UINT64_MAX);
  EXPECT_EQ(huge["typical_fee"], UINT64_MAX / 1000);
  // The largest rate whose products still fit is computed exactly.
  const uint64_t fits = UINT64_MAX / 14'800;
  const nlohmann::json edge = fee_estimate_json(fits);
  EXPECT_EQ(edge["suggested_fee_per_kb"], 2 * fits);
  EXPECT_EQ(edge["typical_fee"], fits * 14'800 / 1000);
  const nlohmann::json zero = fee_estimate_json(0);
  EXPECT_EQ(zero["suggested_fee_per_kb"], 0u);
  EXPECT_EQ(zero["typical_fee"], 0u);
}

class MempoolView : public testing::MempoolFixture {
 protected:
  MempoolView() : MempoolFixture(4) { mine_funding(); }
};

TEST_F(MempoolView, EmptyPool) {
  // The orphan count is the second argument, passed through unchanged. The minimum rate is the
  // default 1000/kB.
  EXPECT_EQ(json_text(mempool_json(pool(), 0)),
            R"({"bytes":0,"count":0,"min_fee_per_kb":1000,"orphans":0,"txs":[]})");
  EXPECT_EQ(mempool_json(pool(), 3)["orphans"], 3u);
}

TEST_F(MempoolView, NewestFirstWithTotals) {
  const Hash256 first = admit(spend(coins_[0], 10'000));
  clock_.advance(5);
  const Hash256 second = admit(spend(coins_[1], 20'000));
  clock_.advance(1);
  const Hash256 third = admit(spend(coins_[2], 30'000));
  clock_.set(testing::kFixtureStart);  // a clock set back: later entries may carry earlier times
  const Hash256 fourth = admit(spend(coins_[3], 40'000));

  const nlohmann::json view = mempool_json(pool(), 2);
  EXPECT_EQ(view["count"], 4u);
  EXPECT_EQ(view["bytes"], pool().total_bytes());
  EXPECT_EQ(view["orphans"], 2u);
  const nlohmann::json& txs = view["txs"];
  ASSERT_EQ(txs.size(), 4u);
  // Newest first by `first_seen`: `third` at +6, `second` at +5, then the two stamped at the start
  // time.
  EXPECT_EQ(txs[0]["txid"], third.to_hex());
  EXPECT_EQ(txs[0]["time"], testing::kFixtureStart + 6);
  EXPECT_EQ(txs[1]["txid"], second.to_hex());
  EXPECT_EQ(txs[1]["fee"], 20'000u);
  // `first` and `fourth` were seen in the same second: either order.
  const std::set<std::string> last = {txs[2]["txid"], txs[3]["txid"]};
  EXPECT_EQ(last, (std::set<std::string>{first.to_hex(), fourth.to_hex()}));
  uint64_t bytes = 0;
  for (const nlohmann::json& row : txs) bytes += row["size"].get<uint64_t>();
  // The `bytes` total equals the sum of the listed row sizes.
  EXPECT_EQ(view["bytes"], bytes);
}

}  // namespace
}  // namespace kzr::node::rpc
