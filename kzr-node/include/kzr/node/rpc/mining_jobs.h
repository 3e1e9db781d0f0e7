// The jobs handed to external miners: each template given out is remembered under a random job
// number until a miner submits a nonce for it.
//
// The table lives as long as the HTTP API's state (one per node process) and is never saved: a
// restart forgets every job. It is shared by every client; nothing ties a job to whoever asked
// for it. A job leaves only when a new one finds more than MAX_HELD_JOBS held, which empties the
// table before the new job goes in; submitting a job keeps it, so a miner may try any number of
// nonces on one job.
//
// Memory: a remote client can fill the table at no cost, so its bound matters. A copy of a
// transaction list shares the witnesses' public-key and signature buffers (they are immutable
// shared buffers), so a full template's job holds about 100 KB of its own and the 257 jobs the
// table may hold stay within tens of megabytes.
//
// Threads: one mutex, held only to insert or to look a job up and copy it; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/tx.h"
#include "kzr/crypto/crypto_error.h"
#include "kzr/crypto/random.h"
#include "kzr/node/guarded.h"
#include "kzr/node/keyed_hash.h"

namespace kzr::node::rpc {

inline constexpr size_t MAX_HELD_JOBS = 256;

// One template as given to an external miner.
struct MiningJob {
  std::vector<core::Transaction> transactions;  // the coinbase first
  core::BlockHeader header;                     // nonce 0

  friend bool operator==(const MiningJob&, const MiningJob&) = default;
};

// Fills its argument with random bytes, or fails.
using RandomSource = std::function<std::expected<void, crypto::CryptoError>(std::span<uint8_t>)>;

class MiningJobs {
 public:
  explicit MiningJobs(RandomSource random = crypto::os_random) : random_(std::move(random)) {}
  MiningJobs(const MiningJobs&) = delete;
  MiningJobs& operator=(const MiningJobs&) = delete;

  // A fresh job number: 8 random bytes read little-endian, shifted right by 12, so every number
  // is below 2^52 and survives a JSON reader that keeps numbers as doubles. Numbers are not
  // checked against the held jobs: an equal number replaces the older job.
  [[nodiscard]] std::expected<uint64_t, crypto::CryptoError> draw_job_id() const;

  // Keeps `job` under `job_id`, replacing a job held under that number. With more than
  // MAX_HELD_JOBS held, every job is dropped first (the table keeps its buckets).
  void hold(uint64_t job_id, MiningJob job);

  // A copy of the job held under `job_id`.
  [[nodiscard]] std::optional<MiningJob> find(uint64_t job_id) const;

  [[nodiscard]] size_t size() const;

 private:
  RandomSource random_;
  Guarded<HashMap<uint64_t, MiningJob>> jobs_;
};

}  // namespace kzr::node::rpc
