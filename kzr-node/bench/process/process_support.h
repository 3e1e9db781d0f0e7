// What the process benchmarks share: real `kzr_node` processes on 127.0.0.1 (tests/process/),
// the chains they start with, the time stamps and event counts read back from them.
#pragma once

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "../bench_support.h"
#include "../mined_chain.h"
#include "kzr/node/blocking.h"
#include "kzr/storage/records.h"
#include "kzr/storage/test_chain.h"
#include "process/node_process.h"
#include "support/chain_fixture.h"

namespace kzr::node::bench {

using namespace std::chrono_literals;

// A positive number from the environment variable `name`, or `fallback` when it is unset.
inline double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  require(end != text && *end == '\0' && value > 0, name);
  return value;
}

// Seconds since midnight of the first log line that contains `text`, from its leading UTC time
// stamp ("2026-12-15T07:43:30.714977Z ..."); nothing when there is no such line.
inline std::optional<double> logged_at(const std::string& log, const std::string& text) {
  const size_t found = log.find(text);
  if (found == std::string::npos) return std::nullopt;
  const size_t line = log.rfind('\n', found);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  const size_t time = log.find('T', start);
  if (time == std::string::npos || time > found) return std::nullopt;
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  if (std::sscanf(log.c_str() + time + 1, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) {
    return std::nullopt;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

// Seconds from the line with `from` to the line with `to` in the log (across midnight too).
inline double logged_between(const std::string& log, const std::string& from,
                             const std::string& to) {
  const auto a = logged_at(log, from);
  const auto b = logged_at(log, to);
  require(a && b, "time stamps in the log");
  return *b >= *a ? *b - *a : *b + 86'400 - *a;
}

inline void stop(testing::TestNode& node) {
  node.process().signal(SIGINT);
  require(node.process().wait_exit(60s) == 0, "a clean stop");
}

// The chain in the data directory of `node`, which has not started yet.
inline void store_chain(const testing::TestNode& node, const MinedChain& chain) {
  std::filesystem::create_directories(node.data_dir());
  const auto store = storage::testing::open_test_store(node.data_dir() / "chain.vost");
  require(store != nullptr, "the node's chain");
  load_chain(*store, chain);
}

// Seconds for a start of `node` until its HTTP API answers.
inline double timed_start(testing::TestNode& node) {
  const auto start = SteadyClock::now();
  require(node.start(120s), "start");
  return seconds_since(start);
}

// The events of `kind` the node holds, oldest first (its log keeps the newest 5000).
inline nlohmann::json events_of(const testing::TestNode& node, std::string_view kind) {
  const auto events = node.admin_get(fmt::format("/admin/events?kind={}&limit=5000", kind));
  require(events.has_value(), "the event list");
  return (*events)["events"];
}

inline size_t event_count(const testing::TestNode& node, std::string_view kind) {
  return events_of(node, kind).size();
}

// Blocks stored in the chain database of a stopped node, genesis left out.
inline size_t stored_blocks(const std::filesystem::path& data_dir) {
  const auto store = storage::testing::open_test_store(data_dir / "chain.vost");
  require(store != nullptr, "the synced node's chain");
  return storage::testing::dump_tables(*store)[std::string(storage::tables::blocks)].size() - 1;
}

}  // namespace kzr::node::bench
