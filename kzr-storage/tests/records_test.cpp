/*
 * Checks the exact bytes of the storage keys and records, and how each decoder treats short, long
 * and out-of-range input. A key or record is built from fixed values, compared with hex written
 * out by hand, and decoded back. The edge tables each change one field or length of a valid
 * encoding and give the error kind, the corrupt label, or the value it must still decode to.
 */
#include "kzr/storage/records.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kzr/crypto/hash.h"
#include "kzr/crypto/hex.h"
#include "store_fixture.h"

namespace kzr::storage::test {
namespace {

// Hex with spaces between groups; "aax32" is 32 bytes of 0xaa.
Bytes hex(std::string_view text) {
  // Each space-separated word is either plain hex or "<byte>x<count>". A mismatch is recorded as a
  // test failure and parsing goes on.
  Bytes out;
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    // Hex digits never include 'x', so the first 'x' is where the byte ends and the decimal count
    // begins.
    const size_t x = word.find('x');
    if (x != std::string::npos) {
      const auto byte = crypto::from_hex(word.substr(0, x));
      EXPECT_TRUE(byte && byte->size() == 1) << word;
      // The count is decimal, so "00x31" gives 31 zero bytes.
      out.insert(out.end(), std::stoul(word.substr(x + 1)), byte->at(0));
    } else {
      const auto bytes = crypto::from_hex(word);
      EXPECT_TRUE(bytes.has_value()) << word;
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
  }
  return out;
}

// A hash with all 32 bytes set to `byte`, so its position in an encoding is easy to see in the
// hex.
Hash256 filled(uint8_t byte) {
  Hash256::Bytes bytes;
  bytes.fill(byte);
  return Hash256(bytes);
}

// Encodes as 32 bytes of 0x11 followed by vout 1.
const core::OutPoint kOutPoint{.txid = {filled(0x11)}, .vout = 1};

consensus::UtxoEntry golden_entry() {
  return consensus::UtxoEntry{
      .out = core::TxOut{.value = 1000, .lock = {core::LockKind::KeyHash, filled(0x22)}},
      .height = 7,
      .coinbase = true};
}

// One spent entry and one SpendLocks with a single lock, so every variable-length part of the undo
// encoding appears once.
UndoRecord golden_undo() {
  return UndoRecord{.minted = 5,
                    .spent = {{kOutPoint, golden_entry()}},
                    .spend_locks = {SpendLocks{.position = 1, .locks = {filled(0x22)}}}};
}

// Keys put numbers in big-endian order: vout takes 4 bytes, height takes 8 (258 is 0102) and
// position takes 4. The result is 36 bytes for an outpoint, 32 + 36 = 68 for a lock and outpoint,
// and 32 + 8 + 4 + 32 = 76 for a lock transaction.
TEST(Keys, GoldenBytes) {
  EXPECT_EQ(utxo_key(kOutPoint), hex("11x32 00000001"));
  EXPECT_EQ(lock_utxo_key(filled(0x22), kOutPoint), hex("22x32 11x32 00000001"));
  const Bytes lock_tx = lock_tx_key(filled(0x22), 258, 3, filled(0x11));
  EXPECT_EQ(lock_tx, hex("22x32 0000000000000102 00000003 11x32"));
  EXPECT_EQ(lock_tx.size(), 76U);
  // One allocation of exactly the key's size.
  EXPECT_EQ(utxo_key(kOutPoint).capacity(), 36U);
  EXPECT_EQ(lock_utxo_key(filled(0x22), kOutPoint).capacity(), 68U);
  EXPECT_EQ(lock_tx.capacity(), 76U);
}

TEST(Records, GoldenBytes) {
  // Records are little-endian: value 1000 (e803) in 8 bytes, a kind byte (0 for KeyHash), the
  // 32-byte hash, 16 zero bytes, height 7 in 8 bytes, then the coinbase flag. That is 66 bytes in
  // all.
  const Bytes entry = encode_utxo_entry(golden_entry());
  EXPECT_EQ(entry, hex("e803000000000000 00 22x32 0000000000000000 0000000000000000 "
                       "0700000000000000 01"));
  EXPECT_EQ(entry.size(), 66U);
  // A location is the block hash, the height in 8 bytes and the position in 4 bytes, so 44 bytes.
  EXPECT_EQ(encode_tx_location(filled(0xcc), 258, 3), hex("ccx32 0201000000000000 03000000"));

  const Bytes undo = encode_undo(golden_undo());
  // The parts are minted (8), the spent count (4), an outpoint (36), the entry length (4), the
  // entry (66), the spend_locks count (4), the position (4), the lock count (4) and one lock (32):
  // 162 bytes.
  EXPECT_EQ(undo.size(), 162U);
  EXPECT_EQ(crypto::sha3_256(undo).to_hex(),
            "eb3ff1ac42417d637790b796a338c167a19195fbd179153e1124a2acd3f7e9d8");
  EXPECT_EQ(decode_undo(undo), golden_undo());
  // Sixteen zero bytes are minted 0, a spent count of 0 and a spend_locks count of 0, which is the
  // empty record.
  EXPECT_EQ(decode_undo(Bytes(16, 0)), UndoRecord{});

  const HeaderRecord record{.header = {}, .work = 4, .status = HeaderStatus::Connected};
  const Bytes encoded = encode_header_record(record);
  ASSERT_EQ(encoded.size(), 129U);
  // The final 33 bytes are the work (32 bytes, big-endian, so 4 sits in the last byte) and then
  // the status byte. The header takes the first 96 bytes.
  EXPECT_EQ(Bytes(encoded.end() - 33, encoded.end()), hex("00x31 04 01"));
  EXPECT_EQ(decode_header_record(encoded), record);
}

// The chosen values exercise the low byte, the top bit with a low value, and all bits set, so a
// byte lost or reordered in either direction shows up.
TEST(Records, WorkKeepsEveryByteInBothDirections) {
  for (const core::U256& work :
       {core::U256(0), core::U256(1), (core::U256(1) << 255) + 7, ~core::U256(0)}) {
    const HeaderRecord record{.header = {}, .work = work, .status = HeaderStatus::Stored};
    const auto decoded = decode_header_record(encode_header_record(record));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->work, work);
  }
}

TEST(Records, HeaderRecordEdges) {
  const Bytes valid =
      encode_header_record(HeaderRecord{.header = {}, .work = 2, .status = HeaderStatus::Stored});
  Bytes status7 = valid;
  // The status is the final byte. The decoder does not range-check it.
  status7.back() = 7;
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<core::DecodeError::Kind> error;
  } cases[] = {
      {"status byte 7 is kept", status7, std::nullopt},
      {"128 bytes", Bytes(valid.begin(), valid.end() - 1), core::DecodeError::Kind::UnexpectedEnd},
      {"130 bytes",
       [&] {
         Bytes b = valid;
         b.push_back(0);
         return b;
       }(),
       core::DecodeError::Kind::TrailingBytes},
      {"work cut short", Bytes(valid.begin(), valid.begin() + 110),
       core::DecodeError::Kind::UnexpectedEnd},
      {"header cut short", Bytes(valid.begin(), valid.begin() + 95),
       core::DecodeError::Kind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_header_record(c.bytes);
    if (c.error) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind, *c.error);
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(static_cast<int>(decoded->status), 7);
    }
  }
}

TEST(Records, UtxoEntryAndLocationEdges) {
  const Bytes entry = encode_utxo_entry(golden_entry());
  Bytes longer = entry;
  longer.push_back(0x99);
  // Bytes after the 66 of an entry are ignored.
  EXPECT_EQ(decode_utxo_entry(longer), golden_entry());
  Bytes flag2 = entry;
  flag2.back() = 2;
  const auto decoded = decode_utxo_entry(flag2);
  ASSERT_TRUE(decoded.has_value());
  // Only a flag of 1 reads as coinbase.
  EXPECT_FALSE(decoded->coinbase);
  Bytes bad_kind = entry;
  // Offset 8 is the lock-kind byte, and kind 2 is rejected.
  bad_kind[8] = 2;
  for (const Bytes& bad : {Bytes(entry.begin(), entry.end() - 1),
                           Bytes(entry.begin(), entry.begin() + 60), bad_kind}) {
    EXPECT_EQ(decode_utxo_entry(bad), std::unexpected(StoreError::corrupt("utxo")));
  }

  Bytes location = encode_tx_location(filled(0xcc), 258, 3);
  // Extra bytes after the 44 of a location are ignored. Below 44 bytes, decoding fails.
  location.resize(50, 0x77);
  EXPECT_EQ(decode_tx_location(location),
            (TxLocation{.block_hash = filled(0xcc), .height = 258, .position = 3}));
  location.resize(43);
  EXPECT_EQ(decode_tx_location(location), std::unexpected(StoreError::corrupt("txloc")));
}

TEST(Records, UndoEdges) {
  const Bytes valid = encode_undo(golden_undo());
  // Offsets in the golden record: spent entry at 12 (its length at 48, entry at 52), the
  // spend_locks count at 118, its entry at 122 (lock count at 126).
  const auto with = [&](size_t at, std::string_view bytes) {
    Bytes b = valid;
    const Bytes patch = hex(bytes);
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  Bytes longer_entry = valid;
  // An embedded entry longer than 66 bytes: its extra bytes are skipped.
  longer_entry[48] = 67;
  longer_entry.insert(longer_entry.begin() + 118, 0xee);
  Bytes trailing = valid;
  trailing.push_back(0xee);
  const struct {
    const char* name;
    Bytes bytes;
    // No label means the bytes must still decode to the golden record.
    std::optional<std::string_view> label;
  } cases[] = {
      {"12 bytes, no spent entries", Bytes(12, 0), "undo"},
      {"11 bytes", Bytes(11, 0), "undo"},
      {"declares 4,000,000,000 spent entries", hex("0500000000000000 00286bee"), "undo"},
      {"entry length past the end", with(48, "ffffffff"), "undo"},
      {"entry header cut short", Bytes(valid.begin(), valid.begin() + 40), "undo"},
      {"embedded entry of 65 bytes", with(48, "41000000"), "utxo"},
      {"no spend_locks count", Bytes(valid.begin(), valid.begin() + 118), "undo"},
      {"lock count past the end", with(126, "02000000"), "undo"},
      {"position entry cut short", Bytes(valid.begin(), valid.begin() + 125), "undo"},
      {"embedded entry of 67 bytes", longer_entry, std::nullopt},
      {"bytes after the last entry", trailing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_undo(c.bytes);
    if (c.label) {
      EXPECT_EQ(decoded, std::unexpected(StoreError::corrupt(*c.label)));
    } else {
      EXPECT_EQ(decoded, golden_undo());
    }
  }
}

}  // namespace
}  // namespace kzr::storage::test
