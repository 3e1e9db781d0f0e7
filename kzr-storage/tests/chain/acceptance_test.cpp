// Block acceptance and chain switching on short chains of mined localnet blocks; the table
// checker runs after each step.
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "kzr/consensus/subsidy.h"

namespace kzr::storage::test {
namespace {

using consensus::ConsensusError;
using Kind = AcceptOutcome::Kind;

constexpr uint64_t kTrillion = 1'000'000'000'000;
const uint64_t kSubsidy = consensus::block_subsidy(1);

std::expected<AcceptOutcome, StoreError> submit_to(ChainStore& store, const core::Block& block) {
  return submit_block(store, block, testing::kNow);
}

// A structure-valid block whose parent nobody has.
core::Block unparented(uint64_t height, uint8_t tag) {
  return fabricated_block(numbered_hash(height, tag), height, tag);
}

TEST(Acceptance, ExtensionReorganisationAndBack) {
  // The signature executor looks at the committed state while a switch is connecting.
  const ChainStore* watched = nullptr;
  std::vector<std::optional<Bytes>> markers;
  const consensus::ParallelFor spy = [&](size_t count, const std::function<void(size_t)>& job) {
    if (watched != nullptr) markers.push_back(pending_best(*watched));
    for (size_t i = 0; i < count; ++i) job(i);
  };
  const auto store =
      testing::open_memory_test_store(std::make_shared<vost::testing::MemoryFile>(), spy);
  ASSERT_NE(store, nullptr);
  watched = store.get();
  ChainBuilder b(*store);
  const auto key = testing::test_key(1);
  const core::Lock lock = testing::key_lock(key);

  const core::Transaction fund = testing::spend_treasury(
      {pay(kTrillion, lock), pay(kTrillion, lock), pay(kTrillion, lock), pay(kTrillion, lock)});
  const core::Block a1 =
      b.build(store->genesis_hash(), {fund}, BuildOptions::paying_fees(kTrillion));
  EXPECT_EQ(b.submit(a1), new_tip(1));
  // The marker names the block while it is being activated, and is gone afterwards.
  ASSERT_EQ(markers.size(), 1U);
  EXPECT_EQ(markers[0], hash_bytes(hash_of(a1)));
  EXPECT_EQ(pending_best(*store), std::nullopt);
  EXPECT_EQ(take_disconnected_txs(*store), std::vector<core::Transaction>{});
  EXPECT_TABLES_AGREE(*store);
  EXPECT_EQ(b.submit(a1), outcome_of(Kind::Duplicate));

  const auto spend_fund = [&](uint32_t index) {
    return testing::spend({testing::output_of(fund, index)}, {pay(kTrillion / 2, lock)}, key);
  };
  const BuildOptions half_fee = BuildOptions::paying_fees(kTrillion / 2);
  const core::Block a2 = b.build(hash_of(a1), {spend_fund(0)}, half_fee);
  EXPECT_EQ(b.submit(a2), new_tip(2));
  const core::Block a3 = b.build(hash_of(a2), {spend_fund(1)}, half_fee);
  EXPECT_EQ(b.submit(a3), new_tip(3));
  EXPECT_TABLES_AGREE(*store);

  // A branch from A1: less work, then equal work (a side chain, status 0, no marker), then
  // more work: a two-block reorganisation.
  const core::Block b2 = b.build(hash_of(a1), {spend_fund(2)}, half_fee);
  EXPECT_EQ(b.submit(b2), outcome_of(Kind::SideChain));
  const core::Block b3 = b.build(hash_of(b2), {spend_fund(0)}, half_fee);
  EXPECT_EQ(b.submit(b3), outcome_of(Kind::SideChain));
  EXPECT_EQ(status_of(*store, hash_of(b3)), HeaderStatus::Stored);
  EXPECT_EQ(pending_best(*store), std::nullopt);
  EXPECT_EQ(tip_hash(*store), hash_of(a3));
  const core::Block b4 = b.build(hash_of(b3));
  EXPECT_EQ(b.submit(b4), new_tip(4, 2));
  EXPECT_EQ(take_disconnected_txs(*store), (std::vector{a2.txs[1], a3.txs[1]}));
  EXPECT_EQ(status_of(*store, hash_of(a3)), HeaderStatus::Connected);
  EXPECT_EQ(status_of(*store, hash_of(b2)), HeaderStatus::Connected);
  EXPECT_TABLES_AGREE(*store);

  // And back to the first branch.
  const core::Block a4 = b.build(hash_of(a3));
  EXPECT_EQ(b.submit(a4), outcome_of(Kind::SideChain));
  const core::Block a5 = b.build(hash_of(a4));
  EXPECT_EQ(b.submit(a5), new_tip(5, 3));
  EXPECT_EQ(take_disconnected_txs(*store), (std::vector{b2.txs[1], b3.txs[1]}));
  EXPECT_TABLES_AGREE(*store);

  // Every row and both totals are those of a store that only ever saw the first branch.
  const auto reference = testing::open_memory_test_store();
  ASSERT_NE(reference, nullptr);
  uint64_t height = 0;
  for (const core::Block* block : {&a1, &a2, &a3, &a4, &a5}) {
    EXPECT_EQ(submit_to(*reference, *block), new_tip(++height));
  }
  EXPECT_EQ(chain_state(*store), chain_state(*reference));
}

TEST(Acceptance, Orphans) {
  const auto source = testing::open_memory_test_store();
  const auto target = testing::open_memory_test_store();
  ASSERT_TRUE(source && target);
  ChainBuilder on_source(*source);
  const core::Block a1 = on_source.extend();
  const core::Block a2 = on_source.extend();

  // The height window: tip + 1000 is kept, tip + 1001 dropped; both are orphans.
  EXPECT_EQ(submit_to(*target, unparented(1000, 1)), outcome_of(Kind::Orphan));
  EXPECT_EQ(orphan_count(*target), 1U);
  EXPECT_EQ(submit_to(*target, unparented(1001, 2)), outcome_of(Kind::Orphan));
  EXPECT_EQ(orphan_count(*target), 1U);

  // The parent of a held orphan brings the orphan in with it.
  EXPECT_EQ(submit_to(*target, a2), outcome_of(Kind::Orphan));
  EXPECT_EQ(orphan_count(*target), 2U);
  EXPECT_EQ(submit_to(*target, a1), new_tip(2));
  EXPECT_EQ(orphan_count(*target), 1U);
  EXPECT_EQ(tip_hash(*target), hash_of(a2));
  EXPECT_TABLES_AGREE(*target);
}

// The offered block takes two blocks off the main chain; of the orphans it releases, one
// extends it, one ties with that and the last takes one block off again. The call reports the
// deepest of the two reorganisations, not the last nor their sum.
TEST(Acceptance, ReleasedOrphansReportTheDeeperReorganisation) {
  const auto source = testing::open_memory_test_store();
  const auto target = testing::open_memory_test_store();
  ASSERT_TRUE(source && target);
  ChainBuilder on_source(*source);
  // A block unlike its sibling built with the defaults.
  const auto sibling = [&](const Hash256& parent, uint64_t height) {
    return on_source.build(parent, {},
                           BuildOptions::claiming(consensus::block_subsidy(height) - 1));
  };
  const auto stored = [&](const core::Block& block) {
    EXPECT_TRUE(on_source.submit(block).has_value());
    return block;
  };
  const core::Block a1 = on_source.extend();
  const core::Block a2 = on_source.extend();
  const core::Block b1 = stored(sibling(source->genesis_hash(), 1));
  const core::Block b2 = stored(on_source.build(hash_of(b1)));
  const core::Block b3 = stored(on_source.build(hash_of(b2)));
  const core::Block c4 = stored(on_source.build(hash_of(b3)));
  const core::Block d4 = stored(sibling(hash_of(b3), 4));
  const core::Block d5 = stored(on_source.build(hash_of(d4)));
  ASSERT_EQ(tip_hash(*source), hash_of(d5));

  for (const core::Block* block : {&a1, &a2}) ASSERT_TRUE(submit_to(*target, *block));
  EXPECT_EQ(submit_to(*target, b1), outcome_of(Kind::SideChain));
  EXPECT_EQ(submit_to(*target, b2), outcome_of(Kind::SideChain));
  for (const core::Block* block : {&c4, &d4, &d5}) {
    EXPECT_EQ(submit_to(*target, *block), outcome_of(Kind::Orphan));
  }
  // b3 disconnects a1 and a2; c4 extends it, d4 is a side chain, d5 disconnects c4.
  EXPECT_EQ(submit_to(*target, b3), new_tip(5, 2));
  EXPECT_EQ(orphan_count(*target), 0U);
  EXPECT_EQ(tip_hash(*target), hash_of(d5));
  EXPECT_TABLES_AGREE(*target);
}

TEST(Acceptance, InvalidBranches) {
  const auto store = testing::open_memory_test_store();
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const auto key = testing::test_key(2);
  const core::Lock lock = testing::key_lock(key);
  for (int i = 0; i < 4; ++i) b.extend();
  const Hash256 main_tip = tip_hash(*store);

  // B2 spends an output that never existed; it is stored as a side chain all the same.
  const core::OutPoint missing{.txid = {numbered_hash(404)}, .vout = 0};
  const core::Transaction bad = testing::spend(
      {Spendable{.out_point = missing, .out = pay(1000, lock)}}, {pay(500, lock)}, key);
  const core::Block b1 = b.build(store->genesis_hash());
  EXPECT_EQ(b.submit(b1), outcome_of(Kind::SideChain));
  const core::Block b2 = b.build(hash_of(b1), {bad}, BuildOptions::paying_fees(500));
  EXPECT_EQ(b.submit(b2), outcome_of(Kind::SideChain));
  const core::Block c3 = b.build(hash_of(b2));
  EXPECT_EQ(b.submit(c3), outcome_of(Kind::SideChain));
  const core::Block b3 = b.build(hash_of(b2));
  EXPECT_EQ(b.submit(b3), outcome_of(Kind::SideChain));
  const core::Block b4 = b.build(hash_of(b3));
  EXPECT_EQ(b.submit(b4), outcome_of(Kind::SideChain));

  // B5 carries more work: the branch fails at B2, marked invalid from there up.
  const core::Block b5 = b.build(hash_of(b4));
  EXPECT_EQ(b.submit(b5), AcceptOutcome::invalid(ConsensusError::missing_input(missing)));
  EXPECT_EQ(tip_hash(*store), main_tip);
  for (const core::Block* block : {&b2, &b3, &b4, &b5}) {
    EXPECT_EQ(status_of(*store, hash_of(*block)), HeaderStatus::Invalid);
  }
  EXPECT_EQ(status_of(*store, hash_of(b1)), HeaderStatus::Stored);
  EXPECT_EQ(status_of(*store, hash_of(c3)), HeaderStatus::Stored);
  EXPECT_EQ(pending_best(*store), std::nullopt);
  EXPECT_TABLES_AGREE(*store);
  // A proof of work that misses its target: refused, not stored.
  const core::Block missed = unmined(b.build(main_tip));
  EXPECT_EQ(b.submit(missed), invalid(ConsensusError::Kind::BadPow));
  EXPECT_FALSE(must(has_header(*store, hash_of(missed))));
  // A stored invalid block is a duplicate; a block on it is refused and not stored.
  EXPECT_EQ(b.submit(b5), outcome_of(Kind::Duplicate));
  const core::Block b6 = b.build(hash_of(b5));
  EXPECT_EQ(b.submit(b6), invalid(ConsensusError::Kind::BadHeight));
  EXPECT_FALSE(must(has_header(*store, hash_of(b6))));

  // C3 on B2 kept status 0; the branch through it meets B2 and is marked without a connect.
  const core::Block c4 = b.build(hash_of(c3));
  EXPECT_EQ(b.submit(c4), outcome_of(Kind::SideChain));
  const core::Block c5 = b.build(hash_of(c4));
  EXPECT_EQ(b.submit(c5), invalid(ConsensusError::Kind::BadHeight));
  for (const core::Block* block : {&c3, &c4, &c5}) {
    EXPECT_EQ(status_of(*store, hash_of(*block)), HeaderStatus::Invalid);
  }
  EXPECT_EQ(status_of(*store, hash_of(b1)), HeaderStatus::Stored);
  EXPECT_EQ(tip_hash(*store), main_tip);
  EXPECT_TABLES_AGREE(*store);
}

TEST(Acceptance, SpendsInsideABlockAndSmallCoinbaseClaims) {
  const auto store = testing::open_memory_test_store();
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const auto key = testing::test_key(3);
  const auto other = testing::test_key(4);
  const core::Lock lock = testing::key_lock(key);
  const core::Lock other_lock = testing::key_lock(other);

  // The first output of `fund` is spent by the next transaction of the same block.
  const core::Transaction fund =
      testing::spend_treasury({pay(kTrillion, lock), pay(kTrillion, lock)});
  const core::Transaction chained =
      testing::spend({testing::output_of(fund, 0)}, {pay(kTrillion / 2, other_lock)}, key);
  const core::Block a1 = b.build(store->genesis_hash(), {fund, chained},
                                 BuildOptions::paying_fees(3 * kTrillion + kTrillion / 2));
  EXPECT_EQ(b.submit(a1), new_tip(1));
  EXPECT_EQ(must(utxo_entry(*store, testing::output_of(fund, 0).out_point)), std::nullopt);
  EXPECT_NE(must(utxo_entry(*store, testing::output_of(fund, 1).out_point)), std::nullopt);
  const auto history = must(history_by_lock(*store, lock.hash, 10));
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(must(history_by_lock(*store, other_lock.hash, 10)),
            (std::vector<LockHistoryEntry>{{1, core::txid(chained)}}));
  EXPECT_EQ(must(chain_tip(*store)).mined, kSubsidy);
  EXPECT_TABLES_AGREE(*store);

  // A coinbase claiming the fees and half the subsidy mints half the subsidy.
  const core::Transaction spend1 =
      testing::spend({testing::output_of(fund, 1)}, {pay(kTrillion - 1000, lock)}, key);
  const core::Block a2 =
      b.build(hash_of(a1), {spend1}, BuildOptions::claiming(kSubsidy / 2 + 1000));
  EXPECT_EQ(b.submit(a2), new_tip(2));
  EXPECT_EQ(must(chain_tip(*store)).mined, kSubsidy + kSubsidy / 2);
  // One claiming less than its fees mints nothing.
  const core::Transaction spend2 =
      testing::spend({testing::output_of(spend1, 0)}, {pay(kTrillion - 1'000'000, lock)}, key);
  const core::Block a3 = b.build(hash_of(a2), {spend2}, BuildOptions::claiming(1000));
  EXPECT_EQ(b.submit(a3), new_tip(3));
  EXPECT_EQ(must(chain_tip(*store)).mined, kSubsidy + kSubsidy / 2);
  EXPECT_TABLES_AGREE(*store);

  // Disconnecting restores the outputs, the history and "mined" exactly.
  Hash256 parent = store->genesis_hash();
  for (uint64_t height = 1; height <= 4; ++height) {
    const core::Block block = b.build(parent);
    EXPECT_EQ(b.submit(block), height < 4 ? outcome_of(Kind::SideChain) : new_tip(4, 3));
    parent = hash_of(block);
  }
  EXPECT_EQ(must(chain_tip(*store)).mined, 4 * kSubsidy);
  EXPECT_EQ(must(history_by_lock(*store, other_lock.hash, 10)), std::vector<LockHistoryEntry>{});
  EXPECT_NE(must(utxo_entry(*store, testing::treasury_tranche0().out_point)), std::nullopt);
  EXPECT_TABLES_AGREE(*store);
}

TEST(Acceptance, ACorruptSupplyStopsTheSwitchAndTheOpenFinishesIt) {
  auto file = std::make_shared<vost::testing::MemoryFile>();
  auto store = testing::open_memory_test_store(file);
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  b.extend();
  const uint64_t supply = must(chain_tip(*store)).supply;
  const auto set_supply = [&](uint64_t value) {
    write_rows(*store, [&](vost::WriteTransaction& txn) {
      put<vost::TextKey>(txn, tables::meta, meta_keys::supply, u64_le(value));
    });
  };
  set_supply(consensus::MAX_SUPPLY);
  const auto before = chain_state(*store);
  const core::Block a2 = b.build(tip_hash(*store));
  EXPECT_EQ(b.submit(a2), std::unexpected(StoreError::corrupt("supply invariant violated")));
  EXPECT_EQ(chain_state(*store), before);
  EXPECT_EQ(status_of(*store, hash_of(a2)), HeaderStatus::Stored);
  EXPECT_EQ(pending_best(*store), hash_bytes(hash_of(a2)));

  // With the supply mended, the next open finishes the activation.
  set_supply(supply);
  store.reset();
  store = testing::open_memory_test_store(file);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(tip_hash(*store), hash_of(a2));
  EXPECT_EQ(pending_best(*store), std::nullopt);
  EXPECT_TABLES_AGREE(*store);
}

TEST(Acceptance, WorkFloorOnADeepChain) {
  const auto store = testing::open_memory_test_store();
  ASSERT_NE(store, nullptr);
  // Fabricated blocks of 100 work each: the block at height 1 holds 102.
  FabricatedChain chain(*store, 100);
  chain.extend(1000);
  ChainBuilder b(*store);
  // Tip 1000: no floor; a block on genesis (work 4) is a side chain.
  const core::Block early = b.build(store->genesis_hash());
  EXPECT_EQ(b.submit(early), outcome_of(Kind::SideChain));
  // Tip 1001: the floor is the work at height 1.
  chain.extend(1);
  const core::Block late = b.build(store->genesis_hash());
  EXPECT_EQ(b.submit(late), outcome_of(Kind::TooLittleWork));
  EXPECT_FALSE(must(has_header(*store, hash_of(late))));
  // A header failure is reported before the floor.
  const core::Block bad_bits =
      b.build(store->genesis_hash(), {}, BuildOptions::with_bits(0x207ffffe));
  EXPECT_EQ(b.submit(bad_bits),
            AcceptOutcome::invalid(ConsensusError::bad_bits(0x207ffffe, 0x207fffff)));
  // Enough work passes the floor: a block on the main block at height 1.
  const core::Block enough = b.build(chain.hash(1));
  EXPECT_EQ(b.submit(enough), outcome_of(Kind::SideChain));
}

TEST(Acceptance, SerialAndParallelSignatureChecksAgree) {
  const auto serial = testing::open_memory_test_store();
  const auto parallel = testing::open_memory_test_store(
      std::make_shared<vost::testing::MemoryFile>(), threads_parallel_for(3));
  ASSERT_TRUE(serial && parallel);
  ChainBuilder b(*serial);
  const auto key = testing::test_key(5);
  const auto stranger = testing::test_key(6);
  const core::Lock lock = testing::key_lock(key);
  std::vector<core::TxOut> outs(8, pay(kTrillion / 2, lock));
  const core::Transaction fund = testing::spend_treasury(outs);
  const auto out = [&](uint32_t i) { return testing::output_of(fund, i); };
  const auto wrong_signature = [&] {
    core::Transaction tx = testing::spend({out(3), out(4)}, {pay(kTrillion / 2, lock)}, key);
    // Input 1's witness signs with a key of its own: the lock does not match.
    tx.witnesses[1] = testing::spend({out(4)}, {pay(1, lock)}, key).witnesses[0];
    return tx;
  }();

  const struct {
    const char* name;
    std::vector<core::Transaction> txs;
    uint64_t fees;
    std::optional<AcceptOutcome> outcome;  // nothing: the same as the serial store's
  } cases[] = {
      {"funding", {fund}, kTrillion, new_tip(1)},
      {"two signed spends",
       {testing::spend({out(0), out(1)}, {pay(kTrillion, lock)}, key)},
       0,
       new_tip(2)},
      {"a signature over another message",
       {wrong_signature},
       kTrillion / 2,
       invalid(ConsensusError::Kind::BadSignature)},
      {"a witness of another key",
       {testing::spend({out(5)}, {pay(1, lock)}, stranger)},
       kTrillion / 2 - 1,
       invalid(ConsensusError::Kind::WrongWitness)},
      {"a spent output",
       {testing::spend({out(0)}, {pay(1, lock)}, key)},
       kTrillion / 2 - 1,
       AcceptOutcome::invalid(ConsensusError::missing_input(out(0).out_point))},
      {"a bad signature before a missing input",
       {wrong_signature, testing::spend({out(0)}, {pay(1, lock)}, key)},
       0,
       std::nullopt},
      {"three signed spends",
       {testing::spend({out(2)}, {pay(1000, lock)}, key),
        testing::spend({out(6), out(7)}, {pay(1000, lock)}, key)},
       3 * (kTrillion / 2) - 2000,
       new_tip(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Block block = b.build(tip_hash(*serial), c.txs, BuildOptions::paying_fees(c.fees));
    const auto from_serial = submit_to(*serial, block);
    const auto from_parallel = submit_to(*parallel, block);
    ASSERT_TRUE(from_serial && from_parallel);
    if (c.outcome) {
      EXPECT_EQ(*from_serial, *c.outcome);
    }
    EXPECT_EQ(*from_parallel, *from_serial);
    if (from_serial->kind == Kind::Invalid) {
      EXPECT_EQ(consensus::fmt_consensus_error(from_parallel->error),
                consensus::fmt_consensus_error(from_serial->error));
    }
  }
  EXPECT_EQ(chain_state(*parallel), chain_state(*serial));
  EXPECT_TABLES_AGREE(*parallel);
}

// A hash that any target accepts, and one that none does.
constexpr pow::PowHash kPassingHash{};
pow::PowHash failing_hash() {
  pow::PowHash hash;
  hash.fill(0xff);
  return hash;
}

PowPrecomputed precomputed_for(const ChainStore& store, const core::Block& block,
                               const Hash256& seed) {
  const auto computed = precompute_pow(store, block.header, seed);
  EXPECT_TRUE(computed.has_value());
  return computed ? *computed : PowPrecomputed{};
}

// Two stores with the same history, one offered each block alone and one with a hash computed
// ahead (right, or naming another seed or another block): the outcomes and every row agree.
TEST(Acceptance, AHashComputedAheadGivesTheSameOutcome) {
  const auto alone = testing::open_memory_test_store();
  const auto ahead = testing::open_memory_test_store();
  ASSERT_TRUE(alone && ahead);
  ChainBuilder b(*alone);
  const Hash256 genesis = alone->genesis_hash();
  const Hash256 other_seed = numbered_hash(7);
  const core::Block bad = unmined(b.build(genesis));
  const auto own_hash = [&](const core::Block& block) {
    return precomputed_for(*ahead, block, genesis);
  };
  const struct {
    const char* name;
    bool mined;  // a valid block on the tip, or `bad`
    std::function<PowPrecomputed(const core::Block&)> pow;
  } cases[] = {
      {"valid, its own hash", true, own_hash},
      {"valid, a failing hash under another seed", true,
       [&](const core::Block& block) {
         return PowPrecomputed{hash_of(block), other_seed, failing_hash()};
       }},
      {"a hash above the target", false, own_hash},
      {"a passing hash under another seed", false,
       [&](const core::Block& block) {
         return PowPrecomputed{hash_of(block), other_seed, kPassingHash};
       }},
      {"a passing hash of another block", false,
       [&](const core::Block&) {
         return PowPrecomputed{numbered_hash(8), genesis, kPassingHash};
       }},
  };
  uint64_t height = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Block block = c.mined ? b.build(tip_hash(*alone)) : bad;
    const AcceptOutcome expected =
        c.mined ? new_tip(++height) : invalid(ConsensusError::Kind::BadPow);
    EXPECT_EQ(submit_to(*alone, block), expected);
    EXPECT_EQ(submit_block(*ahead, block, testing::kNow, c.pow(block)), expected);
    EXPECT_EQ(dump_tables(*ahead), dump_tables(*alone));
  }
}

// The hash handed in for the right block and seed is what acceptance checks: it is not computed
// again, so a forged one would pass. Only the node's own computations are handed in.
TEST(Acceptance, AHashForTheRightBlockAndSeedIsNotComputedAgain) {
  const auto store = testing::open_memory_test_store();
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const core::Block bad = unmined(b.build(store->genesis_hash()));
  const PowPrecomputed forged{hash_of(bad), store->genesis_hash(), kPassingHash};
  EXPECT_EQ(submit_block(*store, bad, testing::kNow, forged), new_tip(1));
}

// Heights above 2112 on fabricated rows: a side branch forks at 2000, below the seed block at
// 2048, so a block on it is keyed by the branch's own block at 2048, not the main chain's.
TEST(Acceptance, ABranchWithAnotherSeedBlockIsHashedUnderItsOwnSeed) {
  const auto cache = pow::make_randomx_cache();
  const auto open = [&] {
    auto opened = open_chain_store_on(std::make_unique<vost::testing::MemoryBackend>(), "memory",
                                      core::Network::Localnet, cache);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  };
  const auto alone = open();
  const auto ahead = open();
  ASSERT_TRUE(alone && ahead);
  std::vector<Hash256> side;
  for (ChainStore* store : {alone.get(), ahead.get()}) {
    FabricatedChain chain(*store);
    chain.extend(2200);
    side = chain.side_branch(2000, 120);
  }
  const Hash256 main_seed = must(main_hash_at(*alone, 2048)).value_or(Hash256{});
  const Hash256 side_seed = side[2048 - 2001];
  ASSERT_NE(main_seed, side_seed);

  ChainBuilder b(*alone);
  const core::Block on_side = b.build(side.back());
  const core::Block on_main = b.build(must(main_hash_at(*alone, 2150)).value_or(Hash256{}));
  EXPECT_EQ(must(branch_seed(*alone, on_side.header)), std::optional(side_seed));
  EXPECT_EQ(must(branch_seed(*alone, on_main.header)), std::optional(main_seed));
  // A header above one that is not stored: through it when it is held, not at all otherwise.
  core::BlockHeader above;
  above.height = on_side.header.height + 1;
  above.prev_hash = hash_of(on_side);
  const UnstoredHeaders held = [&](const Hash256& hash) {
    return hash == hash_of(on_side) ? &on_side.header : nullptr;
  };
  EXPECT_EQ(must(branch_seed(*alone, above, held)), std::optional(side_seed));
  EXPECT_EQ(must(branch_seed(*alone, above)), std::nullopt);

  const core::Block bad = unmined(on_side, *cache, side_seed);
  const struct {
    const char* name;
    core::Block block;
    PowPrecomputed pow;
    AcceptOutcome outcome;
  } cases[] = {
      {"unmined, a passing hash under the main chain's seed", bad,
       PowPrecomputed{hash_of(bad), main_seed, kPassingHash},
       invalid(ConsensusError::Kind::BadPow)},
      {"mined, a failing hash under the main chain's seed", on_side,
       PowPrecomputed{hash_of(on_side), main_seed, failing_hash()}, outcome_of(Kind::SideChain)},
      {"on the main chain's branch, its own hash", on_main,
       precomputed_for(*ahead, on_main, main_seed), outcome_of(Kind::SideChain)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(submit_to(*alone, c.block), c.outcome);
    EXPECT_EQ(submit_block(*ahead, c.block, testing::kNow, c.pow), c.outcome);
  }
  EXPECT_EQ(dump_tables(*ahead), dump_tables(*alone));
}

// With a parallel executor, the orphans a new block releases are hashed in one parallel call
// before they are processed; the outcome and the rows are those of a store without one.
TEST(Acceptance, ReleasedOrphansAreHashedTogether) {
  std::vector<size_t> calls;
  const consensus::ParallelFor spy = [&](size_t count, const std::function<void(size_t)>& job) {
    calls.push_back(count);
    for (size_t i = 0; i < count; ++i) job(i);
  };
  const auto source = testing::open_memory_test_store();
  const auto serial = testing::open_memory_test_store();
  const auto parallel =
      testing::open_memory_test_store(std::make_shared<vost::testing::MemoryFile>(), spy);
  ASSERT_TRUE(source && serial && parallel);
  ChainBuilder b(*source);
  const core::Block a1 = b.extend();
  const core::Block a2 = b.extend();
  const core::Block a3 = b.extend();
  for (ChainStore* store : {serial.get(), parallel.get()}) {
    for (const core::Block& block : {a3, a2, unparented(5, 9)}) {
      EXPECT_EQ(submit_to(*store, block), outcome_of(Kind::Orphan));
    }
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(submit_to(*serial, a1), new_tip(3));
  EXPECT_EQ(submit_to(*parallel, a1), new_tip(3));
  // A2 and A3 reach the new block; the stray orphan does not and is not hashed.
  EXPECT_EQ(calls, std::vector<size_t>{2});
  EXPECT_EQ(orphan_count(*parallel), 1U);
  EXPECT_EQ(dump_tables(*parallel), dump_tables(*serial));
}

}  // namespace
}  // namespace kzr::storage::test
