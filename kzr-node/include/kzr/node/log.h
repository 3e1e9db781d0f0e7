// The node's text log: levelled records with a target per module ("kzr_node",
// "kzr_node::events", "kzr_node::p2p", ...), a message and optional named fields, written
// through spdlog.
//
// Nothing is written until start-up installs the sinks and the level filter (`install_log`);
// before that, and in tests that install nothing, every record is dropped. Each target writes
// through an spdlog logger named after it, so a sink sees the target as the logger name; named
// fields follow the message as ` name=value`. With a background writer (`async_queue` > 0) the
// records pass through one queue of that many records; a record that finds it full is dropped,
// so that what was queued first survives a burst.
//
// Every function is thread-safe. A broken internal invariant of the node is `fatal`: the message
// is logged at error level under "kzr_node", the log is flushed, the message goes to standard
// error and the process aborts.
#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kzr::node {

enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view kLogTargetNode = "kzr_node";
inline constexpr std::string_view kLogTargetEvents = "kzr_node::events";

// One named field of a record; the value is already text.
struct LogField {
  std::string_view name;
  std::string value;
};

// Which records pass: the level of the most specific configured target that is the record's
// target or one of its parents ("kzr_node" covers "kzr_node::p2p"), else `default_level`.
struct LogFilter {
  LogLevel default_level = LogLevel::Info;
  std::vector<std::pair<std::string, LogLevel>> targets;

  [[nodiscard]] LogLevel level_for(std::string_view target) const;
};

// Replaces the sinks and the filter for every target. Records already queued for the previous
// background writer are written before it stops.
void install_log(std::vector<spdlog::sink_ptr> sinks, LogFilter filter, size_t async_queue = 0);

// Whether a record of that level and target would be written.
[[nodiscard]] bool log_enabled(LogLevel level, std::string_view target);

void log_record(LogLevel level, std::string_view target, std::string_view message,
                std::initializer_list<LogField> fields = {});

// Formats only when the record would be written.
template <typename... Args>
void log_fmt(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
             Args&&... args) {
  if (!log_enabled(level, target)) return;
  log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// Writes every record logged so far to the sinks (waiting for the background writer to drain)
// and flushes the sinks.
void log_flush();

[[noreturn]] void fatal(std::string_view message);

}  // namespace kzr::node
