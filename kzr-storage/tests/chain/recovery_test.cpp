// Recovery at open: an activation that a crash cut short is finished from the "pending_best"
// marker, written here directly.
#include <gtest/gtest.h>

#include "chain_fixture.h"

namespace kzr::storage::test {
namespace {

// Stores a block with its record (status 0) and, optionally, the marker, as the first commit of
// an acceptance leaves them.
void store_directly(const ChainStore& store, const core::Block& block, const core::U256& work,
                    std::optional<Bytes> marker) {
  const Hash256 hash = core::block_hash(block.header);
  write_rows(store, [&](vost::WriteTransaction& txn) {
    const HeaderRecord record{block.header, work, HeaderStatus::Stored};
    put<vost::BytesKey>(txn, tables::headers, hash.span(), encode_header_record(record));
    put<vost::BytesKey>(txn, tables::blocks, hash.span(), core::encode_block(block));
    if (marker) put<vost::TextKey>(txn, tables::meta, meta_keys::pending_best, *marker);
  });
}

TEST(Recovery, PendingBestAtOpen) {
  auto file = std::make_shared<vost::testing::MemoryFile>();
  auto store = testing::open_memory_test_store(file);
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const core::Block a1 = b.extend();
  const auto reopen = [&] {
    store.reset();
    store = testing::open_memory_test_store(file);
    ASSERT_NE(store, nullptr);
  };

  // A marker naming less work (genesis), then equal work (a side block): removed, nothing else
  // changes.
  const core::Block side = b.build(store->genesis_hash());
  EXPECT_EQ(b.submit(side), outcome_of(AcceptOutcome::Kind::SideChain));
  const core::Block a2 = b.build(hash_of(a1));
  for (const Hash256& named : {store->genesis_hash(), hash_of(side)}) {
    const auto before = chain_state(*store);
    write_rows(*store, [&](vost::WriteTransaction& txn) {
      put<vost::TextKey>(txn, tables::meta, meta_keys::pending_best, named.span());
    });
    reopen();
    EXPECT_EQ(pending_best(*store), std::nullopt);
    EXPECT_EQ(chain_state(*store), before);
  }

  // A marker naming a stored block with more work: activated at open.
  store_directly(*store, a2, must(chain_tip(*store)).record.work + 2, hash_bytes(hash_of(a2)));
  reopen();
  EXPECT_EQ(tip_hash(*store), hash_of(a2));
  EXPECT_EQ(status_of(*store, hash_of(a2)), HeaderStatus::Connected);
  EXPECT_EQ(pending_best(*store), std::nullopt);
  EXPECT_TABLES_AGREE(*store);

  // One that fails to connect: the tip stays, the block is marked invalid, the marker goes.
  const auto key = testing::test_key(7);
  const core::Transaction missing =
      testing::spend({Spendable{.out_point = {.txid = {numbered_hash(1)}, .vout = 0},
                                .out = pay(100, testing::key_lock(key))}},
                     {pay(50, testing::key_lock(key))}, key);
  // A builder for the reopened store.
  ChainBuilder again(*store);
  const core::Block a3 = again.build(hash_of(a2), {missing}, BuildOptions::paying_fees(50));
  store_directly(*store, a3, must(chain_tip(*store)).record.work + 2, hash_bytes(hash_of(a3)));
  reopen();
  EXPECT_EQ(tip_hash(*store), hash_of(a2));
  EXPECT_EQ(status_of(*store, hash_of(a3)), HeaderStatus::Invalid);
  EXPECT_EQ(pending_best(*store), std::nullopt);
  EXPECT_TABLES_AGREE(*store);

  // A marker of 31 bytes: the open succeeds and leaves it.
  write_rows(*store, [&](vost::WriteTransaction& txn) {
    put<vost::TextKey>(txn, tables::meta, meta_keys::pending_best, Bytes(31, 0xab));
  });
  reopen();
  EXPECT_EQ(pending_best(*store), Bytes(31, 0xab));
  EXPECT_EQ(tip_hash(*store), hash_of(a2));
}

}  // namespace
}  // namespace kzr::storage::test
