/*
 * Builds a fixed localnet chain directory for tests and loads copies of it. Eleven empty blocks
 * are followed by block 12, which carries a spend and a fan-out, a competing side block 12 that
 * carries only the spend, and block 13 on top. Two chained transactions are left unmined and
 * written to a length-prefixed file. The hashes go into a JSON manifest next to a node identity
 * key and an admin token. `build_route_chain` builds into a per-process scratch directory and
 * renames it into place. `RouteChainCopy` copies that template into its own directory, building it
 * first if no manifest exists, then reads the manifest and pending file back.
 */
#include "support/route_chain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kzr/consensus/subsidy.h"
#include "kzr/core/address.h"
#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/crypto/fatal.h"
#include "kzr/node/files.h"
#include "kzr/node/saved_mempool.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"

namespace kzr::node::testing {

namespace {

namespace fs = std::filesystem;
using crypto::Hash256;
using storage::testing::output_of;
using storage::testing::Spendable;

constexpr core::Network kNetwork = core::Network::Localnet;
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kPendingFile = "pending.txs";

const core::NetworkParams& params() { return core::network_params(kNetwork); }

// An output spendable by `key` alone, through the lock `route_lock` derives from it.
core::TxOut paying(const crypto::SigningKey& key, uint64_t value) {
  return core::TxOut{.value = value, .lock = route_lock(key)};
}

// Every input of `key`'s outputs signed with zero randomness, so the bytes never change.
core::Transaction signed_tx(const std::vector<Spendable>& inputs, std::vector<core::TxOut> outputs,
                            const crypto::SigningKey& key, const Hash256& chain_id) {
  // Every input must belong to `key`, since each input gets `key`'s public key and signature.
  core::Transaction tx;
  std::vector<core::TxOut> spent;
  for (const Spendable& input : inputs) {
    tx.inputs.push_back(input.out_point);
    spent.push_back(input.out);
  }
  tx.outputs = std::move(outputs);
  const std::array<uint8_t, 32> zero_rnd{};
  const auto context =
      std::span(reinterpret_cast<const uint8_t*>(core::TX_SIGNATURE_CONTEXT.data()),
                core::TX_SIGNATURE_CONTEXT.size());
  for (uint32_t i = 0; i < tx.inputs.size(); ++i) {
    const Hash256 message = core::input_sighash(tx, chain_id, i, spent);
    auto signature = crypto::sign_message_with_rnd(key, message.span(), context, zero_rnd);
    // An unsigned input would make a transaction the chain rejects, so a signing failure goes to
    // `fatal_error` instead.
    if (!signature) crypto::fatal_error("route chain signature");
    // One witness per input, pushed in input order, so witness i matches input i.
    tx.witnesses.push_back(
        core::SingleWitness{.public_key = crypto::public_key_of(key), .signature = *signature});
  }
  return tx;
}

class Writer {
 public:
  // `store_` is kept for `next_block_context`; `miner_` mines and submits on the same store.
  explicit Writer(storage::ChainStore& store) : store_(store), miner_(store) {}

  // A mined block on `parent` whose coinbase, tagged `tag`, pays A the subsidy plus `fees`.
  core::Block block(const Hash256& parent, uint64_t height, uint64_t time, uint32_t bits,
                    std::string_view tag, uint64_t fees, std::vector<core::Transaction> txs) {
    core::Transaction coinbase;
    coinbase.kind = core::TxKind::Coinbase;
    coinbase.height = height;
    // The tag makes coinbases at the same height differ. Main and side block 12 share parent, time
    // and bits but still get different coinbase txids and block hashes.
    coinbase.extra.assign(tag.begin(), tag.end());
    coinbase.outputs = {paying(route_key_a(), consensus::block_subsidy(height) + fees)};
    core::Block block;
    block.txs.push_back(std::move(coinbase));
    for (core::Transaction& tx : txs) block.txs.push_back(std::move(tx));
    block.header.version = 1;
    block.header.height = height;
    block.header.prev_hash = parent;
    // The merkle root and every header field are set before mining, since changing the header
    // afterwards changes the hash that mining searched for.
    block.header.merkle_root = core::merkle_root(block.txs);
    block.header.time = time;
    block.header.bits = bits;
    miner_.mine(block);
    return block;
  }

  // Fails the test both on a store error and when the block lands differently than expected, for
  // example on a side chain instead of becoming the tip.
  bool submit(const core::Block& block, storage::AcceptOutcome::Kind expected) {
    const auto outcome = miner_.submit(block);
    if (!outcome) {
      ADD_FAILURE() << storage::store_error_fmt(outcome.error());
      return false;
    }
    if (outcome->kind != expected) {
      ADD_FAILURE() << "block " << block.header.height << ": "
                    << storage::debug_accept_outcome(*outcome);
      return false;
    }
    return true;
  }

  // The bits the next block on the tip needs.
  uint32_t next_bits() {
    const auto context = storage::next_block_context(store_);
    if (!context) {
      ADD_FAILURE() << storage::store_error_fmt(context.error());
      return 0;
    }
    return context->bits;
  }

 private:
  storage::ChainStore& store_;
  storage::testing::ChainBuilder miner_;
};

// For example "kzr test chain 5" for height 5.
std::string tag_of(uint64_t height) { return "kzr test chain " + std::to_string(height); }

nlohmann::json hex_list(const std::vector<Hash256>& hashes) {
  nlohmann::json list = nlohmann::json::array();
  for (const Hash256& hash : hashes) list.push_back(hash.to_hex());
  return list;
}

// `trunc` replaces an existing file. Closing before the check makes flush errors show up in the
// stream state.
bool write_bytes(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
  return static_cast<bool>(out);
}

bool write_text(const fs::path& path, std::string_view text) {
  return write_bytes(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Builds the chain and its files into the empty directory `dir`.
bool build_into(const fs::path& dir) {
  const fs::path node_dir = dir / "node";
  fs::create_directories(node_dir);
  RouteChainFacts facts;
  std::vector<core::Transaction> pending;
  {
    auto opened = storage::open_chain_store(node_dir / "chain.vost", kNetwork,
                                            storage::testing::shared_randomx_cache());
    if (!opened) {
      ADD_FAILURE() << storage::store_error_fmt(opened.error());
      return false;
    }
    storage::ChainStore& store = **opened;
    const Hash256 chain_id = store.genesis_hash();
    const uint64_t genesis_time = params().genesis_time;
    Writer writer(store);
    // Starting with genesis makes `main[h]` the block at height h.
    std::vector<core::Block> main = {*core::genesis_block(kNetwork)};
    const auto extend = [&](core::Block block) {
      if (!writer.submit(block, storage::AcceptOutcome::Kind::NewTip)) return false;
      main.push_back(std::move(block));
      return true;
    };

    // Block h is dated genesis + 10·h, so block 11 is at genesis + 110. The bits are read from the
    // tip before each block.
    for (uint64_t height = 1; height <= 11; ++height) {
      if (!extend(writer.block(core::block_hash(main.back().header), height,
                               genesis_time + 10 * height, writer.next_bits(), tag_of(height), 0,
                               {}))) {
        return false;
      }
    }

    // Spends block 1's coinbase, which pays A exactly `block_subsidy(1)` because that block had no
    // fees. Two outputs go to B; the rest, less `kSpendFee`, returns to A.
    const core::Transaction spend =
        signed_tx({output_of(main[1].txs[0], 0)},
                  {paying(route_key_b(), route_chain::kSpendToB[0]),
                   paying(route_key_b(), route_chain::kSpendToB[1]),
                   paying(route_key_a(), consensus::block_subsidy(1) - route_chain::kSpendToB[0] -
                                             route_chain::kSpendToB[1] - route_chain::kSpendFee)},
                  route_key_a(), chain_id);
    std::vector<core::TxOut> fan(route_chain::kFanOutCount,
                                 paying(route_key_c(), route_chain::kFanOutValue));
    // The lock boundaries as the tip (13) sees them: median time past genesis + 80 s, next
    // height 14.
    fan[0].lock_time = genesis_time + 80;
    fan[1].lock_time = genesis_time + 81;
    fan[2].lock_height = route_chain::kTipHeight + 1;
    fan[3].lock_height = route_chain::kTipHeight + 2;
    // The fee is the input minus the outputs. This keeps `kFanOutFee` consistent with a spent
    // coinbase paying `BLOCK_SUBSIDY_BASE`.
    static_assert(route_chain::kFanOutCount * route_chain::kFanOutValue + route_chain::kFanOutFee ==
                  consensus::BLOCK_SUBSIDY_BASE);
    const core::Transaction fan_out =
        signed_tx({output_of(main[2].txs[0], 0)}, fan, route_key_a(), chain_id);

    // Both height-12 blocks share parent 11, and their bits are read once while 11 is the tip.
    // Reading them after block12 is accepted would give the bits for height 13.
    const Hash256 parent11 = core::block_hash(main[11].header);
    const uint32_t bits12 = writer.next_bits();
    // The coinbase claims both fees because block 12 carries both transactions.
    core::Block block12 =
        writer.block(parent11, 12, genesis_time + 120, bits12, tag_of(12),
                     route_chain::kSpendFee + route_chain::kFanOutFee, {spend, fan_out});
    const core::Block side12 =
        writer.block(parent11, 12, genesis_time + 120, bits12, "kzr test chain side 12",
                     route_chain::kSpendFee, {spend});
    // `side12` is submitted after `block12` and must be kept as a side chain, not become the tip.
    if (!extend(std::move(block12)) ||
        !writer.submit(side12, storage::AcceptOutcome::Kind::SideChain)) {
      return false;
    }
    // Block 13 is dated genesis + 90, before block 12's genesis + 120, and must still be accepted
    // as the new tip.
    if (!extend(writer.block(core::block_hash(main.back().header), 13, genesis_time + 90,
                             writer.next_bits(), tag_of(13) + " \xff\xe2\x82!", 0, {}))) {
      return false;
    }

    // B spends both of its outputs from `spend`, paying 400,000,000 to itself plus change less
    // `kPendingFee0`. The transaction is never mined.
    pending.push_back(
        signed_tx({output_of(spend, 0), output_of(spend, 1)},
                  {paying(route_key_b(), 400'000'000),
                   paying(route_key_b(), route_chain::kSpendToB[0] + route_chain::kSpendToB[1] -
                                             400'000'000 - route_chain::kPendingFee0)},
                  route_key_b(), chain_id));
    // Spends the first output of `pending[0]`, so it depends on an unconfirmed parent, and the
    // parent must precede it in the file.
    pending.push_back(signed_tx({output_of(pending[0], 0)},
                                {paying(route_key_c(), 400'000'000 - route_chain::kPendingFee1)},
                                route_key_b(), chain_id));

    // `main_blocks` and `coinbases` are index-aligned by height, genesis through 13.
    for (const core::Block& block : main) {
      facts.main_blocks.push_back(core::block_hash(block.header));
      facts.coinbases.push_back(core::txid(block.txs[0]));
    }
    facts.side_block = core::block_hash(side12.header);
    facts.side_coinbase = core::txid(side12.txs[0]);
    facts.spend = core::txid(spend);
    facts.fan_out = core::txid(fan_out);
    facts.pending = {core::txid(pending[0]), core::txid(pending[1])};
  }

  crypto::Seed identity;
  // A fixed seed gives the node the same identity on every build.
  identity.fill(0x1d);
  std::vector<uint8_t> pending_bytes;
  // Read back in `RouteChainCopy` as a 4-byte little-endian length followed by the transaction
  // bytes.
  for (const core::Transaction& tx : pending) write_len_prefixed_tx(pending_bytes, tx);
  const nlohmann::json manifest = {
      {"main_blocks", hex_list(facts.main_blocks)},
      {"coinbases", hex_list(facts.coinbases)},
      {"side_block", facts.side_block.to_hex()},
      {"side_coinbase", facts.side_coinbase.to_hex()},
      {"spend", facts.spend.to_hex()},
      {"fan_out", facts.fan_out.to_hex()},
      {"pending", hex_list({facts.pending.begin(), facts.pending.end()})},
  };
  // `&&` stops at the first failed write, and the manifest is written last.
  return write_bytes(node_dir / "node_identity.key", identity) &&
         write_text(node_dir / "admin.token", route_chain::kAdminToken) &&
         write_bytes(dir / kPendingFile, pending_bytes) &&
         write_text(dir / kManifestFile, manifest.dump(2) + "\n");
}

// `value()` throws on malformed hex rather than skipping the entry.
std::vector<Hash256> hashes_of(const nlohmann::json& list) {
  std::vector<Hash256> hashes;
  for (const auto& text : list)
    hashes.push_back(Hash256::from_hex(text.get<std::string>()).value());
  return hashes;
}

// A sibling of `dir` named per process, such as /x/chain.tmp-4242 for /x/chain. Concurrent
// builders then never share a scratch directory, and the rename stays within one parent directory.
fs::path scratch_dir_for(const fs::path& dir) {
  return dir.parent_path() / (dir.filename().string() + ".tmp-" + std::to_string(::getpid()));
}

}  // namespace

const crypto::SigningKey& route_key_a() {
  // Built once on first call and shared by every later call.
  static const crypto::SigningKey key = storage::testing::test_key(0x0a);
  return key;
}

const crypto::SigningKey& route_key_b() {
  static const crypto::SigningKey key = storage::testing::test_key(0x0b);
  return key;
}

const crypto::SigningKey& route_key_c() {
  static const crypto::SigningKey key = storage::testing::test_key(0x0c);
  return key;
}

core::Lock route_lock(const crypto::SigningKey& key) { return storage::testing::key_lock(key); }

std::string route_address(const crypto::SigningKey& key) {
  const core::Lock lock = route_lock(key);
  return core::format_address(
      core::Address{.kind = lock.kind, .hash = lock.hash, .network = kNetwork});
}

// On failure only the scratch directory is removed, and `dir` is left as it was. On success the
// old `dir` is replaced whole by the rename.
bool build_route_chain(const fs::path& dir) {
  const fs::path scratch = scratch_dir_for(dir);
  fs::remove_all(scratch);
  if (!build_into(scratch)) {
    fs::remove_all(scratch);
    return false;
  }
  fs::remove_all(dir);
  fs::rename(scratch, dir);
  return true;
}

// The path comes from the KZR_ROUTE_CHAIN_DIR compile definition.
fs::path route_chain_template_dir() { return KZR_ROUTE_CHAIN_DIR; }

RouteChainCopy::RouteChainCopy() {
  const fs::path source = route_chain_template_dir();
  // A manifest marks a complete template: it is written last, and the whole directory appears
  // through one rename.
  if (!fs::exists(source / kManifestFile)) {
    // Run by hand without the fixture: build it once; a concurrent builder may win the rename.
    const fs::path scratch = scratch_dir_for(source);
    fs::remove_all(scratch);
    if (build_into(scratch)) {
      std::error_code lost;
      // The error_code form does not throw when another process has already renamed its own build
      // into place. The removal below then clears the build that lost.
      fs::rename(scratch, source, lost);
    }
    fs::remove_all(scratch);
  }
  // Tests get their own copy, so changes never reach the shared template.
  fs::copy(source, dir_.path(), fs::copy_options::recursive);

  std::ifstream manifest_in(dir_.path() / kManifestFile);
  // A malformed manifest throws here; `at()` throws on a missing key.
  const nlohmann::json manifest = nlohmann::json::parse(manifest_in);
  facts_.main_blocks = hashes_of(manifest.at("main_blocks"));
  facts_.coinbases = hashes_of(manifest.at("coinbases"));
  facts_.side_block = Hash256::from_hex(manifest.at("side_block").get<std::string>()).value();
  facts_.side_coinbase = Hash256::from_hex(manifest.at("side_coinbase").get<std::string>()).value();
  facts_.spend = Hash256::from_hex(manifest.at("spend").get<std::string>()).value();
  facts_.fan_out = Hash256::from_hex(manifest.at("fan_out").get<std::string>()).value();
  const auto pending = hashes_of(manifest.at("pending"));
  // `at()` throws if the manifest lists fewer than two pending transactions.
  facts_.pending = {pending.at(0), pending.at(1)};

  const auto bytes = read_file(dir_.path() / kPendingFile);
  if (!bytes) {
    ADD_FAILURE() << file_error_fmt(bytes.error());
    return;
  }
  std::span<const uint8_t> rest = *bytes;
  while (rest.size() >= 4) {
    // Little-endian: the bytes 10 01 00 00 give a length of 272.
    const uint32_t length = static_cast<uint32_t>(rest[0]) | static_cast<uint32_t>(rest[1]) << 8 |
                            static_cast<uint32_t>(rest[2]) << 16 |
                            static_cast<uint32_t>(rest[3]) << 24;
    // Compares against size − 4, which is safe because at least 4 bytes remain here. A length
    // running past the data fails the test.
    if (length > rest.size() - 4) {
      ADD_FAILURE() << "truncated pending transactions";
      return;
    }
    auto tx = core::decode_tx_exact(rest.subspan(4, length));
    if (!tx) {
      ADD_FAILURE() << core::to_string(tx.error());
      return;
    }
    pending_.push_back(std::move(*tx));
    // Skips the prefix and the transaction. The loop ends once fewer than 4 bytes remain.
    rest = rest.subspan(4 + length);
  }
}

}  // namespace kzr::node::testing
