#include "support/chain_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/storage/error.h"

namespace kzr::node::testing {
namespace {

std::span<const uint8_t> tx_context() {
  return {reinterpret_cast<const uint8_t*>(core::TX_SIGNATURE_CONTEXT.data()),
          core::TX_SIGNATURE_CONTEXT.size()};
}

crypto::Signature sign(const crypto::SigningKey& key, const crypto::Hash256& message) {
  auto signature = crypto::sign_message(key, message.span(), tx_context());
  if (!signature) std::abort();
  return *signature;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kzr-node-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<pow::RandomXCache> shared_randomx_cache() {
  static const std::shared_ptr<pow::RandomXCache> cache = pow::make_randomx_cache();
  return cache;
}

TestChain::TestChain() {
  auto store = storage::open_chain_store(dir_.path() / "chain.vost", core::Network::Localnet,
                                         shared_randomx_cache());
  if (!store) {
    ADD_FAILURE() << storage::store_error_fmt(store.error());
    std::abort();
  }
  store_ = std::move(*store);
}

const crypto::SigningKey& test_key() {
  static const crypto::SigningKey key = [] {
    crypto::Seed seed{};
    seed.fill(0x5a);
    return crypto::signing_key_from_seed(seed);
  }();
  return key;
}

core::Lock test_lock() {
  return core::Lock{core::LockKind::KeyHash, core::pubkey_hash(crypto::public_key_of(test_key()))};
}

core::TxOut pay_test(uint64_t value) { return core::TxOut{.value = value, .lock = test_lock()}; }

std::vector<Coin> coins_of(const core::Transaction& tx) {
  const crypto::Hash256 id = core::txid(tx);
  std::vector<Coin> coins;
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    coins.push_back({core::OutPoint{{id}, static_cast<uint32_t>(i)}, tx.outputs[i]});
  }
  return coins;
}

core::Transaction fan_out(const storage::ChainStore& store, size_t count, uint64_t value) {
  const core::Network network = store.params().network;
  const core::Transaction& genesis_tx = core::genesis_block(network)->txs[0];
  core::Transaction tx;
  tx.inputs.push_back(core::OutPoint{{core::txid(genesis_tx)}, 0});
  for (size_t i = 0; i < count; ++i) tx.outputs.push_back(pay_test(value));

  const std::vector<core::TxOut> spent = {genesis_tx.outputs[0]};
  const crypto::Hash256 message = core::input_sighash(tx, store.genesis_hash(), 0, spent);
  core::MultisigWitness witness{.threshold = store.params().treasury_threshold,
                                .key_hashes = store.params().treasury_key_hashes,
                                .entries = {}};
  for (uint8_t index : {0, 1}) {
    const auto key = core::derive_dev_treasury_key(network, index);
    witness.entries.push_back({index, crypto::public_key_of(*key), sign(*key, message)});
  }
  tx.witnesses.push_back(std::move(witness));
  return tx;
}

core::Transaction signed_spend(const storage::ChainStore& store, std::span<const Coin> inputs,
                               std::vector<core::TxOut> outputs) {
  core::Transaction tx;
  std::vector<core::TxOut> spent;
  for (const Coin& coin : inputs) {
    tx.inputs.push_back(coin.point);
    spent.push_back(coin.out);
  }
  tx.outputs = std::move(outputs);
  const crypto::PublicKey public_key = crypto::public_key_of(test_key());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const crypto::Hash256 message =
        core::input_sighash(tx, store.genesis_hash(), static_cast<uint32_t>(i), spent);
    tx.witnesses.push_back(core::SingleWitness{public_key, sign(test_key(), message)});
  }
  return tx;
}

}  // namespace kzr::node::testing
