// Chain fixtures for the node's tests, on the chain database's test support: a localnet chain
// store in a temporary directory with a block builder, the genesis tranche fanned out to the
// node tests' key, and signed single-key spends of that key's outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "kzr/core/tx.h"
#include "kzr/crypto/signature.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/test_chain.h"

namespace kzr::node::testing {

using storage::testing::Spendable;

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

// A localnet chain store (`chain.vost`) in a temporary directory, holding the genesis block, and
// a builder of mined blocks on it.
class TestChain {
 public:
  TestChain();
  [[nodiscard]] storage::ChainStore& store() const { return *store_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] storage::testing::ChainBuilder& builder() { return builder_; }

 private:
  TempDir dir_;
  std::shared_ptr<storage::ChainStore> store_;
  storage::testing::ChainBuilder builder_;
};

// The key every node test output pays to, and its lock.
[[nodiscard]] const crypto::SigningKey& test_key();
[[nodiscard]] core::Lock test_lock();
[[nodiscard]] core::TxOut pay_test(uint64_t value);

// Every output of `tx`, in index order.
[[nodiscard]] std::vector<Spendable> coins_of(const core::Transaction& tx);

// The genesis tranche spent into `count` outputs of `value` atoms each, paying the test key; the
// rest of the tranche is the fee.
[[nodiscard]] core::Transaction fan_out(size_t count, uint64_t value);

// A regular transaction spending `inputs` (all paying the test key) into `outputs`, every input
// signed with the test key. With one input and one output it is 7342 bytes long.
[[nodiscard]] core::Transaction signed_spend(std::span<const Spendable> inputs,
                                             std::vector<core::TxOut> outputs);

// Replaces the header record of block `hash` in the closed chain file `chain_file` with three
// meaningless bytes, in one write transaction; false when any step fails.
[[nodiscard]] bool damage_header_record(const std::filesystem::path& chain_file,
                                        const crypto::Hash256& hash);

}  // namespace kzr::node::testing
