// Full verification of the main chain.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "chain_fixture.h"
#include "verification.h"

namespace kzr::storage::test {
namespace {

using consensus::ConsensusError;

constexpr uint64_t kTrillion = 1'000'000'000'000;

VerifyOutcome verified(uint64_t height) {
  return VerifyOutcome{.kind = VerifyOutcome::Kind::Verified, .height = height, .error = {}};
}

TEST(Verification, ReplaysTheMainChain) {
  const auto store = testing::open_memory_test_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(verify_chain(*store), verified(0));

  // Spends and a reorganisation.
  ChainBuilder b(*store);
  const auto key = testing::test_key(8);
  const core::Lock lock = testing::key_lock(key);
  const core::Transaction fund =
      testing::spend_treasury({pay(kTrillion, lock), pay(kTrillion, lock)});
  const core::Block a1 = b.extend({fund}, BuildOptions::paying_fees(3 * kTrillion));
  b.extend({testing::spend({testing::output_of(fund, 0)}, {pay(kTrillion, lock)}, key)});
  Hash256 parent = hash_of(a1);
  for (int i = 0; i < 2; ++i) {
    const core::Block block = b.build(parent);
    ASSERT_TRUE(b.submit(block).has_value());
    parent = hash_of(block);
  }
  EXPECT_EQ(must(chain_tip(*store)).record.header.height, 3U);
  EXPECT_EQ(verify_chain(*store), verified(3));

  // A block far ahead of any clock: accepted by a caller whose clock is there, verified anyway.
  const core::Block ahead = b.build(parent, {}, BuildOptions::at_time(4'000'000'000'000));
  EXPECT_EQ(submit_block(*store, ahead, 4'000'000'000'000), new_tip(4));
  EXPECT_EQ(verify_chain(*store), verified(4));

  const uint64_t supply = must(chain_tip(*store)).supply;
  const auto set_supply = [&](uint64_t value) {
    write_rows(*store, [&](vost::WriteTransaction& txn) {
      put<vost::TextKey>(txn, tables::meta, meta_keys::supply, u64_le(value));
    });
  };
  set_supply(supply + 1);
  EXPECT_EQ(verify_chain(*store),
            std::unexpected(StoreError::corrupt("supply mismatch on re-verification")));
  set_supply(supply);

  write_rows(*store, [&](vost::WriteTransaction& txn) {
    put<vost::U64Key>(txn, tables::main_chain, 2, numbered_hash(2).span());
  });
  EXPECT_EQ(verify_chain(*store), std::unexpected(StoreError::corrupt("main block")));
}

TEST(Verification, ABlockBreakingARuleIsReportedWithItsHeight) {
  const auto store = testing::open_memory_test_store();
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  b.extend();
  const core::Block a2 = b.extend();
  b.extend();
  // The stored block at height 2 no longer meets its proof of work once its nonce changes.
  const core::Block broken = unmined(a2);
  write_rows(*store, [&](vost::WriteTransaction& txn) {
    put<vost::BytesKey>(txn, tables::blocks, hash_of(a2).span(), core::encode_block(broken));
  });
  // Its hash is no longer the one the next header names: BadHeight at 3 is not reached, the
  // proof of work fails first at 2.
  EXPECT_EQ(verify_chain(*store),
            (VerifyOutcome{.kind = VerifyOutcome::Kind::Failed,
                           .height = 2,
                           .error = ConsensusError::of(ConsensusError::Kind::BadPow)}));
}

// A reorganisation committed by another thread while the replay runs does not change what it
// finds: it reads one committed state. Each side's wait for the other only catches a hang: the
// reorganisation hashes blocks with RandomX, slowly on a loaded machine or under the sanitizers.
TEST(Verification, ReorganisationsDuringARunDoNotChangeItsOutcome) {
  constexpr std::chrono::seconds kHangLimit{300};
  std::mutex mutex;
  std::condition_variable changed;
  bool verifier_waiting = false;
  bool reorganised = false;
  std::thread::id verifier;
  const consensus::ParallelFor pause_verifier = [&](size_t count,
                                                    const std::function<void(size_t)>& job) {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() == verifier && !reorganised) {
      verifier_waiting = true;
      changed.notify_all();
      changed.wait_for(lock, kHangLimit, [&] { return reorganised; });
    }
    lock.unlock();
    for (size_t i = 0; i < count; ++i) job(i);
  };
  const auto store = testing::open_memory_test_store(std::make_shared<vost::testing::MemoryFile>(),
                                                     pause_verifier);
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const auto key = testing::test_key(9);
  const core::Lock lock = testing::key_lock(key);
  const core::Transaction fund = testing::spend_treasury({pay(kTrillion, lock)});
  const core::Block a1 = b.extend({fund}, BuildOptions::paying_fees(4 * kTrillion));
  // A2's coinbase leaves its fee unclaimed, so this branch holds less than the one that replaces
  // it: a replay that read the new branch would not match the supply it read first.
  b.extend({testing::spend({testing::output_of(fund, 0)}, {pay(kTrillion / 2, lock)}, key)});
  b.extend();
  std::vector<core::Block> branch;
  Hash256 parent = hash_of(a1);
  for (int i = 0; i < 3; ++i) {
    branch.push_back(b.build(parent));
    parent = hash_of(branch.back());
    if (i < 2) {
      ASSERT_EQ(b.submit(branch.back()), outcome_of(AcceptOutcome::Kind::SideChain));
    }
  }

  std::expected<VerifyOutcome, StoreError> outcome;
  std::thread run([&] {
    {
      const std::lock_guard guard(mutex);
      verifier = std::this_thread::get_id();
    }
    outcome = verify_chain(*store);
  });
  {
    // The replay pauses at its first call of the executor, after it has read the tip.
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, kHangLimit, [&] { return verifier_waiting; }));
  }
  EXPECT_EQ(b.submit(branch.back()), new_tip(4, 2));
  {
    const std::lock_guard guard(mutex);
    reorganised = true;
  }
  changed.notify_all();
  run.join();
  EXPECT_EQ(outcome, verified(3));
  EXPECT_EQ(verify_chain(*store), verified(4));
}

// Damaged copies of one chain, replayed serially and with the proof of work computed ahead in
// chunks of three blocks on three threads: the same outcome and the same first failing height.
TEST(Verification, ParallelProofOfWorkFindsTheSameFirstFailure) {
  const auto pristine = std::make_shared<vost::testing::MemoryFile>();
  std::vector<core::Block> blocks{core::Block{}};  // by height; genesis unused
  {
    const auto store = testing::open_memory_test_store(pristine);
    ASSERT_NE(store, nullptr);
    ChainBuilder b(*store);
    for (int i = 0; i < 8; ++i) blocks.push_back(b.extend());
  }
  const auto bad_pow = [&](uint64_t height) { return unmined(blocks[height]); };
  const auto with_bits = [&](uint64_t height) {
    core::Block block = blocks[height];
    block.header.bits = 0x1f7fffff;
    return block;
  };
  const auto bad_merkle = [&](uint64_t height) {
    core::Block block = blocks[height];
    block.txs[0].extra.push_back(1);
    return block;
  };
  using Damage = std::vector<std::pair<uint64_t, core::Block>>;
  const VerifyOutcome bad_pow_at_3{VerifyOutcome::Kind::Failed, 3,
                                   ConsensusError::of(ConsensusError::Kind::BadPow)};
  const struct {
    const char* name;
    Damage damage;
    bool drop_main_block_2;
    std::expected<VerifyOutcome, StoreError> outcome;
  } cases[] = {
      {"intact", {}, false, verified(8)},
      {"proof of work at 5",
       {{5, bad_pow(5)}},
       false,
       VerifyOutcome{VerifyOutcome::Kind::Failed, 5,
                     ConsensusError::of(ConsensusError::Kind::BadPow)}},
      {"proof of work at 3 and 7", {{7, bad_pow(7)}, {3, bad_pow(3)}}, false, bad_pow_at_3},
      {"proof of work at 8 (last chunk)",
       {{8, bad_pow(8)}},
       false,
       VerifyOutcome{VerifyOutcome::Kind::Failed, 8,
                     ConsensusError::of(ConsensusError::Kind::BadPow)}},
      {"bits at 4 before proof of work at 6",
       {{6, bad_pow(6)}, {4, with_bits(4)}},
       false,
       VerifyOutcome{VerifyOutcome::Kind::Failed, 4,
                     ConsensusError::bad_bits(0x1f7fffff, 0x207fffff)}},
      {"merkle root at 6 before proof of work at 7",
       {{7, bad_pow(7)}, {6, bad_merkle(6)}},
       false,
       VerifyOutcome{VerifyOutcome::Kind::Failed, 6,
                     ConsensusError::of(ConsensusError::Kind::BadMerkleRoot)}},
      {"a missing block at 2 before proof of work at 3",
       {{3, bad_pow(3)}},
       true,
       std::unexpected(StoreError::corrupt("main block"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = std::make_shared<vost::testing::MemoryFile>(pristine->bytes());
    std::expected<VerifyOutcome, StoreError> serial;
    {
      const auto store = testing::open_memory_test_store(file);
      ASSERT_NE(store, nullptr);
      for (const auto& [height, block] : c.damage) {
        testing::overwrite_block(*store, hash_of(blocks[height]), block);
      }
      if (c.drop_main_block_2) {
        write_rows(*store, [&](vost::WriteTransaction& txn) {
          put<vost::U64Key>(txn, tables::main_chain, 2, numbered_hash(2).span());
        });
      }
      serial = verify_chain(*store);
    }
    const auto store = testing::open_memory_test_store(file, threads_parallel_for(3));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(serial, c.outcome);
    EXPECT_EQ(verify_chain_in_chunks(*store, 3), c.outcome);
    EXPECT_EQ(verify_chain(*store), c.outcome);
  }
}

}  // namespace
}  // namespace kzr::storage::test
