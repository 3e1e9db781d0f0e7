/*
 * Tests the context checks: header context, transaction inputs, block connection with its optional
 * parallel verifier, and the genesis output records. Most tests are tables in which each case
 * copies a valid base, applies one change, and compares the exact error or result. MapLookup
 * serves outputs from a map and counts its calls, which shows how far a check got before it
 * stopped. A ConnectError holds either a ConsensusError rejection or a LookupError storage
 * failure, and the tests keep the two apart. Signatures are real, made with test keys over
 * input_sighash messages.
 */
#include "kzr/consensus/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "kzr/consensus/structure.h"
#include "kzr/consensus/subsidy.h"
#include "kzr/core/params.h"

namespace kzr::consensus {
namespace {

using namespace test_fixture;
using CK = ConsensusError::Kind;
using core::Network;

// Returns null when the error is a storage failure instead of a rule violation.
const ConsensusError* consensus_error(const ConnectError& error) {
  return std::get_if<ConsensusError>(&error);
}

// Text for assertion messages: "success", the consensus debug form, or the lookup failure's text.
template <class T>
std::string describe(const std::expected<T, ConnectError>& result) {
  if (result) return "success";
  if (const auto* e = consensus_error(result.error())) return debug_consensus_error(*e);
  return "lookup failure: " + std::get<LookupError>(result.error()).text;
}

// ---------------------------------------------------------------------------------------------
// Header context

// A localnet parent at height 60 whose 61-entry window is spaced exactly by the target block
// time with bits 0x1e7fffff everywhere: the difficulty rule then requires 0x1e7fffff again, and
// the median time past of the last 11 entries is the time of the sixth from the end.
struct HeaderFixture {
  const core::NetworkParams& params = core::network_params(Network::Localnet);
  static constexpr uint64_t kStart = 1'796'083'200;
  static constexpr uint32_t kBits = 0x1e7fffff;
  HeaderContext ctx;
  uint64_t mtp = 0;

  // Window entries 0 to 60 have times kStart + i·T, where T is the target block time. The parent
  // is entry 60 and "now" is the parent's time. The last 11 entries are 50 to 60, so the median
  // time past is entry 55, kStart + 55·T.
  HeaderFixture() {
    for (uint64_t i = 0; i <= 60; ++i) {
      ctx.window.push_back({.time = kStart + i * params.target_block_time, .bits = kBits});
    }
    ctx.parent.height = 60;
    ctx.parent.time = ctx.window.back().time;
    ctx.parent.bits = kBits;
    ctx.parent_hash = core::block_hash(ctx.parent);
    ctx.now = ctx.parent.time;
    mtp = kStart + 55 * params.target_block_time;
  }

  // The earliest valid child: height 61 on the parent's hash, time one second past the median time
  // past.
  core::BlockHeader child() const {
    core::BlockHeader h;
    h.height = 61;
    h.prev_hash = ctx.parent_hash;
    h.time = mtp + 1;
    h.bits = kBits;
    return h;
  }
};

TEST(CheckHeaderContext, Rules) {
  const HeaderFixture f;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // 2^63 − 1, a clock far enough ahead that any realistic header time passes the future bound.
  constexpr uint64_t kReplayNow = (uint64_t{1} << 63) - 1;
  struct Case {
    std::string name;
    std::function<void(core::BlockHeader&, HeaderContext&)> change;
    std::optional<ConsensusError> error;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, std::nullopt},
      {"version 2", [](auto& h, auto&) { h.version = 2; }, ConsensusError::of(CK::BadVersion)},
      {"version 2 and wrong height",
       [](auto& h, auto&) {
         // Version and height are both wrong, yet BadVersion is expected, so the version rule is
         // judged first.
         h.version = 2;
         h.height = 3;
         ;
       },
       ConsensusError::of(CK::BadVersion)},
      {"wrong parent hash", [](auto& h, auto&) { h.prev_hash = hash_of(3); },
       ConsensusError::of(CK::BadHeight)},
      {"height parent + 2", [](auto& h, auto&) { h.height = 62; },
       ConsensusError::of(CK::BadHeight)},
      {"height of parent", [](auto& h, auto&) { h.height = 60; },
       ConsensusError::of(CK::BadHeight)},
      {"parent at the last height",
       [](auto& h, auto& ctx) {
         // The parent's height plus one would wrap to 0, and the child at height 0 must still be
         // refused.
         ctx.parent.height = kMax;
         h.height = 0;
         ;
       },
       ConsensusError::of(CK::BadHeight)},
      {"time = median time past", [&](auto& h, auto&) { h.time = f.mtp; },
       ConsensusError::of(CK::TimeTooOld)},
      {"time = median time past + 1", [&](auto& h, auto&) { h.time = f.mtp + 1; }, std::nullopt},
      {"time = now + 720", [](auto& h, auto& ctx) { h.time = ctx.now + 720; }, std::nullopt},
      {"time = now + 721", [](auto& h, auto& ctx) { h.time = ctx.now + 721; },
       ConsensusError::of(CK::TimeTooNew)},
      {"replay clock, far future",
       [](auto& h, auto& ctx) {
         ctx.now = kReplayNow;
         h.time = uint64_t{1} << 40;
         ;
       },
       std::nullopt},
      {"now + drift saturates",
       [](auto& h, auto& ctx) {
         // now + 720 would pass 2^64. The case passes only if that sum saturates rather than
         // wrapping to a small bound that would refuse the header.
         ctx.now = kMax - 100;
         h.time = kMax;
         ;
       },
       std::nullopt},
      {"bits differ", [](auto& h, auto&) { h.bits = 0x1f00ffff; },
       ConsensusError::bad_bits(0x1f00ffff, 0x1e7fffff)},
      // With the parent alone in the window the rule asks for the network's limit.
      {"young chain asks for the limit",
       [](auto& h, auto& ctx) {
         // Keeps only the last window entry, the parent.
         ctx.window.erase(ctx.window.begin(), ctx.window.end() - 1);
         // The median time past of a one-entry window is the parent's time, which equals now. now
         // + 1 is therefore just after it and well inside the drift.
         h.time = ctx.now + 1;
         h.bits = 0x207fffff;
       },
       std::nullopt},
      {"young chain, other bits",
       [](auto& h, auto& ctx) {
         ctx.window.erase(ctx.window.begin(), ctx.window.end() - 1);
         h.time = ctx.now + 1;
       },
       ConsensusError::bad_bits(0x1e7fffff, 0x207fffff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::BlockHeader header = f.child();
    // Each case works on its own copy of the context, so changes to the window or the clock do not
    // leak into later cases.
    HeaderContext ctx = f.ctx;
    c.change(header, ctx);
    const auto result = check_header_context(f.params, header, ctx);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << debug_consensus_error(result.error());
    } else {
      EXPECT_TRUE(result.has_value()) << debug_consensus_error(result.error());
    }
  }
}

// The same BadBits error renders in hex through fmt_consensus_error and in decimal through
// debug_consensus_error.
TEST(CheckHeaderContext, BadBitsText) {
  const HeaderFixture f;
  core::BlockHeader header = f.child();
  header.bits = 0x1f00ffff;
  const auto result = check_header_context(f.params, header, f.ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt_consensus_error(result.error()),
            "difficulty bits 0x1f00ffff differ from required 0x1e7fffff");
  EXPECT_EQ(debug_consensus_error(result.error()),
            "BadBits { got: 520159231, expected: 511705087 }");
}

// ---------------------------------------------------------------------------------------------
// Inputs without signature verification

struct InputsFixture {
  const core::NetworkParams& params = core::network_params(Network::Devnet);  // maturity 100
  const Hash256 chain_id = hash_of(77);
  const Lock lock = key_lock(filler_key());  // the lock the filler witness satisfies
  MapLookup utxos;

  // Outputs default to height 1, no coinbase flag and no locks. They are locked to the key that
  // the filler witness satisfies, so lock matching passes unless a case swaps the lock.
  UtxoEntry entry(uint64_t value, uint64_t height = 1, bool coinbase = false) const {
    return UtxoEntry{.out = pay(value, lock), .height = height, .coinbase = coinbase};
  }
  SpendContext at(uint64_t height, uint64_t time = 2'000'000'000) const {
    return SpendContext{.params = params, .chain_id = chain_id, .height = height, .time = time};
  }
};

// Checks the input rules with signature verification off. The fee is the input total minus the
// output value: 10 in and 7 out gives 3. Coinbase outputs from height 100 mature at spend height
// 200 and not at 199. Height and time locks count as reached when equal to the spend height or
// time. An input total of exactly MAX_SUPPLY is allowed, and one more is Overflow.
TEST(CheckTxInputs, RulesWithoutSignatures) {
  struct Case {
    std::string name;
    std::vector<UtxoEntry> entries;  // entries[i] is the output behind input i, if present
    std::vector<bool> present;       // empty: all present
    uint64_t output_value;
    uint64_t spend_height;
    uint64_t spend_time;
    std::optional<ConsensusError> error;
    // Checked only for successful cases.
    uint64_t fee = 0;
  };
  InputsFixture f;
  const Lock other_lock{.kind = LockKind::KeyHash, .hash = hash_of(5)};
  UtxoEntry foreign = f.entry(10);
  foreign.out.lock = other_lock;
  UtxoEntry height_locked = f.entry(10);
  height_locked.out.lock_height = 50;
  UtxoEntry time_locked = f.entry(10);
  time_locked.out.lock_time = 1'900'000'000;

  const std::vector<Case> cases = {
      {"plain spend", {f.entry(10)}, {}, 7, 5, 0, std::nullopt, 3},
      {"fee 0", {f.entry(10)}, {}, 10, 5, 0, std::nullopt, 0},
      {"outputs exceed inputs",
       {f.entry(10)},
       {},
       11,
       5,
       0,
       ConsensusError::of(CK::OutputsExceedInputs)},
      {"missing", {f.entry(10)}, {false}, 1, 5, 0, ConsensusError::missing_input(out_point(0))},
      {"coinbase at exactly maturity", {f.entry(10, 100, true)}, {}, 1, 200, 0, std::nullopt, 9},
      {"coinbase one block early",
       {f.entry(10, 100, true)},
       {},
       1,
       199,
       0,
       ConsensusError::of(CK::ImmatureCoinbase)},
      {"coinbase from a later height",
       {f.entry(10, 300, true)},
       {},
       1,
       200,
       0,
       ConsensusError::of(CK::ImmatureCoinbase)},
      {"not a coinbase, next block", {f.entry(10, 100, false)}, {}, 1, 101, 0, std::nullopt, 9},
      {"height lock reached", {height_locked}, {}, 1, 50, 0, std::nullopt, 9},
      {"height lock not reached", {height_locked}, {}, 1, 49, 0, ConsensusError::of(CK::Locked)},
      {"time lock reached", {time_locked}, {}, 1, 5, 1'900'000'000, std::nullopt, 9},
      {"time lock not reached",
       {time_locked},
       {},
       1,
       5,
       1'899'999'999,
       ConsensusError::of(CK::Locked)},
      {"input total of max supply",
       {f.entry(MAX_SUPPLY - 1), f.entry(1)},
       {},
       1,
       5,
       0,
       std::nullopt,
       MAX_SUPPLY - 1},
      {"input total of max supply + 1",
       {f.entry(MAX_SUPPLY), f.entry(1)},
       {},
       1,
       5,
       0,
       ConsensusError::of(CK::Overflow)},
      // The total is judged only after every input was looked up.
      {"max supply + 1, then a missing input",
       {f.entry(MAX_SUPPLY), f.entry(1), f.entry(1)},
       {true, true, false},
       1,
       5,
       0,
       ConsensusError::missing_input(out_point(2))},
      {"input sum carry",
       {f.entry(UINT64_MAX), f.entry(1)},
       {},
       1,
       5,
       0,
       ConsensusError::of(CK::Overflow)},
      {"witness for another lock", {foreign}, {}, 1, 5, 0, ConsensusError::of(CK::WrongWitness)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is shared across cases, so its map and its call counter are reset for each one.
    f.utxos.entries.clear();
    f.utxos.calls = 0;
    std::vector<OutPoint> inputs;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      inputs.push_back(out_point(i));
      // Outputs marked absent stay out of the map, so looking them up finds nothing.
      if (c.present.empty() || c.present[i]) f.utxos.entries[out_point(i)] = c.entries[i];
    }
    const Transaction tx = regular_tx(inputs, {pay(c.output_value)});
    // false turns off signature checks, so only the witness's match with each output's lock is
    // tested.
    const auto result =
        check_tx_inputs(tx, f.at(c.spend_height, c.spend_time), f.utxos.lookup(), false);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(std::get<ConsensusError>(result.error()), *c.error) << describe(result);
    } else {
      ASSERT_TRUE(result.has_value()) << describe(result);
      EXPECT_EQ(result->fee, c.fee);
      // On success the spent entries are returned in input order, identical to what the lookup
      // served.
      EXPECT_EQ(result->spent, c.entries);
    }
    if (c.name.starts_with("max supply + 1")) {
      // Three lookups for the case with inputs MAX_SUPPLY, 1 and an absent one. The third input is
      // still looked up after the running total has already exceeded MAX_SUPPLY, so the missing
      // input is reported rather than Overflow.
      EXPECT_EQ(f.utxos.calls, 3);
    }
  }
}

// Each malformed witness shape fails with the same TxError whether or not signatures are verified,
// and no output is looked up in either mode.
TEST(CheckTxInputs, UnsignedInputsAreRefusedWhoeverCalls) {
  InputsFixture f;
  f.utxos.entries[out_point(0)] = f.entry(10);
  f.utxos.entries[out_point(1)] = f.entry(10);
  struct Case {
    std::string name;
    Transaction tx;
    TxError error;
  };
  Transaction missing_witness = regular_tx({out_point(0), out_point(1)}, {pay(1)});
  missing_witness.witnesses.pop_back();
  Transaction no_witness = regular_tx({out_point(0)}, {pay(1)});
  no_witness.witnesses.clear();
  // The same 10-unit output listed twice could fund 15 units of outputs if each copy counted. It
  // must be refused as a duplicate instead.
  Transaction repeated = regular_tx({out_point(0), out_point(0)}, {pay(15)});
  Transaction empty_multisig = regular_tx({out_point(0)}, {pay(1)});
  empty_multisig.witnesses[0] = core::MultisigWitness{};
  const std::vector<Case> cases = {
      {"one witness for two inputs", missing_witness, {TxError::Kind::WitnessCount}},
      {"no witness", no_witness, {TxError::Kind::WitnessCount}},
      {"an input counted twice", repeated, {TxError::Kind::DuplicateInput}},
      {"multisig without signatures", empty_multisig, {TxError::Kind::BadMultisig}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.utxos.calls = 0;
    for (const bool verify : {false, true}) {
      const auto result = check_tx_inputs(c.tx, f.at(5), f.utxos.lookup(), verify);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(std::get<ConsensusError>(result.error()), ConsensusError::from_tx(c.error))
          << describe(result);
    }
    // The counter is reset once per case, so zero here covers both verify modes.
    EXPECT_EQ(f.utxos.calls, 0);
  }
}

// The public key still hashes to the lock, so the replaced witness passes with verify off. Only
// verify on checks the signature against the input's sighash.
TEST(CheckTxInputs, SignatureCheckedOnlyWhenAskedFor) {
  InputsFixture f;
  const crypto::SigningKey key = test_key(9);
  const Lock lock = key_lock(crypto::public_key_of(key));
  f.utxos.entries[out_point(0)] = UtxoEntry{.out = pay(10, lock), .height = 1};
  Transaction tx = regular_tx({out_point(0)}, {pay(4)});
  const std::vector<TxOut> spent = {pay(10, lock)};
  sign_single_inputs(tx, f.chain_id, spent, key);

  EXPECT_TRUE(check_tx_inputs(tx, f.at(5), f.utxos.lookup(), true).has_value());
  // The same key over another message: the lock matches, the signature does not.
  tx.witnesses[0] = single_witness(crypto::public_key_of(key), sign(key, hash_of(1)));
  EXPECT_TRUE(check_tx_inputs(tx, f.at(5), f.utxos.lookup(), false).has_value());
  const auto verified = check_tx_inputs(tx, f.at(5), f.utxos.lookup(), true);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(std::get<ConsensusError>(verified.error()), ConsensusError::of(CK::BadSignature));
}

// A failure of the caller's storage, as the chain database would carry it.
struct StoreFailure {
  int code;
};

// Fails for one outpoint and otherwise forwards to backing. backing is captured by reference and
// must outlive the returned lookup. The failing outpoint is answered without calling backing, so
// it does not count toward backing's calls.
UtxoLookup failing_at(MapLookup& backing, OutPoint failing) {
  return [&backing, failing](const OutPoint& op) -> LookupResult {
    if (op == failing) {
      return std::unexpected(
          LookupError{.text = "database: disk read failed", .error = StoreFailure{.code = 42}});
    }
    return backing.lookup()(op);
  };
}

// A storage failure must stay a LookupError with its text and payload intact. fmt_connect_error
// must print that text unchanged.
void expect_store_failure(const ConnectError& error) {
  const auto* failure = std::get_if<LookupError>(&error);
  ASSERT_NE(failure, nullptr) << "a storage failure was reported as a consensus rejection";
  EXPECT_EQ(failure->text, "database: disk read failed");
  EXPECT_EQ(fmt_connect_error(error), "database: disk read failed");
  const auto* store = std::any_cast<StoreFailure>(&failure->error);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->code, 42);
}

TEST(CheckTxInputs, LookupFailureIsReportedAsItself) {
  InputsFixture f;
  f.utxos.entries[out_point(0)] = f.entry(10);
  // The failing input would otherwise be missing, and a later input is missing as well.
  const Transaction tx = regular_tx({out_point(0), out_point(1), out_point(2)}, {pay(1)});
  // Input 0 is found through backing and input 1 fails in the wrapper. Input 2, which is absent,
  // is never reached, so exactly one call reaches backing.
  const auto result = check_tx_inputs(tx, f.at(5), failing_at(f.utxos, out_point(1)), true);
  ASSERT_FALSE(result.has_value());
  expect_store_failure(result.error());
  EXPECT_EQ(f.utxos.calls, 1);  // input 0 only: the failure stops the check
}

// ---------------------------------------------------------------------------------------------
// The development treasury's 2-of-3 policy, signed for real

struct TreasuryFixture {
  static constexpr uint64_t kFee = 1000;
  const core::NetworkParams& params = core::network_params(Network::Localnet);
  // The chain id used for signing is the hash of this network's genesis header.
  const Block& genesis = *core::genesis_block(Network::Localnet);
  const Hash256 chain_id = core::block_hash(genesis.header);
  std::vector<crypto::SigningKey> keys;
  MapLookup utxos;

  TreasuryFixture() {
    for (size_t i = 0; i < 3; ++i)
      keys.push_back(*core::derive_dev_treasury_key(Network::Localnet, i));
    // The genesis treasury outputs are the only outputs available to spend.
    for (const auto& [op, entry] : tx_output_entries(genesis)) utxos.entries[op] = entry;
  }

  // Tranche k is output k of the genesis block's first transaction.
  OutPoint tranche(uint32_t k) const {
    return OutPoint{.txid = {core::txid(genesis.txs[0])}, .vout = k};
  }
  const TxOut& tranche_out(uint32_t k) const { return genesis.txs[0].outputs[k]; }

  // The treasury policy with one signature over `message` per key index in `signers`.
  core::MultisigWitness witness(const std::vector<uint8_t>& signers, const Hash256& message,
                                uint8_t threshold = 2) const {
    core::MultisigWitness w;
    w.threshold = threshold;
    w.key_hashes = params.treasury_key_hashes;
    for (uint8_t i : signers) {
      w.entries.push_back({.index = i,
                           .public_key = crypto::public_key_of(keys[i]),
                           .signature = sign(keys[i], message)});
    }
    return w;
  }

  // Spends tranche 0 to a fresh key lock, paying kFee.
  Transaction spend_tranche0() const {
    // The single output is worth tranche 0 minus kFee, so the fee is exactly kFee. The caller
    // replaces the witness.
    Transaction tx =
        regular_tx({tranche(0)}, {pay(tranche_out(0).value - kFee, key_lock(filler_key()))});
    return tx;
  }

  Hash256 sighash(const Transaction& tx, const Hash256& chain, uint32_t index,
                  std::vector<TxOut> spent) const {
    return core::input_sighash(tx, chain, index, spent);
  }

  Block block_at_1(const Transaction& tx, uint64_t coinbase_value) const {
    Block block =
        make_block(1, {coinbase_tx(1, {pay(coinbase_value, key_lock(filler_key()))}), tx});
    block.header.prev_hash = chain_id;
    // The merkle root is recomputed over the block's own transactions so the header matches them.
    block.header.merkle_root = core::merkle_root(block.txs);
    return block;
  }

  SpendContext at(uint64_t height, uint64_t time) const {
    return SpendContext{.params = params, .chain_id = chain_id, .height = height, .time = time};
  }
};

TEST(TreasurySpend, TwoOfThreeConnects) {
  TreasuryFixture f;
  Transaction tx = f.spend_tranche0();
  // Keys 0 and 2 sign, in increasing order, over input 0's sighash. That meets the 2-of-3
  // threshold.
  tx.witnesses[0] = f.witness({0, 2}, f.sighash(tx, f.chain_id, 0, {f.tranche_out(0)}));
  const uint64_t subsidy = block_subsidy(1);
  // The coinbase claims exactly subsidy plus fee, the most it may. minted is then the full
  // subsidy.
  const Block block = f.block_at_1(tx, subsidy + TreasuryFixture::kFee);
  ASSERT_TRUE(check_block_structure(block).has_value());

  const auto delta = connect_block_utxo(block, f.utxos.lookup(), f.at(1, f.params.genesis_time));
  ASSERT_TRUE(delta.has_value()) << describe(delta);
  EXPECT_EQ(delta->fees, TreasuryFixture::kFee);
  EXPECT_EQ(delta->minted, subsidy);
  ASSERT_EQ(delta->spent.size(), 1u);
  EXPECT_EQ(delta->spent[0].first, f.tranche(0));
  EXPECT_EQ(delta->spent[0].second, f.utxos.entries.at(f.tranche(0)));
  ASSERT_EQ(delta->created.size(), 2u);
  // Created outputs list the coinbase's output first, then the spending transaction's output. Both
  // are recorded at height 1.
  EXPECT_EQ(delta->created[0],
            (UtxoRecord{OutPoint{.txid = {core::txid(block.txs[0])}, .vout = 0},
                        UtxoEntry{.out = block.txs[0].outputs[0], .height = 1, .coinbase = true}}));
  EXPECT_EQ(delta->created[1],
            (UtxoRecord{OutPoint{.txid = {core::txid(tx)}, .vout = 0},
                        UtxoEntry{.out = tx.outputs[0], .height = 1, .coinbase = false}}));
}

TEST(TreasurySpend, RefusedSpends) {
  TreasuryFixture f;
  const Transaction base = f.spend_tranche0();
  const Hash256 message = f.sighash(base, f.chain_id, 0, {f.tranche_out(0)});
  const core::Block& devnet_genesis = *core::genesis_block(Network::Devnet);
  const Hash256 devnet_message =
      f.sighash(base, core::block_hash(devnet_genesis.header), 0, {f.tranche_out(0)});
  struct Case {
    std::string name;
    core::MultisigWitness witness;
    ConsensusError error;
  };
  const std::vector<Case> cases = {
      {"one signature under the 2-of-3 policy", f.witness({1}, message),
       ConsensusError::from_tx({TxError::Kind::BadMultisig})},
      {"one signature claiming a 1-of-3 policy", f.witness({1}, message, 1),
       ConsensusError::of(CK::WrongWitness)},
      {"signed for another network", f.witness({0, 1}, devnet_message),
       ConsensusError::of(CK::BadSignature)},
      {"one good and one foreign signature",
       [&] {
         auto w = f.witness({0, 1}, message);
         w.entries[1].signature = sign(f.keys[1], devnet_message);
         return w;
       }(),
       ConsensusError::of(CK::BadSignature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = base;
    tx.witnesses[0] = c.witness;
    const Block block = f.block_at_1(tx, block_subsidy(1) + TreasuryFixture::kFee);
    // Computed for every case, but asserted only where the expected error is structural.
    const auto structure = check_block_structure(block);
    // connect_block_utxo reports the structural multisig error itself, with the same value the
    // structure check gives.
    const auto delta = connect_block_utxo(block, f.utxos.lookup(), f.at(1, f.params.genesis_time));
    ASSERT_FALSE(delta.has_value());
    EXPECT_EQ(std::get<ConsensusError>(delta.error()), c.error) << describe(delta);
    // The structure check refuses the malformed policy first when the caller runs it.
    if (c.error.kind == CK::Tx) {
      ASSERT_FALSE(structure.has_value());
      EXPECT_EQ(structure.error(), c.error);
    }
  }
}

TEST(TreasurySpend, SignatureOverAnotherInputIsRefused) {
  TreasuryFixture f;
  // Tranches 0 and 1, both spendable once tranche 1's height and time locks are reached.
  Transaction tx = regular_tx({f.tranche(0), f.tranche(1)}, {pay(1000, key_lock(filler_key()))});
  const std::vector<TxOut> spent = {f.tranche_out(0), f.tranche_out(1)};
  const auto w0 = f.witness({0, 1}, f.sighash(tx, f.chain_id, 0, spent));
  const auto w1 = f.witness({1, 2}, f.sighash(tx, f.chain_id, 1, spent));
  // The spend happens exactly at tranche 1's lock height and lock time, the first point at which
  // it is reached.
  const SpendContext spend = f.at(f.tranche_out(1).lock_height, f.tranche_out(1).lock_time);

  tx.witnesses = {w0, w1};
  const auto good = check_tx_inputs(tx, spend, f.utxos.lookup(), true);
  ASSERT_TRUE(good.has_value()) << describe(good);
  // 1000 is paid out of tranches 0 and 1. The expected fee treats the two tranches as equal in
  // value.
  EXPECT_EQ(good->fee, 2 * f.tranche_out(0).value - 1000);

  // Both witnesses satisfy the same policy, so the locks still match, but each signature is over
  // the other input's sighash. The sighash depends on the input index.
  tx.witnesses = {w1, w0};
  const auto swapped = check_tx_inputs(tx, spend, f.utxos.lookup(), true);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(std::get<ConsensusError>(swapped.error()), ConsensusError::of(CK::BadSignature));

  // One block earlier tranche 1 is still locked.
  tx.witnesses = {w0, w1};
  const auto early =
      check_tx_inputs(tx, f.at(spend.height - 1, spend.time), f.utxos.lookup(), true);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(std::get<ConsensusError>(early.error()), ConsensusError::of(CK::Locked));
}

// ---------------------------------------------------------------------------------------------
// Block connect with single-key spends

// Outputs X and Y locked to one test key; transaction A spends X into two outputs, B spends A's
// first output. All signatures are real.
struct ConnectFixture {
  static constexpr uint64_t kHeight = 10;
  const core::NetworkParams& params = core::network_params(Network::Devnet);
  const Hash256 chain_id = hash_of(1234);
  const crypto::SigningKey key = test_key(21);
  const Lock lock = key_lock(crypto::public_key_of(key));
  MapLookup utxos;
  Transaction a, b, c;  // c spends X again

  // X is out_point(100), worth 1000; Y is out_point(101), worth 500. A turns 1000 into 600 + 300,
  // a fee of 100. B turns A's 600 into 550, a fee of 50. C spends X again for 10.
  ConnectFixture() {
    utxos.entries[out_point(100)] = UtxoEntry{.out = pay(1000, lock), .height = 3};
    utxos.entries[out_point(101)] = UtxoEntry{.out = pay(500, lock), .height = 4};
    a = regular_tx({out_point(100)}, {pay(600, lock), pay(300, lock)});  // fee 100
    sign_single_inputs(a, chain_id, std::vector<TxOut>{pay(1000, lock)}, key);
    b = regular_tx({OutPoint{.txid = {core::txid(a)}, .vout = 0}}, {pay(550, lock)});  // fee 50
    sign_single_inputs(b, chain_id, std::vector<TxOut>{pay(600, lock)}, key);
    c = regular_tx({out_point(100)}, {pay(10, lock)});
    sign_single_inputs(c, chain_id, std::vector<TxOut>{pay(1000, lock)}, key);
  }

  Block block(std::vector<Transaction> txs, uint64_t coinbase_value) const {
    // The coinbase is placed at the front with height kHeight, matching the block's height.
    txs.insert(txs.begin(), coinbase_tx(kHeight, {pay(coinbase_value, lock)}));
    return make_block(kHeight, std::move(txs));
  }

  SpendContext spend() const {
    return SpendContext{.params = params, .chain_id = chain_id, .height = kHeight, .time = 1};
  }
};

TEST(ConnectBlock, SpendInsideTheBlockIsInNeitherList) {
  ConnectFixture f;
  const uint64_t subsidy = block_subsidy(ConnectFixture::kHeight);
  const Block block = f.block({f.a, f.b}, subsidy + 150);
  const auto delta = connect_block_utxo(block, f.utxos.lookup(), f.spend());
  ASSERT_TRUE(delta.has_value()) << describe(delta);
  // A's first output is created and spent inside the block. It appears in neither list, and the
  // spent list holds only X.
  EXPECT_EQ(delta->fees, 150u);
  EXPECT_EQ(delta->minted, subsidy);
  ASSERT_EQ(delta->spent.size(), 1u);
  EXPECT_EQ(delta->spent[0].first, out_point(100));

  const Hash256 a_id = core::txid(f.a);
  const Hash256 b_id = core::txid(f.b);
  std::vector<UtxoRecord> expected = {
      {OutPoint{.txid = {core::txid(block.txs[0])}, .vout = 0},
       UtxoEntry{
           .out = block.txs[0].outputs[0], .height = ConnectFixture::kHeight, .coinbase = true}},
      {OutPoint{.txid = {a_id}, .vout = 1},
       UtxoEntry{.out = f.a.outputs[1], .height = ConnectFixture::kHeight}},
      {OutPoint{.txid = {b_id}, .vout = 0},
       UtxoEntry{.out = f.b.outputs[0], .height = ConnectFixture::kHeight}},
  };
  // After the coinbase, by txid bytes.
  if (b_id < a_id) std::swap(expected[1], expected[2]);
  EXPECT_EQ(delta->created, expected);
  // Only X came from the lookup.
  EXPECT_EQ(f.utxos.calls, 1);  // A's output came from the block itself
}

TEST(ConnectBlock, Refusals) {
  ConnectFixture f;
  const uint64_t subsidy = block_subsidy(ConnectFixture::kHeight);
  const OutPoint a0{.txid = {core::txid(f.a)}, .vout = 0};
  struct Case {
    std::string name;
    Block block;
    ConsensusError error;
  };
  const std::vector<Case> cases = {
      {"spend before creation", f.block({f.b, f.a}, subsidy), ConsensusError::missing_input(a0)},
      {"double spend", f.block({f.a, f.c}, subsidy), ConsensusError::of(CK::DoubleSpendInBlock)},
      {"coinbase claims subsidy + fees + 1", f.block({f.a, f.b}, subsidy + 151),
       ConsensusError::excessive_coinbase(subsidy + 151, subsidy, 150)},
      {"empty block", Block{}, ConsensusError::of(CK::EmptyBlock)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto delta = connect_block_utxo(c.block, f.utxos.lookup(), f.spend());
    ASSERT_FALSE(delta.has_value());
    EXPECT_EQ(std::get<ConsensusError>(delta.error()), c.error) << describe(delta);
  }
  const auto excessive =
      connect_block_utxo(f.block({f.a}, subsidy + 101), f.utxos.lookup(), f.spend());
  ASSERT_FALSE(excessive.has_value());
  EXPECT_EQ(fmt_connect_error(excessive.error()),
            "coinbase claims " + std::to_string(subsidy + 101) + " > subsidy " +
                std::to_string(subsidy) + " + fees 100");
}

// minted is the coinbase value minus the fees, floored at zero. The coinbase may claim less than
// it is allowed: with fees of 150, a claim of 149 mints 0 and a claim of subsidy + 149 mints
// subsidy − 1.
TEST(ConnectBlock, MintsOnlyNewCoins) {
  ConnectFixture f;
  const uint64_t subsidy = block_subsidy(ConnectFixture::kHeight);
  struct Case {
    uint64_t coinbase_value;
    uint64_t minted;
  };
  // Fees are 150.
  for (const auto& c : std::vector<Case>{
           {subsidy + 150, subsidy}, {subsidy + 149, subsidy - 1}, {150, 0}, {149, 0}, {1, 0}}) {
    SCOPED_TRACE(c.coinbase_value);
    const auto delta =
        connect_block_utxo(f.block({f.a, f.b}, c.coinbase_value), f.utxos.lookup(), f.spend());
    ASSERT_TRUE(delta.has_value()) << describe(delta);
    EXPECT_EQ(delta->minted, c.minted);
  }
}

TEST(ConnectBlock, LookupFailureIsReportedAsItself) {
  ConnectFixture f;
  // A connects first; the failure meets the next transaction's input, which spends Y.
  Transaction d = regular_tx({out_point(101)}, {pay(400, f.lock)});
  sign_single_inputs(d, f.chain_id, std::vector<TxOut>{pay(500, f.lock)}, f.key);
  // The coinbase claim of 1 is far below the limit, so only the storage failure can stop the
  // block.
  const Block block = f.block({f.a, d}, 1);
  const auto delta = connect_block_utxo(block, failing_at(f.utxos, out_point(101)), f.spend());
  ASSERT_FALSE(delta.has_value());
  expect_store_failure(delta.error());
}

// ---------------------------------------------------------------------------------------------
// Parallel signature verification gives the serial result

// Runs the jobs on three threads, each taking every third index from the end.
void three_threads(size_t count, const std::function<void(size_t)>& job) {
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = count; i-- > 0;) {
        if (i % 3 == t) job(i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Outcomes match when both succeed with equal spent, created, fees and minted, or both fail with
// the same ConnectError alternative. Consensus errors must be equal, and lookup failures must
// format to the same text.
bool same_outcome(const std::expected<UtxoDelta, ConnectError>& a,
                  const std::expected<UtxoDelta, ConnectError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) {
    return a->spent == b->spent && a->created == b->created && a->fees == b->fees &&
           a->minted == b->minted;
  }
  if (a.error().index() != b.error().index()) return false;
  if (const auto* e = consensus_error(a.error())) return *e == std::get<ConsensusError>(b.error());
  return fmt_connect_error(a.error()) == fmt_connect_error(b.error());
}

// Five transactions over single-key and 2-of-2 outputs, one spending another's output, signed
// for real; each trial breaks up to three things at random places.
TEST(ConnectBlockParallel, SameResultAsSerial) {
  const uint32_t seed = static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
  // The seed is printed so a failing trial can be rerun.
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);

  const auto& params = core::network_params(Network::Devnet);
  const Hash256 chain_id = hash_of(4321);
  const std::vector<crypto::SigningKey> keys = [] {
    std::vector<crypto::SigningKey> k;
    for (uint8_t i = 30; i < 32; ++i) k.push_back(test_key(i));
    return k;
  }();
  const crypto::PublicKey pk0 = crypto::public_key_of(keys[0]);
  const crypto::PublicKey pk1 = crypto::public_key_of(keys[1]);
  const Lock single = key_lock(pk0);
  const std::vector<Hash256> pair = {core::pubkey_hash(pk0), core::pubkey_hash(pk1)};
  // A 2-of-2 multisig lock over the two test keys.
  const Lock both{.kind = LockKind::Multisig, .hash = core::multisig_policy_hash(2, pair)};

  std::map<OutPoint, UtxoEntry> utxos;
  std::vector<Transaction> txs;
  uint64_t n = 500;
  for (size_t t = 0; t < 5; ++t) {
    std::vector<OutPoint> inputs;
    std::vector<TxOut> spent;
    // The five transactions have 1, 2, 3, 1 and 2 funded inputs. Each input is a fresh outpoint
    // worth 1000, numbered from 500 up.
    const size_t count = 1 + t % 3;
    for (size_t i = 0; i < count; ++i) {
      // Only the first input of the third transaction uses the 2-of-2 lock.
      const Lock lock = (t == 2 && i == 0) ? both : single;
      inputs.push_back(out_point(n++));
      spent.push_back(pay(1000, lock));
      utxos[inputs.back()] = UtxoEntry{.out = spent.back(), .height = 1};
    }
    if (t == 4) {  // also spends the first transaction's output
      // Transaction 0 comes earlier in the block, so this output is found inside the block rather
      // than through the lookup.
      inputs.push_back(OutPoint{.txid = {core::txid(txs[0])}, .vout = 0});
      spent.push_back(txs[0].outputs[0]);
    }
    Transaction tx = regular_tx(inputs, {pay(900 * count, single)});
    for (size_t k = 0; k < inputs.size(); ++k) {
      // The message covers every output the transaction spends, including the one taken from
      // transaction 0.
      const Hash256 message = core::input_sighash(tx, chain_id, static_cast<uint32_t>(k), spent);
      if (spent[k].lock == both) {
        core::MultisigWitness w;
        w.threshold = 2;
        w.key_hashes = pair;
        w.entries = {{.index = 0, .public_key = pk0, .signature = sign(keys[0], message)},
                     {.index = 1, .public_key = pk1, .signature = sign(keys[1], message)}};
        tx.witnesses[k] = w;
      } else {
        tx.witnesses[k] = single_witness(pk0, sign(keys[0], message));
      }
    }
    txs.push_back(tx);
  }
  // A genuine signature by key 0, over an unrelated message.
  const crypto::Signature foreign = sign(keys[0], hash_of(999));
  const SpendContext spend{.params = params, .chain_id = chain_id, .height = 50, .time = 1};
  const uint64_t allowed = block_subsidy(50) + 100 * 9;

  int failures_seen = 0;
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<Transaction> block_txs = txs;
    std::map<OutPoint, UtxoEntry> view = utxos;
    std::optional<OutPoint> failing;
    uint64_t coinbase_value = allowed;
    // Each trial applies 0 to 3 changes.
    const int mutations = static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
      // Picks transaction 1 to 4 of the list before the coinbase is added, so transaction 0 is
      // never changed.
      Transaction& tx = block_txs[1 + rng() % 4];
      const size_t k = rng() % tx.inputs.size();
      // The in-block input of transaction 4 is not in view. Changes 1 to 3 leave it alone.
      auto entry = view.find(tx.inputs[k]);
      switch (rng() % 6) {
        case 0:  // a signature over something else
          if (auto* w = std::get_if<core::SingleWitness>(&tx.witnesses[k])) {
            w->signature = foreign;
          } else {
            std::get<core::MultisigWitness>(tx.witnesses[k]).entries[1].signature = foreign;
          }
          break;
        case 1:
          if (entry != view.end()) view.erase(entry);
          break;
        case 2:
          if (entry != view.end()) entry->second.out.lock.hash = hash_of(1);
          break;
        case 3:
          // Spend height is 50. A lock height of 51 is not yet reached.
          if (entry != view.end()) entry->second.out.lock_height = 51;
          break;
        case 4:
          failing = tx.inputs[k];
          break;
        case 5:
          coinbase_value = allowed + 1;
          break;
      }
    }
    block_txs.insert(block_txs.begin(), coinbase_tx(50, {pay(coinbase_value, single)}));
    const Block block = make_block(50, block_txs);
    MapLookup backing{.entries = view};
    // The lookup fails for one outpoint when change 4 was picked. backing lives to the end of this
    // iteration, longer than both connect calls.
    const UtxoLookup lookup = failing ? failing_at(backing, *failing) : backing.lookup();

    const auto serial = connect_block_utxo(block, lookup, spend);
    // The same block and lookup, with the verification jobs run through three_threads. Any outcome
    // must equal the serial one.
    const auto parallel = connect_block_utxo(block, lookup, spend, three_threads);
    EXPECT_TRUE(same_outcome(serial, parallel))
        << "serial: " << describe(serial) << ", parallel: " << describe(parallel);
    if (mutations == 0) {
      EXPECT_TRUE(serial.has_value()) << describe(serial);
    }
    failures_seen += serial.has_value() ? 0 : 1;
  }
  // At least one of the 24 trials must fail, so the comparison covered failing blocks as well as
  // passing ones.
  EXPECT_GT(failures_seen, 0);
}

TEST(ConnectBlockParallel, VerificationNotRunIsAFailure) {
  ConnectFixture f;
  const Block block = f.block({f.a, f.b}, 1);
  // A runner that never calls the jobs leaves the signatures unchecked. That must count as
  // BadSignature, not as success.
  const auto skipped = connect_block_utxo(block, f.utxos.lookup(), f.spend(),
                                          [](size_t, const std::function<void(size_t)>&) {});
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(std::get<ConsensusError>(skipped.error()), ConsensusError::of(CK::BadSignature));
  EXPECT_TRUE(connect_block_utxo(block, f.utxos.lookup(), f.spend(), three_threads).has_value());
}

// The devnet genesis block has four treasury outputs. Each is recorded at height 0 without the
// coinbase flag, and together they sum to GENESIS_TREASURY_TOTAL.
TEST(TxOutputEntries, GenesisTreasury) {
  const Block& genesis = *core::genesis_block(Network::Devnet);
  const auto records = tx_output_entries(genesis);
  ASSERT_EQ(records.size(), 4u);
  uint64_t total = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(records[k].first, (OutPoint{.txid = {core::txid(genesis.txs[0])}, .vout = k}));
    EXPECT_EQ(records[k].second,
              (UtxoEntry{.out = genesis.txs[0].outputs[k], .height = 0, .coinbase = false}));
    total += records[k].second.out.value;
  }
  EXPECT_EQ(total, GENESIS_TREASURY_TOTAL);
}

TEST(TxOutputEntriesDeathTest, BlockWithoutTransactionsIsFatal) {
  // An empty block ends the process, with a message that contains "without transactions".
  EXPECT_DEATH((void)tx_output_entries(Block{}), "without transactions");
}

}  // namespace
}  // namespace kzr::consensus
