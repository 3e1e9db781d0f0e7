#include "kzr/node/block_template.h"

#include <gtest/gtest.h>

#include <string>

#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/hex.h"

namespace kzr::node {
namespace {

core::Lock payout_lock() {
  crypto::Hash256::Bytes bytes;
  bytes.fill(0x33);
  return core::Lock{core::LockKind::KeyHash, crypto::Hash256(bytes)};
}

TEST(Coinbase, EmbeddedMinerCoinbaseAtHeightOne) {
  const Payout payouts[] = {{payout_lock(), 2'390'000'000}};
  const core::Transaction coinbase = build_coinbase(1, payouts, kEmbeddedMinerTag);
  EXPECT_EQ(crypto::to_hex(core::encode_tx(coinbase)),
            "0100"
            "01"
            "0100000000000000"
            "12000000"
            "4b5a5220656d626564646564206d696e6572"
            "00000000"
            "01000000"
            "8081748e00000000"
            "00" +
                std::string(64, '3') +
                "0000000000000000"
                "0000000000000000"
                "00000000");
  EXPECT_EQ(core::txid(coinbase).to_hex(),
            "d77854d0f2d5c94026aa40a607b11ab1c6d50b1b9cbe8b938c1eff0f3fcbbfe1");
  EXPECT_EQ(core::wtxid(coinbase).to_hex(),
            "e19ab99856ffcdc1a880afbe12ba44cad63a9fb44c53a11a6b1b5b1d0dc0d55c");
}

TEST(Coinbase, TagIsCutAtSixtyFourBytes) {
  std::string tag;
  for (int c = 0x41; c <= 0x86; ++c) tag.push_back(static_cast<char>(c));
  ASSERT_EQ(tag.size(), 70U);
  const Payout payouts[] = {{payout_lock(), consensus::block_subsidy(5)}};
  const core::Transaction coinbase = build_coinbase(5, payouts, tag);
  EXPECT_EQ(coinbase.extra, std::vector<uint8_t>(tag.begin(), tag.begin() + 64));
  EXPECT_EQ(core::txid(coinbase).to_hex(),
            "4db57c076a25d22923f3faa35c881a53aadc0ea4cf68bd52783be0742630135c");

  EXPECT_EQ(build_coinbase(5, payouts, tag.substr(0, 64)), coinbase);
  EXPECT_EQ(build_coinbase(5, payouts, "").extra.size(), 0U);
}

TEST(Coinbase, NothingToPayGivesNoOutput) {
  const Payout payouts[] = {{payout_lock(), consensus::block_subsidy(32'000'002)}};
  const core::Transaction coinbase = build_coinbase(32'000'002, payouts, kEmbeddedMinerTag);
  EXPECT_TRUE(coinbase.outputs.empty());
  EXPECT_EQ(core::tx_size(coinbase), 45U);
  EXPECT_EQ(core::txid(coinbase).to_hex(),
            "a4bce4c1d3ce48c46b7c17e4caff5d5c20b75165a6e266e8d9fcc26a63c72b8c");

  // Zero payouts are skipped, the others kept in order.
  const core::Lock other{core::LockKind::Multisig, crypto::Hash256()};
  const Payout mixed[] = {{payout_lock(), 0}, {other, 7}, {payout_lock(), 9}};
  const core::Transaction split = build_coinbase(3, mixed, kExternalMinerTag);
  ASSERT_EQ(split.outputs.size(), 2U);
  EXPECT_EQ(split.outputs[0], (core::TxOut{.value = 7, .lock = other}));
  EXPECT_EQ(split.outputs[1], (core::TxOut{.value = 9, .lock = payout_lock()}));
  EXPECT_EQ(split.kind, core::TxKind::Coinbase);
  EXPECT_EQ(split.height, 3U);
  EXPECT_TRUE(split.inputs.empty());
  EXPECT_TRUE(split.witnesses.empty());
}

TEST(Coinbase, SubsidyByHeight) {
  const struct {
    uint64_t height;
    uint64_t subsidy;
  } cases[] = {{1, 2'390'000'000},
               {1'000'000, 2'390'000'000},
               {1'000'001, 1'195'000'000},
               {31'000'001, 1},
               {32'000'000, 1},
               {32'000'001, 11'000'000},
               {32'000'002, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(consensus::block_subsidy(c.height), c.subsidy) << c.height;
    const Payout payouts[] = {{payout_lock(), consensus::block_subsidy(c.height)}};
    const auto coinbase = build_coinbase(c.height, payouts, kEmbeddedMinerTag);
    EXPECT_EQ(coinbase.outputs.empty() ? 0 : coinbase.outputs[0].value, c.subsidy) << c.height;
  }
}

}  // namespace
}  // namespace kzr::node
