/*
 * Keeps the block templates handed out to external miners, keyed by a random job id, so that a
 * later submission can rebuild the block. The map sits behind a lock and is cleared once it grows
 * beyond MAX_HELD_JOBS.
 */
#include "kzr/node/rpc/mining_jobs.h"

#include <array>

namespace kzr::node::rpc {

std::expected<uint64_t, crypto::CryptoError> MiningJobs::draw_job_id() const {
  std::array<uint8_t, 8> bytes{};
  if (auto drawn = random_(bytes); !drawn) return std::unexpected(drawn.error());
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) value |= uint64_t{bytes[i]} << (8 * i);
  // The eight random bytes are read little-endian and shifted right by 12, so ids stay below 2^52.
  return value >> 12;
}

void MiningJobs::hold(uint64_t job_id, MiningJob job) {
  auto jobs = jobs_.lock();
  // Once over the cap, every held job is dropped, so earlier job ids stop being found.
  if (jobs->size() > MAX_HELD_JOBS) jobs->clear();
  jobs->insert_or_assign(job_id, std::move(job));
}

std::optional<MiningJob> MiningJobs::find(uint64_t job_id) const {
  const auto jobs = jobs_.lock();
  const auto it = jobs->find(job_id);
  if (it == jobs->end()) return std::nullopt;
  // Returns a copy, so callers can move pieces out without touching the held job.
  return it->second;
}

size_t MiningJobs::size() const { return jobs_.lock()->size(); }

}  // namespace kzr::node::rpc
