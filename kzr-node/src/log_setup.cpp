/*
 * Builds the node's file logging: it parses the SPDLOG_LEVEL filter, formats each record as one
 * escaped line, and writes the lines into a set of daily files that DailyFileSink rotates and
 * prunes. start_node_log creates the log directory, opens the sink and passes it to install_log
 * with the parsed filter and queue size. Only then does it point spdlog's default logger at
 * ForwardSink, which feeds those records back through log_record. stop_node_log drains the queue
 * first and then installs an empty sink list, after which records are dropped.
 */
#include "log_setup.h"

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "kzr/core/utf8.h"

namespace kzr::node {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Only ASCII letters are folded, so "INFO" and "Info" both give Info. Any other word, including an
// empty one, gives nullopt.
std::optional<LogLevel> read_level(std::string_view text) {
  const std::string name = ascii_lower(text);
  if (name == "trace") return LogLevel::Trace;
  if (name == "debug") return LogLevel::Debug;
  if (name == "info") return LogLevel::Info;
  if (name == "warn") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  if (name == "off") return LogLevel::Off;
  return std::nullopt;
}

// Strips only the space character; a tab around a directive stays part of it.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// One bad directive rejects the whole text, so "info,kzr_node=loud" gives nullopt rather than a
// partial filter. Empty pieces are skipped, so "info,,kzr_node=debug," parses. A later bare level
// overrides an earlier one, and targets keep their text order.
std::optional<LogFilter> read_filter(std::string_view text) {
  if (!core::is_utf8(text)) return std::nullopt;
  LogFilter filter;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view directive = trim_spaces(text.substr(0, comma));
    if (!directive.empty()) {
      const size_t equals = directive.find('=');
      // With no '=', the whole directive is the level. Otherwise everything after the first '=' is
      // the level, so "a=b=debug" reads "b=debug" and fails.
      const auto level =
          read_level(directive.substr(equals == std::string_view::npos ? 0 : equals + 1));
      if (!level) return std::nullopt;
      if (equals == std::string_view::npos) {
        filter.default_level = *level;
      } else {
        const std::string_view target = directive.substr(0, equals);
        // A directive such as "=debug" has an empty target and rejects the filter.
        if (target.empty()) return std::nullopt;
        filter.targets.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) return filter;
    text.remove_prefix(comma + 1);
  }
}

struct LevelStyle {
  std::string_view label;   // five columns
  std::string_view colour;  // ANSI SGR parameter
};

LevelStyle level_style(spdlog::level::level_enum level) {
  // Levels with no node counterpart fall under the ERROR label. The trailing return covers values
  // outside the enumeration.
  switch (level) {
    case spdlog::level::trace:
      return {"TRACE", "35"};
    case spdlog::level::debug:
      return {"DEBUG", "34"};
    case spdlog::level::info:
      return {" INFO", "32"};
    case spdlog::level::warn:
      return {" WARN", "33"};
    case spdlog::level::err:
    case spdlog::level::critical:
    case spdlog::level::off:
    case spdlog::level::n_levels:
      return {"ERROR", "31"};
  }
  return {"ERROR", "31"};
}

// Control characters would break the one-line-per-record form (and ESC would let a text colour
// or rewrite the reader's terminal).
void append_escaped(std::string& out, std::string_view text) {
  // Works byte by byte. Bytes from 0x80 upward pass through unchanged, so UTF-8 text survives,
  // while a tab becomes \x09 and DEL becomes \x7f.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
}

std::string utc_date(system_clock::time_point time) {
  // system_clock counts from the UTC epoch, so flooring to whole days gives the UTC calendar date
  // whatever the local time zone.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// "node.log.YYYY-MM-DD" exactly; other files in the directory are not part of the set.
bool is_log_file_name(std::string_view name) {
  const std::string prefix = std::string(kLogFilePrefix) + ".";
  if (!name.starts_with(prefix)) return false;
  const std::string_view date = name.substr(prefix.size());
  // Checks only the shape: ten characters, dashes at positions 4 and 7, digits elsewhere. A name
  // with an impossible month such as 99 still counts as a log file.
  if (date.size() != 10) return false;
  for (size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

void report(std::string_view message) { fmt::print(stderr, "{}\n", message); }

// Sends records logged through spdlog's default logger (by code that does not use the node's
// log) into the node's log.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // err, critical and any other level keep the Error default. Every record goes out under
    // kLogTargetNode, so the node's filter for that target applies on top of spdlog's level.
    LogLevel level = LogLevel::Error;
    switch (msg.level) {
      case spdlog::level::trace:
        level = LogLevel::Trace;
        break;
      case spdlog::level::debug:
        level = LogLevel::Debug;
        break;
      case spdlog::level::info:
        level = LogLevel::Info;
        break;
      case spdlog::level::warn:
        level = LogLevel::Warn;
        break;
      case spdlog::level::err:
      case spdlog::level::critical:
      case spdlog::level::off:
      case spdlog::level::n_levels:
        break;
    }
    log_record(level, kLogTargetNode, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  // Nothing is buffered here; each record goes to log_record at once.
  void flush_() override {}
};

}  // namespace

LogFilter parse_log_filter(const char* spdlog_level) {
  // An unset variable gives the default filter, and so does any text that read_filter refuses.
  if (spdlog_level == nullptr) return {};
  return read_filter(spdlog_level).value_or(LogFilter{});
}

// Any non-empty value turns colour off, even "0" or "false".
bool log_colour_enabled(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::string format_log_line(system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view target, std::string_view text, bool colour) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  // Subtracting the day start leaves the time of day. Flooring to microseconds makes subseconds a
  // microsecond count for the six-digit field, so 23:59:59.1234567 prints as .123456.
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::microseconds>(time - day)};
  const LevelStyle style = level_style(level);
  std::string line =
      fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z ", utc_date(time), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
  if (colour) {
    // Only the five-column label is coloured; ESC[0m resets the colour before the target.
    line += fmt::format("\x1b[{}m{}\x1b[0m", style.colour, style.label);
  } else {
    line += style.label;
  }
  line += ' ';
  line += target;
  line += ": ";
  append_escaped(line, text);
  line += '\n';
  return line;
}

std::string log_file_name(system_clock::time_point time) {
  return fmt::format("{}.{}", kLogFilePrefix, utc_date(time));
}

std::expected<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(
    fs::path dir, bool colour, const TimeSource& now, size_t max_files) {
  // OpenTag is private, so outside code must use open, which hands out a sink only after its first
  // file opened.
  auto sink = std::make_shared<DailyFileSink>(OpenTag{}, std::move(dir), colour, max_files);
  if (auto opened = sink->switch_to(log_file_name(now())); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return sink;
}

DailyFileSink::DailyFileSink(OpenTag, fs::path dir, bool colour, size_t max_files)
    : dir_(std::move(dir)), colour_(colour), max_files_(std::max<size_t>(max_files, 1)) {}

DailyFileSink::~DailyFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

fs::path DailyFileSink::current_path() {
  // Takes base_sink's mutex_, the one held around sink_it_, because switch_to rewrites
  // current_name_ under it.
  const std::lock_guard lock(mutex_);
  return dir_ / current_name_;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Only forward: a record stamped before the current day (two threads racing at midnight, or
  // a clock set back) stays in the current file instead of reopening an older one.
  if (const std::string name = log_file_name(msg.time); name > current_name_) {
    // On failure the old file stays open and this record still goes into it.
    if (auto switched = switch_to(name); !switched) report(switched.error());
  }
  if (file_ == nullptr) return;
  const std::string line = format_log_line(
      msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
      std::string_view(msg.payload.data(), msg.payload.size()), colour_);
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushing every record hands it to the operating system before log returns, at the cost of one
  // write call per record.
  std::fflush(file_);
}

void DailyFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

std::expected<void, std::string> DailyFileSink::switch_to(const std::string& name) {
  const fs::path path = dir_ / name;
  // The new file is opened before the current one is closed, so a failed open leaves the sink
  // writing where it was.
  std::FILE* const file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  current_name_ = name;
  prune();
  return {};
}

void DailyFileSink::prune() {
  std::vector<std::string> older;
  std::error_code ec;
  // increment(ec) ends the loop at the first listing error instead of throwing.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The current file is left out of the count and is always kept.
    if (name != current_name_ && is_log_file_name(name)) older.push_back(std::move(name));
  }
  if (ec) {
    report(fmt::format("could not list the log directory {}: {}", dir_.string(), ec.message()));
    return;
  }
  if (older.size() < max_files_) return;
  // Sorting the fixed-width names puts the oldest first.
  std::sort(older.begin(), older.end());
  // With max_files_ at 14 and 14 older files, excess is 1, which leaves 13 older files plus the
  // current one. Fewer than 14 older files returned above without deleting anything.
  const size_t excess = older.size() - (max_files_ - 1);
  for (size_t i = 0; i < excess; ++i) {
    const fs::path path = dir_ / older[i];
    fs::remove(path, ec);
    // A failed deletion is reported and the loop moves on, so that file is kept.
    if (ec) {
      report(fmt::format("could not delete the old log file {}: {}", path.string(), ec.message()));
    }
  }
}

std::string to_string(const LogStartError& error) {
  switch (error.kind) {
    case LogStartError::Kind::CreateDataDir:
      return "create data dir: " + error.detail;
    case LogStartError::Kind::CreateLogFile:
      return "create log file: " + error.detail;
  }
  // Reached only for a Kind value outside the enumeration.
  return error.detail;
}

std::expected<void, LogStartError> start_node_log(const fs::path& data_dir) {
  const fs::path dir = data_dir / kLogDirName;
  std::error_code ec;
  // An error here is reported as CreateDataDir even when only the logs subdirectory could not be
  // made.
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        LogStartError{LogStartError::Kind::CreateDataDir, dir.string() + ": " + ec.message()});
  }
  // NO_COLOR and SPDLOG_LEVEL are read once, here; later changes to them have no effect.
  auto sink = DailyFileSink::open(dir, log_colour_enabled(std::getenv("NO_COLOR")));
  if (!sink) {
    return std::unexpected(LogStartError{LogStartError::Kind::CreateLogFile, sink.error()});
  }
  install_log({std::move(*sink)}, parse_log_filter(std::getenv("SPDLOG_LEVEL")), kLogQueueRecords);
  // The default logger is replaced only after install_log, so forwarded records already have
  // sinks. It passes every level because the node's filter decides inside log_record.
  auto forward = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  forward->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(forward));
  return {};
}

void stop_node_log() {
  log_flush();
  // Flushing first drains the queue into the files. Installing no sinks afterwards makes every
  // later record drop.
  install_log({}, {});
}

}  // namespace kzr::node
