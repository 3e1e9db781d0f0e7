// Stored records of the transaction layer: table definitions and their checks, freed-page lists
// (the 400-page split and the checks before freeing), savepoint records, and the tracker's
// transaction ids and savepoint references.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/freed_pages.h"
#include "db/savepoints.h"
#include "db/table_tree.h"
#include "db/transaction_tracker.h"
#include "tree_store/btree_base.h"

namespace vost::test {
namespace {

// Each user shape is turned into a new definition, written out and read back. The offsets checked
// here fix the stored record layout, so a change to definition_to_bytes must keep them or change
// this test with it.
TEST(DefinitionRecord, NewTablesOfTheUserShapes) {
  struct Case {
    uint8_t shape;
    std::string key_type;
    // Only shape 2 (u64) has a fixed key width, 8; the &[u8] and &str shapes leave it empty.
    std::optional<uint32_t> key_width;
  };
  for (const Case& c :
       {Case{0, "&[u8]", std::nullopt}, Case{1, "&str", std::nullopt}, Case{2, "u64", 8}}) {
    const TableDefinition def = new_table_definition(user_shape(c.shape));
    const std::vector<uint8_t> bytes = definition_to_bytes(def);
    // Every new definition starts with byte 3; the malformed-record test shows that 0, 1, 2 and 5
    // in that byte are refused as corrupted.
    EXPECT_EQ(bytes[0], 3);
    // For a table that has never been written, byte 9 and the 32 bytes after it are zero; the
    // rooted round trip below fills table_root in instead.
    EXPECT_EQ(bytes[9], 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 42),
              std::vector<uint8_t>(32, 0));
    // Byte 42 says whether a fixed key width is stored, and bytes 43..46 hold it: 1 then 8 for
    // u64, 0 then 0 for the two variable-width shapes.
    EXPECT_EQ(bytes[42], c.key_width.has_value() ? 1 : 0);
    EXPECT_EQ(page_bytes::load_u32(bytes, 43), c.key_width.value_or(0));
    EXPECT_EQ(bytes[47], 0);
    // The u32 at 60 counts the classification byte at 64 plus the key type name. For "&str" that
    // is 1 + 4 = 5.
    EXPECT_EQ(page_bytes::load_u32(bytes, 60), 1 + c.key_type.size());
    EXPECT_EQ(bytes[64], 1);
    // The name follows the classification byte: for "u64" it fills bytes 65..67.
    EXPECT_EQ(std::string(bytes.begin() + 65, bytes.begin() + 64 + 1 + c.key_type.size()),
              c.key_type);
    auto back = definition_from_bytes(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, def);
  }
  TableDefinition rooted = new_table_definition(user_shape(0));
  // Shifting 5 left by 64 puts it above the low 64 bits, which hold 9, so the round trip must keep
  // a checksum wider than 64 bits.
  rooted.table_root = BtreeHeader{PageNumber{3, 17, 2}, (Checksum{5} << 64) | 9, 44};
  rooted.table_length = 44;
  EXPECT_EQ(definition_from_bytes(definition_to_bytes(rooted)).value(), rooted);
}

// Each broken record must come back as an error value of kind Corrupted, not end the process.
TEST(DefinitionRecord, MalformedRecordsAreCorruptedNotFatal) {
  const std::vector<uint8_t> good = definition_to_bytes(new_table_definition(user_shape(1)));
  std::vector<std::vector<uint8_t>> bad;
  for (const uint8_t kind : {0, 1, 2, 5}) {
    bad.push_back(good);
    bad.back()[0] = kind;
  }
  // With 63 bytes, the u32 length at 60..63 is already cut short.
  bad.emplace_back(good.begin(), good.begin() + 63);  // too short
  bad.push_back(good);
  bad.back()[64] = 5;  // classification byte outside 1..4
  bad.push_back(good);
  bad.back()[65] = 0xFF;  // key type name not UTF-8
  bad.push_back(good);
  page_bytes::store_u32(bad.back(), 60, 1000);  // key type name runs past the record
  bad.push_back(good);
  // 64 + 5 bytes still hold the classification byte and the 4-byte "&str" key name of this shape-1
  // record, so only the value type is missing.
  bad.back().resize(64 + 5);  // no value type name at all
  for (const auto& record : bad) {
    auto decoded = definition_from_bytes(record);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), StorageError::Kind::Corrupted);
  }
}

// check_definition compares a stored definition with the name, kind and shape a table is opened
// with. Each case changes a single field, so the expected text shows which check fires and in what
// order.
TEST(DefinitionRecord, ChecksInOrderWithTheirTexts) {
  const TableShape u64 = user_shape(2);
  TableDefinition def = new_table_definition(u64);
  EXPECT_TRUE(check_definition(def, "t", TableKind::Normal, u64).has_value());
  struct Case {
    TableDefinition def;
    std::string text;
  };
  std::vector<Case> cases;
  TableDefinition multimap = def;
  multimap.kind = TableKind::Multimap;
  multimap.key_type.name = "&str";  // the kind is checked before the type names
  cases.push_back({multimap, "t is a multimap table"});
  TableDefinition narrow = def;
  // A stored width of 4 against the u64 width of 8 gives definition_changed, and the message names
  // the stored width.
  narrow.fixed_key_width = 4;
  cases.push_back(
      {narrow, "Current definition of u64 does not match stored definition (width=Some(4))"});
  TableDefinition variable = def;
  variable.fixed_key_width.reset();
  cases.push_back(
      {variable, "Current definition of u64 does not match stored definition (width=None)"});
  TableDefinition aligned = def;
  // An alignment mismatch gives the same definition_changed message, still naming the width (8),
  // not the alignment.
  aligned.key_alignment = 8;
  cases.push_back(
      {aligned, "Current definition of u64 does not match stored definition (width=Some(8))"});
  // A &str definition opened as u64 differs only in type names. The message lists the stored types
  // first, then the ones asked for.
  TableDefinition text = new_table_definition(user_shape(1));
  cases.push_back({text,
                   "t has key type &str and value type &[u8], but was opened with key type "
                   "u64 and value type &[u8]"});
  for (const Case& c : cases) {
    auto checked = check_definition(c.def, "t", TableKind::Normal, u64);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(to_string(checked.error()), c.text);
  }
  // Opening a normal table as a multimap gives the reverse message.
  auto as_multimap = check_definition(def, "t", TableKind::Multimap, u64);
  EXPECT_EQ(to_string(as_multimap.error()), "t is not a multimap table");
}

// Builds n page numbers in region 0, at indexes 0..n-1, all of order 0.
std::vector<PageNumber> pages(size_t n) {
  std::vector<PageNumber> out;
  for (size_t i = 0; i < n; ++i) out.push_back(PageNumber{0, static_cast<uint32_t>(i), 0});
  return out;
}

// page_list_records(9, list) splits the list into records of at most 400 pages. Each record is
// keyed by transaction id 9 and its record index.
TEST(FreedPageLists, FourHundredPagesPerRecord) {
  struct Case {
    size_t pages;
    std::vector<size_t> counts;
  };
  // For example, 1000 pages give 400, 400 and 200, and an empty list gives no record at all.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{400, {400}}, Case{401, {400, 1}},
                        Case{1000, {400, 400, 200}}}) {
    const auto list = pages(c.pages);
    const auto records = page_list_records(9, list);
    ASSERT_EQ(records.size(), c.counts.size());
    // end walks back through the list. With 401 pages, record 0 holds indexes 1..400 and record 1
    // holds index 0.
    size_t end = c.pages;
    for (size_t r = 0; r < records.size(); ++r) {
      EXPECT_EQ(records[r].key, transaction_id_with_pagination(9, r));
      // Every value is 3202 bytes whatever its count: a 2-byte count plus 400 slots of 8 bytes.
      EXPECT_EQ(records[r].value.size(), 3202u);
      auto decoded = decode_page_list(records[r].value);
      ASSERT_TRUE(decoded.has_value());
      ASSERT_EQ(decoded->size(), c.counts[r]);
      // Record 0 holds the last pages of the list, in list order; later records those before.
      const std::vector<PageNumber> expected(list.begin() + (end - c.counts[r]),
                                             list.begin() + end);
      EXPECT_EQ(*decoded, expected);
      end -= c.counts[r];
    }
  }
  // The key is 16 bytes: the transaction id as u64 at 0 and the record index as u64 at 8.
  const auto key = transaction_id_with_pagination(0x0102, 3);
  EXPECT_EQ(page_bytes::load_u64(key, 0), 0x0102u);
  EXPECT_EQ(page_bytes::load_u64(key, 8), 3u);
}

// A count of 3 needs 2 + 3 × 8 = 26 bytes, so 20 bytes are truncated. A single byte cannot even
// hold the count.
TEST(FreedPageLists, TruncatedListsAreCorrupted) {
  std::vector<uint8_t> three(20, 0);
  page_bytes::store_u16(three, 0, 3);
  for (const auto& value : {std::vector<uint8_t>(1, 0), three}) {
    auto decoded = decode_page_list(value);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(to_string(decoded.error()), "DB corrupted: Truncated free page list");
  }
  three.resize(26);
  EXPECT_EQ(decode_page_list(three)->size(), 3u);
}

TEST(FreedPageLists, StoredPagesAreCheckedBeforeFreeing) {
  // Two regions of 64 pages.
  const DatabaseLayout layout = database_layout_calculate(2 * 64 * 512, 64, 0, 512);
  ASSERT_EQ(layout.num_regions(), 2u);
  const auto none = [](PageNumber) { return false; };
  // The cases fit a page of order k at index i covering region pages i·2^k to (i+1)·2^k − 1. Order
  // 1 at index 31 ends at page 63, order 6 at index 0 fills all 64 pages, and order 1 at index 32
  // would start at 64.
  EXPECT_TRUE(
      validate_listed_pages(layout, std::vector<PageNumber>{{0, 0, 0}, {1, 31, 1}, {1, 0, 6}}, none)
          .has_value());
  struct Case {
    std::vector<PageNumber> pages;
    std::string why;
  };
  // Each bad list breaks one rule: an order too large, region 2 of a two-region layout, a span
  // running past 64 pages, or the same page twice.
  const std::vector<Case> cases = {
      {{{0, 0, 21}}, "whose order is above the maximum"},
      {{{2, 0, 0}}, "outside the database's regions"},
      {{{1, 64, 0}}, "past the end of its region"},
      {{{1, 32, 1}}, "past the end of its region"},
      {{{0, 5, 0}, {0, 5, 0}}, "more than once"},
  };
  for (const Case& c : cases) {
    auto checked = validate_listed_pages(layout, c.pages, none);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_NE(checked.error().corrupted_message().find(c.why), std::string::npos)
        << checked.error().corrupted_message();
  }
  // A page for which the predicate returns true is refused even when the layout accepts it.
  auto mine = validate_listed_pages(layout, std::vector<PageNumber>{{0, 3, 0}},
                                    [](PageNumber page) { return page.page_index == 3; });
  EXPECT_FALSE(mine.has_value());
}

// Builds a 50-byte record full of 0xAB filler: version at 0, savepoint id 4 at 1..8, transaction
// id 77 at 9..16, root flag at 17 and a root page at 18..25.
std::vector<uint8_t> savepoint_record(uint8_t version, uint8_t root_flag) {
  std::vector<uint8_t> out(50, 0xAB);
  out[0] = version;
  page_bytes::store_u64(out, 1, 4);
  page_bytes::store_u64(out, 9, 77);
  out[17] = root_flag;
  page_bytes::store_u64(out, 18, PageNumber{1, 2, 0}.to_u64());
  return out;
}

TEST(SavepointRecord, DecodeChecksInOrder) {
  // With version 3 and flag 0, decoding succeeds and reports no root, even though root bytes are
  // present.
  auto plain = decode_savepoint_record(savepoint_record(3, 0));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->savepoint_id, 4u);
  EXPECT_EQ(plain->transaction_id, 77u);
  EXPECT_FALSE(plain->root.has_value());
  auto rooted = decode_savepoint_record(savepoint_record(3, 1));
  ASSERT_TRUE(rooted.has_value() && rooted->root.has_value());
  EXPECT_EQ(rooted->root->root, (PageNumber{1, 2, 0}));
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // The record must be exactly 50 bytes long: one byte fewer or one byte more is corrupted.
  auto short_record = savepoint_record(3, 0);
  short_record.pop_back();
  auto long_record = savepoint_record(3, 0);
  long_record.push_back(0);
  // The version check names the version it found. A root flag of 2, which is neither 0 nor 1, is
  // corrupted.
  for (const Case& c :
       {Case{short_record, "DB corrupted: Corrupted savepoint record"},
        Case{long_record, "DB corrupted: Corrupted savepoint record"},
        Case{savepoint_record(2, 0), "DB corrupted: Unsupported savepoint version: 2"},
        Case{savepoint_record(3, 2), "DB corrupted: Corrupted savepoint record"}}) {
    auto decoded = decode_savepoint_record(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(to_string(decoded.error()), c.text);
  }
}

TEST(TransactionTracker, IdsAndSavepointReferences) {
  // A database whose latest commit is 7: the tracker starts at 8 and the next writer gets 9.
  TransactionTracker tracker(8);
  // A smaller argument does not lower the id: 7 still yields 9, one past the tracker's 8. A larger
  // argument moves it, so 20 yields 21.
  tracker.wait_write_slot();
  EXPECT_EQ(tracker.start_write(7), 9u);
  // free_write_slot hands back any close parked during the write. None was parked here, so the
  // result is empty.
  EXPECT_FALSE(tracker.free_write_slot());
  tracker.wait_write_slot();
  EXPECT_EQ(tracker.start_write(20), 21u);
  (void)tracker.free_write_slot();

  // raise_next_savepoint only ever raises: 2 then 5 leaves 5, and a later 3 changes nothing.
  tracker.raise_next_savepoint(2);
  tracker.raise_next_savepoint(5);
  EXPECT_EQ(tracker.next_savepoint(), 5u);
  tracker.raise_next_savepoint(3);
  EXPECT_EQ(tracker.next_savepoint(), 5u);

  // register_savepoints replaces the registered set. Repeating a pair keeps its read count at 1,
  // and leaving (1, 5) out releases transaction 5.
  tracker.register_savepoints({{1, 5}, {2, 6}});
  EXPECT_EQ(tracker.read_count(5), 1u);
  tracker.register_savepoints({{1, 5}, {2, 6}});
  EXPECT_EQ(tracker.read_count(5), 1u) << "loading twice changes nothing";
  EXPECT_EQ(tracker.oldest_read(), 5u);
  tracker.register_savepoints({{2, 6}});
  EXPECT_EQ(tracker.read_count(5), 0u) << "a savepoint no longer stored is released";
  EXPECT_EQ(tracker.oldest_read(), 6u);
  EXPECT_TRUE(tracker.has_savepoints());
}

// register_current returns null until some commit is published. After that, it hands out a shared
// snapshot of the latest commit.
TEST(TransactionTracker, ReadersRegisterOnThePublishedCommit) {
  TransactionTracker tracker(1);
  EXPECT_EQ(tracker.register_current(), nullptr) << "nothing published yet";
  tracker.publish(CommittedState{4, std::nullopt, std::nullopt});
  auto first = tracker.register_current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->transaction_id, 4u);
  // Publishing the same id again keeps the snapshot object, so both registrations share one
  // snapshot whose reader count is 2.
  tracker.publish(CommittedState{4, std::nullopt, std::nullopt});
  EXPECT_EQ(tracker.register_current(), first) << "republishing a commit keeps its snapshot";
  // One release leaves one reader, so publishing commit 5 cannot move the oldest read past 4 until
  // the second release.
  TransactionTracker::release_read(*first);
  tracker.publish(CommittedState{5, std::nullopt, std::nullopt});
  EXPECT_EQ(tracker.oldest_read(), 4u) << "a reader of an older commit bounds the release";
  EXPECT_EQ(tracker.read_count(4), 1u);
  TransactionTracker::release_read(*first);
  EXPECT_EQ(tracker.oldest_read(), std::nullopt);
  // register_read registers whatever state its function returns, here an older commit 3, which
  // then bounds oldest_read. It is released again by id.
  auto pinned = tracker.register_read([] { return CommittedState{3, std::nullopt, std::nullopt}; });
  EXPECT_EQ(pinned->transaction_id, 3u);
  EXPECT_EQ(tracker.oldest_read(), 3u);
  tracker.release_read(3);
  EXPECT_EQ(tracker.read_count(3), 0u);
}

// Readers register without the mutex while commits are published: a registered reader's commit
// is never below the bound a writer computes after it.
TEST(TransactionTracker, LockFreeRegistrationKeepsTheOldestBoundExact) {
  // Three readers register and release in a loop without stopping. Meanwhile the writer publishes
  // ids 2..2999 and, after each, stores the oldest read in bound.
  TransactionTracker tracker(1);
  tracker.publish(CommittedState{1, std::nullopt, std::nullopt});
  std::atomic<uint64_t> bound{0};
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto snapshot = tracker.register_current();
        for (int i = 0; i < 3; ++i) {
          // A snapshot below a bound stored after it was registered would mean the writer missed a
          // live reader.
          if (snapshot->transaction_id < bound.load()) ++violations;
        }
        TransactionTracker::release_read(*snapshot);
      }
    });
  }
  for (uint64_t id = 2; id < 3000; ++id) {
    tracker.publish(CommittedState{id, std::nullopt, std::nullopt});
    // With no reader registered, the bound is the id just published.
    bound.store(tracker.oldest_read().value_or(id));
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(violations.load(), 0);
  // Every reader released its snapshot, so nothing is left to bound.
  EXPECT_EQ(tracker.oldest_read(), std::nullopt);
}

TEST(TransactionTracker, ParkedCloseRunsWhenTheWriterEnds) {
  TransactionTracker tracker(1);
  int closes = 0;
  // With no writer holding the slot, defer_close parks nothing and does not run the callback
  // either; the final count of 1 shows this.
  EXPECT_FALSE(tracker.defer_close([&] { ++closes; }));
  tracker.wait_write_slot();
  (void)tracker.start_write(0);
  // During a write, the close is parked. The later call replaces it, so the += 10 never runs.
  EXPECT_TRUE(tracker.defer_close([&] { closes += 10; }));
  EXPECT_TRUE(tracker.defer_close([&] { ++closes; }));  // replaces the one parked before
  auto parked = tracker.free_write_slot();
  ASSERT_TRUE(parked);
  parked();
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace vost::test
