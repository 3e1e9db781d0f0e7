/*
 * Serializes transactions and their witnesses to bytes and reads them back. encode_tx writes the
 * body (version, kind, height, extra, inputs, outputs) and then the witness list, and decode_tx
 * reads the same fields in the same order. On decoding it refuses unknown kind tags and counts
 * above their limits, and after each witness it refuses a total beyond kMaxTxBytes.
 * tx_encoded_size predicts the encoded length from field lengths alone, so it must change with
 * every change to the encoders. A hash over txid and vout lets OutPoint serve as a key in
 * unordered containers.
 */
#include "kzr/core/tx.h"

#include <fmt/format.h>

#include <cstring>

#include "tx_internal.h"

namespace kzr::core {

namespace {

constexpr uint8_t kAlgorithmByte = static_cast<uint8_t>(crypto::SignatureAlgorithm::MlDsa87);

// Each key and each signature is preceded by its own algorithm byte, which decoding reads back
// through read_algorithm before taking the fixed number of bytes.
void encode_key_and_signature(Encoder& enc, const PublicKey& key, const Signature& signature) {
  enc.put_u8(kAlgorithmByte);
  enc.put_raw(key.bytes());
  enc.put_u8(kAlgorithmByte);
  enc.put_raw(signature.bytes());
}

// An unknown algorithm byte comes back as a crypto error wrapped into a DecodeError.
std::expected<crypto::SignatureAlgorithm, DecodeError> read_algorithm(Decoder& dec) {
  const auto byte = dec.read_u8();
  if (!byte) return std::unexpected(byte.error());
  const auto algorithm = crypto::signature_algorithm_from_byte(*byte);
  if (!algorithm) return std::unexpected(DecodeError::from_crypto(algorithm.error()));
  return *algorithm;
}

// Reads exactly crypto::kPublicKeySize bytes whatever the algorithm byte says, then lets
// parse_public_key check them for that algorithm.
std::expected<PublicKey, DecodeError> read_public_key(Decoder& dec) {
  const auto algorithm = read_algorithm(dec);
  if (!algorithm) return std::unexpected(algorithm.error());
  const auto bytes = dec.read_bytes(crypto::kPublicKeySize);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = crypto::parse_public_key(*algorithm, *bytes);
  if (!key) return std::unexpected(DecodeError::from_crypto(key.error()));
  return std::move(*key);
}

std::expected<Signature, DecodeError> read_signature(Decoder& dec) {
  const auto algorithm = read_algorithm(dec);
  if (!algorithm) return std::unexpected(algorithm.error());
  const auto bytes = dec.read_bytes(crypto::kSignatureSize);
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = crypto::parse_signature(*algorithm, *bytes);
  if (!signature) return std::unexpected(DecodeError::from_crypto(signature.error()));
  return std::move(*signature);
}

std::expected<Witness, DecodeError> decode_single(Decoder& dec) {
  auto key = read_public_key(dec);
  if (!key) return std::unexpected(key.error());
  auto signature = read_signature(dec);
  if (!signature) return std::unexpected(signature.error());
  return SingleWitness{std::move(*key), std::move(*signature)};
}

// Multisig layout after the kind tag: a threshold byte, counted key hashes, then counted entries
// of index byte, key and signature. The threshold and the indexes are stored as read.
std::expected<Witness, DecodeError> decode_multisig(Decoder& dec) {
  const auto threshold = dec.read_u8();
  if (!threshold) return std::unexpected(threshold.error());
  MultisigWitness witness{.threshold = *threshold, .key_hashes = {}, .entries = {}};

  // read_count receives the limit before reserve sizes the vector from the count.
  const auto key_count = dec.read_count(kMaxMultisigKeys);
  if (!key_count) return std::unexpected(key_count.error());
  witness.key_hashes.reserve(*key_count);
  for (uint32_t i = 0; i < *key_count; ++i) {
    const auto hash = dec.read_hash();
    if (!hash) return std::unexpected(hash.error());
    witness.key_hashes.push_back(*hash);
  }

  const auto entry_count = dec.read_count(kMaxMultisigEntries);
  if (!entry_count) return std::unexpected(entry_count.error());
  witness.entries.reserve(*entry_count);
  for (uint32_t i = 0; i < *entry_count; ++i) {
    const auto index = dec.read_u8();
    if (!index) return std::unexpected(index.error());
    auto key = read_public_key(dec);
    if (!key) return std::unexpected(key.error());
    auto signature = read_signature(dec);
    if (!signature) return std::unexpected(signature.error());
    witness.entries.push_back(MultisigEntry{*index, std::move(*key), std::move(*signature)});
  }
  return witness;
}

}  // namespace

size_t witness_encoded_size(const Witness& witness) {
  if (std::holds_alternative<SingleWitness>(witness)) return kSingleWitnessSize;
  const auto& multisig = std::get<MultisigWitness>(witness);
  // One kind byte, one threshold byte and two 4-byte counts, plus the hashes and the fixed-size
  // entries, in the order encode_witness writes them.
  return 1 + 1 + 4 + multisig.key_hashes.size() * Hash256::kSize + 4 +
         multisig.entries.size() * kMultisigEntrySize;
}

size_t tx_encoded_size(const Transaction& tx) {
  // Mirrors encode_tx: version 2, kind 1, height 8, then a 4-byte length or count ahead of extra,
  // inputs, outputs and witnesses; a transaction with all of these empty comes to 27 bytes.
  size_t size = 2 + 1 + 8 + 4 + tx.extra.size() + 4 + tx.inputs.size() * kOutPointSize + 4 +
                tx.outputs.size() * kTxOutSize + 4;
  for (const auto& witness : tx.witnesses) size += witness_encoded_size(witness);
  return size;
}

std::string OutPoint::debug() const {
  return fmt::format("OutPoint {{ txid: {}, vout: {} }}", txid.debug(), vout);
}

void encode_out_point(Encoder& enc, const OutPoint& out_point) {
  enc.put_raw(out_point.txid.hash.span());
  enc.put_u32(out_point.vout);
}

// Fixed layout: value, lock kind byte, lock hash, lock height and lock time, which decode_tx_out
// reads in the same order.
void encode_tx_out(Encoder& enc, const TxOut& out) {
  enc.put_u64(out.value);
  enc.put_u8(static_cast<uint8_t>(out.lock.kind));
  enc.put_raw(out.lock.hash.span());
  enc.put_u64(out.lock_height);
  enc.put_u64(out.lock_time);
}

void encode_witness(Encoder& enc, const Witness& witness) {
  if (const auto* single = std::get_if<SingleWitness>(&witness)) {
    // Tag 0 marks a single-key witness and 1 a multisig one; decode_witness dispatches on the same
    // values.
    enc.put_u8(0);
    encode_key_and_signature(enc, single->public_key, single->signature);
    return;
  }
  const auto& multisig = std::get<MultisigWitness>(witness);
  enc.put_u8(1);
  enc.put_u8(multisig.threshold);
  enc.put_count(multisig.key_hashes.size());
  for (const auto& hash : multisig.key_hashes) enc.put_raw(hash.span());
  enc.put_count(multisig.entries.size());
  for (const auto& entry : multisig.entries) {
    enc.put_u8(entry.index);
    encode_key_and_signature(enc, entry.public_key, entry.signature);
  }
}

// Everything but the witness list, which encode_tx appends after it.
void encode_tx_body(Encoder& enc, const Transaction& tx) {
  enc.put_u16(tx.version);
  enc.put_u8(static_cast<uint8_t>(tx.kind));
  enc.put_u64(tx.height);
  enc.put_bytes(tx.extra);
  enc.put_count(tx.inputs.size());
  for (const auto& input : tx.inputs) encode_out_point(enc, input);
  enc.put_count(tx.outputs.size());
  for (const auto& output : tx.outputs) encode_tx_out(enc, output);
}

void encode_tx(Encoder& enc, const Transaction& tx) {
  encode_tx_body(enc, tx);
  enc.put_count(tx.witnesses.size());
  for (const auto& witness : tx.witnesses) encode_witness(enc, witness);
}

std::vector<uint8_t> encode_tx(const Transaction& tx) {
  Encoder enc;
  // Reserving the predicted size lets the encoding fill one buffer without regrowing.
  enc.reserve(tx_encoded_size(tx));
  encode_tx(enc, tx);
  return std::move(enc).take();
}

// Returns the predicted size without encoding; it equals the encoded length only while
// tx_encoded_size matches the encoders.
size_t tx_size(const Transaction& tx) { return tx_encoded_size(tx); }

std::expected<OutPoint, DecodeError> decode_out_point(Decoder& dec) {
  const auto txid = dec.read_hash();
  if (!txid) return std::unexpected(txid.error());
  const auto vout = dec.read_u32();
  if (!vout) return std::unexpected(vout.error());
  return OutPoint{Hash256Ser{*txid}, *vout};
}

std::expected<TxOut, DecodeError> decode_tx_out(Decoder& dec) {
  const auto value = dec.read_u64();
  if (!value) return std::unexpected(value.error());
  const auto kind = dec.read_u8();
  if (!kind) return std::unexpected(kind.error());
  // Lock kinds are read as a byte; anything above Multisig is refused before the cast to LockKind.
  if (*kind > static_cast<uint8_t>(LockKind::Multisig)) {
    return std::unexpected(DecodeError::invalid_value("lock kind"));
  }
  const auto hash = dec.read_hash();
  if (!hash) return std::unexpected(hash.error());
  const auto lock_height = dec.read_u64();
  if (!lock_height) return std::unexpected(lock_height.error());
  const auto lock_time = dec.read_u64();
  if (!lock_time) return std::unexpected(lock_time.error());
  return TxOut{.value = *value,
               .lock = Lock{static_cast<LockKind>(*kind), *hash},
               .lock_height = *lock_height,
               .lock_time = *lock_time};
}

std::expected<Witness, DecodeError> decode_witness(Decoder& dec) {
  const auto kind = dec.read_u8();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case 0:
      return decode_single(dec);
    case 1:
      return decode_multisig(dec);
    default:
      return std::unexpected(DecodeError::invalid_value("witness kind"));
  }
}

// Fields are read in encode_tx order and the first failure is returned as is; start marks where
// this transaction begins, so the size check counts only its bytes.
std::expected<Transaction, DecodeError> decode_tx(Decoder& dec) {
  const size_t start = dec.position();
  Transaction tx;

  const auto version = dec.read_u16();
  if (!version) return std::unexpected(version.error());
  tx.version = *version;

  const auto kind = dec.read_u8();
  if (!kind) return std::unexpected(kind.error());
  // Kind bytes above Genesis are refused before the cast to TxKind.
  if (*kind > static_cast<uint8_t>(TxKind::Genesis)) {
    return std::unexpected(DecodeError::invalid_value("tx kind"));
  }
  tx.kind = static_cast<TxKind>(*kind);

  const auto height = dec.read_u64();
  if (!height) return std::unexpected(height.error());
  tx.height = *height;

  // Extra is limited to kMaxTxExtra bytes through its length prefix.
  const auto extra = dec.read_len_bytes(kMaxTxExtra);
  if (!extra) return std::unexpected(extra.error());
  tx.extra.assign(extra->begin(), extra->end());

  const auto input_count = dec.read_count(kMaxTxInputs);
  if (!input_count) return std::unexpected(input_count.error());
  tx.inputs.reserve(*input_count);
  for (uint32_t i = 0; i < *input_count; ++i) {
    const auto input = decode_out_point(dec);
    if (!input) return std::unexpected(input.error());
    tx.inputs.push_back(*input);
  }

  const auto output_count = dec.read_count(kMaxTxOutputs);
  if (!output_count) return std::unexpected(output_count.error());
  tx.outputs.reserve(*output_count);
  for (uint32_t i = 0; i < *output_count; ++i) {
    const auto output = decode_tx_out(dec);
    if (!output) return std::unexpected(output.error());
    tx.outputs.push_back(*output);
  }

  const auto witness_count = dec.read_count(kMaxTxWitnesses);
  if (!witness_count) return std::unexpected(witness_count.error());
  tx.witnesses.reserve(*witness_count);
  for (uint32_t i = 0; i < *witness_count; ++i) {
    auto witness = decode_witness(dec);
    if (!witness) return std::unexpected(witness.error());
    tx.witnesses.push_back(std::move(*witness));
    // The body is bounded by its counts; only witnesses can carry a transaction past the limit.
    const size_t read = dec.position() - start;
    if (read > kMaxTxBytes) return std::unexpected(DecodeError::too_long(read, kMaxTxBytes));
  }
  return tx;
}

// Decodes one transaction from a standalone byte span through decode_whole.
std::expected<Transaction, DecodeError> decode_tx_exact(std::span<const uint8_t> bytes) {
  return decode_whole(bytes, [](Decoder& dec) { return decode_tx(dec); });
}

}  // namespace kzr::core

// Combines the txid's first eight bytes, read in native byte order, with vout multiplied by an odd
// 64-bit constant, so outputs of one transaction differ in their high bits as well.
size_t std::hash<kzr::core::OutPoint>::operator()(
    const kzr::core::OutPoint& out_point) const noexcept {
  // Txids are uniform hash outputs: their first bytes are already well mixed.
  uint64_t head = 0;
  std::memcpy(&head, out_point.txid.hash.bytes().data(), sizeof head);
  return static_cast<size_t>(head ^ (uint64_t{out_point.vout} * 0x9e3779b97f4a7c15ULL));
}
