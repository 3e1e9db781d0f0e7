// A log sink that keeps every record in memory, and a fixture-friendly guard that installs it
// as the node's only sink for its lifetime.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzr/node/log.h"

namespace kzr::node::testing {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Record {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
  };

  [[nodiscard]] std::vector<Record> records() {
    const std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Installs a fresh CaptureSink (with the given filter) and removes every sink when destroyed.
class CapturedLog {
 public:
  explicit CapturedLog(LogFilter filter = {}, size_t async_queue = 0)
      : sink_(std::make_shared<CaptureSink>()) {
    install_log({sink_}, std::move(filter), async_queue);
  }
  ~CapturedLog() { install_log({}, {}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  [[nodiscard]] std::vector<CaptureSink::Record> records() {
    log_flush();
    return sink_->records();
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kzr::node::testing
