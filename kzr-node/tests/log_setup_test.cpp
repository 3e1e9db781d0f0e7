/*
 * Tests the node's log output path. format_log_line lays out one record as a UTC timestamp with
 * microseconds, a padded level, the target and the escaped message. log_colour_enabled and
 * parse_log_filter interpret NO_COLOR and SPDLOG_LEVEL values. DailyFileSink writes one file per
 * UTC day, creating it at open and pruning older files. start_node_log and stop_node_log join
 * these under a logs directory inside the data directory, and the fixed clock functions given to
 * DailyFileSink::open make the file names predictable.
 */
#include "log_setup.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/chain_fixture.h"

namespace kzr::node {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::TempDir;

// 2026-12-13 + seconds of the day + microseconds, UTC.
system_clock::time_point on_dec13(int64_t seconds, int64_t micros = 0) {
  // sys_days counts from midnight UTC, so the result needs no time zone.
  const auto day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13};
  return day + std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

// Binary mode keeps the bytes exactly as the sink wrote them.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sorted because directory iteration order is unspecified.
std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Calls the sink directly with a chosen timestamp, so day changes can be driven without waiting
// for real time.
void write_record(DailyFileSink& sink, system_clock::time_point time, std::string_view text) {
  sink.log(spdlog::details::log_msg(time, {}, "kzr_node", spdlog::level::info, text));
}

// The level is padded to five characters, so INFO gets a leading space. With colour on, the escape
// sequences enclose the padding as well. log_file_name appends the record's UTC date to
// `node.log.`.
TEST(LogLine, Layout) {
  const auto time = on_dec13(23 * 3600 + 59 * 60 + 59, 123456);
  EXPECT_EQ(format_log_line(time, spdlog::level::info, "kzr_node", "hello a=1", false),
            "2026-12-13T23:59:59.123456Z  INFO kzr_node: hello a=1\n");
  EXPECT_EQ(format_log_line(on_dec13(7), spdlog::level::warn, "kzr_node::p2p", "x", true),
            "2026-12-13T00:00:07.000000Z \x1b[33m WARN\x1b[0m kzr_node::p2p: x\n");
  EXPECT_EQ(log_file_name(time), "node.log.2026-12-13");
}

// Texts that peers choose (names, user agents) must not forge records or drive a terminal.
TEST(LogLine, ControlCharactersAreEscaped) {
  // Newline and carriage return get short escapes. Other control characters, tab, ESC and DEL
  // included, become `\x` and two hex digits, and multi-byte UTF-8 passes through.
  const std::string line = format_log_line(on_dec13(0), spdlog::level::err, "kzr_node",
                                           "a\nb\r\x1b[31mc\x7f\t d=\xc3\xa9", false);
  EXPECT_EQ(
      line,
      "2026-12-13T00:00:00.000000Z ERROR kzr_node: a\\nb\\r\\x1b[31mc\\x7f\\x09 d=\xc3\xa9\n");
}

TEST(LogColour, NoColorNonEmptyTurnsColourOff) {
  // Colour stays on when the variable is unset or empty.
  EXPECT_TRUE(log_colour_enabled(nullptr));
  EXPECT_TRUE(log_colour_enabled(""));
  EXPECT_FALSE(log_colour_enabled("1"));
}

// A value is a comma-separated list of directives: a bare level sets the default, and target=level
// sets one target. Level names ignore case, and a space after a comma is allowed. If any directive
// is malformed, the whole value is dropped and Info applies everywhere, so `debug,kzr_node=loud`
// gives Info rather than Debug.
TEST(LogFilterEnv, Directives) {
  const struct {
    const char* value;
    LogLevel node;  // level for "kzr_node"
    LogLevel p2p;   // level for "kzr_node::p2p::session"
  } cases[] = {
      {nullptr, LogLevel::Info, LogLevel::Info},
      {"", LogLevel::Info, LogLevel::Info},
      {"debug", LogLevel::Debug, LogLevel::Debug},
      {"WARN", LogLevel::Warn, LogLevel::Warn},
      {"kzr_node::p2p=trace,warn", LogLevel::Warn, LogLevel::Trace},
      {"kzr_node=error, kzr_node::p2p=off", LogLevel::Error, LogLevel::Off},
      {"bogus=", LogLevel::Info, LogLevel::Info},
      {"=debug", LogLevel::Info, LogLevel::Info},
      {"verbose", LogLevel::Info, LogLevel::Info},
      {"debug,kzr_node=loud", LogLevel::Info, LogLevel::Info},
      {"kzr_node=debug=trace", LogLevel::Info, LogLevel::Info},
      {"kzr_n\xff=debug", LogLevel::Info, LogLevel::Info},
  };
  for (const auto& c : cases) {
    const LogFilter filter = parse_log_filter(c.value);
    const std::string shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(filter.level_for("kzr_node"), c.node) << shown;
    EXPECT_EQ(filter.level_for("kzr_node::p2p::session"), c.p2p) << shown;
  }
}

// The clock function supplies the time at open, ten seconds before midnight here. The file for
// that day is created before any record arrives. A record stamped on a later UTC day switches
// files, and one stamped earlier stays in the current file.
TEST(DailyFileSink, NewFileWithTheFirstRecordOfEachUtcDay) {
  TempDir dir;
  auto sink = DailyFileSink::open(dir.path(), false, [] { return on_dec13(86390); });
  ASSERT_TRUE(sink.has_value()) << sink.error();
  const fs::path first = dir.path() / "node.log.2026-12-13";
  EXPECT_EQ((*sink)->current_path(), first);
  EXPECT_TRUE(fs::exists(first));  // opened before any record

  // Second 86399 is still the first day; 86400 is midnight of the next.
  write_record(**sink, on_dec13(86399), "last of the day");
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"node.log.2026-12-13"});
  write_record(**sink, on_dec13(86400), "first of the next");
  // A record stamped before the current day (a race at midnight) stays in the current file.
  write_record(**sink, on_dec13(86399, 999999), "late");

  const fs::path second = dir.path() / "node.log.2026-12-14";
  EXPECT_EQ((*sink)->current_path(), second);
  EXPECT_EQ(read_file(first), "2026-12-13T23:59:59.000000Z  INFO kzr_node: last of the day\n");
  EXPECT_EQ(read_file(second),
            "2026-12-14T00:00:00.000000Z  INFO kzr_node: first of the next\n"
            "2026-12-13T23:59:59.999999Z  INFO kzr_node: late\n");
}

// Only names of the exact form node.log.YYYY-MM-DD count toward the limit of fourteen. With
// sixteen old files and today's new one, the three oldest are deleted at open. Moving to the next
// day deletes the fourth oldest, leaving fourteen again.
TEST(DailyFileSink, KeepsAtMostFourteenFilesAtOpenAndAtEachNewDay) {
  TempDir dir;
  std::vector<std::string> older;
  for (int day = 1; day <= 16; ++day) older.push_back(fmt::format("node.log.2026-11-{:02}", day));
  for (const auto& name : older) std::ofstream(dir.path() / name) << "old\n";
  // Not of the set: never deleted.
  for (const char* name : {"node.log", "node.log.2026-1-01", "node.log.2026-11-01.bak", "other"}) {
    std::ofstream(dir.path() / name) << "keep\n";
  }

  auto sink = DailyFileSink::open(dir.path(), false, [] { return on_dec13(0); });
  ASSERT_TRUE(sink.has_value()) << sink.error();
  // From index 3 on: thirteen old files, which with today's make fourteen.
  std::vector<std::string> expected(older.begin() + 3, older.end());
  expected.push_back("node.log.2026-12-13");
  for (const char* name : {"node.log", "node.log.2026-1-01", "node.log.2026-11-01.bak", "other"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(file_names(dir.path()), expected);

  write_record(**sink, on_dec13(86400), "next day");
  expected.erase(std::find(expected.begin(), expected.end(), "node.log.2026-11-04"));
  expected.push_back("node.log.2026-12-14");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(file_names(dir.path()), expected);
}

// Fourteen old files plus today's make fifteen, so one must go. The oldest is a non-empty
// directory and cannot be removed. It is named on stderr and kept, the next oldest is not deleted
// in its place, and open still succeeds.
TEST(DailyFileSink, UndeletableOldFileIsReportedAndKept) {
  TempDir dir;
  for (int day = 1; day <= 14; ++day) {
    std::ofstream(dir.path() / fmt::format("node.log.2026-11-{:02}", day)) << "old\n";
  }
  // The oldest name is a non-empty directory: removing it fails.
  fs::remove(dir.path() / "node.log.2026-11-01");
  fs::create_directory(dir.path() / "node.log.2026-11-01");
  std::ofstream(dir.path() / "node.log.2026-11-01" / "inside") << "x";

  ::testing::internal::CaptureStderr();
  auto sink = DailyFileSink::open(dir.path(), false, [] { return on_dec13(0); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sink.has_value()) << sink.error();
  EXPECT_NE(err.find("node.log.2026-11-01"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(dir.path() / "node.log.2026-11-01"));
  EXPECT_TRUE(fs::exists(dir.path() / "node.log.2026-11-02"));
  write_record(**sink, on_dec13(1), "still logging");
  EXPECT_NE(read_file((*sink)->current_path()).find("still logging"), std::string::npos);
}

TEST(DailyFileSink, OpenFailsWhenTheFileCannotBeCreated) {
  TempDir dir;
  // A directory already holding today's file name makes creating the file fail. open then returns
  // an error naming the file instead of a sink.
  fs::create_directory(dir.path() / "node.log.2026-12-13");
  const auto sink = DailyFileSink::open(dir.path(), false, [] { return on_dec13(0); });
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().find("node.log.2026-12-13"), std::string::npos) << sink.error();
}

// Sets an environment variable for one scope and restores the previous state.
class ScopedEnv {
 public:
  // The old value is copied into a std::string first, since the pointer getenv returned may not
  // stay valid once the variable is changed.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the value saved at construction, or removes the variable if it was unset before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as the caller's pointer, so the name must outlive this object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// The whole path: directory creation, environment, background writer, stop on exit.
TEST(NodeLog, StartWritesOneLinePerRecordAndStopDrains) {
  // SPDLOG_LEVEL leaves the default at Info and lowers only kzr_node::p2p and its sub-targets to
  // Debug.
  TempDir dir;
  const ScopedEnv level("SPDLOG_LEVEL", "kzr_node::p2p=debug");
  const ScopedEnv no_color("NO_COLOR", "1");
  // Neither directory exists yet; start_node_log creates them and a logs directory inside.
  const fs::path data_dir = dir.path() / "data" / "devnet";
  ASSERT_TRUE(start_node_log(data_dir).has_value());

  // The newline in the message and the CR LF in the field are escaped, so the forged text stays on
  // one line. Fields follow the message as key=value.
  log_record(LogLevel::Info, kLogTargetNode, "peer says\n2026-12-13T00:00:00.000000Z  INFO forged",
             {{"agent", "x\r\ny"}});
  log_record(LogLevel::Debug, kLogTargetNode, "filtered out");
  log_record(LogLevel::Debug, "kzr_node::p2p", "kept");
  // A record sent through spdlog's default logger comes out under the kzr_node target.
  spdlog::warn("from a library");
  // Stopping drains queued records into the file; the record after it is dropped.
  stop_node_log();
  stop_node_log();  // a second stop does nothing
  log_record(LogLevel::Error, kLogTargetNode, "after the stop");

  const auto names = file_names(data_dir / "logs");
  ASSERT_EQ(names.size(), 1u);
  const std::string text = read_file(data_dir / "logs" / names[0]);
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Cuts everything up to the first `Z`, the end of the timestamp, since the times differ between
  // runs.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('Z') + 1));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  INFO kzr_node: peer says\\n2026-12-13T00:00:00.000000Z  INFO forged "
                       "agent=x\\r\\ny",
                       " DEBUG kzr_node::p2p: kept", "  WARN kzr_node: from a library"}))
      << text;
}

// A regular file where the data directory should be makes directory creation fail. This is
// reported as CreateDataDir, with `create data dir: ` leading the text.
TEST(NodeLog, StartFailsWhenTheDataDirectoryCannotBeMade) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  const auto started = start_node_log(dir.path() / "file");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, LogStartError::Kind::CreateDataDir);
  EXPECT_TRUE(to_string(started.error()).starts_with("create data dir: "))
      << to_string(started.error());
}

}  // namespace
}  // namespace kzr::node
