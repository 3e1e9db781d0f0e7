// End-to-end behaviour of the database through its public interface: write, commit, reopen,
// read; abort; snapshots; writers serialised; table errors; value limits.
#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "../shared_file.h"
#include "../test_seed.h"
#include "db_fixture.h"

namespace vost::test {
namespace {

// Three tables of different key types are filled in one transaction, committed, closed and read
// back through a fresh open. Only the u64 heights are checked in full: they must come back in
// ascending key order 0 to 299, each naming its block.
TEST(Database, WriteCommitReopenRead) {
  auto file = std::make_shared<testing::MemoryFile>();
  {
    Database db = must_open(file);
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto blocks = txn->open_table<BytesKey>("blocks");
      ASSERT_TRUE(blocks.has_value());
      auto heights = txn->open_table<U64Key>("heights");
      ASSERT_TRUE(heights.has_value());
      auto meta = txn->open_table<TextKey>("meta");
      ASSERT_TRUE(meta.has_value());
      // Row i gets a value of i % 50 bytes, so lengths run 0 to 49 and include empty values.
      for (uint64_t i = 0; i < 300; ++i) {
        const std::string key = "block-" + std::to_string(i);
        ASSERT_TRUE(blocks->insert(span_of(key), std::string(i % 50, 'x')).has_value());
        ASSERT_TRUE(heights->insert(i, key).has_value());
      }
      ASSERT_TRUE(meta->insert("tip", "block-299").has_value());
      // Read-your-writes inside the transaction.
      auto tip = meta->get("tip");
      ASSERT_TRUE(tip.has_value());
      EXPECT_EQ(*tip, bytes_of("block-299"));
      // On the write side len() returns a result that must be unwrapped, and it already counts the
      // 300 uncommitted rows.
      EXPECT_EQ(heights->len().value(), 300u);
    }
    ASSERT_TRUE(txn->commit().has_value());
    // The first handle is closed and leaves its scope before the reopen below, because a second
    // open of a file that is still open is refused.
    ASSERT_TRUE(db.close().has_value());
  }
  Database db = must_open(file);
  const auto heights = read_all<U64Key>(db, "heights");
  ASSERT_EQ(heights.size(), 300u);
  uint64_t expected = 0;
  // expected counts up alongside the iteration, so a missing, repeated or misordered key fails at
  // the first place it differs.
  for (const auto& [key, value] : heights) {
    EXPECT_EQ(key, expected);
    EXPECT_EQ(value, bytes_of("block-" + std::to_string(expected)));
    ++expected;
  }
  auto txn = db.begin_read();
  ASSERT_TRUE(txn.has_value());
  auto blocks = txn->open_table<BytesKey>("blocks");
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->len(), 300u);
  auto value = blocks->get(span_of("block-123"));
  ASSERT_TRUE(value.has_value() && value->has_value());
  // For block-123 the stored value was 123 % 50 = 23 bytes of 'x'.
  EXPECT_EQ((*value)->to_vector(), Bytes(123 % 50, 'x'));
  // An absent key is not an error: the outer result holds and the inner optional is empty.
  EXPECT_FALSE(blocks->get(span_of("block-300"))->has_value());
}

// Neither the explicit abort nor dropping an uncommitted transaction may publish anything, not
// even the creation of table "t".
TEST(Database, AbortAndDropLeaveNothing) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t->insert(1, "one").has_value());
    }
    // The table handle is out of scope before abort is called.
    ASSERT_TRUE(txn->abort().has_value());
  }
  {
    auto txn = db.begin_write();
    auto t = txn->open_table<U64Key>("t");
    ASSERT_TRUE(t->insert(2, "two").has_value());
    // Dropped with the table still open: aborted.
  }
  auto read = db.begin_read();
  ASSERT_TRUE(read.has_value());
  auto t = read->open_table<U64Key>("t");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), TableError::Kind::TableDoesNotExist);
  EXPECT_EQ(to_string(t.error()), "Table 't' does not exist");
}

// A read transaction opened before five full rewrites must still read the old values, both through
// its table and through a value it fetched earlier.
TEST(Database, ReaderKeepsItsSnapshotWhileWriterCommits) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  const auto write = [&](uint64_t from, uint64_t to, std::string_view value) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      for (uint64_t i = from; i < to; ++i) ASSERT_TRUE(t->insert(i, value).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  };
  write(0, 200, "old");
  auto snapshot = db.begin_read();
  ASSERT_TRUE(snapshot.has_value());
  auto old_table = snapshot->open_table<U64Key>("t");
  ASSERT_TRUE(old_table.has_value());
  // held is kept across the commits below, so the value it refers to must stay readable as long as
  // the snapshot lives.
  auto held = old_table->get(7);
  ASSERT_TRUE(held.has_value() && held->has_value());
  // Each later commit rewrites every page and frees the old ones unless the snapshot pins them.
  for (int round = 0; round < 5; ++round) write(0, 200, "new-" + std::to_string(round));
  for (uint64_t i = 0; i < 200; ++i) {
    auto v = old_table->get(i);
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ((*v)->as_string_view(), "old");
  }
  EXPECT_EQ((*held)->as_string_view(), "old");
  auto fresh = db.begin_read();
  // The last round written is round 4, so a reader begun now sees "new-4".
  EXPECT_EQ((*fresh->open_table<U64Key>("t")->get(7))->as_string_view(), "new-4");
  // Read ids follow commits, so a reader begun after later commits has a larger id.
  EXPECT_GT(fresh->id(), snapshot->id());
}

// Table definitions are cached per commit: a reader begun before a commit that creates or
// changes a table keeps seeing the old definition, one begun after sees the new one, and a
// cached definition is still checked against the key type each open asks for.
TEST(Database, TableDefinitionsFollowEachReadersCommit) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  const auto write = [&](std::string_view table, uint64_t key, std::string_view value) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>(table);
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(key, value).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  };
  // Committing "other" first gives before_create a snapshot that has tables but no "t".
  write("other", 1, "x");
  auto before_create = db.begin_read().value();
  ASSERT_EQ(before_create.open_table<U64Key>("t").error().kind(),
            TableError::Kind::TableDoesNotExist);
  write("t", 1, "one");
  // Creating "t" in a later commit does not make it appear to a reader begun before that commit.
  EXPECT_EQ(before_create.open_table<U64Key>("t").error().kind(),
            TableError::Kind::TableDoesNotExist);
  auto after_create = db.begin_read().value();
  EXPECT_EQ(after_create.open_table<U64Key>("t")->len(), 1u);

  // The second write changes "t" after after_create began, so that reader must keep the one-row
  // definition.
  write("t", 2, "two");
  // Opened again after the commit, through the definition cached by the first open.
  auto old_again = after_create.open_table<U64Key>("t");
  ASSERT_TRUE(old_again.has_value());
  EXPECT_EQ(old_again->len(), 1u);
  EXPECT_FALSE(old_again->get(2)->has_value());
  auto after_change = db.begin_read().value();
  auto changed = after_change.open_table<U64Key>("t");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->len(), 2u);
  EXPECT_EQ(changed->get(2).value()->as_string_view(), "two");

  // An aborted write publishes nothing new.
  {
    auto txn = db.begin_write();
    auto t = txn->open_table<U64Key>("t");
    ASSERT_TRUE(t->insert(3, "three").has_value());
  }
  auto after_abort = db.begin_read().value();
  // The write dropped above without a commit leaves the latest commit id unchanged.
  EXPECT_EQ(after_abort.id(), after_change.id());
  EXPECT_EQ(after_abort.open_table<U64Key>("t")->len(), 2u);

  // The cached definition still has to be checked against the requested key type. The open after
  // the failure shows that a mismatch does not spoil later opens with the right type.
  auto wrong_type = after_change.open_table<TextKey>("t");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().kind(), TableError::Kind::TableTypeMismatch);
  EXPECT_EQ(after_change.open_table<U64Key>("t")->len(), 2u);
}

// The second begin_write on another thread must block until the first writer commits, and then see
// its row.
TEST(Database, SecondWriterWaitsForTheFirst) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  auto first = db.begin_write();
  ASSERT_TRUE(first.has_value());
  const uint64_t first_id = first->id();
  std::atomic<bool> second_started{false};
  std::atomic<uint64_t> second_id{0};
  std::thread second([&] {
    auto txn = db.begin_write();
    second_started = true;
    ASSERT_TRUE(txn.has_value());
    second_id = txn->id();
    auto t = txn->open_table<U64Key>("t");
    auto seen = t->get(1);
    ASSERT_TRUE(seen.has_value());
    // The first writer committed before this one could begin.
    EXPECT_EQ(*seen, std::optional<Bytes>(bytes_of("first")));
  });
  {
    auto t = first->open_table<U64Key>("t");
    ASSERT_TRUE(t->insert(1, "first").has_value());
  }
  // second_started is set only after the thread's begin_write returns, so it must still be false
  // while the first writer holds the write slot.
  EXPECT_FALSE(second_started.load());
  ASSERT_TRUE(first->commit().has_value());
  // The join comes after the commit, because the thread cannot get past begin_write until then;
  // joining first would wait forever.
  second.join();
  // The second writer's id follows the first's.
  EXPECT_GT(second_id.load(), first_id);
}

TEST(Database, TransactionIdsFollowTheLatestCommit) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  // A new file's latest commit is 0; the open spends id 2 on its savepoint load, so the first
  // writer gets 3; an aborted id is not reused.
  auto a = db.begin_write();
  // Worked ids: the latest commit is 0, the savepoint load takes 2, so this writer is 3.
  EXPECT_EQ(a->id(), 3u);
  ASSERT_TRUE(a->abort().has_value());
  auto b = db.begin_write();
  // The aborted 3 is skipped, so the next writer gets 4.
  EXPECT_EQ(b->id(), 4u);
  ASSERT_TRUE(b->commit().has_value());
  auto read = db.begin_read();
  // A reader takes the id of the latest commit, here 4.
  EXPECT_EQ(read->id(), 4u);
}

// Each way opening a table can fail inside one write transaction, with the exact messages, and the
// type mismatch again after commit from a reader.
TEST(Database, TableErrors) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  auto txn = db.begin_write();
  {
    // The captured location is passed to the open, so the refused second open can name the file,
    // line and column where the table is held.
    const SourceLocation first_place = SourceLocation::current();
    auto first = txn->open_table<BytesKey>("blocks", first_place);
    ASSERT_TRUE(first.has_value());
    auto again = txn->open_table<BytesKey>("blocks");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), TableError::Kind::TableAlreadyOpen);
    EXPECT_EQ(to_string(again.error()), "Table 'blocks' already opened at: " + first_place.file +
                                            ":" + std::to_string(first_place.line) + ":" +
                                            std::to_string(first_place.column));
    // The failed second open leaves the first handle usable.
    ASSERT_TRUE(first->insert(span_of("k"), "v").has_value());
  }
  {
    // Reopened after closing: continues from the pending root.
    auto reopened = txn->open_table<BytesKey>("blocks");
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->get(span_of("k")).value(), std::optional<Bytes>(bytes_of("v")));
    // While "blocks" is open, a request with another key type is reported as already open, not as
    // a type mismatch.
    auto as_text = txn->open_table<TextKey>("blocks");
    ASSERT_FALSE(as_text.has_value());
    EXPECT_EQ(as_text.error().kind(), TableError::Kind::TableAlreadyOpen);
  }
  {
    // Once no handle is open, the same request reaches the type check, and the message names both
    // the stored and the requested types.
    auto as_text = txn->open_table<TextKey>("blocks");
    ASSERT_FALSE(as_text.has_value());
    EXPECT_EQ(to_string(as_text.error()),
              "blocks has key type &[u8] and value type &[u8], but was opened with key type &str "
              "and value type &[u8]");
    auto as_u64 = txn->open_table<U64Key>("blocks");
    EXPECT_EQ(as_u64.error().kind(), TableError::Kind::TableTypeMismatch);
  }
  // Every table handle is out of scope here, so the commit succeeds.
  ASSERT_TRUE(txn->commit().has_value());
  auto read = db.begin_read();
  // The committed definition gives a reader the same mismatch.
  auto u64 = read->open_table<U64Key>("blocks");
  ASSERT_FALSE(u64.has_value());
  EXPECT_EQ(to_string(u64.error()),
            "blocks has key type &[u8] and value type &[u8], but was opened with key type u64 and "
            "value type &[u8]");
}

// A name that is not text could never be read back by the integrity check: creating it is refused
// before anything is written.
TEST(DatabaseDeathTest, TableNameThatIsNotTextIsRefused) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value());
  // EXPECT_DEATH runs this statement in a child process, so the transaction used on the next line
  // never saw the refused name.
  EXPECT_DEATH((void)txn->open_table<BytesKey>(std::string_view("bad\xff", 4)),
               "table name is valid UTF-8");
  // A name with multibyte but well-formed text is accepted.
  EXPECT_TRUE(txn->open_table<BytesKey>("caf\xc3\xa9").has_value());
}

// Committing while a table handle is still open fails the commit, publishes nothing and still
// frees the write slot.
TEST(Database, LeakedTablePoisonsTheCommit) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  auto txn = db.begin_write();
  auto table = txn->open_table<U64Key>("t");
  ASSERT_TRUE(table->insert(1, "x").has_value());
  auto committed = txn->commit();
  // The commit runs while table is still in scope, which is the leak that poisons it.
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(to_string(committed.error()),
            "Transaction was poisoned by a panic, a failed operation, or a leaked table");
  // The handle outlived its transaction: it finds it finished.
  auto late = table->insert(2, "y");
  ASSERT_FALSE(late.has_value());
  // A late write through the leaked handle reports DatabaseClosed.
  EXPECT_EQ(late.error().kind(), StorageError::Kind::DatabaseClosed);
  auto read = db.begin_read();
  // The insert of key 1 was not published, so "t" does not exist for readers.
  EXPECT_FALSE(read->open_table<U64Key>("t").has_value());
  // The write slot was given back.
  auto next = db.begin_write();
  // A new writer can begin at once, so the failed commit did not keep the slot.
  ASSERT_TRUE(next.has_value());
}

// Too-long keys and values must be refused from their lengths alone, before any page is touched.
// The limit is 3 GiB, 0xC0000000 = 3221225472 bytes.
TEST(Database, ValueSizeLimitsAreCheckedBeforeAnyPage) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  auto txn = db.begin_write();
  auto bytes = txn->open_table<BytesKey>("b");
  auto u64 = txn->open_table<U64Key>("u");
  // Lengths are checked on the spans alone: a span over a small buffer with a huge length is
  // never read because the check comes first.
  static const uint8_t tiny[1] = {0};
  // The spans claim far more bytes than tiny holds, so the insert has to fail on the length check
  // without reading the data.
  const auto huge = [](size_t n) { return std::span<const uint8_t>(tiny, n); };
  struct Case {
    size_t key;
    size_t value;
    uint64_t reported;
  };
  // Key and value lengths are added together. In the last case each part is under the limit, but
  // 0xB0000000 + 0x40000001 = 0xF0000001 is over it, and that sum is what gets reported.
  for (const Case c : {Case{0, 0xC0000001, 0xC0000001}, Case{0xC0000001, 0, 0xC0000001},
                       Case{0xB0000000, 0x40000001, 0xF0000001}}) {
    auto result = bytes->insert(huge(c.key), huge(c.value));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StorageError::value_too_large(c.reported));
  }
  // With a u64 key only the value is long: 0xC0000001 = 3221225473 bytes, one past the limit, as
  // the message shows.
  auto result = u64->insert(5, huge(0xC0000001));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()),
            "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  // None of the refused inserts left a row behind.
  EXPECT_EQ(bytes->len().value(), 0u);
}

// Seven pairs of bounds are each walked forward, backward and from both ends alternately, and the
// write side is checked for ranging over its own inserts.
TEST(Database, RangesFromBothEndsWithAllBoundKinds) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  {
    auto txn = db.begin_write();
    {
      auto t = txn->open_table<U64Key>("t");
      // Only even keys 0 to 398 are stored, 200 rows, so odd bounds fall between stored keys.
      for (uint64_t i = 0; i < 400; i += 2)
        ASSERT_TRUE(t->insert(i, std::to_string(i)).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  using B = RangeBound<U64Key>;
  struct Case {
    B start;
    B end;
    std::vector<uint64_t> forward_head;
    size_t count;
  };
  // Worked cases: [10, 20) gives 10, 12, 14, 16, 18, five keys; (10, 20] gives 12 to 20, also
  // five. An equal start and excluded end, or a start past the end, give an empty range rather
  // than an error.
  const std::vector<Case> cases = {
      {B::included(10), B::excluded(20), {10, 12, 14}, 5},
      {B::excluded(10), B::included(20), {12, 14, 16}, 5},
      {B::unbounded(), B::excluded(6), {0, 2, 4}, 3},
      {B::included(395), B::unbounded(), {396, 398}, 2},
      {B::included(20), B::excluded(20), {}, 0},
      {B::included(30), B::included(10), {}, 0},
      {B::unbounded(), B::unbounded(), {0, 2, 4}, 200},
  };
  auto read = db.begin_read();
  auto table = read->open_table<U64Key>("t");
  for (const Case& c : cases) {
    auto forward = table->range(c.start, c.end);
    std::vector<uint64_t> keys;
    while (auto e = forward.next().value()) keys.push_back(e->key());
    ASSERT_EQ(keys.size(), c.count);
    for (size_t i = 0; i < c.forward_head.size(); ++i) EXPECT_EQ(keys[i], c.forward_head[i]);
    auto backward = table->range(c.start, c.end);
    std::vector<uint64_t> back;
    while (auto e = backward.next_back().value()) back.push_back(e->key());
    // Backward order reversed must equal forward order exactly.
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, keys);
    // Alternating ends meet in the middle and yield every entry once.
    auto both = table->range(c.start, c.end);
    size_t seen = 0;
    // The front and back cursors share one range, so neither may hand out an entry the other
    // already gave.
    for (bool front = true;; front = !front) {
      auto e = front ? both.next().value() : both.next_back().value();
      if (!e) break;
      ++seen;
    }
    EXPECT_EQ(seen, c.count);
  }
  // The write side ranges over its own writes.
  auto txn = db.begin_write();
  auto t = txn->open_table<U64Key>("t");
  ASSERT_TRUE(t->insert(11, "eleven").has_value());
  // On the write side range() returns a result. The uncommitted key 11 appears between the
  // committed 10 and 12.
  auto range = t->range(B::included(10), B::excluded(13)).value();
  std::vector<uint64_t> keys;
  while (auto e = range.next().value()) keys.push_back(e->key());
  EXPECT_EQ(keys, (std::vector<uint64_t>{10, 11, 12}));
}

// Borrowed entries (`next_view`) are the entries `next` shares, bytes included, across many
// leaves, from either end, with both forms mixed on one range, and on the write side.
TEST(Database, BorrowedEntriesMatchSharedEntries) {
  // The borrowed forms next_view and next_back_view must yield the same keys and bytes as the
  // shared forms, in any mix and from either end.
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  const auto value_of = [](uint64_t i) {
    return std::string(i % 97, 'a' + i % 26) + std::to_string(i);
  };
  {
    auto txn = db.begin_write();
    {
      auto t = txn->open_table<U64Key>("t");
      // Keys are i * 3, from 0 to 8997, with values of up to 96 bytes plus digits, so the table
      // spans many leaves.
      for (uint64_t i = 0; i < 3000; ++i) ASSERT_TRUE(t->insert(i * 3, value_of(i)).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  using B = RangeBound<U64Key>;
  using Seen = std::vector<std::pair<uint64_t, std::string>>;
  Seen expected;
  for (uint64_t i = 0; i < 3000; ++i) expected.emplace_back(i * 3, value_of(i));
  // Steps: 'f' next, 'b' next_back, 'F' next_view, 'B' next_back_view, cycling until both give
  // nothing; front entries in order, back entries reversed, then joined.
  const auto walk = [](Range<U64Key>& range, std::string_view pattern) {
    Seen front;
    Seen back;
    // idle counts consecutive steps that yielded nothing. The walk stops only after a whole
    // pattern's worth of such steps, so every kind of step in the pattern has found the range
    // empty.
    for (size_t i = 0, idle = 0; idle < pattern.size(); ++i) {
      const char step = pattern[i % pattern.size()];
      const bool at_back = step == 'b' || step == 'B';
      Seen& out = at_back ? back : front;
      if (step == 'f' || step == 'b') {
        auto e = (at_back ? range.next_back() : range.next()).value();
        idle = e ? 0 : idle + 1;
        if (e) out.emplace_back(e->key(), std::string(e->value.as_string_view()));
      } else {
        auto e = (at_back ? range.next_back_view() : range.next_view()).value();
        idle = e ? 0 : idle + 1;
        if (e) out.emplace_back(e->key(), std::string(e->value.begin(), e->value.end()));
      }
    }
    // Back entries arrive last-first, so they are appended in reverse to form one ascending list.
    front.insert(front.end(), back.rbegin(), back.rend());
    return front;
  };
  auto read = db.begin_read();
  auto table = read->open_table<U64Key>("t");
  for (const std::string_view pattern : {"F", "B", "FB", "fB", "FbbF", "FFFb"}) {
    auto range = table->range(B::unbounded(), B::unbounded());
    EXPECT_EQ(walk(range, pattern), expected) << pattern;
  }
  // A bounded range stops at its bounds in the borrowed form too, also in the middle of a leaf.
  auto bounded = table->range(B::excluded(3), B::included(15));
  // (3, 15] holds keys 6, 9, 12 and 15, which are expected[2] to expected[5].
  const Seen middle(expected.begin() + 2, expected.begin() + 6);
  EXPECT_EQ(walk(bounded, "F"), middle);

  auto txn = db.begin_write();
  auto t = txn->open_table<U64Key>("t");
  ASSERT_TRUE(t->insert(4, "own").has_value());
  // The uncommitted key 4 falls inside (3, 15], so it comes first, ahead of 6.
  auto own = t->range(B::excluded(3), B::included(15)).value();
  Seen with_own = middle;
  with_own.insert(with_own.begin(), {4, "own"});
  EXPECT_EQ(walk(own, "FB"), with_own);
}

// close() with a write transaction still live returns success but keeps the file open and locked
// until that writer finishes, and the writer's commit still lands.
TEST(Database, CloseWhileWriterLiveIsDeferred) {
  auto file = std::make_shared<testing::MemoryFile>();
  auto db = std::make_unique<Database>(must_open(file));
  auto txn = db->begin_write();
  {
    auto t = txn->open_table<U64Key>("t");
    ASSERT_TRUE(t->insert(1, "x").has_value());
  }
  ASSERT_TRUE(db->close().has_value());
  // Destroying the Database handle does not end the writer's hold on the file.
  db.reset();
  // The file is still open for the writer, and locked.
  EXPECT_EQ(open_memory(file).error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
  // The commit succeeds after the handle is gone, and the reopen below finds its row.
  ASSERT_TRUE(txn->commit().has_value());
  Database reopened = must_open(file);
  EXPECT_EQ(read_all<U64Key>(reopened, "t").size(), 1u);
}

// Only the first open holds the file's lock; the second is refused while the first is still alive.
TEST(Database, SecondOpenIsRefused) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  auto second = open_memory(file);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(to_string(second.error()), "Database already open. Cannot acquire lock.");
}

// Each case must fail to open with its exact message, whether or not creating is allowed.
TEST(Database, NotADatabase) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool allow_create;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, true, "I/O error: Not a vost database: magic number mismatch"},
      {std::vector<uint8_t>(600, 7), true, "I/O error: Not a vost database: magic number mismatch"},
      {{},
       false,
       "I/O error: Database file is empty and creating a new database was not requested"},
  };
  for (const Case& c : cases) {
    auto file = std::make_shared<testing::MemoryFile>(c.bytes);
    auto options = small_options(std::make_unique<testing::MemoryBackend>(file));
    options.allow_create = c.allow_create;
    auto db = Database::open(std::move(options));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(to_string(db.error()), c.text);
    // A failed open leaves the bytes untouched, even when allow_create is true for a file that is
    // not empty.
    EXPECT_EQ(file->bytes(), c.bytes);
  }
}

// Pages replaced by commits are reused once no reader can see them, so rewriting the same rows
// again and again does not grow the file; a pinned reader holds them back until it ends.
TEST(FreedPages, ReusedOnceNoReaderSeesThem) {
  // The file size is the measure: it must stop growing under repeated rewrites, grow while a
  // reader pins old pages, and stop growing again once the pin is gone.
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  const auto rewrite = [&](int round) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      for (uint64_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(t->insert(i, std::string(60, static_cast<char>('a' + round % 26))).has_value());
      }
    }
    ASSERT_TRUE(txn->commit().has_value());
  };
  // Three warm-up rounds leave pages for later rounds to reuse; the size after them is the
  // baseline.
  for (int round = 0; round < 3; ++round) rewrite(round);
  const size_t settled = file->bytes().size();
  for (int round = 3; round < 40; ++round) rewrite(round);
  EXPECT_LE(file->bytes().size(), settled) << "replaced pages were not reused";

  std::optional<ReadTransaction> reader;
  reader.emplace(db.begin_read().value());
  std::optional<ReadOnlyTable<U64Key>> pinned;
  // The reader begins after round 39 commits, so every row it sees holds 60 bytes of 'a' + 39 %
  // 26, the letter 'n'.
  pinned.emplace(reader->open_table<U64Key>("t").value());
  const std::string seen = std::string(pinned->get(0).value()->as_string_view());
  for (int round = 40; round < 60; ++round) rewrite(round);
  for (uint64_t i = 0; i < 300; ++i) {
    EXPECT_EQ(pinned->get(i).value()->as_string_view(), seen);
  }
  // While the snapshot is held, its pages cannot be reused, so twenty more rounds must enlarge the
  // file.
  EXPECT_GT(file->bytes().size(), settled) << "a pinned reader's pages must not be reused";
  // The table handle alone keeps the snapshot once its transaction is gone.
  reader.reset();
  for (int round = 100; round < 110; ++round) rewrite(round);
  // Row 299 still shows the pinned value, with the read transaction gone.
  EXPECT_EQ(pinned->get(299).value()->as_string_view(), seen);
  pinned.reset();
  // With the pin released, the size reached during pinning becomes the new bound.
  const size_t while_pinned = file->bytes().size();
  for (int round = 60; round < 100; ++round) rewrite(round);
  // Forty more rewrites fit in pages freed earlier, so the file does not grow past the size it had
  // when the pin ended.
  EXPECT_LE(file->bytes().size(), while_pinned);
}

// Readers on several threads while one writer commits: every snapshot is consistent (all rows
// of one commit carry the same round number) and rounds only grow.
TEST(Concurrency, ReadersOnOtherThreadsSeeWholeCommits) {
  // Three reader threads scan every row of each snapshot while this thread commits 40 rounds, each
  // round writing the round number to all 50 rows.
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  constexpr uint64_t kRows = 50;
  constexpr int kRounds = 40;
  const auto write_round = [&](int round) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      for (uint64_t i = 0; i < kRows; ++i) {
        ASSERT_TRUE(t->insert(i, std::to_string(round)).has_value());
      }
    }
    ASSERT_TRUE(txn->commit().has_value());
  };
  write_round(0);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> snapshots{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      // Each reader stops after 100000 snapshots or once the writer sets done.
      for (int i = 0; i < 100000 && !done.load(); ++i) {
        auto txn = db.begin_read();
        if (!txn) {
          ++torn;
          return;
        }
        auto t = txn->open_table<U64Key>("t");
        if (!t) {
          ++torn;
          return;
        }
        auto range = t->range(RangeBound<U64Key>::unbounded(), RangeBound<U64Key>::unbounded());
        std::optional<std::string> round;
        uint64_t rows = 0;
        // The loop stops on a failed step, or at the end of the range, when the inner optional is
        // empty.
        while (auto entry = range.next()) {
          if (!entry->has_value()) break;
          const std::string value((*entry)->value.as_string_view());
          // Two different round numbers within one scan mean a snapshot mixed two commits.
          if (round.has_value() && *round != value) ++torn;
          round = value;
          ++rows;
        }
        // A short scan, or a round lower than this reader saw before, counts as a failure.
        if (rows != kRows || std::stoi(*round) < last) ++torn;
        last = std::stoi(*round);
        ++snapshots;
      }
    });
  }
  // The writer runs on the test thread while the readers scan.
  for (int round = 1; round <= kRounds; ++round) write_round(round);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
}

// Eight readers and one writer on a real file, the node's shape (and the stress run under the
// ThreadSanitizer build): readers begin transactions, look keys up, scan, and hold some snapshots
// across later commits, while the writer rewrites every row, so that pages are replaced, freed
// and reused under them. Every snapshot shows one whole commit, and each reader's commits only
// grow.
TEST(Concurrency, EightReadersAndOneWriterOnAFile) {
  // The same checks are run on a real file with 4096-byte pages, using point lookups and partial
  // scans from random ends as well as full snapshots.
  RealSharedFile shared;
  auto options = small_options(shared.backend());
  options.page_size = 4096;
  auto opened = Database::open(std::move(options));
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  Database& db = *opened;
  constexpr uint64_t kRows = 300;
  constexpr int kRounds = 60;
  // Row i of round r: the round's number, then filler whose length changes with the round and
  // the row, so that leaves split and merge between commits.
  const auto row_value = [](int round, uint64_t row) {
    // Worked example: round 2, row 3 gives (21 + 26) % 150 = 47, so the value is "2:" followed by
    // 47 'x'.
    return std::to_string(round) + ":" + std::string((row * 7 + round * 13) % 150, 'x');
  };
  const auto round_of = [](std::string_view value) {
    // The round is the number before the first ':', which every value written starts with.
    return std::stoi(std::string(value.substr(0, value.find(':'))));
  };
  const auto write_round = [&](int round) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      for (uint64_t i = 0; i < kRows; ++i) {
        ASSERT_TRUE(t->insert(i, row_value(round, i)).has_value());
      }
    }
    ASSERT_TRUE(txn->commit().has_value());
  };
  write_round(0);
  const uint64_t seed = test_seed(0x5eed0500);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> snapshots{0};
  std::vector<std::thread> readers;
  for (uint64_t r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      // Each reader gets its own seed, so their lookups differ but can be repeated with the same
      // test seed.
      std::mt19937_64 rng(seed + r);
      std::optional<ReadTransaction> pinned;
      int last = 0;
      for (int i = 0; i < 20000 && !done.load(); ++i) {
        auto txn = db.begin_read();
        if (!txn) return (void)++bad;
        auto t = txn->open_table<U64Key>("t");
        if (!t) return (void)++bad;
        int round = -1;
        // Every value read within one snapshot must carry the same round as the first value read.
        const auto check = [&](std::string_view value) {
          const int seen = round_of(value);
          if (round >= 0 && seen != round) ++bad;
          round = seen;
        };
        for (int k = 0; k < 8; ++k) {
          const uint64_t row = rng() % kRows;
          auto value = t->get(row);
          // Each round writes all 300 rows, so any missing row is a failure.
          if (!value || !value->has_value()) return (void)++bad;
          check((*value)->as_string_view());
        }
        if (rng() % 4 == 0) {
          const uint64_t from = rng() % kRows;
          auto range =
              t->range(RangeBound<U64Key>::included(from), RangeBound<U64Key>::included(from + 40));
          for (int k = 0; k < 41; ++k) {
            // Steps taken at random from either end must meet without yielding an entry twice, and
            // must then report the range as empty.
            auto entry = (rng() & 1) != 0 ? range.next_view() : range.next_back_view();
            if (!entry) return (void)++bad;
            if (!entry->has_value()) break;
            check((*entry)->value.size() == 0
                      ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>((*entry)->value.data()),
                                         (*entry)->value.size()));
          }
        }
        // Round numbers seen by a reader never fall, since each snapshot is at least as new as the
        // one before it.
        if (round < last) ++bad;
        last = round;
        ++snapshots;
        // Now and then a snapshot is kept across the writer's next commits.
        if (rng() % 16 == 0) pinned = std::move(*txn);
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) write_round(round);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  // More than eight snapshots means the readers did more than start while the writer ran.
  EXPECT_GT(snapshots.load(), 8);
  EXPECT_TRUE(db.close().has_value());
}

// An empty table created without rows survives the commit. u64 keys sort by numeric value and text
// keys by their bytes, and remove and insert both return the value they replaced.
TEST(Tables, CreatedEmptyTablesAndKeyOrders) {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->open_table<BytesKey>("empty").has_value());
    {
      auto numbers = txn->open_table<U64Key>("numbers");
      // Inserted out of order; they must come back as 0, 1, 255, 256, 65536.
      for (const uint64_t k : {256, 255, 1, 65536, 0})
        ASSERT_TRUE(numbers->insert(k, "").has_value());
      auto text = txn->open_table<TextKey>("text");
      // The empty key sorts first, and a prefix sorts before any longer key that starts with it:
      // "a" comes before "ab", and "b" before "ba".
      for (const char* k : {"b", "ab", "a", "", "ba"}) ASSERT_TRUE(text->insert(k, k).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto read = db.begin_read();
  auto empty = read->open_table<BytesKey>("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  auto range = empty->range(RangeBound<BytesKey>::unbounded(), RangeBound<BytesKey>::unbounded());
  // A range over the empty table gives an empty optional at once, not an error.
  EXPECT_FALSE(range.next().value().has_value());
  std::vector<uint64_t> numbers;
  for (const auto& [k, v] : read_all<U64Key>(db, "numbers")) numbers.push_back(k);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{0, 1, 255, 256, 65536}));
  auto text = read->open_table<TextKey>("text");
  auto in_order = text->range(RangeBound<TextKey>::unbounded(), RangeBound<TextKey>::unbounded());
  std::vector<std::string> keys;
  while (auto e = in_order.next().value()) keys.emplace_back(e->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "ab", "b", "ba"}));
  // Removing an absent key changes nothing and says so.
  auto txn = db.begin_write();
  auto t = txn->open_table<TextKey>("text");
  // Removing a key that is not present succeeds and returns an empty optional.
  EXPECT_FALSE(t->remove("zz").value().has_value());
  EXPECT_EQ(t->remove("ab").value(), std::optional<Bytes>(bytes_of("ab")));
  // Overwriting "a" returns its previous value, which was "a".
  EXPECT_EQ(t->insert("a", "new").value(), std::optional<Bytes>(bytes_of("a")));
}

}  // namespace
}  // namespace vost::test
