/*
 * Implements the node tests' chain helpers. A temporary directory is made unique by `mkdtemp` and
 * removed recursively when destroyed. TestChain opens its store inside that directory and builds
 * blocks on it. The key, lock and payment helpers all derive from one cached signing key.
 * `damage_header_record` reopens a closed chain file directly to overwrite a header record.
 */
#include "support/chain_fixture.h"

#include <stdlib.h>

#include <cstdlib>

#include "kzr/storage/records.h"
#include "vost/database.h"
#include "vost/file_backend.h"

namespace kzr::node::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kzr-node-XXXXXX").string();
  // `mkdtemp` rewrites the trailing XXXXXX in place, so it needs the string's writable buffer. If
  // it fails, there is no directory to run in and the process aborts.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// This relies on the header declaring `dir_`, then `store_`, then `builder_`: the directory exists
// before the store opens in it, and the builder receives an already-open store.
TestChain::TestChain()
    : store_(storage::testing::open_test_store(dir_.path() / "chain.vost")), builder_(*store_) {}

const crypto::SigningKey& test_key() {
  // A function-local static, so the key is derived once and every caller shares the same key.
  static const crypto::SigningKey key = storage::testing::test_key(0x5a);
  return key;
}

core::Lock test_lock() { return storage::testing::key_lock(test_key()); }

core::TxOut pay_test(uint64_t value) { return core::TxOut{.value = value, .lock = test_lock()}; }

std::vector<Spendable> coins_of(const core::Transaction& tx) {
  std::vector<Spendable> coins;
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    coins.push_back(storage::testing::output_of(tx, static_cast<uint32_t>(i)));
  }
  return coins;
}

core::Transaction fan_out(size_t count, uint64_t value) {
  // Every output is a copy of the same payment to the test key.
  return storage::testing::spend_treasury(std::vector<core::TxOut>(count, pay_test(value)));
}

core::Transaction signed_spend(std::span<const Spendable> inputs,
                               std::vector<core::TxOut> outputs) {
  return storage::testing::spend(std::vector<Spendable>(inputs.begin(), inputs.end()),
                                 std::move(outputs), test_key());
}

bool damage_header_record(const std::filesystem::path& chain_file, const crypto::Hash256& hash) {
  auto backend = vost::FileBackend::open(chain_file, false);
  if (!backend) return false;
  vost::DatabaseOptions options;
  options.backend = std::move(*backend);
  auto db = vost::Database::open(std::move(options));
  if (!db) return false;
  // Each step returns false on failure before anything is committed; only a successful `commit`
  // makes the overwrite stick.
  auto txn = db->begin_write();
  if (!txn) return false;
  {
    auto headers = txn->open_table<vost::BytesKey>(storage::tables::headers);
    if (!headers) return false;
    // Three bytes that cannot decode as a header, stored under the block's own hash key.
    const std::vector<uint8_t> garbage{1, 2, 3};
    if (!headers->insert(hash.span(), garbage)) return false;
  }
  return txn->commit().has_value();
}

}  // namespace kzr::node::testing
