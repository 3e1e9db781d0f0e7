/*
 * Tests the log front end. LogFilter picks a level for each target. log_record and log_fmt pass
 * records through a bounded queue to a background writer that feeds spdlog sinks. Nothing is
 * logged until install_log, or the CapturedLog helper, installs sinks. GatedSink blocks the writer
 * so the queue can be filled to its bound.
 */
#include "kzr/node/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/capture_sink.h"
#include "support/wait_bounds.h"

namespace kzr::node {
namespace {

using testing::CapturedLog;

// The longest configured target ending on a `::` boundary decides. `kzr_nodex` shares the text of
// `kzr_node` but not the boundary, so it gets the default Warn.
TEST(LogFilter, MostSpecificTargetWins) {
  const LogFilter filter{LogLevel::Warn,
                         {{"kzr_node", LogLevel::Info}, {"kzr_node::p2p", LogLevel::Trace}}};
  const struct {
    std::string_view target;
    LogLevel level;
  } cases[] = {
      {"kzr_node", LogLevel::Info},       {"kzr_node::events", LogLevel::Info},
      {"kzr_node::p2p", LogLevel::Trace}, {"kzr_node::p2p::session", LogLevel::Trace},
      {"kzr_nodex", LogLevel::Warn},      {"other", LogLevel::Warn},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.level_for(c.target), c.level) << c.target;
}

// With no log installed, every level is disabled and records are dropped.
TEST(Log, NothingIsWrittenBeforeInstall) {
  EXPECT_FALSE(log_enabled(LogLevel::Error, kLogTargetNode));
  log_record(LogLevel::Error, kLogTargetNode, "dropped");  // must not crash
}

// Fields follow the message as ` key=value` in the order given. A Debug record to kzr_node falls
// below the Info default and is never captured.
TEST(Log, RecordsCarryTargetLevelAndFields) {
  CapturedLog log(LogFilter{LogLevel::Info, {{"kzr_node::p2p", LogLevel::Debug}}});
  log_record(LogLevel::Warn, kLogTargetEvents, "peer banned", {{"kind", "peer_banned"}});
  log_fmt(LogLevel::Info, kLogTargetNode, "RPC listening on http://{}", "127.0.0.1:39331");
  log_record(LogLevel::Debug, kLogTargetNode, "filtered out");
  log_record(LogLevel::Debug, "kzr_node::p2p", "kept", {{"a", "1"}, {"b", "two"}});
  EXPECT_FALSE(log_enabled(LogLevel::Debug, kLogTargetNode));
  EXPECT_TRUE(log_enabled(LogLevel::Debug, "kzr_node::p2p"));

  const auto records = log.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target, "kzr_node::events");
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].text, "peer banned kind=peer_banned");
  EXPECT_EQ(records[1].target, "kzr_node");
  EXPECT_EQ(records[1].text, "RPC listening on http://127.0.0.1:39331");
  EXPECT_EQ(records[2].target, "kzr_node::p2p");
  EXPECT_EQ(records[2].level, spdlog::level::debug);
  EXPECT_EQ(records[2].text, "kept a=1 b=two");
}

// records() returns all 1000 in order, so reading them waits for the writer to drain the queue
// first.
TEST(Log, FlushDrainsTheBackgroundWriter) {
  CapturedLog log({}, 8192);
  for (int i = 0; i < 1000; ++i) log_fmt(LogLevel::Info, kLogTargetNode, "record {}", i);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front().text, "record 0");
  EXPECT_EQ(records.back().text, "record 999");
  // The log keeps working after a flush.
  log_record(LogLevel::Info, kLogTargetNode, "after");
  EXPECT_EQ(log.records().back().text, "after");
}

// A sink that holds the writer in its first record until opened.
class GatedSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Blocks the test thread until the writer is inside sink_it_, bounded by kIoWait; a timeout
  // fails the test.
  void wait_until_entered() {
    std::unique_lock lock(gate_mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, testing::kIoWait, [&] { return entered_; }));
  }
  // Releases the writer. gate_mutex_ is separate from base_sink's mutex_, which the writer holds
  // while it waits in sink_it_, so taking gate_mutex_ here cannot deadlock.
  void open() {
    const std::lock_guard lock(gate_mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Takes base_sink's mutex_, so it blocks while the writer is held in sink_it_; call it only
  // after open.
  [[nodiscard]] std::vector<std::string> texts() {
    const std::lock_guard lock(mutex_);
    return texts_;
  }

 protected:
  // Runs under base_sink's mutex_, which also guards texts_. The text is stored before waiting so
  // the held record is kept. Once open_ is set, later records pass straight through.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    texts_.emplace_back(msg.payload.data(), msg.payload.size());
    std::unique_lock lock(gate_mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void flush_() override {}

 private:
  std::vector<std::string> texts_;
  std::mutex gate_mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// The queue holds four records. Record 0 is with the writer, records 1 to 4 fill the queue, and 5
// to 9 are dropped while the caller carries on.
TEST(Log, AFullQueueDropsNewRecordsAndKeepsTheQueuedOnes) {
  const auto sink = std::make_shared<GatedSink>();
  install_log({sink}, {}, 4);
  log_record(LogLevel::Info, kLogTargetNode, "record 0");
  sink->wait_until_entered();  // the writer holds record 0; the queue is empty
  for (int i = 1; i < 10; ++i) log_fmt(LogLevel::Info, kLogTargetNode, "record {}", i);
  sink->open();
  log_flush();
  // Installs a log without sinks, so later tests no longer write into this one.
  install_log({}, {});
  EXPECT_EQ(sink->texts(),
            (std::vector<std::string>{"record 0", "record 1", "record 2", "record 3", "record 4"}));
}

}  // namespace
}  // namespace kzr::node
