// The HTTP API's own state: one per router (so one per node, and a fresh one for every test
// server), shared by every request through the handler context (router.h).
//
// Each member guards itself; handlers may use it from any thread.
#pragma once

#include <utility>

#include "kzr/node/clock.h"
#include "kzr/node/rpc/admin.h"
#include "kzr/node/rpc/hashrate.h"
#include "kzr/node/rpc/mining_jobs.h"
#include "kzr/node/rpc/ratelimit.h"
#include "kzr/node/rpc/system_snapshot.h"

namespace kzr::node::rpc {

struct ApiState {
  explicit ApiState(GateSettings gate = {}) : limits(std::move(gate)) {}

  // The request gate's limiters and heavy permits.
  ApiLimits limits;
  // The status answer's network hash-rate estimate for the last tip it was made for.
  HashrateCache hashrate;
  // The wall clock that answers showing the current time read. Tests set it before serving.
  Clock clock = unix_now;
  // Where the host snapshot reads; tests set a fabricated tree before serving.
  SystemSource system;
  // The templates handed to external miners, by job number.
  MiningJobs mining_jobs;
  // The access check's refusals, counted per client (timed by the gate's clock).
  AdminRefusalLog admin_refusals;
};

}  // namespace kzr::node::rpc
