// A seeded random workload over three tables (byte-string, text and u64 keys), with its model:
// one `std::map` per table, updated only when a transaction commits.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db_fixture.h"

namespace vost::test {

struct Model {
  std::map<std::vector<uint8_t>, Bytes> bytes;
  std::map<std::string, Bytes> text;
  std::map<uint64_t, Bytes> numbers;
  friend bool operator==(const Model&, const Model&) = default;
};

// Reads the three tables of `db` into a model.
inline Model read_model(Database& db) {
  Model model;
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value());
  const auto copy_table = [&](auto shape, auto& out, auto to_key) {
    using K = decltype(shape);
    auto table = txn->template open_table<K>(K::kShape == BytesKey::kShape  ? "bytes"
                                             : K::kShape == TextKey::kShape ? "text"
                                                                            : "numbers");
    if (!table) return;
    auto range = table->range(RangeBound<K>::unbounded(), RangeBound<K>::unbounded());
    for (int guard = 0; guard < 1'000'000; ++guard) {
      auto entry = range.next();
      EXPECT_TRUE(entry.has_value()) << (entry ? "" : to_string(entry.error()));
      if (!entry || !entry->has_value()) break;
      out.emplace(to_key((*entry)->key()), (*entry)->value.to_vector());
    }
  };
  copy_table(BytesKey{}, model.bytes,
             [](std::span<const uint8_t> k) { return std::vector<uint8_t>(k.begin(), k.end()); });
  copy_table(TextKey{}, model.text, [](std::string_view k) { return std::string(k); });
  copy_table(U64Key{}, model.numbers, [](uint64_t k) { return k; });
  return model;
}

// One transaction of random inserts and removes on all three tables. Applies the changes to
// `model` (the caller keeps the old model when the commit fails). Returns false when any
// operation failed (for instance after a power cut).
inline bool random_transaction(WriteTransaction& txn, Model& model, std::mt19937_64& rng,
                               int operations) {
  auto bytes = txn.open_table<BytesKey>("bytes");
  auto text = txn.open_table<TextKey>("text");
  auto numbers = txn.open_table<U64Key>("numbers");
  if (!bytes || !text || !numbers) return false;
  for (int i = 0; i < operations; ++i) {
    const uint64_t key = rng() % 200;
    const bool remove = rng() % 4 == 0;
    Bytes value(rng() % 120, static_cast<uint8_t>(rng()));
    switch (rng() % 3) {
      case 0: {
        const std::vector<uint8_t> k(1 + key % 7, static_cast<uint8_t>(key));
        auto done = remove ? bytes->remove(k) : bytes->insert(k, value);
        if (!done) return false;
        if (remove) {
          model.bytes.erase(k);
        } else {
          model.bytes[k] = value;
        }
        break;
      }
      case 1: {
        const std::string k = "key-" + std::to_string(key);
        auto done = remove ? text->remove(k) : text->insert(k, value);
        if (!done) return false;
        if (remove) {
          model.text.erase(k);
        } else {
          model.text[k] = value;
        }
        break;
      }
      default: {
        const uint64_t k = key * 0x9E3779B97F4A7C15ULL;
        auto done = remove ? numbers->remove(k) : numbers->insert(k, value);
        if (!done) return false;
        if (remove) {
          model.numbers.erase(k);
        } else {
          model.numbers[k] = value;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace vost::test
