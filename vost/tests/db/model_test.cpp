// The whole interface against a model: seeded random transactions over three tables, each
// committed, aborted or dropped at random; within a transaction every table read is checked
// against the transaction's own model; after each transaction a new reader must see the last
// committed model, and readers begun earlier must still see theirs. Midway the database is
// closed and reopened.
#include <cstdio>
#include <deque>

#include "../test_seed.h"
#include "workload.h"

namespace vost::test {
namespace {

// Checks point reads of every key of the model and a few absent ones in a write transaction.
void check_inside(WriteTransaction& txn, const Model& model) {
  auto bytes = txn.open_table<BytesKey>("bytes");
  auto text = txn.open_table<TextKey>("text");
  auto numbers = txn.open_table<U64Key>("numbers");
  ASSERT_TRUE(bytes && text && numbers);
  for (const auto& [k, v] : model.bytes) EXPECT_EQ(bytes->get(k).value(), std::optional<Bytes>(v));
  for (const auto& [k, v] : model.text) EXPECT_EQ(text->get(k).value(), std::optional<Bytes>(v));
  for (const auto& [k, v] : model.numbers) {
    EXPECT_EQ(numbers->get(k).value(), std::optional<Bytes>(v));
  }
  EXPECT_EQ(bytes->len().value(), model.bytes.size());
  EXPECT_EQ(text->len().value(), model.text.size());
  EXPECT_EQ(numbers->len().value(), model.numbers.size());
  EXPECT_FALSE(text->get("absent").value().has_value());
  EXPECT_FALSE(numbers->get(1).value().has_value());
}

TEST(DatabaseModel, RandomTransactionsAgainstMaps) {
  std::mt19937_64 rng(test_seed(0xD0C5EED));
  auto file = std::make_shared<testing::MemoryFile>();
  auto db = std::make_unique<Database>(must_open(file));
  Model committed;
  struct Pinned {
    ReadTransaction txn;
    Model model;
  };
  std::deque<Pinned> readers;
  for (int round = 0; round < 60; ++round) {
    if (round == 30) {
      readers.clear();
      ASSERT_TRUE(db->close().has_value());
      db = std::make_unique<Database>(must_open(file));
      ASSERT_EQ(read_model(*db), committed);
    }
    Model next = committed;
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      ASSERT_TRUE(random_transaction(*txn, next, rng, 1 + static_cast<int>(rng() % 60)));
      check_inside(*txn, next);
      if (HasFailure()) return;
      switch (rng() % 6) {
        case 0:
          ASSERT_TRUE(txn->abort().has_value());
          break;
        case 1:
          break;  // dropped unfinished: aborted
        default:
          ASSERT_TRUE(txn->commit().has_value());
          committed = std::move(next);
          break;
      }
    }
    ASSERT_EQ(read_model(*db), committed) << "round " << round;
    if (rng() % 3 == 0) {
      auto reader = db->begin_read();
      ASSERT_TRUE(reader.has_value());
      readers.push_back({std::move(*reader), committed});
      if (readers.size() > 3) readers.pop_front();
    }
    for (const Pinned& pinned : readers) {
      auto numbers = pinned.txn.open_table<U64Key>("numbers");
      if (!numbers) {
        EXPECT_TRUE(pinned.model.numbers.empty());
        continue;
      }
      EXPECT_EQ(numbers->len(), pinned.model.numbers.size());
      for (const auto& [k, v] : pinned.model.numbers) {
        auto found = numbers->get(k);
        ASSERT_TRUE(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->to_vector(), v);
      }
    }
  }
}

}  // namespace
}  // namespace vost::test
