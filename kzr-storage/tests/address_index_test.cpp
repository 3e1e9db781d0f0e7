/*
 * Tests the lock-keyed address index by writing index, unspent-output and history rows directly,
 * then reading them back through `lock_range`, `utxos_by_lock` and `history_by_lock`.
 * `lock_ending` builds locks whose last bytes sit at prefix edges, so a scan that runs past its
 * range would pick up a neighbour's rows. `add_output` and `add_history` write the rows these
 * queries read.
 */
#include <gtest/gtest.h>

#include "kzr/storage/queries.h"
#include "readers.h"
#include "store_fixture.h"

namespace kzr::storage::test {
namespace {

// Fills all bytes with `fill`, then overwrites the last `tail.size()` bytes with `tail`. For
// example, {0x12, 0xff} gives thirty 0x40 bytes followed by 0x12 0xff.
Hash256 lock_ending(std::initializer_list<uint8_t> tail, uint8_t fill = 0x40) {
  Hash256::Bytes bytes;
  bytes.fill(fill);
  std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return Hash256(bytes);
}

consensus::UtxoEntry entry_of(const Hash256& lock, uint64_t value) {
  return consensus::UtxoEntry{
      .out = core::TxOut{.value = value, .lock = {core::LockKind::KeyHash, lock}},
      .height = 3,
      .coinbase = false};
}

// Indexed unspent outputs and history rows for a lock, written directly.
void add_output(vost::WriteTransaction& txn, const Hash256& lock, const core::OutPoint& op,
                uint64_t value, bool with_utxo_row = true) {
  // The index row has an empty value; the outpoint lives only in its key.
  put<vost::BytesKey>(txn, tables::lock_utxo, lock_utxo_key(lock, op), {});
  // Passing false leaves an index row with no unspent output behind it, which the scan must skip.
  if (with_utxo_row) {
    put<vost::BytesKey>(txn, tables::utxo, utxo_key(op), encode_utxo_entry(entry_of(lock, value)));
  }
}

void add_history(vost::WriteTransaction& txn, const Hash256& lock, uint64_t height,
                 uint32_t position, const Hash256& txid) {
  put<vost::BytesKey>(txn, tables::lock_tx, lock_tx_key(lock, height, position, txid), {});
}

// The expected end drops trailing 0xff bytes and adds one to the last byte left. So ...0x12 0xff
// becomes 31 bytes ending 0x13, and ...0xa5 0xff 0xff becomes 30 bytes ending 0xa6. An all-0xff
// lock has no such byte, so its end is nullopt.
TEST(AddressIndex, LockRangeBounds) {
  const struct {
    Hash256 lock;
    std::optional<Bytes> end;
  } cases[] = {
      {lock_ending({0x12, 0xff}),
       [] {
         Bytes end(31, 0x40);
         end.back() = 0x13;
         return end;
       }()},
      {lock_ending({0xa5, 0xff, 0xff}),
       [] {
         Bytes end(30, 0x40);
         end.back() = 0xa6;
         return end;
       }()},
      {lock_ending({0x07}),
       [] {
         Bytes end(32, 0x40);
         end.back() = 0x08;
         return end;
       }()},
      {lock_ending({}, 0xff), std::nullopt},
  };
  for (const auto& c : cases) {
    const LockRange range = lock_range(c.lock);
    EXPECT_EQ(range.start, Bytes(c.lock.bytes().begin(), c.lock.bytes().end()));
    EXPECT_EQ(range.end, c.end) << c.lock.to_hex();
  }
}

TEST(AddressIndex, ScansSeeExactlyTheirLock) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  const Hash256 ends_ff = lock_ending({0x12, 0xff});
  const Hash256 successor = lock_ending({0x13, 0x00});  // first key past the prefix
  const Hash256 all_ff = lock_ending({}, 0xff);
  const Hash256 below_all_ff = lock_ending({0xfe}, 0xff);
  const Hash256 lock = lock_ending({0x30});
  const Hash256 neighbour = lock_ending({0x2f});
  const Hash256 empty = lock_ending({0x99});
  // `empty` is left out, so it gets no rows and must scan to nothing.
  const std::vector<Hash256> locks = {ends_ff, successor, all_ff, below_all_ff, lock, neighbour};
  const core::OutPoint a0{.txid = {numbered_hash(1)}, .vout = 0};
  const core::OutPoint a1{.txid = {numbered_hash(1)}, .vout = 1};
  const core::OutPoint b0{.txid = {numbered_hash(2)}, .vout = 0};
  const core::OutPoint c0{.txid = {numbered_hash(3)}, .vout = 0};
  write_rows(*store, [&](vost::WriteTransaction& txn) {
    // Each lock gets the same three outputs and two history rows, with txids made distinct by
    // `tag`.
    for (uint8_t tag = 0; tag < locks.size(); ++tag) {
      const Hash256& l = locks[tag];
      // Output index 1 before 0 and a higher txid first: the scan sorts by key.
      const core::OutPoint x1{.txid = {numbered_hash(9, tag)}, .vout = 1};
      const core::OutPoint x0{.txid = {numbered_hash(9, tag)}, .vout = 0};
      const core::OutPoint y0{.txid = {numbered_hash(4, tag)}, .vout = 0};
      add_output(txn, l, x1, 20);
      add_output(txn, l, x0, 10);
      add_output(txn, l, y0, 5);
      add_history(txn, l, 7, 1, numbered_hash(9, tag));
      add_history(txn, l, 3, 0, numbered_hash(4, tag));
    }
    // An index row whose unspent output is gone is passed over.
    add_output(txn, lock, a0, 1, /*with_utxo_row=*/false);
    add_output(txn, lock, a1, 2);
    add_output(txn, lock, b0, 3);
    add_output(txn, lock, c0, 4, /*with_utxo_row=*/false);
  });

  for (uint8_t tag = 0; tag < locks.size(); ++tag) {
    const Hash256& l = locks[tag];
    if (l == lock) continue;
    SCOPED_TRACE(l.to_hex());
    const auto utxos = must(utxos_by_lock(*store, l));
    ASSERT_EQ(utxos.size(), 3U);
    // The expected order puts the numbered_hash(4, tag) txid before numbered_hash(9, tag), and
    // vout 0 before vout 1.
    EXPECT_EQ(utxos[0].first, (core::OutPoint{.txid = {numbered_hash(4, tag)}, .vout = 0}));
    EXPECT_EQ(utxos[1].first, (core::OutPoint{.txid = {numbered_hash(9, tag)}, .vout = 0}));
    EXPECT_EQ(utxos[2].first, (core::OutPoint{.txid = {numbered_hash(9, tag)}, .vout = 1}));
    EXPECT_EQ(utxos[2].second, entry_of(l, 20));
    EXPECT_EQ(
        must(history_by_lock(*store, l, 100)),
        (std::vector<LockHistoryEntry>{{7, numbered_hash(9, tag)}, {3, numbered_hash(4, tag)}}));
  }
  const auto utxos = must(utxos_by_lock(*store, lock));
  // Five outputs: the three tagged ones plus a1 and b0; a0 and c0 have no unspent-output row.
  ASSERT_EQ(utxos.size(), 5U);
  EXPECT_EQ(utxos[0].first, a1);
  EXPECT_EQ(utxos[1].first, b0);
  EXPECT_EQ(must(utxos_by_lock(*store, empty)), std::vector<consensus::UtxoRecord>{});
  EXPECT_EQ(must(history_by_lock(*store, empty, 100)), std::vector<LockHistoryEntry>{});
}

TEST(AddressIndex, HistoryGivesTheNewestFirstUpToTheLimit) {
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  const Hash256 lock = lock_ending({0x01});
  write_rows(*store, [&](vost::WriteTransaction& txn) {
    // 150 rows: heights 1..75, two positions each, written in a scrambled order.
    for (uint64_t i = 0; i < 150; ++i) {
      // 37 and 150 share no factor, so k takes every value from 0 to 149 exactly once. Each k maps
      // to height 1 + k/2 and position k%2; k = 149 gives height 75, position 1.
      const uint64_t k = (i * 37) % 150;
      add_history(txn, lock, 1 + k / 2, static_cast<uint32_t>(k % 2), numbered_hash(k));
    }
  });
  const auto history = must(history_by_lock(*store, lock, 100));
  ASSERT_EQ(history.size(), 100U);
  for (size_t i = 0; i < history.size(); ++i) {
    // For i = 0, k = 149 (height 75). For i = 99, k = 50 (height 26), where the limit of 100 stops
    // the list.
    const uint64_t k = 149 - i;  // newest first: height, then position, descending
    EXPECT_EQ(history[i], (LockHistoryEntry{1 + k / 2, numbered_hash(k)})) << i;
  }
  EXPECT_EQ(must(history_by_lock(*store, lock, 1)),
            (std::vector<LockHistoryEntry>{{75, numbered_hash(149)}}));
  // A limit of zero yields an empty list, and a limit above the row count returns all 150 rows.
  EXPECT_EQ(must(history_by_lock(*store, lock, 0)), std::vector<LockHistoryEntry>{});
  EXPECT_EQ(must(history_by_lock(*store, lock, 1000)).size(), 150U);
}

}  // namespace
}  // namespace kzr::storage::test
