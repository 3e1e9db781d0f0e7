// The sinks and the filter behind the node's log (kzr/node/log.h), set up at start-up and
// stopped on every exit.
//
// Records go to daily files `{data dir}/logs/node.log.YYYY-MM-DD` (UTC date of the record), one
// line each:
//
//   2026-12-13T23:59:59.123456Z  INFO kzr_node: RPC listening on http://127.0.0.1:39331
//   2026-12-13T23:59:59.123460Z  WARN kzr_node::events: peer banned kind=peer_banned
//
// that is, the UTC time stamp with microseconds, the level (five columns, right-aligned), the
// target and ":", then the message and its ` name=value` fields. The level is wrapped in an ANSI
// colour sequence unless NO_COLOR holds a non-empty value. Control characters in the message and
// fields (peers choose some of those texts) are written as `\n`, `\r` or `\xNN`, so a record is
// always one line. Nothing is written to the console.
//
// A new file starts with the first record of each UTC day; a record stamped before the current
// file's day (two threads racing at midnight, a clock set back) joins the current file. At most
// kLogFilesKept files of the set are kept: when the set is opened and whenever a new file starts,
// the oldest names are deleted so that, with the current file, no more remain; a file that cannot
// be deleted is reported on standard error and kept. Files whose names do not follow the pattern
// are never touched.
//
// Records reach the files through one background writer with a queue of kLogQueueRecords
// records; logging never blocks: a record that finds the queue full is dropped.
// spdlog allocates the whole queue when the writer starts (about 52 MB with its 408-byte slots).
// The filter comes from SPDLOG_LEVEL: comma-separated directives, each `level` (the default) or
// `target=level` (that target and its `::` children), spaces around a directive ignored; levels
// trace, debug, info, warn, error, off in any letter case. Unset, not UTF-8, empty or invalid (any
// directive) gives "info" for everything.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kzr/node/log.h"

namespace kzr::node {

inline constexpr size_t kLogQueueRecords = 128'000;
inline constexpr size_t kLogFilesKept = 14;
inline constexpr std::string_view kLogDirName = "logs";
inline constexpr std::string_view kLogFilePrefix = "node.log";

// The filter that SPDLOG_LEVEL's value asks for (nullptr: the variable is unset).
[[nodiscard]] LogFilter parse_log_filter(const char* spdlog_level);

// Whether level colours are written, from NO_COLOR's value (nullptr: unset).
[[nodiscard]] bool log_colour_enabled(const char* no_color);

// One record as its line in the file, the trailing newline included.
[[nodiscard]] std::string format_log_line(std::chrono::system_clock::time_point time,
                                          spdlog::level::level_enum level, std::string_view target,
                                          std::string_view text, bool colour);

// "node.log.2026-12-13" for a time on that UTC day.
[[nodiscard]] std::string log_file_name(std::chrono::system_clock::time_point time);

// The daily file set. Each record goes to the file of the UTC day of its own time stamp; the
// clock given to `open` only names the first file. Thread-safe (spdlog's sink mutex); each record
// is written out to the operating system before `log` returns.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  struct OpenTag {};

 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;

  // Opens (appending) the file for the clock's day in `dir`, which must exist, and deletes the
  // oldest files beyond `max_files`. Fails with the file name and the system error text when the
  // file cannot be opened.
  [[nodiscard]] static std::expected<std::shared_ptr<DailyFileSink>, std::string> open(
      std::filesystem::path dir, bool colour,
      const TimeSource& now = std::chrono::system_clock::now, size_t max_files = kLogFilesKept);

  DailyFileSink(OpenTag, std::filesystem::path dir, bool colour, size_t max_files);
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  // The file records go to now.
  [[nodiscard]] std::filesystem::path current_path();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Switches to the file named `name` (closing the current one) and prunes the set.
  [[nodiscard]] std::expected<void, std::string> switch_to(const std::string& name);
  void prune();

  std::filesystem::path dir_;
  bool colour_;
  size_t max_files_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
};

// Why the log could not be started; start-up treats both as fatal.
struct LogStartError {
  enum class Kind { CreateDataDir, CreateLogFile };
  Kind kind;
  std::string detail;  // the path and the system error text
};

// "create data dir: {detail}" or "create log file: {detail}".
[[nodiscard]] std::string to_string(const LogStartError& error);

// Start-up's log steps: creates `{data_dir}/logs` (and missing parents), opens the daily file set
// there, reads SPDLOG_LEVEL and NO_COLOR, and installs the files behind the background writer as
// the node's log; records that libraries send to spdlog's default logger join the node's log
// under the target "kzr_node". From then on records reach the files.
[[nodiscard]] std::expected<void, LogStartError> start_node_log(
    const std::filesystem::path& data_dir);

// Writes out every queued record, flushes the files and stops the background writer; later
// records are dropped. Safe to call on every exit path, more than once, and when the log was
// never started.
void stop_node_log();

}  // namespace kzr::node
