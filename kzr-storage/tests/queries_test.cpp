/*
 * Tests the store's read queries on a fresh localnet store and on FabricatedChain main chains.
 * They cover locators, hash lookup by locator, block summaries by height, transaction lookup, the
 * next block's context, ancestor walks and seed heights. The last test checks the corrupt label
 * each query reports when a single stored row is damaged. The helpers turn returned hashes back
 * into heights, so expectations read as plain numbers. Each test opens its own in-memory store.
 */
#include "kzr/storage/queries.h"

#include <gtest/gtest.h>

#include <functional>

#include "readers.h"
#include "store_fixture.h"

namespace kzr::storage::test {
namespace {

// Time of the localnet genesis header, as a fresh chain's median time past shows; fabricated
// blocks follow it by ten per height, as the times helper below relies on.
constexpr uint64_t kGenesisTime = 1796083200;

// The heights of hashes of the fabricated main chain.
std::vector<uint64_t> heights_of(const FabricatedChain& chain, const std::vector<Hash256>& hashes) {
  // Each lookup scans upwards from height 0, so a hash not on the main chain comes out as
  // tip_height() + 1 instead of failing.
  std::vector<uint64_t> out;
  for (const Hash256& hash : hashes) {
    uint64_t h = 0;
    while (h <= chain.tip_height() && chain.hash(h) != hash) ++h;
    out.push_back(h);
  }
  return out;
}

std::vector<uint64_t> range_down(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  // Inclusive and descending: range_down(11, 2) gives ten heights, 11 down to 2. With to = 0 the
  // test h + 1 > 0 stops only when h wraps past zero.
  for (uint64_t h = from; h + 1 > to; --h) out.push_back(h);
  return out;
}

std::vector<uint64_t> concat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Queries, AFreshChain) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(must(block_locator(*store)), std::vector<Hash256>{store->genesis_hash()});
  const Hash256 locator[] = {store->genesis_hash(), numbered_hash(9)};
  // The first entry is genesis, which is also the tip, so nothing follows it; the unknown second
  // hash is never reached.
  EXPECT_EQ(must(locate_main_hashes(*store, locator, 500)), std::vector<Hash256>{});
  EXPECT_EQ(must(main_hash_at(*store, 0)), std::optional(store->genesis_hash()));
  EXPECT_EQ(must(main_hash_at(*store, 1)), std::nullopt);
  EXPECT_EQ(must(header_by_hash(*store, numbered_hash(1))), std::nullopt);
  EXPECT_TRUE(must(has_header(*store, store->genesis_hash())));
  EXPECT_FALSE(must(has_header(*store, numbered_hash(1))));
  EXPECT_EQ(must(block_by_hash(*store, store->genesis_hash())),
            std::optional(*core::genesis_block(core::Network::Localnet)));
  EXPECT_EQ(orphan_count(*store), 0U);

  const core::Transaction& genesis_tx = core::genesis_block(core::Network::Localnet)->txs[0];
  const auto found = transaction_by_id(*store, core::txid(genesis_tx));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->first, genesis_tx);
  // The genesis coinbase is indexed at height 0, position 0 of the genesis block.
  EXPECT_EQ((*found)->second,
            (TxLocation{.block_hash = store->genesis_hash(), .height = 0, .position = 0}));
  EXPECT_EQ(must(transaction_by_id(*store, numbered_hash(3))), std::nullopt);
}

TEST(Queries, TakingDisconnectedTransactionsEmptiesTheList) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  core::Transaction tx;
  tx.extra = {1};
  // The transaction is pushed straight into the store's list, so the test needs no reorganisation
  // to fill it.
  detail::StoreAccess::disconnected(*store).push_back(tx);
  // Taking hands the list over and leaves it empty, so the second call returns nothing.
  EXPECT_EQ(take_disconnected_txs(*store), std::vector<core::Transaction>{tx});
  EXPECT_EQ(take_disconnected_txs(*store), std::vector<core::Transaction>{});
}

// Each expected locator is the ten newest heights one by one, then steps doubling from 2. For tip
// 30 that is 30 to 21, then 19, 15 and 7. The next step would fall below zero, so genesis ends the
// list. For tip 1000 the steps run from 991 to 481 before 0.
TEST(Queries, BlockLocatorSteps) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  FabricatedChain chain(*store);
  const struct {
    uint64_t tip;
    std::vector<uint64_t> heights;
  } cases[] = {
      {1, {1, 0}},
      {11, concat(range_down(11, 2), {0})},
      {30, concat(range_down(30, 21), {19, 15, 7, 0})},
      {1000, concat(range_down(1000, 991), {989, 985, 977, 961, 929, 865, 737, 481, 0})},
  };
  for (const auto& c : cases) {
    // The chain grows by the difference only, so the cases must be in rising tip order.
    chain.extend(c.tip - chain.tip_height());
    const auto locator = block_locator(*store);
    ASSERT_TRUE(locator.has_value());
    EXPECT_EQ(heights_of(chain, *locator), c.heights) << "tip " << c.tip;
  }
}

TEST(Queries, LocateMainHashes) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  FabricatedChain chain(*store);
  chain.extend(2005);
  const std::vector<Hash256> side = chain.side_branch(3, 4);
  const auto heights = [&](std::vector<Hash256> locator, uint64_t limit) {
    const auto found = locate_main_hashes(*store, locator, limit);
    EXPECT_TRUE(found.has_value());
    return heights_of(chain, found.value_or(std::vector<Hash256>{}));
  };
  std::vector<uint64_t> six_to_505;
  for (uint64_t h = 6; h <= 505; ++h) six_to_505.push_back(h);
  // The side-branch hash is not on the main chain, so hash(5) is the start. From there exactly the
  // limit of 500 hashes follow, heights 6 to 505.
  EXPECT_EQ(heights(std::vector{side.back(), chain.hash(5)}, 500), six_to_505);
  EXPECT_EQ(heights(std::vector{chain.hash(5)}, 3), (std::vector<uint64_t>{6, 7, 8}));
  // Near the tip fewer than the limit remain, so only 2003 to 2005 come back.
  EXPECT_EQ(heights(std::vector{chain.hash(2002)}, 500), (std::vector<uint64_t>{2003, 2004, 2005}));
  EXPECT_EQ(heights(std::vector{chain.hash(2005)}, 500), std::vector<uint64_t>{});
  // No locator entry on the main chain, or genesis: from height 1, never genesis itself.
  EXPECT_EQ(heights(std::vector{numbered_hash(77), side[0]}, 2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(heights(std::vector{store->genesis_hash()}, 2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(heights({}, 1), (std::vector<uint64_t>{1}));
  // A limit of zero yields nothing even with a valid start.
  EXPECT_EQ(heights(std::vector{chain.hash(5)}, 0), std::vector<uint64_t>{});
}

TEST(Queries, BlockAtHeightSummarisesTheStoredBlock) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  FabricatedChain chain(*store);
  chain.extend(3);
  const auto summary = block_at_height(*store, 2);
  ASSERT_TRUE(summary.has_value() && summary->has_value());
  // Rebuilding the block from its parent hash and height gives the block the chain stored, so its
  // header, coinbase and encoded size are the expectations.
  const core::Block block = fabricated_block(chain.hash(1), 2);
  EXPECT_EQ((*summary)->hash, chain.hash(2));
  EXPECT_EQ((*summary)->header, block.header);
  EXPECT_EQ((*summary)->tx_count, 1U);
  EXPECT_EQ((*summary)->coinbase_tx, block.txs[0]);
  EXPECT_EQ((*summary)->size, core::encode_block(block).size());
  // A height above the tip is an empty optional, not an error.
  const auto above = block_at_height(*store, 4);
  ASSERT_TRUE(above.has_value());
  EXPECT_FALSE(above->has_value());
  EXPECT_EQ(must(tx_location(*store, core::txid(block.txs[0]))),
            std::optional(TxLocation{.block_hash = chain.hash(2), .height = 2, .position = 0}));
}

TEST(Queries, NextBlockContextOfAFreshChain) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  const auto context = next_block_context(*store);
  ASSERT_TRUE(context.has_value()) << store_error_fmt(context.error());
  EXPECT_EQ(context->tip_hash, store->genesis_hash());
  // A seed height of 0 for height 1 (see SeedHeight) makes the seed the genesis hash.
  EXPECT_EQ(context->seed_hash, store->genesis_hash());
  EXPECT_EQ(context->height, 1U);
  EXPECT_EQ(context->median_time_past, kGenesisTime);
  // min_time is one past the median time past.
  EXPECT_EQ(context->min_time, kGenesisTime + 1);
  EXPECT_EQ(context->bits, 0x207fffffU);

  FabricatedChain chain(*store);
  chain.extend(20);
  const auto later = next_block_context(*store);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->tip_hash, chain.hash(20));
  // Heights 10 to 20 are eleven blocks at kGenesisTime + 10h, so the middle one, height 15, gives
  // kGenesisTime + 150.
  EXPECT_EQ(later->height, 21U);
  // The upper median of heights 10 to 20.
  EXPECT_EQ(later->median_time_past, kGenesisTime + 150);
}

TEST(Queries, AncestorsAtEndsAtGenesisOrAfterN) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  FabricatedChain chain(*store);
  chain.extend(100);
  // ancestors_at takes an open headers table rather than the store, so the test opens a read
  // transaction itself.
  auto txn = database(*store).begin_read();
  ASSERT_TRUE(txn.has_value());
  auto headers = txn->open_table<vost::BytesKey>(tables::headers);
  ASSERT_TRUE(headers.has_value());
  const auto times = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t h = from; h <= to; ++h) out.push_back(kGenesisTime + 10 * h);
    return out;
  };
  const auto times_of = [](const std::vector<pow::BitsEntry>& entries) {
    std::vector<uint64_t> out;
    for (const auto& entry : entries) out.push_back(entry.time);
    return out;
  };
  // The walk follows parents for at most 61 entries, oldest first. From height 10 it stops at
  // genesis with 11 entries; from 100 it takes 61, heights 40 to 100.
  const auto from10 = ancestors_at(*headers, chain.hash(10), 61);
  ASSERT_TRUE(from10.has_value());
  EXPECT_EQ(times_of(*from10), times(0, 10));
  const auto from100 = ancestors_at(*headers, chain.hash(100), 61);
  ASSERT_TRUE(from100.has_value());
  EXPECT_EQ(times_of(*from100), times(40, 100));
  // A hash with no header row is reported as a corrupt ancestor, not as an empty list.
  EXPECT_EQ(ancestors_at(*headers, numbered_hash(5), 61),
            std::unexpected(StoreError::corrupt("ancestor")));
}

TEST(Queries, SeedHeight) {
  const auto& params = core::network_params(core::Network::Localnet);
  // With localnet parameters the seed is height 0 up to 2112, switches to 2048 at 2113, and to
  // 4096 at 4161. Every switch lands 65 heights after a multiple of 2048.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {1, 0}, {2112, 0}, {2113, 2048}, {4160, 2048}, {4161, 4096}};
  for (const auto& [height, seed] : cases) EXPECT_EQ(seed_height(height, params), seed) << height;
}

// Each label of the queries' table from one damaged row.
TEST(Queries, DamagedRowsGiveTheirLabels) {
  using Query = std::function<std::optional<StoreError>(const ChainStore&)>;
  // Reduces any query result to its error, or nullopt on success, so all cases compare alike.
  const auto error_of = [](const auto& result) -> std::optional<StoreError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Query tip = [&](const ChainStore& s) { return error_of(chain_tip(s)); };
  struct Case {
    const char* name;
    std::function<void(vost::WriteTransaction&, const FabricatedChain&)> damage;
    Query query;
    std::string_view label;
  };
  const auto header_bytes = [](const core::BlockHeader& header) {
    const auto bytes = core::encode_header(header);
    return Bytes(bytes.begin(), bytes.end());
  };
  // Writes the height-2 header followed by a 32-bit little-endian transaction count and no
  // transaction bytes. The cases use it for a huge count, a zero count and a coinbase cut short.
  const auto block_with_count = [&](const FabricatedChain& chain, uint32_t count) {
    Bytes bytes = header_bytes(fabricated_block(chain.hash(1), 2).header);
    const auto le = u64_le(count);
    bytes.insert(bytes.end(), le.begin(), le.begin() + 4);
    return bytes;
  };
  // Each case damages one row of a chain of height 2 and names the query that reads it and the
  // label expected.
  const Case cases[] = {
      {"tip missing",
       [](auto& txn, auto&) { erase<vost::TextKey>(txn, tables::meta, meta_keys::tip); }, tip,
       "tip"},
      {"tip of 31 bytes",
       [](auto& txn, auto&) {
         // A tip value one byte short of a hash fails as "hash" before any header lookup.
         put<vost::TextKey>(txn, tables::meta, meta_keys::tip, Bytes(31, 1));
       },
       tip, "hash"},
      {"supply missing",
       [](auto& txn, auto&) { erase<vost::TextKey>(txn, tables::meta, meta_keys::supply); }, tip,
       "supply"},
      {"mined missing",
       [](auto& txn, auto&) { erase<vost::TextKey>(txn, tables::meta, meta_keys::mined); }, tip,
       "mined"},
      {"supply of 7 bytes",
       [](auto& txn, auto&) {
         // Both seven and nine bytes fail as "u64", so supply and mined must be exactly eight
         // bytes.
         put<vost::TextKey>(txn, tables::meta, meta_keys::supply, Bytes(7, 0));
       },
       tip, "u64"},
      {"mined of 9 bytes",
       [](auto& txn, auto&) {
         put<vost::TextKey>(txn, tables::meta, meta_keys::mined, Bytes(9, 0));
       },
       tip, "u64"},
      {"tip without its header",
       [](auto& txn, auto&) {
         // A well-formed tip hash with no header row gives "tip header".
         put<vost::TextKey>(txn, tables::meta, meta_keys::tip, numbered_hash(9).span());
       },
       tip, "tip header"},
      {"tip header of 128 bytes",
       [](auto& txn, auto& chain) {
         // Height 2 is the tip, so its garbled header record breaks chain_tip itself.
         put<vost::BytesKey>(txn, tables::headers, chain.hash(2).span(), Bytes(128, 0));
       },
       tip, "header meta"},
      {"main_chain value of 31 bytes",
       [](auto& txn, auto&) { put<vost::U64Key>(txn, tables::main_chain, 1, Bytes(31, 0)); },
       [](const ChainStore& s) {
         const auto r = main_hash_at(s, 1);
         return r ? std::nullopt : std::optional(r.error());
       },
       "hash"},
      {"header record of 130 bytes",
       [](auto& txn, auto& chain) {
         put<vost::BytesKey>(txn, tables::headers, chain.hash(1).span(), Bytes(130, 0));
       },
       [](const ChainStore& s) {
         const auto r = header_by_hash(s, main_hash_at(s, 1)->value());
         return r ? std::nullopt : std::optional(r.error());
       },
       "header meta"},
      {"block with a byte left over",
       [](auto& txn, auto& chain) {
         // One trailing byte after a whole block is rejected, so a block row must decode to its
         // last byte.
         Bytes bytes = core::encode_block(fabricated_block(chain.hash(0), 1));
         bytes.push_back(0);
         put<vost::BytesKey>(txn, tables::blocks, chain.hash(1).span(), bytes);
       },
       [](const ChainStore& s) {
         const auto r = block_by_hash(s, main_hash_at(s, 1)->value());
         return r ? std::nullopt : std::optional(r.error());
       },
       "block"},
      {"block counting 10,001 transactions",
       [&](auto& txn, auto& chain) {
         put<vost::BytesKey>(txn, tables::blocks, chain.hash(2).span(),
                             block_with_count(chain, 10'001));
       },
       [](const ChainStore& s) {
         // A count of 10,001 fails as a plain "block" error, while a count of zero gets its own
         // label below.
         const auto r = block_at_height(s, 2);
         return r ? std::nullopt : std::optional(r.error());
       },
       "block"},
      {"block counting no transaction",
       [&](auto& txn, auto& chain) {
         put<vost::BytesKey>(txn, tables::blocks, chain.hash(2).span(), block_with_count(chain, 0));
       },
       [](const ChainStore& s) {
         const auto r = block_at_height(s, 2);
         return r ? std::nullopt : std::optional(r.error());
       },
       "block without coinbase"},
      {"block whose coinbase is cut short",
       [&](auto& txn, auto& chain) {
         put<vost::BytesKey>(txn, tables::blocks, chain.hash(2).span(), block_with_count(chain, 1));
       },
       [](const ChainStore& s) {
         const auto r = block_at_height(s, 2);
         return r ? std::nullopt : std::optional(r.error());
       },
       "block"},
      {"tx_index value of 43 bytes",
       [](auto& txn, auto&) {
         put<vost::BytesKey>(txn, tables::tx_index, numbered_hash(5).span(), Bytes(43, 0));
       },
       [](const ChainStore& s) {
         const auto r = tx_location(s, numbered_hash(5));
         return r ? std::nullopt : std::optional(r.error());
       },
       "txloc"},
      {"tx_index naming a missing block",
       [](auto& txn, auto&) {
         // The location names a block hash with no stored block, giving "indexed block".
         put<vost::BytesKey>(txn, tables::tx_index, numbered_hash(5).span(),
                             encode_tx_location(numbered_hash(6), 1, 0));
       },
       [](const ChainStore& s) {
         const auto r = transaction_by_id(s, numbered_hash(5));
         return r ? std::nullopt : std::optional(r.error());
       },
       "indexed block"},
      {"tx_index position past the block",
       [](auto& txn, auto& chain) {
         // Block 1 holds only its coinbase, so position 1 is past its end.
         put<vost::BytesKey>(txn, tables::tx_index, numbered_hash(5).span(),
                             encode_tx_location(chain.hash(1), 1, 1));
       },
       [](const ChainStore& s) {
         const auto r = transaction_by_id(s, numbered_hash(5));
         return r ? std::nullopt : std::optional(r.error());
       },
       "tx index"},
      {"utxo entry of 65 bytes",
       [](auto& txn, auto&) {
         put<vost::BytesKey>(txn, tables::utxo, utxo_key({.txid = {numbered_hash(5)}, .vout = 0}),
                             Bytes(65, 0));
       },
       [](const ChainStore& s) {
         const auto r = utxo_entry(s, {.txid = {numbered_hash(5)}, .vout = 0});
         return r ? std::nullopt : std::optional(r.error());
       },
       "utxo"},
      {"lock_utxo key of 67 bytes",
       [](auto& txn, auto&) {
         // A lock_utxo key one byte short fails on the key alone; the empty value is never read.
         Bytes key = lock_utxo_key(numbered_hash(7), {.txid = {numbered_hash(5)}, .vout = 0});
         key.pop_back();
         put<vost::BytesKey>(txn, tables::lock_utxo, key, {});
       },
       [](const ChainStore& s) {
         const auto r = utxos_by_lock(s, numbered_hash(7));
         return r ? std::nullopt : std::optional(r.error());
       },
       "lock_utxo"},
      {"indexed utxo that does not decode",
       [](auto& txn, auto&) {
         const core::OutPoint op{.txid = {numbered_hash(5)}, .vout = 0};
         // The lock index is intact but points at a utxo row that does not decode, so the error
         // carries the utxo label.
         put<vost::BytesKey>(txn, tables::lock_utxo, lock_utxo_key(numbered_hash(7), op), {});
         put<vost::BytesKey>(txn, tables::utxo, utxo_key(op), Bytes(10, 0));
       },
       [](const ChainStore& s) {
         const auto r = utxos_by_lock(s, numbered_hash(7));
         return r ? std::nullopt : std::optional(r.error());
       },
       "utxo"},
      {"lock_tx key of 75 bytes",
       [](auto& txn, auto&) {
         Bytes key = lock_tx_key(numbered_hash(7), 1, 0, numbered_hash(5));
         key.pop_back();
         put<vost::BytesKey>(txn, tables::lock_tx, key, {});
       },
       [](const ChainStore& s) {
         const auto r = history_by_lock(s, numbered_hash(7), 10);
         return r ? std::nullopt : std::optional(r.error());
       },
       "lock_tx"},
      {"main_chain without the seed block",
       [](auto& txn, auto&) { erase<vost::U64Key>(txn, tables::main_chain, 0); },
       [](const ChainStore& s) {
         const auto r = next_block_context(s);
         return r ? std::nullopt : std::optional(r.error());
       },
       "seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = open_memory_store();
    ASSERT_NE(store, nullptr);
    FabricatedChain chain(*store);
    chain.extend(2);
    // The query must succeed before the damage, so the label checked afterwards comes from the
    // damaged row alone.
    EXPECT_EQ(c.query(*store), std::nullopt) << "before the damage";
    write_rows(*store, [&](vost::WriteTransaction& txn) { c.damage(txn, chain); });
    EXPECT_EQ(c.query(*store), std::optional(StoreError::corrupt(c.label)));
  }
}

}  // namespace
}  // namespace kzr::storage::test
