/*
 * Tests opening a chain store. A mainnet request fails before any file exists. A fresh localnet
 * file is seeded with the genesis block and its index rows. Reopening leaves every row unchanged,
 * and a file made for another network is refused. A main chain lacking height 0 gets the genesis
 * rows added beside its own rows, and failures of the underlying file come back as database
 * errors. open_file opens a store on a real path, while the other tests use in-memory stores from
 * the fixture.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "kzr/consensus/context.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/queries.h"
#include "store_fixture.h"

namespace kzr::storage::test {
namespace {

// Hex of the localnet genesis hash, checked against both the store's genesis hash and the tip of a
// fresh file.
constexpr std::string_view kLocalnetGenesis =
    "bb4d7d4513db8e86da0479e6f544137514ee7fc28a52a7671d7746d3207b98c0";

std::expected<std::shared_ptr<ChainStore>, StoreError> open_file(const std::filesystem::path& path,
                                                                 core::Network network) {
  // Each call builds its own RandomX cache, so every opened store here has its own.
  return open_chain_store(path, network, pow::make_randomx_cache());
}

TEST(Open, MainnetIsRefusedBeforeTheFileIsTouched) {
  const TempDir dir;
  const auto path = dir.path() / "chain.vost";
  const auto store = open_file(path, core::Network::Mainnet);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), StoreError::network_disabled(core::Network::Mainnet));
  EXPECT_EQ(store_error_fmt(store.error()), "network mainnet is disabled");
  // The refusal comes before anything is created, so the path must still be absent afterwards.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Open, AFreshLocalnetFileHoldsTheGenesisChain) {
  const TempDir dir;
  const auto store = open_file(dir.path() / "chain.vost", core::Network::Localnet);
  ASSERT_TRUE(store.has_value()) << store_error_fmt(store.error());
  const ChainStore& s = **store;
  EXPECT_EQ(s.genesis_hash().to_hex(), kLocalnetGenesis);
  EXPECT_EQ(s.params().network, core::Network::Localnet);

  const auto tip = chain_tip(s);
  ASSERT_TRUE(tip.has_value()) << store_error_fmt(tip.error());
  EXPECT_EQ(tip->hash.to_hex(), kLocalnetGenesis);
  EXPECT_EQ(tip->record.header, core::genesis_block(core::Network::Localnet)->header);
  EXPECT_EQ(tip->record.header.height, 0U);
  EXPECT_EQ(tip->record.status, HeaderStatus::Connected);
  EXPECT_EQ(tip->record.work, 2);
  EXPECT_EQ(tip->supply, 20'000'000'000'000U);
  EXPECT_EQ(tip->mined, 0U);

  const TableRows rows = dump_tables(s);
  const auto count = [&](std::string_view table) {
    const auto it = rows.find(std::string(table));
    return it == rows.end() ? size_t{0} : it->second.size();
  };
  // One row per table for the single genesis block, and one utxo and lock_utxo row per genesis
  // output (four, as by_lock confirms below).
  EXPECT_EQ(count(tables::headers), 1U);
  EXPECT_EQ(count(tables::blocks), 1U);
  EXPECT_EQ(count(tables::main_chain), 1U);
  EXPECT_EQ(count(tables::tx_index), 1U);
  EXPECT_EQ(count(tables::utxo), 4U);
  EXPECT_EQ(count(tables::lock_utxo), 4U);
  // The four tranches share one lock and so one history key.
  EXPECT_EQ(count(tables::lock_tx), 1U);
  EXPECT_EQ(count(tables::meta), 3U);
  // undo holds no rows at all, so the table does not appear in the dump.
  EXPECT_FALSE(rows.contains(std::string(tables::undo)));

  // The genesis outputs are readable through the queries.
  const core::Block& genesis = *core::genesis_block(core::Network::Localnet);
  const auto entries = consensus::tx_output_entries(genesis);
  for (const auto& [out_point, entry] : entries) {
    EXPECT_EQ(must(utxo_entry(s, out_point)), std::optional(entry));
  }
  // All four genesis outputs share the first output's lock, so one query by that lock returns
  // every one of them.
  const auto by_lock = utxos_by_lock(s, entries[0].second.out.lock.hash);
  ASSERT_TRUE(by_lock.has_value());
  EXPECT_EQ(by_lock->size(), 4U);
}

TEST(Open, GenesisWorkOfTheOtherNetworks) {
  const struct {
    core::Network network;
    int work;
  } cases[] = {{core::Network::Devnet, 4096}, {core::Network::Testnet, 65537}};
  for (const auto& c : cases) {
    const auto store = open_memory_store(c.network);
    ASSERT_NE(store, nullptr);
    const auto tip = chain_tip(*store);
    ASSERT_TRUE(tip.has_value());
    EXPECT_EQ(tip->record.work, c.work) << core::network_name(c.network);
    EXPECT_EQ(tip->hash, core::block_hash(core::genesis_block(c.network)->header));
  }
}

// The dumps before and after must match exactly, so opening an existing file of the same network
// writes nothing.
TEST(Open, ReopeningChangesNoRow) {
  const TempDir dir;
  const auto path = dir.path() / "chain.vost";
  TableRows before;
  {
    const auto store = open_file(path, core::Network::Localnet);
    ASSERT_TRUE(store.has_value());
    before = dump_tables(**store);
  }
  const auto again = open_file(path, core::Network::Localnet);
  ASSERT_TRUE(again.has_value()) << store_error_fmt(again.error());
  EXPECT_EQ(dump_tables(**again), before);
}

// The localnet store is a temporary destroyed at the end of this statement, which releases the
// file before devnet opens it; test 445 shows a held store blocks a second open.
TEST(Open, AFileOfAnotherNetworkIsRefused) {
  const TempDir dir;
  const auto path = dir.path() / "chain.vost";
  ASSERT_TRUE(open_file(path, core::Network::Localnet).has_value());
  const auto devnet = open_file(path, core::Network::Devnet);
  ASSERT_FALSE(devnet.has_value());
  EXPECT_EQ(store_error_fmt(devnet.error()), "database belongs to a different network/genesis");
}

// The database is written directly with only a main_chain row at height 1. Opening it must add
// every row of a fresh store and keep that row, so the expected dump is the fresh one plus that
// single entry.
TEST(Open, AMainChainWithoutHeightZeroGetsTheGenesisRows) {
  const auto fresh = open_memory_store();
  ASSERT_NE(fresh, nullptr);
  auto file = std::make_shared<vost::testing::MemoryFile>();
  {
    vost::DatabaseOptions options;
    options.backend = std::make_unique<vost::testing::MemoryBackend>(file);
    auto db = vost::Database::open(std::move(options));
    ASSERT_TRUE(db.has_value());
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    put<vost::U64Key>(*txn, tables::main_chain, 1, numbered_hash(1).span());
    ASSERT_TRUE(txn->commit().has_value());
  }
  const auto store = open_memory_store(core::Network::Localnet, file);
  ASSERT_NE(store, nullptr);
  TableRows expected = dump_tables(*fresh);
  const auto key = vost::U64Key::encode(1);
  const Hash256 value = numbered_hash(1);
  expected[std::string(tables::main_chain)][Bytes(key.begin(), key.end())] =
      Bytes(value.bytes().begin(), value.bytes().end());
  EXPECT_EQ(dump_tables(*store), expected);
}

TEST(Open, FailuresOfTheFileAreDatabaseErrors) {
  const TempDir dir;
  const auto path = dir.path() / "chain.vost";
  // first stays alive, so the second open of the same path fails on the database's file lock.
  const auto first = open_file(path, core::Network::Localnet);
  ASSERT_TRUE(first.has_value());
  const auto second = open_file(path, core::Network::Localnet);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), StoreError::database("Database already open. Cannot acquire lock."));

  const auto junk = dir.path() / "junk.vost";
  {
    // A fixed seed gives the same 16,384 random bytes each run. They are not a database, and only
    // the error kind is checked.
    std::mt19937_64 rng(17);
    std::ofstream out(junk, std::ios::binary);
    for (int i = 0; i < 16384; ++i) out.put(static_cast<char>(rng()));
  }
  const auto random = open_file(junk, core::Network::Localnet);
  ASSERT_FALSE(random.has_value());
  EXPECT_EQ(random.error().kind, StoreError::Kind::Database);

  // The parent directory does not exist, so creating the file fails, and the I/O error is reported
  // under the "database: " prefix.
  const auto missing =
      open_file(dir.path() / "no-such-dir" / "chain.vost", core::Network::Localnet);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StoreError::Kind::Database);
  EXPECT_TRUE(store_error_fmt(missing.error()).starts_with("database: I/O error: "))
      << store_error_fmt(missing.error());
}

}  // namespace
}  // namespace kzr::storage::test
