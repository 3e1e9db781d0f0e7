/*
 * Converts chain-store records to and from bytes: header records, UTXO entries, transaction
 * locations and undo records, plus the composite keys of the UTXO and lock tables. Encoders
 * reserve the expected size and append fields through `core::Encoder`. The header and UTXO
 * decoders read back through `core::Decoder`, while the location and undo decoders index the span
 * directly at fixed offsets. Each spent UTXO inside an undo record is a length-prefixed blob from
 * `encode_utxo_entry`, so the two layouts must change together. Every key starts with a 32-byte
 * hash, so rows that share it sit under one prefix.
 */
#include "kzr/storage/records.h"

#include <algorithm>

#include "bytes.h"

namespace kzr::storage {

namespace {

constexpr std::string_view kUndo = "undo";

std::span<const uint8_t> hash_bytes(const Hash256& hash) { return hash.span(); }

// No bounds check here: callers must first confirm that four bytes remain at `pos`.
uint32_t read_u32_le_at(std::span<const uint8_t> bytes, size_t pos) {
  return static_cast<uint32_t>(read_le(bytes.subspan(pos, 4)));
}

// Copies 32 bytes from `pos` unchecked, so the caller must already know at least 32 remain.
Hash256 read_hash_at(std::span<const uint8_t> bytes, size_t pos) {
  Hash256::Bytes out;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), out.size(), out.begin());
  return Hash256(out);
}

}  // namespace

std::vector<uint8_t> encode_header_record(const HeaderRecord& record) {
  core::Encoder enc;
  // Layout: the encoded header, then 32 bytes of work, then one status byte, and the decoder reads
  // them in this same order.
  enc.reserve(kHeaderRecordSize);
  core::encode_header(enc, record.header);
  enc.put_raw(work_to_bytes(record.work));
  enc.put_u8(static_cast<uint8_t>(record.status));
  return std::move(enc).take();
}

std::expected<HeaderRecord, core::DecodeError> decode_header_record(
    std::span<const uint8_t> bytes) {
  core::Decoder dec(bytes);
  auto header = core::decode_header(dec);
  if (!header) return std::unexpected(header.error());
  const auto work = dec.read_bytes(32);
  if (!work) return std::unexpected(work.error());
  const auto status = dec.read_u8();
  if (!status) return std::unexpected(status.error());
  if (auto done = dec.finish(); !done) return std::unexpected(done.error());
  return HeaderRecord{.header = *header,
                      .work = work_from_bytes(*work),
                      .status = static_cast<HeaderStatus>(*status)};
}

std::vector<uint8_t> encode_utxo_entry(const consensus::UtxoEntry& entry) {
  core::Encoder enc;
  enc.reserve(kUtxoEntrySize);
  core::encode_tx_out(enc, entry.out);
  enc.put_u64(entry.height);
  enc.put_u8(entry.coinbase ? 1 : 0);
  return std::move(enc).take();
}

std::expected<consensus::UtxoEntry, StoreError> decode_utxo_entry(std::span<const uint8_t> bytes) {
  core::Decoder dec(bytes);
  const auto out = core::decode_tx_out(dec);
  if (!out) return std::unexpected(StoreError::corrupt("utxo"));
  const auto height = dec.read_u64();
  if (!height) return std::unexpected(StoreError::corrupt("utxo"));
  const auto flag = dec.read_u8();
  if (!flag) return std::unexpected(StoreError::corrupt("utxo"));
  // Any flag byte other than 1 decodes as not coinbase.
  return consensus::UtxoEntry{.out = *out, .height = *height, .coinbase = *flag == 1};
}

std::vector<uint8_t> encode_tx_location(const Hash256& block_hash, uint64_t height,
                                        uint32_t position) {
  core::Encoder enc;
  enc.reserve(kTxLocationSize);
  enc.put_raw(hash_bytes(block_hash));
  enc.put_u64(height);
  enc.put_u32(position);
  return std::move(enc).take();
}

std::expected<TxLocation, StoreError> decode_tx_location(std::span<const uint8_t> bytes) {
  // Only a lower bound is checked: hash at 0–32, height at 32–40, position at 40–44, mirroring the
  // order written by `encode_tx_location`.
  if (bytes.size() < kTxLocationSize) return std::unexpected(StoreError::corrupt("txloc"));
  return TxLocation{.block_hash = read_hash_at(bytes, 0),
                    .height = read_le(bytes.subspan(32, 8)),
                    .position = read_u32_le_at(bytes, 40)};
}

std::vector<uint8_t> encode_undo(const UndoRecord& record) {
  // Estimate is 8 for minted plus two 4-byte counts, then 40 per spent output before its entry,
  // and 8 plus 32 per lock for each position; e.g. two spent outputs and one position with three
  // locks give 16 + 2·(40 + kUtxoEntrySize) + 8 + 96.
  size_t size = 8 + 4 + 4;
  size += record.spent.size() * (32 + 4 + 4 + kUtxoEntrySize);
  for (const SpendLocks& entry : record.spend_locks) size += 8 + 32 * entry.locks.size();
  core::Encoder enc;
  enc.reserve(size);
  enc.put_u64(record.minted);
  enc.put_count(record.spent.size());
  for (const auto& [out_point, entry] : record.spent) {
    enc.put_raw(hash_bytes(out_point.txid.hash));
    enc.put_u32(out_point.vout);
    enc.put_bytes(encode_utxo_entry(entry));
  }
  enc.put_count(record.spend_locks.size());
  for (const SpendLocks& entry : record.spend_locks) {
    enc.put_u32(entry.position);
    enc.put_count(entry.locks.size());
    for (const Hash256& lock : entry.locks) enc.put_raw(hash_bytes(lock));
  }
  return std::move(enc).take();
}

// Every declared length and count is compared with the bytes that remain (`size - pos`, which
// cannot wrap because pos never passes size), never added to the position first.
std::expected<UndoRecord, StoreError> decode_undo(std::span<const uint8_t> bytes) {
  const size_t size = bytes.size();
  if (size < 12) return std::unexpected(StoreError::corrupt(kUndo));
  UndoRecord record;
  record.minted = read_le(bytes.subspan(0, 8));
  const uint32_t spent_count = read_u32_le_at(bytes, 8);
  size_t pos = 12;
  // The count comes from the bytes, so the reservation is capped; a huge corrupt count fails on
  // the length checks below instead of allocating.
  record.spent.reserve(std::min<size_t>(spent_count, kUndoReserveSpent));
  for (uint32_t i = 0; i < spent_count; ++i) {
    // Needs 40 bytes before reading: a 32-byte txid, a 4-byte vout and the 4-byte length of the
    // entry blob.
    if (size - pos < 32 + 4 + 4) return std::unexpected(StoreError::corrupt(kUndo));
    const core::OutPoint out_point{.txid = {read_hash_at(bytes, pos)},
                                   .vout = read_u32_le_at(bytes, pos + 32)};
    const uint32_t length = read_u32_le_at(bytes, pos + 36);
    pos += 40;
    // Compares the length with what remains rather than adding it to `pos`, so a length near 2³²
    // cannot wrap the sum.
    if (length > size - pos) return std::unexpected(StoreError::corrupt(kUndo));
    auto entry = decode_utxo_entry(bytes.subspan(pos, length));
    if (!entry) return std::unexpected(entry.error());
    pos += length;
    record.spent.emplace_back(out_point, *entry);
  }
  if (size - pos < 4) return std::unexpected(StoreError::corrupt(kUndo));
  const uint32_t position_count = read_u32_le_at(bytes, pos);
  pos += 4;
  record.spend_locks.reserve(std::min<size_t>(position_count, kUndoReservePositions));
  for (uint32_t i = 0; i < position_count; ++i) {
    if (size - pos < 8) return std::unexpected(StoreError::corrupt(kUndo));
    SpendLocks entry{.position = read_u32_le_at(bytes, pos), .locks = {}};
    const uint32_t lock_count = read_u32_le_at(bytes, pos + 4);
    pos += 8;
    // Dividing the remainder by 32 avoids multiplying `lock_count`: with 100 bytes left at most 3
    // locks fit, so a count of 4 is rejected before any hash is read.
    if (lock_count > (size - pos) / 32) return std::unexpected(StoreError::corrupt(kUndo));
    entry.locks.reserve(std::min<size_t>(lock_count, kUndoReserveLocks));
    for (uint32_t j = 0; j < lock_count; ++j, pos += 32) {
      entry.locks.push_back(read_hash_at(bytes, pos));
    }
    record.spend_locks.push_back(std::move(entry));
  }
  return record;
}

// Key is the 32-byte txid followed by the vout written at offset 32.
std::vector<uint8_t> utxo_key(const core::OutPoint& out_point) {
  std::vector<uint8_t> key(kUtxoKeySize);
  std::copy_n(out_point.txid.hash.bytes().begin(), 32, key.begin());
  put_be(key.data() + 32, out_point.vout, 4);
  return key;
}

// Lock hash first, then txid and vout, so all outputs of one lock share a 32-byte prefix that
// `lock_range` can scan.
std::vector<uint8_t> lock_utxo_key(const Hash256& lock_hash, const core::OutPoint& out_point) {
  std::vector<uint8_t> key(kLockUtxoKeySize);
  std::copy_n(lock_hash.bytes().begin(), 32, key.begin());
  std::copy_n(out_point.txid.hash.bytes().begin(), 32, key.begin() + 32);
  put_be(key.data() + 64, out_point.vout, 4);
  return key;
}

// Lock hash, then height at 32, position at 40 and txid at 44, so one lock's transactions sit
// together under its prefix.
std::vector<uint8_t> lock_tx_key(const Hash256& lock_hash, uint64_t height, uint32_t position,
                                 const Hash256& txid) {
  std::vector<uint8_t> key(kLockTxKeySize);
  std::copy_n(lock_hash.bytes().begin(), 32, key.begin());
  put_be(key.data() + 32, height, 8);
  put_be(key.data() + 40, position, 4);
  std::copy_n(txid.bytes().begin(), 32, key.begin() + 44);
  return key;
}

}  // namespace kzr::storage
