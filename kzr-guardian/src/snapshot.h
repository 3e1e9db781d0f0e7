// One poll cycle's view of the node (and of the optional demo exchange), as the collector
// filled it and the rule engine reads it. Each reply is kept whole, as the server sent it; an
// absent member means that the request was not made, failed, or (for `events`) did not hold an
// "events" array. A plain value, owned by the poll cycle that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_text.h"

namespace kzr::guardian {

struct Snapshot {
  uint64_t time = 0;                        // Unix seconds when collection began
  std::optional<json> status;               // /api/status
  std::optional<json> supply;               // /api/supply
  std::optional<json> difficulty;           // /api/difficulty?limit=120
  std::optional<json> overview;             // /admin/overview
  std::optional<std::vector<json>> events;  // the elements of /admin/events' "events" array
  std::optional<json> system;               // /admin/system
  std::optional<json> exchange_overview;    // the exchange's /exchange/admin/overview
  std::optional<json> reconciliation;       // the exchange's /exchange/admin/reconciliation
  std::vector<std::string> errors;          // one text per failed request after /api/status
};

}  // namespace kzr::guardian
