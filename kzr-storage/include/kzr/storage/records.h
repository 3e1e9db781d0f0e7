// The chain tables inside `chain.vost`, their records, codecs and keys.
//
// Values use the chain encoding (little-endian fixed-width integers); every integer inside the
// key of a byte-string table is big-endian, so that the store's bytewise key order is numeric
// order and a range scan returns rows by output index, height and position.
//
//   table       key                                            value
//   headers     block hash (32)                                HeaderRecord, 129 bytes
//   blocks      block hash (32)                                the block's chain encoding
//   main_chain  height (u64 key)                               block hash (32)
//   meta        text: "tip", "supply", "mined", "pending_best"  32-byte hash or u64 LE
//   tx_index    txid (32)                                      TxLocation, 44 bytes
//   utxo        utxo_key: txid (32), output index u32 BE (4)   UtxoEntry, 66 bytes
//   undo        block hash (32)                                UndoRecord, variable
//   lock_utxo   lock hash (32), txid (32), output index BE (4)  empty
//   lock_tx     lock hash (32), height u64 BE (8),             empty
//               position u32 BE (4), txid (32)
//
// HeaderRecord, 129 bytes:
//   offset  size  field
//        0    96  header (chain encoding)
//       96    32  work: cumulative chain work, 256-bit unsigned, most significant byte first
//      128     1  status (HeaderStatus; any byte is kept as read)
//
// UtxoEntry, 66 bytes:
//   offset  size  field
//        0    57  the TxOut (chain encoding)
//       57     8  height of the creating block (u64 LE)
//       65     1  coinbase flag: 1 is true, every other byte false
//
// TxLocation, 44 bytes: block hash (32), height (u64 LE), position in the block (u32 LE).
//
// UndoRecord: minted (u64 LE); spent count (u32 LE), then per spent output txid (32),
// output index (u32 LE), entry length (u32 LE), the UtxoEntry as it stood before the spend;
// spend_locks count (u32 LE), then per entry a transaction position (u32 LE), a lock count
// (u32 LE) and that many 32-byte lock hashes (the lock of each input's spent output, in input
// order). The shortest record is 16 bytes; bytes after the last entry are ignored.
//
// Every codec is pure and may run on any thread. Decoders never trust a stored length: each is
// compared with the bytes that remain before it is used, and a count reserves room for at most
// a fixed number of entries before the bytes backing them are seen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/core/block.h"
#include "kzr/core/encode.h"
#include "kzr/core/target.h"
#include "kzr/storage/error.h"

namespace kzr::storage {

using core::Hash256;

// Table names.
namespace tables {
inline constexpr std::string_view headers = "headers";
inline constexpr std::string_view blocks = "blocks";
inline constexpr std::string_view main_chain = "main_chain";
inline constexpr std::string_view meta = "meta";
inline constexpr std::string_view tx_index = "tx_index";
inline constexpr std::string_view utxo = "utxo";
inline constexpr std::string_view undo = "undo";
inline constexpr std::string_view lock_utxo = "lock_utxo";
inline constexpr std::string_view lock_tx = "lock_tx";
}  // namespace tables

// Keys of the `meta` table.
namespace meta_keys {
inline constexpr std::string_view tip = "tip";
inline constexpr std::string_view supply = "supply";
inline constexpr std::string_view mined = "mined";
inline constexpr std::string_view pending_best = "pending_best";
}  // namespace meta_keys

inline constexpr size_t kHeaderRecordSize = 129;
inline constexpr size_t kUtxoEntrySize = 66;
inline constexpr size_t kTxLocationSize = 44;
inline constexpr size_t kUtxoKeySize = 36;
inline constexpr size_t kLockUtxoKeySize = 68;
inline constexpr size_t kLockTxKeySize = 76;

// Bucket index for hash maps keyed by chain hashes, which are already uniformly distributed.
struct Hash256Hasher {
  size_t operator()(const Hash256& hash) const noexcept {
    uint64_t word;
    std::memcpy(&word, hash.bytes().data(), sizeof word);
    return static_cast<size_t>(word);
  }
};

enum class HeaderStatus : uint8_t {
  Stored = 0,     // stored by block acceptance, not (yet) connected
  Connected = 1,  // connected to the main chain at least once (genesis from the start)
  Invalid = 2,    // failed to connect, or lies above such a block on its branch
};

struct HeaderRecord {
  core::BlockHeader header;
  core::U256 work;  // cumulative chain work up to and including this block
  HeaderStatus status = HeaderStatus::Stored;

  friend bool operator==(const HeaderRecord&, const HeaderRecord&) = default;
};

struct TxLocation {
  Hash256 block_hash;
  uint64_t height = 0;
  uint32_t position = 0;  // index in the block; 0 is the coinbase

  friend bool operator==(const TxLocation&, const TxLocation&) = default;
};

// The lock hashes that the inputs of the transaction at `position` spent, in input order.
struct SpendLocks {
  uint32_t position = 0;
  std::vector<Hash256> locks;

  friend bool operator==(const SpendLocks&, const SpendLocks&) = default;
};

// What disconnecting a main-chain block needs to restore.
struct UndoRecord {
  uint64_t minted = 0;                       // what the block added to "mined"
  std::vector<consensus::UtxoRecord> spent;  // outputs the block spent, as they stood
  std::vector<SpendLocks> spend_locks;       // one entry per transaction with inputs

  friend bool operator==(const UndoRecord&, const UndoRecord&) = default;
};

// Caps on what `decode_undo` reserves before the bytes are seen.
inline constexpr size_t kUndoReserveSpent = 10'000;
inline constexpr size_t kUndoReservePositions = 10'000;
inline constexpr size_t kUndoReserveLocks = 1'000;

[[nodiscard]] std::vector<uint8_t> encode_header_record(const HeaderRecord& record);
// UnexpectedEnd when the header, the work or the status byte is cut short; TrailingBytes for
// more than one byte after the work.
[[nodiscard]] std::expected<HeaderRecord, core::DecodeError> decode_header_record(
    std::span<const uint8_t> bytes);

[[nodiscard]] std::vector<uint8_t> encode_utxo_entry(const consensus::UtxoEntry& entry);
// Corrupt "utxo" when the TxOut, the height or the flag byte cannot be read; bytes after the
// flag are ignored.
[[nodiscard]] std::expected<consensus::UtxoEntry, StoreError> decode_utxo_entry(
    std::span<const uint8_t> bytes);

[[nodiscard]] std::vector<uint8_t> encode_tx_location(const Hash256& block_hash, uint64_t height,
                                                      uint32_t position);
// Corrupt "txloc" below 44 bytes; bytes beyond 44 are ignored.
[[nodiscard]] std::expected<TxLocation, StoreError> decode_tx_location(
    std::span<const uint8_t> bytes);

// A count or length beyond the u32 range ends the process ("length fits u32").
[[nodiscard]] std::vector<uint8_t> encode_undo(const UndoRecord& record);
// Corrupt "undo" for a record cut short, "utxo" for an embedded entry that does not decode.
[[nodiscard]] std::expected<UndoRecord, StoreError> decode_undo(std::span<const uint8_t> bytes);

// Keys, each built in one allocation of exactly its size.
[[nodiscard]] std::vector<uint8_t> utxo_key(const core::OutPoint& out_point);
[[nodiscard]] std::vector<uint8_t> lock_utxo_key(const Hash256& lock_hash,
                                                 const core::OutPoint& out_point);
[[nodiscard]] std::vector<uint8_t> lock_tx_key(const Hash256& lock_hash, uint64_t height,
                                               uint32_t position, const Hash256& txid);

}  // namespace kzr::storage
