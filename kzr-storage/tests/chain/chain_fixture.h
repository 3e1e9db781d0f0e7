// Helpers of the tests over chains of mined blocks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "../store_fixture.h"
#include "kzr/core/ids.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "kzr/storage/verify.h"
#include "store_access.h"

namespace kzr::storage {

// These overloads sit in the types' own namespace so that gtest finds them by argument-dependent
// lookup and prints readable outcomes and errors when an expectation fails.
inline void PrintTo(const AcceptOutcome& outcome, std::ostream* os) {
  *os << debug_accept_outcome(outcome);
}
inline void PrintTo(const StoreError& error, std::ostream* os) { *os << store_error_fmt(error); }
inline void PrintTo(const std::expected<AcceptOutcome, StoreError>& result, std::ostream* os) {
  *os << (result ? debug_accept_outcome(*result) : store_error_fmt(result.error()));
}
// Prints "Verified(h)" or "Failed(h, error)", where h is the outcome's height; only a failed
// outcome carries a consensus error worth printing.
inline void PrintTo(const VerifyOutcome& outcome, std::ostream* os) {
  *os << (outcome.kind == VerifyOutcome::Kind::Verified ? "Verified(" : "Failed(")
      << outcome.height;
  if (outcome.kind == VerifyOutcome::Kind::Failed) {
    *os << ", " << consensus::debug_consensus_error(outcome.error);
  }
  *os << ")";
}
inline void PrintTo(const std::expected<VerifyOutcome, StoreError>& result, std::ostream* os) {
  if (result) {
    PrintTo(*result, os);
  } else {
    *os << store_error_fmt(result.error());
  }
}

}  // namespace kzr::storage

namespace kzr::storage::test {

using testing::BuildOptions;
using testing::ChainBuilder;
using testing::Spendable;

// The do/while(false) wrapper makes the macro one statement, safe after an unbraced if; a failure
// shows the disagreement text from check_tables.
#define EXPECT_TABLES_AGREE(store)                                   \
  do {                                                               \
    const auto agree = ::kzr::storage::testing::check_tables(store); \
    EXPECT_TRUE(agree.has_value()) << agree.error();                 \
  } while (false)

inline AcceptOutcome new_tip(uint64_t height, uint64_t disconnected = 0) {
  return AcceptOutcome::new_tip(height, disconnected);
}
inline AcceptOutcome outcome_of(AcceptOutcome::Kind kind) { return AcceptOutcome::of(kind); }
inline AcceptOutcome invalid(consensus::ConsensusError::Kind kind) {
  return AcceptOutcome::invalid(consensus::ConsensusError::of(kind));
}

// Runs the jobs on `threads` threads of its own.
inline consensus::ParallelFor threads_parallel_for(size_t threads) {
  // Workers pull indexes from one shared atomic counter until it reaches count, so each index in
  // [0, count) runs exactly once on some thread; with 2 threads and count 3, indexes 0, 1 and 2
  // are each taken once.
  return [threads](size_t count, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      // Capturing by reference is sound only because every worker is joined before the lambda
      // returns, while next and job are still alive.
      workers.emplace_back([&] {
        for (size_t i = next++; i < count; i = next++) job(i);
      });
    }
    for (std::thread& worker : workers) worker.join();
  };
}

inline Hash256 hash_of(const core::Block& block) { return core::block_hash(block.header); }
inline Bytes hash_bytes(const Hash256& hash) { return {hash.bytes().begin(), hash.bytes().end()}; }

inline std::optional<HeaderStatus> status_of(const ChainStore& store, const Hash256& hash) {
  const auto record = header_by_hash(store, hash);
  // A failed lookup and an unknown hash both give nullopt, so callers cannot tell them apart.
  if (!record || !record->has_value()) return std::nullopt;
  return (*record)->status;
}

// The raw meta "pending_best" value.
inline std::optional<std::vector<uint8_t>> pending_best(const ChainStore& store) {
  auto txn = database(store).begin_read();
  // Any failure on the way to the row reads as an absent marker.
  if (!txn) return std::nullopt;
  auto meta = txn->open_table<vost::TextKey>(tables::meta);
  if (!meta) return std::nullopt;
  auto row = meta->get(meta_keys::pending_best);
  if (!row || !row->has_value()) return std::nullopt;
  return (*row)->to_vector();
}

inline Hash256 tip_hash(const ChainStore& store) {
  const auto tip = chain_tip(store);
  // A failed tip lookup gives a default-constructed Hash256 instead of an error.
  return tip ? tip->hash : Hash256{};
}

using testing::unmined;

inline core::TxOut pay(uint64_t value, const core::Lock& lock) {
  return core::TxOut{.value = value, .lock = lock};
}

// The rows that describe the main chain: everything but the stored headers and blocks (which a
// chain switch never removes) and the "pending_best" marker.
inline testing::TableRows chain_state(const ChainStore& store) {
  testing::TableRows rows = testing::dump_tables(store);
  rows.erase(std::string(tables::headers));
  rows.erase(std::string(tables::blocks));
  // Dumped rows are keyed by raw bytes, so the text key is copied into a byte vector before
  // erasing.
  rows[std::string(tables::meta)].erase(
      std::vector<uint8_t>(meta_keys::pending_best.begin(), meta_keys::pending_best.end()));
  return rows;
}

}  // namespace kzr::storage::test
