// Chain fixtures for the node's tests: a localnet chain store in a temporary directory, the
// development treasury's genesis tranche fanned out to a test key, and signed single-key spends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "kzr/core/tx.h"
#include "kzr/crypto/signature.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/chain_store.h"

namespace kzr::node::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The RandomX cache shared by every store of the test process.
[[nodiscard]] std::shared_ptr<pow::RandomXCache> shared_randomx_cache();

// A localnet chain store (`chain.vost`) in a temporary directory, holding the genesis block.
class TestChain {
 public:
  TestChain();
  [[nodiscard]] const storage::ChainStore& store() const { return *store_; }
  [[nodiscard]] const std::shared_ptr<storage::ChainStore>& shared_store() const { return store_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::shared_ptr<storage::ChainStore> store_;
};

// An output that a test can spend, with what it pays.
struct Coin {
  core::OutPoint point;
  core::TxOut out;
};

// The key every test output pays to, and its lock.
[[nodiscard]] const crypto::SigningKey& test_key();
[[nodiscard]] core::Lock test_lock();
[[nodiscard]] core::TxOut pay_test(uint64_t value);

// Every output of `tx`, in index order.
[[nodiscard]] std::vector<Coin> coins_of(const core::Transaction& tx);

// Spends the unlocked genesis tranche (output 0 of the genesis transaction) with a 2-of-3
// treasury witness (development keys 0 and 1) into `count` outputs of `value` atoms each, paying
// the test key; the rest of the tranche is the fee.
[[nodiscard]] core::Transaction fan_out(const storage::ChainStore& store, size_t count,
                                        uint64_t value);

// A regular transaction spending `inputs` (all paying the test key) into `outputs`, every input
// signed with the test key. With one input and one output it is 7342 bytes long.
[[nodiscard]] core::Transaction signed_spend(const storage::ChainStore& store,
                                             std::span<const Coin> inputs,
                                             std::vector<core::TxOut> outputs);

}  // namespace kzr::node::testing
