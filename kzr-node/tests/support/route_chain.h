// The deterministic chain that the HTTP route tests read, built once per build tree and copied
// by every test that uses it.
//
// A localnet chain of 13 blocks above genesis, the same bytes on every run and machine (keys from
// fixed seeds, ML-DSA signatures with 32 zero bytes of randomness, nonces searched from 0, fixed
// times and coinbase tags):
//   - blocks 1 to 12 at genesis time + 10 s × height; block 13, the tip, at genesis time + 90 s,
//     30 s before its parent yet above its median time past (genesis time + 80 s);
//   - every coinbase pays key A exactly the subsidy plus the block's fees; the tag of block h is
//     "kzr test chain {h}", block 13's ends in two ill-formed UTF-8 parts and "!";
//   - block 12 holds `spend` (block 1's coinbase to key B twice, the change back to A) and
//     `fan_out` (block 2's coinbase into 150 outputs to key C; outputs 0 to 3 carry locks at the
//     boundaries seen from the tip: lock time = median time past, lock time one above, lock
//     height = tip + 1, lock height one above);
//   - a side block at height 12 on block 11 holding its own coinbase and `spend` again;
//   - two pending transactions, not in any block and not in the template's pool: `pending[0]`
//     spends both B outputs of `spend` into two outputs to B, `pending[1]` spends the first of
//     those into one output to C. Tests submit them to their own node after the copy.
//
// The template is a directory in the build tree (`route_chain_template_dir`): the node data
// directory `node/` (`chain.vost`, a fixed `node_identity.key` and `admin.token`), the pending
// transactions and a manifest of the hashes. The CTest fixture test `kzr_node_route_chain`
// rebuilds it before the tests that need it run; a test binary run by hand builds it on first use
// when it is missing. Copies are private: tests may change them freely.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kzr/core/tx.h"
#include "kzr/crypto/hash.h"
#include "kzr/crypto/signature.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {

namespace route_chain {
inline constexpr uint64_t kTipHeight = 13;
inline constexpr uint64_t kSpendFee = 100'000;
inline constexpr uint64_t kFanOutFee = 500'000;
inline constexpr uint64_t kFanOutCount = 150;
inline constexpr uint64_t kFanOutValue = 15'930'000;  // each output to C
inline constexpr std::array<uint64_t, 2> kSpendToB = {500'000'000, 300'000'000};
inline constexpr uint64_t kPendingFee0 = 20'000;
inline constexpr uint64_t kPendingFee1 = 10'000;
inline constexpr std::string_view kAdminToken =
    "7a9c1e5b3d2f4a6c8e0b1d3f5a7c9e2b4d6f8a0c1e3b5d7f9a2c4e6b8d0f1a3c";
}  // namespace route_chain

// The three keys of the chain and their addresses on localnet.
[[nodiscard]] const crypto::SigningKey& route_key_a();
[[nodiscard]] const crypto::SigningKey& route_key_b();
[[nodiscard]] const crypto::SigningKey& route_key_c();
[[nodiscard]] core::Lock route_lock(const crypto::SigningKey& key);
[[nodiscard]] std::string route_address(const crypto::SigningKey& key);

// The hashes a test names in its requests, as the manifest holds them.
struct RouteChainFacts {
  std::vector<crypto::Hash256> main_blocks;  // by height, 0 to the tip
  std::vector<crypto::Hash256> coinbases;    // txids by height, genesis transaction at 0
  crypto::Hash256 side_block;
  crypto::Hash256 side_coinbase;
  crypto::Hash256 spend;
  crypto::Hash256 fan_out;
  std::array<crypto::Hash256, 2> pending;
};

// Builds the template into `dir` (replaced whole when it exists). Returns false, with a test
// failure recorded, when any step fails.
bool build_route_chain(const std::filesystem::path& dir);

// Where the template lives in this build tree.
[[nodiscard]] std::filesystem::path route_chain_template_dir();

// A private copy of the template in a temporary directory.
class RouteChainCopy {
 public:
  RouteChainCopy();

  // The node data directory of the copy.
  [[nodiscard]] std::filesystem::path data_dir() const { return dir_.path() / "node"; }
  [[nodiscard]] const std::vector<core::Transaction>& pending() const { return pending_; }
  [[nodiscard]] const RouteChainFacts& facts() const { return facts_; }

 private:
  TempDir dir_;
  std::vector<core::Transaction> pending_;
  RouteChainFacts facts_;
};

}  // namespace kzr::node::testing
