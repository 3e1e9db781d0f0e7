#include "kzr/consensus/context.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "kzr/consensus/structure.h"
#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/fatal.h"
#include "kzr/crypto/signature.h"

namespace kzr::consensus {

namespace {

using core::OutPoint;
using core::Transaction;
using core::TxOut;
using crypto::Hash256;

std::unexpected<ConnectError> reject(ConsensusError::Kind kind) {
  return std::unexpected(ConnectError(ConsensusError::of(kind)));
}

std::unexpected<ConnectError> reject(ConsensusError error) {
  return std::unexpected(ConnectError(std::move(error)));
}

// a + b into `sum`; false on a carry.
bool checked_add(uint64_t a, uint64_t b, uint64_t& sum) {
  return !__builtin_add_overflow(a, b, &sum);
}

// The signature hash of one input, from the parts shared by every input of the transaction
// (the same bytes core::input_sighash hashes, without recomputing the txid and the spent-output
// hash per input).
Hash256 sighash_of(const Hash256& chain_id, const Hash256& txid, uint32_t index,
                   const Hash256& spent_hash) {
  const std::array<uint8_t, 4> index_le = {
      static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
      static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
  return crypto::tagged_hash("KZR/sighash/v1",
                             {chain_id.span(), txid.span(), index_le, spent_hash.span()});
}

bool verify(const crypto::PublicKey& key, const Hash256& message,
            const crypto::Signature& signature) {
  const auto context =
      std::span(reinterpret_cast<const uint8_t*>(core::TX_SIGNATURE_CONTEXT.data()),
                core::TX_SIGNATURE_CONTEXT.size());
  return crypto::verify_signature(key, message.span(), context, signature).has_value();
}

bool witness_signatures_verify(const core::Witness& witness, const Hash256& message) {
  if (const auto* single = std::get_if<core::SingleWitness>(&witness)) {
    return verify(single->public_key, message, single->signature);
  }
  const auto& multisig = std::get<core::MultisigWitness>(witness);
  return std::ranges::all_of(multisig.entries, [&](const core::MultisigEntry& entry) {
    return verify(entry.public_key, message, entry.signature);
  });
}

}  // namespace

std::string fmt_connect_error(const ConnectError& error) {
  if (const auto* consensus = std::get_if<ConsensusError>(&error)) {
    return fmt_consensus_error(*consensus);
  }
  return std::get<LookupError>(error).text;
}

std::expected<void, ConsensusError> check_header_context(const core::NetworkParams& params,
                                                         const core::BlockHeader& header,
                                                         const HeaderContext& ctx) {
  using Kind = ConsensusError::Kind;
  if (header.version != BLOCK_VERSION) return std::unexpected(ConsensusError::of(Kind::BadVersion));
  const bool follows = header.prev_hash == ctx.parent_hash &&
                       ctx.parent.height != std::numeric_limits<uint64_t>::max() &&
                       header.height == ctx.parent.height + 1;
  if (!follows) return std::unexpected(ConsensusError::of(Kind::BadHeight));

  std::vector<uint64_t> times;
  times.reserve(ctx.window.size());
  for (const auto& entry : ctx.window) times.push_back(entry.time);
  if (header.time <= pow::median_time_past(times, params.median_time_span)) {
    return std::unexpected(ConsensusError::of(Kind::TimeTooOld));
  }
  uint64_t latest = 0;
  if (!checked_add(ctx.now, params.max_future_drift, latest)) {
    latest = std::numeric_limits<uint64_t>::max();
  }
  if (header.time > latest) return std::unexpected(ConsensusError::of(Kind::TimeTooNew));

  const uint32_t required = pow::next_required_bits(params, ctx.window);
  if (header.bits != required)
    return std::unexpected(ConsensusError::bad_bits(header.bits, required));
  return {};
}

namespace {

// One ML-DSA-87 verification that the input check asks for; the pointers are into the checked
// transaction.
struct SignatureJob {
  const crypto::PublicKey* key;
  const crypto::Signature* signature;
  Hash256 message;
};

// What the input check does with signatures: nothing, verify each at once (stopping at the
// first failure), or collect them in check order for the caller to verify later.
enum class Signatures : uint8_t { Skip, Verify, Collect };

std::expected<SpentInputs, ConnectError> inputs_impl(const Transaction& tx,
                                                     const SpendContext& spend,
                                                     const UtxoLookup& lookup, Signatures mode,
                                                     std::vector<SignatureJob>* jobs) {
  using Kind = ConsensusError::Kind;
  // The structure check has these rules already; repeated here because without them an input
  // could be left unsigned (fewer witnesses than inputs), counted twice (a repeated input), or
  // signed by keys that are not the policy's (a malformed multisig witness).
  if (auto shapes = check_witness_shapes(tx); !shapes) {
    return reject(ConsensusError::from_tx(shapes.error()));
  }

  SpentInputs result;
  result.spent.reserve(tx.inputs.size());
  uint64_t input_total = 0;
  for (const OutPoint& input : tx.inputs) {
    auto found = lookup(input);
    if (!found) return std::unexpected(ConnectError(std::move(found.error())));
    if (!found->has_value()) return reject(ConsensusError::missing_input(input));
    const UtxoEntry& entry = **found;
    // spend height < creation height + maturity, without forming the sum.
    if (entry.coinbase && (spend.height < entry.height ||
                           spend.height - entry.height < spend.params.coinbase_maturity)) {
      return reject(Kind::ImmatureCoinbase);
    }
    if (spend.height < entry.out.lock_height || spend.time < entry.out.lock_time) {
      return reject(Kind::Locked);
    }
    if (!checked_add(input_total, entry.out.value, input_total)) return reject(Kind::Overflow);
    result.spent.push_back(entry);
  }
  if (input_total > MAX_SUPPLY) return reject(Kind::Overflow);

  uint64_t output_total = 0;
  for (const TxOut& out : tx.outputs) {
    if (!checked_add(output_total, out.value, output_total)) return reject(Kind::Overflow);
  }
  if (output_total > input_total) return reject(Kind::OutputsExceedInputs);
  result.fee = input_total - output_total;

  // Every input position has its witness (the witness count was checked above).
  Hash256 txid;
  Hash256 spent_hash;
  if (mode != Signatures::Skip) {
    std::vector<TxOut> spent_outputs;
    spent_outputs.reserve(result.spent.size());
    for (const UtxoEntry& entry : result.spent) spent_outputs.push_back(entry.out);
    txid = core::txid(tx);
    spent_hash = core::spent_outputs_hash(spent_outputs);
  }
  for (size_t k = 0; k < tx.inputs.size(); ++k) {
    const core::Witness& witness = tx.witnesses[k];
    if (core::witness_lock(witness) != result.spent[k].out.lock) return reject(Kind::WrongWitness);
    if (mode == Signatures::Skip) continue;
    const Hash256 message = sighash_of(spend.chain_id, txid, static_cast<uint32_t>(k), spent_hash);
    if (mode == Signatures::Verify) {
      if (!witness_signatures_verify(witness, message)) return reject(Kind::BadSignature);
      continue;
    }
    if (const auto* single = std::get_if<core::SingleWitness>(&witness)) {
      jobs->push_back({&single->public_key, &single->signature, message});
    } else {
      for (const auto& entry : std::get<core::MultisigWitness>(witness).entries) {
        jobs->push_back({&entry.public_key, &entry.signature, message});
      }
    }
  }
  return result;
}

std::expected<UtxoDelta, ConnectError> connect_impl(const core::Block& block,
                                                    const UtxoLookup& lookup,
                                                    const SpendContext& spend, Signatures mode,
                                                    std::vector<SignatureJob>* jobs) {
  using Kind = ConsensusError::Kind;
  if (block.txs.empty()) return reject(Kind::EmptyBlock);

  std::unordered_set<OutPoint> spent_set;
  std::unordered_map<OutPoint, UtxoEntry> created_map;
  UtxoDelta delta;

  // Outputs spent earlier in the block are gone; outputs created earlier are answered from
  // memory; everything else is the caller's.
  const UtxoLookup view = [&](const OutPoint& out_point) -> LookupResult {
    if (spent_set.contains(out_point)) return std::optional<UtxoEntry>();
    if (const auto it = created_map.find(out_point); it != created_map.end()) {
      return std::optional<UtxoEntry>(it->second);
    }
    return lookup(out_point);
  };

  for (size_t i = 1; i < block.txs.size(); ++i) {
    const Transaction& tx = block.txs[i];
    for (const OutPoint& input : tx.inputs) {
      if (spent_set.contains(input)) return reject(Kind::DoubleSpendInBlock);
    }
    auto checked = inputs_impl(tx, spend, view, mode, jobs);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!checked_add(delta.fees, checked->fee, delta.fees)) return reject(Kind::Overflow);

    for (size_t k = 0; k < tx.inputs.size(); ++k) {
      const OutPoint& input = tx.inputs[k];
      spent_set.insert(input);
      if (created_map.erase(input) == 0) delta.spent.emplace_back(input, checked->spent[k]);
    }
    const Hash256 id = core::txid(tx);
    for (size_t vout = 0; vout < tx.outputs.size(); ++vout) {
      created_map.insert_or_assign(
          OutPoint{.txid = {id}, .vout = static_cast<uint32_t>(vout)},
          UtxoEntry{.out = tx.outputs[vout], .height = spend.height, .coinbase = false});
    }
  }

  const Transaction& coinbase = block.txs.front();
  uint64_t claimed = 0;
  for (const TxOut& out : coinbase.outputs) {
    if (!checked_add(claimed, out.value, claimed)) return reject(Kind::Overflow);
  }
  const uint64_t subsidy = block_subsidy(spend.height);
  uint64_t allowed = 0;
  if (!checked_add(delta.fees, subsidy, allowed)) return reject(Kind::Overflow);
  if (claimed > allowed) {
    return reject(ConsensusError::excessive_coinbase(claimed, subsidy, delta.fees));
  }
  // Only new coins are minted: fees the coinbase leaves unclaimed leave circulation, and
  // subsidy it leaves unclaimed is never created.
  delta.minted = std::min(claimed > delta.fees ? claimed - delta.fees : 0, subsidy);

  const Hash256 coinbase_id = core::txid(coinbase);
  delta.created.reserve(coinbase.outputs.size() + created_map.size());
  for (size_t vout = 0; vout < coinbase.outputs.size(); ++vout) {
    delta.created.emplace_back(
        OutPoint{.txid = {coinbase_id}, .vout = static_cast<uint32_t>(vout)},
        UtxoEntry{.out = coinbase.outputs[vout], .height = spend.height, .coinbase = true});
  }
  // Sorted so that the result does not depend on the hash map's order.
  const size_t first_regular = delta.created.size();
  delta.created.insert(delta.created.end(), created_map.begin(), created_map.end());
  std::sort(delta.created.begin() + static_cast<std::ptrdiff_t>(first_regular), delta.created.end(),
            [](const UtxoRecord& a, const UtxoRecord& b) {
              return std::tie(a.first.txid.hash, a.first.vout) <
                     std::tie(b.first.txid.hash, b.first.vout);
            });
  return delta;
}

}  // namespace

std::expected<SpentInputs, ConnectError> check_tx_inputs(const Transaction& tx,
                                                         const SpendContext& spend,
                                                         const UtxoLookup& lookup,
                                                         bool verify_signatures) {
  return inputs_impl(tx, spend, lookup, verify_signatures ? Signatures::Verify : Signatures::Skip,
                     nullptr);
}

std::expected<UtxoDelta, ConnectError> connect_block_utxo(const core::Block& block,
                                                          const UtxoLookup& lookup,
                                                          const SpendContext& spend) {
  return connect_impl(block, lookup, spend, Signatures::Verify, nullptr);
}

std::expected<UtxoDelta, ConnectError> connect_block_utxo(const core::Block& block,
                                                          const UtxoLookup& lookup,
                                                          const SpendContext& spend,
                                                          const ParallelFor& parallel) {
  // Every rule but the signatures first, collecting the verifications in the order the serial
  // check would make them; it stops at the first other failure, so the collected jobs are
  // exactly those the serial check would reach before that failure.
  std::vector<SignatureJob> jobs;
  auto unverified = connect_impl(block, lookup, spend, Signatures::Collect, &jobs);
  // A job the executor never ran counts as failed.
  std::vector<uint8_t> verified(jobs.size(), 0);
  if (!jobs.empty()) {
    parallel(jobs.size(), [&jobs, &verified](size_t i) {
      const SignatureJob& job = jobs[i];
      verified[i] = verify(*job.key, job.message, *job.signature) ? 1 : 0;
    });
  }
  // Any failed verification comes before the first other failure in check order.
  if (std::ranges::find(verified, uint8_t{0}) != verified.end()) {
    return reject(ConsensusError::Kind::BadSignature);
  }
  return unverified;
}

std::vector<UtxoRecord> tx_output_entries(const core::Block& block) {
  if (block.txs.empty()) crypto::fatal_error("tx_output_entries of a block without transactions");
  const Transaction& tx = block.txs.front();
  const Hash256 id = core::txid(tx);
  std::vector<UtxoRecord> records;
  records.reserve(tx.outputs.size());
  for (size_t vout = 0; vout < tx.outputs.size(); ++vout) {
    records.emplace_back(OutPoint{.txid = {id}, .vout = static_cast<uint32_t>(vout)},
                         UtxoEntry{.out = tx.outputs[vout], .height = 0, .coinbase = false});
  }
  return records;
}

}  // namespace kzr::consensus
