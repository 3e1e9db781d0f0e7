// Test support for code built on the chain database: localnet chains of real, mined blocks, and
// a checker of the chain tables. For tests only; link `kzr_storage_test_support`.
//
// - `shared_randomx_cache`: one RandomX cache per test process (its light context for a seed is
//   built once, about 1.4 s). Stores opened here use it.
// - `ChainBuilder`: blocks on any stored block, timed genesis time + 10 s per height, with the
//   bits the difficulty rule requires on their branch (at the localnet limit about two light
//   hashes of mining, some 50 ms each), a coinbase unique to each block, and submitted with a
//   fixed clock (`kNow`), never the system's. Spending helpers sign with fixed test keys: the
//   genesis tranche 0 (no lock) is spent 2-of-3 with the development treasury keys, so test
//   chains need no coinbase maturity.
// - `check_tables`: rebuilds `main_chain`, `utxo`, `lock_utxo`, `lock_tx`, `tx_index`, `undo`,
//   "supply" and "mined" from the main-chain blocks alone and compares every row, and checks that
//   the tip has the most work of all stored headers not marked invalid.
//
// Not thread-safe: one builder per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/core/block.h"
#include "kzr/core/tx.h"
#include "kzr/crypto/signature.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/chain_store.h"
#include "vost/testing/memory_backend.h"

namespace kzr::storage::testing {

// The clock every submission uses: far beyond the times of any test chain.
inline constexpr uint64_t kNow = 1'900'000'000;

[[nodiscard]] std::shared_ptr<pow::RandomXCache> shared_randomx_cache();

// A localnet store over `path` (a file) or an in-memory file, with the shared cache. Ends the
// test with a failure when the open fails.
[[nodiscard]] std::shared_ptr<ChainStore> open_test_store(const std::filesystem::path& path,
                                                          consensus::ParallelFor parallel = {});
[[nodiscard]] std::shared_ptr<ChainStore> open_memory_test_store(
    std::shared_ptr<vost::testing::MemoryFile> file = std::make_shared<vost::testing::MemoryFile>(),
    consensus::ParallelFor parallel = {});

// A signing key made from a seed of `tag` bytes; distinct tags give distinct keys.
[[nodiscard]] crypto::SigningKey test_key(uint8_t tag);
// The lock of a key's single-signature outputs.
[[nodiscard]] core::Lock key_lock(const crypto::SigningKey& key);

// An output and where it is.
struct Spendable {
  core::OutPoint out_point;
  core::TxOut out;
};

// Output `index` of a transaction.
[[nodiscard]] Spendable output_of(const core::Transaction& tx, uint32_t index);
// Genesis tranche 0 of localnet: 5,000,000,000,000 atoms to the treasury, without a lock.
[[nodiscard]] Spendable treasury_tranche0();

// Tranche 0 spent to `outputs`, signed by treasury keys 0 and 1.
[[nodiscard]] core::Transaction spend_treasury(std::vector<core::TxOut> outputs);
// `inputs` (single-key outputs of `key`) spent to `outputs`, each input signed by `key`.
[[nodiscard]] core::Transaction spend(const std::vector<Spendable>& inputs,
                                      std::vector<core::TxOut> outputs,
                                      const crypto::SigningKey& key);

// How `ChainBuilder::build` departs from a plain block.
struct BuildOptions {
  uint64_t fees = 0;                       // added to the subsidy in the coinbase
  std::optional<uint64_t> coinbase_value;  // replaces subsidy + fees
  std::optional<uint32_t> bits;            // replaces the required bits (mined to them)
  std::optional<uint64_t> time;            // replaces genesis time + 10 s per height
  // Replaces the coinbase's one output (the values must add up to what the block may claim).
  std::optional<std::vector<core::TxOut>> coinbase_outputs;
  // False: the nonce is left at 0, for a caller that mines the block itself.
  bool mined = true;

  [[nodiscard]] static BuildOptions paying_fees(uint64_t fees) {
    BuildOptions options;
    options.fees = fees;
    return options;
  }
  [[nodiscard]] static BuildOptions claiming(uint64_t coinbase_value) {
    BuildOptions options;
    options.coinbase_value = coinbase_value;
    return options;
  }
  [[nodiscard]] static BuildOptions with_bits(uint32_t bits) {
    BuildOptions options;
    options.bits = bits;
    return options;
  }
  [[nodiscard]] static BuildOptions at_time(uint64_t time) {
    BuildOptions options;
    options.time = time;
    return options;
  }
  [[nodiscard]] static BuildOptions coinbase_paying(std::vector<core::TxOut> outputs) {
    BuildOptions options;
    options.coinbase_outputs = std::move(outputs);
    return options;
  }
};

class ChainBuilder {
 public:
  using Options = BuildOptions;

  explicit ChainBuilder(ChainStore& store);

  // A mined block on the stored block `parent`: a coinbase paying `coinbase_lock()`, then `txs`.
  [[nodiscard]] core::Block build(const Hash256& parent, std::vector<core::Transaction> txs = {},
                                  const Options& options = {});
  // Sets the nonce so that the header meets its bits under the seed of `parent`'s branch.
  void mine(core::Block& block);
  // submit_block with kNow.
  [[nodiscard]] std::expected<AcceptOutcome, StoreError> submit(const core::Block& block);
  // Builds on the current tip and submits; records a test failure unless the block becomes the
  // new tip.
  core::Block extend(std::vector<core::Transaction> txs = {}, const Options& options = {});

  [[nodiscard]] const core::Lock& coinbase_lock() const { return coinbase_lock_; }

 private:
  ChainStore& store_;
  core::Lock coinbase_lock_;
};

// The block with a nonce whose hash under `seed` misses its target.
[[nodiscard]] core::Block unmined(core::Block block, pow::RandomXCache& cache, const Hash256& seed);
// The same under the genesis seed, which keys every height of a test chain.
[[nodiscard]] core::Block unmined(core::Block block);

// Every row of every chain table that exists: table name -> (key bytes -> value bytes); a
// `main_chain` key is its 8 stored bytes.
using TableRows = std::map<std::string, std::map<std::vector<uint8_t>, std::vector<uint8_t>>>;
[[nodiscard]] TableRows dump_tables(const ChainStore& store);

// Nothing when the tables agree with the main-chain blocks; otherwise what differs first.
[[nodiscard]] std::expected<void, std::string> check_tables(const ChainStore& store);

// Raw row writes for tests that need a damaged store, each in one write transaction (a failure
// ends the test): the "supply" meta value, and the stored encoding of block `hash` (its header
// record and every derived row stay as they were).
void overwrite_supply(const ChainStore& store, uint64_t supply);
void overwrite_block(const ChainStore& store, const Hash256& hash, const core::Block& block);

}  // namespace kzr::storage::testing
