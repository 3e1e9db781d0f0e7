/*
 * Exercises check_tx_structure and check_block_structure through case tables. Each case edits a
 * valid baseline transaction or block and then expects either success or one exact error. Cases
 * that break two rules at once pin which rule the checker runs first. The size-limit cases are
 * built by helpers that reach the byte limits exactly, and the tests assert the encoded size
 * before checking, so that wrong arithmetic in a helper shows up as its own failure.
 */
#include "kzr/consensus/structure.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace kzr::consensus {
namespace {

using namespace test_fixture;
using TK = TxError::Kind;
using CK = ConsensusError::Kind;

// A multisig witness over `keys` (their hashes in this order) with one entry per index in
// `indexes`, each carrying the key at that index.
core::MultisigWitness multisig_witness(uint8_t threshold,
                                       const std::vector<crypto::PublicKey>& keys,
                                       const std::vector<uint8_t>& indexes) {
  core::MultisigWitness w;
  w.threshold = threshold;
  for (const auto& key : keys) w.key_hashes.push_back(core::pubkey_hash(key));
  for (uint8_t index : indexes) {
    // keys.at throws if an index is not below keys.size(), so cases that need an out-of-range
    // index trim key_hashes after building instead.
    w.entries.push_back(
        {.index = index, .public_key = keys.at(index), .signature = filler_signature()});
  }
  return w;
}

// Built once on first use. Tags 1 to 3 keep these keys distinct from the filler key, which uses
// tag 0xee.
const std::vector<crypto::PublicKey>& three_keys() {
  static const std::vector<crypto::PublicKey> keys = {crypto::public_key_of(test_key(1)),
                                                      crypto::public_key_of(test_key(2)),
                                                      crypto::public_key_of(test_key(3))};
  return keys;
}

// A regular transaction of exactly 1,000,000 encoded bytes: 137 inputs (two of them with a
// 1-of-3 multisig witness, 10 + 3 * 32 bytes more than a single one) and 95 outputs:
// 27 + 137 * 7258 + 95 * 57 + 2 * (10 + 3 * 32) = 1,000,000.
Transaction tx_of_max_size() {
  std::vector<OutPoint> inputs;
  for (uint64_t i = 0; i < 137; ++i) inputs.push_back(out_point(i));
  Transaction tx = regular_tx(inputs, std::vector<TxOut>(95, pay(1)));
  // Each multisig witness is a 1-of-3 with a single entry, which satisfies the multisig rules, so
  // only the byte count differs from a single witness.
  tx.witnesses[0] = multisig_witness(1, three_keys(), {0});
  tx.witnesses[1] = multisig_witness(1, three_keys(), {2});
  return tx;
}

TEST(CheckTxStructure, Rules) {
  struct Case {
    std::string name;
    std::function<void(Transaction&)> change;  // applied to a valid one-input transaction
    std::optional<TxError> error;
  };
  // Both helpers replace the whole baseline transaction, so the edits that follow apply to a fresh
  // coinbase or genesis transaction.
  const auto coinbase = [](Transaction& tx) { tx = coinbase_tx(5, {pay(10)}); };
  const auto genesis = [](Transaction& tx) {
    tx = Transaction{};
    tx.kind = TxKind::Genesis;
    tx.outputs = {pay(10)};
  };
  const std::vector<Case> cases = {
      {"valid regular", [](Transaction&) {}, std::nullopt},
      {"version 2", [](Transaction& tx) { tx.version = 2; }, TxError{TK::Version}},
      {"version 0", [](Transaction& tx) { tx.version = 0; }, TxError{TK::Version}},
      {"regular without outputs", [](Transaction& tx) { tx.outputs.clear(); },
       TxError{TK::NoOutputs}},
      {"coinbase without outputs",
       [&](Transaction& tx) {
         // A coinbase may have no outputs, unlike regular and genesis transactions.
         coinbase(tx);
         tx.outputs.clear();
       },
       std::nullopt},
      {"genesis without outputs",
       [&](Transaction& tx) {
         genesis(tx);
         tx.outputs.clear();
       },
       TxError{TK::NoOutputs}},
      {"1000 outputs", [](Transaction& tx) { tx.outputs.assign(1000, pay(1)); }, std::nullopt},
      {"1001 outputs", [](Transaction& tx) { tx.outputs.assign(1001, pay(1)); },
       TxError{TK::TooManyItems}},
      // Without witnesses, to stay below the size limit: 500 inputs pass the count rule and
      // stop at the witness count, 501 do not.
      {"500 inputs",
       [](Transaction& tx) {
         // The baseline already spends out_point(1), so adding 2 through 500 gives 500 distinct
         // inputs.
         for (uint64_t i = 2; i <= 500; ++i) tx.inputs.push_back(out_point(i));
         tx.witnesses.clear();
       },
       TxError{TK::WitnessCount}},
      {"501 inputs",
       [](Transaction& tx) {
         for (uint64_t i = 2; i <= 501; ++i) tx.inputs.push_back(out_point(i));
         tx.witnesses.clear();
       },
       TxError{TK::TooManyItems}},
      {"value zero",
       [](Transaction& tx) {
         // The zero value sits in the second output, which shows that every output is checked and
         // not only the first.
         tx.outputs = {pay(1), pay(0)};
       },
       TxError{TK::BadValue}},
      {"value of max supply", [](Transaction& tx) { tx.outputs = {pay(MAX_SUPPLY)}; },
       std::nullopt},
      {"value above max supply", [](Transaction& tx) { tx.outputs = {pay(MAX_SUPPLY + 1)}; },
       TxError{TK::BadValue}},
      {"sum of max supply + 1",
       [](Transaction& tx) {
         // Each output is within supply, but together they total MAX_SUPPLY + 1.
         tx.outputs = {pay(MAX_SUPPLY - 5), pay(6)};
       },
       TxError{TK::BadValue}},
      {"sum that would wrap u64",
       [](Transaction& tx) {
         // The two values total exactly 2^64, which wraps to 0 in u64. The check must catch the
         // overflow itself rather than compare a wrapped sum.
         tx.outputs = {pay(MAX_SUPPLY), pay(UINT64_MAX - MAX_SUPPLY + 1)};
       },
       TxError{TK::BadValue}},
      {"coinbase extra 64",
       [&](Transaction& tx) {
         coinbase(tx);
         // 64 bytes is the largest coinbase extra accepted; the next case shows 65 is refused.
         tx.extra.assign(64, 'x');
       },
       std::nullopt},
      {"coinbase extra 65",
       [&](Transaction& tx) {
         coinbase(tx);
         tx.extra.assign(65, 'x');
       },
       TxError{TK::CoinbaseShape}},
      {"coinbase lock height",
       [&](Transaction& tx) {
         coinbase(tx);
         // A coinbase output must carry neither a lock height nor a lock time.
         tx.outputs[0].lock_height = 1;
       },
       TxError{TK::CoinbaseShape}},
      {"coinbase lock time",
       [&](Transaction& tx) {
         coinbase(tx);
         tx.outputs[0].lock_time = 1;
       },
       TxError{TK::CoinbaseShape}},
      {"coinbase with input",
       [&](Transaction& tx) {
         coinbase(tx);
         tx.inputs = {out_point(1)};
       },
       TxError{TK::CoinbaseShape}},
      {"coinbase with witness",
       [&](Transaction& tx) {
         coinbase(tx);
         tx.witnesses = {single_witness()};
       },
       TxError{TK::CoinbaseShape}},
      {"genesis extra 256",
       [&](Transaction& tx) {
         genesis(tx);
         // Genesis transactions allow a longer extra than a coinbase: 256 bytes pass and 257 fail.
         tx.extra.assign(256, 'g');
       },
       std::nullopt},
      {"genesis extra 257",
       [&](Transaction& tx) {
         genesis(tx);
         tx.extra.assign(257, 'g');
       },
       TxError{TK::CoinbaseShape}},
      {"genesis height 1",
       [&](Transaction& tx) {
         genesis(tx);
         // A genesis-kind transaction with height 1 is refused.
         tx.height = 1;
       },
       TxError{TK::CoinbaseShape}},
      {"genesis with input",
       [&](Transaction& tx) {
         genesis(tx);
         tx.inputs = {out_point(1)};
       },
       TxError{TK::CoinbaseShape}},
      {"regular without inputs",
       [](Transaction& tx) {
         // Witnesses are cleared as well, so that the input rule is the only one that can fail.
         tx.inputs.clear();
         tx.witnesses.clear();
       },
       TxError{TK::NoInputs}},
      {"regular height, witness count also wrong",
       [](Transaction& tx) {
         // Both the height and the witness count are wrong, and RegularShape is reported, so the
         // shape rule runs before the witness count rule.
         tx.height = 1;
         tx.witnesses.clear();
       },
       TxError{TK::RegularShape}},
      {"regular extra", [](Transaction& tx) { tx.extra = {1}; }, TxError{TK::RegularShape}},
      {"missing witness", [](Transaction& tx) { tx.witnesses.clear(); }, TxError{TK::WitnessCount}},
      {"extra witness", [](Transaction& tx) { tx.witnesses.push_back(single_witness()); },
       TxError{TK::WitnessCount}},
      {"repeated input and malformed multisig",
       [](Transaction& tx) {
         // The input is repeated and the second witness has its indexes out of order.
         // DuplicateInput wins, so duplicate detection comes before the multisig checks.
         tx = regular_tx({out_point(1), out_point(1)}, {pay(1)});
         tx.witnesses[1] = multisig_witness(2, three_keys(), {2, 1});
       },
       TxError{TK::DuplicateInput}},
      {"same txid, other vout",
       [](Transaction& tx) {
         // Outpoints that differ only in vout are distinct inputs.
         tx = regular_tx({out_point(1, 0), out_point(1, 1)}, {pay(1)});
       },
       std::nullopt},
      {"multisig indexes 0, 2",
       [](Transaction& tx) {
         // Entry indexes may skip a key, as long as they increase.
         tx.witnesses[0] = multisig_witness(2, three_keys(), {0, 2});
       },
       std::nullopt},
      {"multisig indexes 2, 1",
       [](Transaction& tx) {
         // Entry indexes must be strictly increasing; descending order is refused even when each
         // index is valid.
         tx.witnesses[0] = multisig_witness(2, three_keys(), {2, 1});
       },
       TxError{TK::BadMultisig}},
      {"multisig repeated index",
       [](Transaction& tx) {
         tx.witnesses[0] = multisig_witness(2, three_keys(), {1, 1});
       },
       TxError{TK::BadMultisig}},
      {"multisig threshold 0",
       [](Transaction& tx) { tx.witnesses[0] = multisig_witness(0, three_keys(), {}); },
       TxError{TK::BadMultisig}},
      {"multisig fewer entries than threshold",
       [](Transaction& tx) { tx.witnesses[0] = multisig_witness(2, three_keys(), {0}); },
       TxError{TK::BadMultisig}},
      {"multisig more entries than threshold",
       [](Transaction& tx) {
         tx.witnesses[0] = multisig_witness(1, three_keys(), {0, 1});
       },
       TxError{TK::BadMultisig}},
      {"multisig threshold above key count",
       [](Transaction& tx) {
         // After both pops, two key hashes and two entries remain against threshold 3, so the
         // entries are also fewer than the threshold.
         auto w = multisig_witness(3, three_keys(), {0, 1, 2});
         w.key_hashes.pop_back();
         w.entries.pop_back();
         w.threshold = 3;
         tx.witnesses[0] = w;
       },
       TxError{TK::BadMultisig}},
      {"multisig index beyond keys",
       [](Transaction& tx) {
         auto w = multisig_witness(1, three_keys(), {2});
         // Leaves key hashes only at indexes 0 and 1 while the entry still points at index 2.
         w.key_hashes.pop_back();
         tx.witnesses[0] = w;
       },
       TxError{TK::BadMultisig}},
      {"multisig entry key does not match its hash",
       [](Transaction& tx) {
         auto w = multisig_witness(2, three_keys(), {0, 2});
         // The entry at index 2 now carries key 1, whose hash does not match the key hash stored
         // at index 2.
         w.entries[1].public_key = three_keys()[1];
         tx.witnesses[0] = w;
       },
       TxError{TK::BadMultisig}},
      {"multisig 16 key hashes",
       [](Transaction& tx) {
         auto w = multisig_witness(1, three_keys(), {0});
         // Pads to 16 key hashes with repeated copies of one hash; 16 is accepted with the
         // repeats, and 17 in the next case is refused.
         w.key_hashes.resize(16, hash_of(9));
         tx.witnesses[0] = w;
       },
       std::nullopt},
      {"multisig 17 key hashes",
       [](Transaction& tx) {
         auto w = multisig_witness(1, three_keys(), {0});
         w.key_hashes.resize(17, hash_of(9));
         tx.witnesses[0] = w;
       },
       TxError{TK::BadMultisig}},
      {"exactly 1,000,000 bytes", [](Transaction& tx) { tx = tx_of_max_size(); }, std::nullopt},
      // The size rule comes before the shape rules, so an extra byte shows as TooLarge.
      {"1,000,001 bytes",
       [](Transaction& tx) {
         tx = tx_of_max_size();
         tx.extra = {0};
       },
       TxError::too_large(1'000'001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline is valid: one input, one filler witness for it, and one output of value 100.
    Transaction tx = regular_tx({out_point(1)}, {pay(100)});
    c.change(tx);
    // Confirms that the fixture really reaches the limit, so the "exactly" case cannot pass on a
    // transaction of the wrong size.
    if (c.name.starts_with("exactly")) {
      ASSERT_EQ(core::tx_size(tx), 1'000'000u);
    }
    const auto result = check_tx_structure(tx);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      // Equality covers both the kind and any payload, so a TooLarge error must also report the
      // exact size.
      EXPECT_EQ(result.error(), *c.error) << debug_tx_error(result.error());
    } else {
      EXPECT_TRUE(result.has_value()) << debug_tx_error(result.error());
    }
  }
}

// The display text carries the measured size, here one byte over the limit.
TEST(CheckTxStructure, TooLargeText) {
  Transaction tx = tx_of_max_size();
  tx.extra = {0};
  const auto result = check_tx_structure(tx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt_tx_error(result.error()), "transaction too large (1000001 bytes)");
}

// A block of two regular transactions and a coinbase whose extra and output count bring the
// encoding to exactly `target` bytes.
Block block_of_size(uint64_t target) {
  std::vector<Transaction> txs;
  txs.push_back(coinbase_tx(7, {}));
  std::vector<OutPoint> inputs;
  for (uint64_t i = 0; i < 137; ++i) inputs.push_back(out_point(i));
  // 127 bytes so far: a 96-byte header, a 4-byte transaction count, and the empty coinbase.
  uint64_t used = 96 + 4 + 27;  // header, count, an empty coinbase
  // Each regular transaction is 27 + 137 * 7258 + 57 = 994,430 bytes. One is added only if more
  // than 64 + 57 bytes would still remain after a full 1,000,000-byte transaction. For a target of
  // 4,000,000 this adds four transactions and leaves used at 3,977,847.
  for (uint64_t t = 0; used + 1'000'000 + 64 + 57 < target; ++t) {
    // Changing the first input per transaction keeps every transaction different, which avoids
    // DuplicateTx.
    inputs[0] = out_point(1000 + t);
    txs.push_back(regular_tx(inputs, {pay(1)}));
    used += core::tx_size(txs.back());
  }
  // For 4,000,000, rest is 22,153, which becomes 388 outputs of 57 bytes plus 37 extra bytes. For
  // 4,000,001 the extra grows to 38. The extra stays below 57 bytes, which keeps it within the
  // coinbase limit of 64.
  const uint64_t rest = target - used;
  txs[0].outputs.assign(rest / 57, pay(1));
  txs[0].extra.assign(rest % 57, 'c');
  // The block height 7 matches the coinbase height, and make_block sets the merkle root over the
  // finished transactions.
  return make_block(7, std::move(txs));
}

TEST(CheckBlockStructure, Rules) {
  struct Case {
    std::string name;
    std::function<void(Block&)> change;  // applied to a valid block of two transactions
    std::optional<ConsensusError> error;
    // When true, the loop recomputes the root after the edit, so the case fails only on the rule
    // it targets. False keeps the stale or deliberately wrong root.
    bool fix_merkle_root = true;
  };
  const auto reroot = [](Block& b) { b.header.merkle_root = core::merkle_root(b.txs); };
  const std::vector<Case> cases = {
      {"valid", [](Block&) {}, std::nullopt},
      {"version 2", [](Block& b) { b.header.version = 2; }, ConsensusError::of(CK::BadVersion)},
      {"no transactions", [](Block& b) { b.txs.clear(); }, ConsensusError::of(CK::EmptyBlock)},
      {"regular first", [](Block& b) { std::swap(b.txs[0], b.txs[1]); },
       ConsensusError::of(CK::CoinbasePosition)},
      {"second coinbase", [](Block& b) { b.txs[1] = coinbase_tx(5, {pay(2)}); },
       ConsensusError::of(CK::CoinbasePosition)},
      {"coinbase height", [](Block& b) { b.txs[0].height = 6; },
       ConsensusError::of(CK::CoinbaseHeight)},
      {"genesis-kind transaction",
       [](Block& b) {
         Transaction g;
         g.kind = TxKind::Genesis;
         g.outputs = {pay(1)};
         b.txs.push_back(g);
       },
       ConsensusError::of(CK::UnexpectedGenesisTx)},
      {"bad transaction inside",
       [](Block& b) {
         // A matching witness is added so the witness count stays right and DuplicateInput is
         // reported, wrapped as a Tx error.
         b.txs[1].inputs.push_back(b.txs[1].inputs[0]);
         b.txs[1].witnesses.push_back(single_witness());
       },
       ConsensusError::from_tx({TK::DuplicateInput})},
      // The duplicate is found before the (also wrong) merkle root is compared.
      {"transaction twice", [](Block& b) { b.txs.push_back(b.txs[1]); },
       ConsensusError::of(CK::DuplicateTx), false},
      {"merkle root", [](Block& b) { b.header.merkle_root = hash_of(1); },
       ConsensusError::of(CK::BadMerkleRoot), false},
      // The root commits to witnesses: a changed signature is a changed root.
      {"witness changed after rooting",
       [](Block& b) {
         b.txs[1].witnesses[0] = single_witness(filler_key(), sign(test_key(4), hash_of(2)));
       },
       ConsensusError::of(CK::BadMerkleRoot), false},
      {"exactly 4,000,000 bytes", [](Block& b) { b = block_of_size(4'000'000); }, std::nullopt},
      {"4,000,001 bytes", [](Block& b) { b = block_of_size(4'000'001); },
       ConsensusError::of(CK::BlockTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline has block height 5 with a coinbase at height 5 followed by one regular
    // transaction.
    Block block = make_block(5, {coinbase_tx(5, {pay(50)}), regular_tx({out_point(1)}, {pay(10)})});
    c.change(block);
    if (c.fix_merkle_root) reroot(block);
    if (c.name.starts_with("exactly")) {
      // Checks the helper's arithmetic before the structure check runs.
      ASSERT_EQ(core::encode_block(block).size(), 4'000'000u);
    }
    const auto result = check_block_structure(block);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << debug_consensus_error(result.error());
    } else {
      EXPECT_TRUE(result.has_value()) << debug_consensus_error(result.error());
    }
  }
}

TEST(CheckBlockStructure, GenesisKindRefusedEvenAtHeightZero) {
  // The genesis block comes from the library and is checked for null before use.
  const Block* genesis = core::genesis_block(core::Network::Localnet);
  ASSERT_NE(genesis, nullptr);
  const auto result = check_block_structure(*genesis);
  ASSERT_FALSE(result.has_value());
  // The genesis transaction is first but not a coinbase.
  EXPECT_EQ(result.error(), ConsensusError::of(CK::CoinbasePosition));

  // With a valid coinbase first, the genesis transaction at height 0 is still refused as
  // UnexpectedGenesisTx.
  Block block = make_block(0, {coinbase_tx(0, {pay(1)}), genesis->txs[0]});
  const auto inside = check_block_structure(block);
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error(), ConsensusError::of(CK::UnexpectedGenesisTx));
}

// A transaction error inside a block is displayed with the "transaction structure: " prefix in
// front of the inner text.
TEST(CheckBlockStructure, TransactionErrorText) {
  Block block = make_block(
      5, {coinbase_tx(5, {pay(50)}), regular_tx({out_point(1), out_point(1)}, {pay(10)})});
  const auto result = check_block_structure(block);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt_consensus_error(result.error()),
            "transaction structure: duplicate input in transaction");
}

}  // namespace
}  // namespace kzr::consensus
