#include "kzr/node/log.h"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <map>
#include <memory>
#include <mutex>

#include "kzr/crypto/fatal.h"

namespace kzr::node {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Off:
      return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The installed configuration and one logger per target seen so far. The map is ordered (not
// keyed-hashed): `fatal` may run before the process hash key exists.
struct LogState {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  LogFilter filter;
  size_t async_queue = 0;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LogState& state() {
  static LogState* const instance = new LogState();  // never destroyed: logging may run at exit
  return *instance;
}

std::shared_ptr<spdlog::logger> make_logger(LogState& s, std::string_view target) {
  std::shared_ptr<spdlog::logger> logger;
  if (s.pool) {
    // `log_record` drops a record that finds the queue full. Overrunning the oldest record only
    // applies to one that races another into the last free slot; logging never waits.
    logger = std::make_shared<spdlog::async_logger>(std::string(target), s.sinks.begin(),
                                                    s.sinks.end(), s.pool,
                                                    spdlog::async_overflow_policy::overrun_oldest);
  } else {
    logger = std::make_shared<spdlog::logger>(std::string(target), s.sinks.begin(), s.sinks.end());
  }
  logger->set_level(to_spdlog(s.filter.level_for(target)));
  return logger;
}

// The logger of a target, or nullptr when nothing is installed.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  LogState& s = state();
  const std::lock_guard lock(s.mutex);
  if (s.sinks.empty()) return nullptr;
  auto it = s.loggers.find(target);
  if (it == s.loggers.end()) {
    it = s.loggers.emplace(std::string(target), make_logger(s, target)).first;
  }
  return it->second;
}

// True when the background writer's queue holds as many records as it may.
bool writer_queue_full() {
  LogState& s = state();
  const std::lock_guard lock(s.mutex);
  return s.pool && s.pool->queue_size() >= s.async_queue;
}

// Drops the loggers and the background writer, which drains its queue before it stops. The lock
// is released meanwhile; loggers made in that window are dropped as well.
void retire_writer(LogState& s, std::unique_lock<std::mutex>& lock) {
  auto loggers = std::move(s.loggers);
  auto pool = std::move(s.pool);
  s.loggers.clear();
  lock.unlock();
  loggers.clear();
  pool.reset();
  lock.lock();
  s.loggers.clear();
}

}  // namespace

LogLevel LogFilter::level_for(std::string_view target) const {
  LogLevel level = default_level;
  size_t best = 0;
  for (const auto& [name, name_level] : targets) {
    const bool covers = target == name ||
                        (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
    if (covers && name.size() >= best) {
      best = name.size();
      level = name_level;
    }
  }
  return level;
}

void install_log(std::vector<spdlog::sink_ptr> sinks, LogFilter filter, size_t async_queue) {
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  retire_writer(s, lock);
  s.sinks = std::move(sinks);
  s.filter = std::move(filter);
  s.async_queue = async_queue;
  if (async_queue > 0 && !s.sinks.empty()) {
    s.pool = std::make_shared<spdlog::details::thread_pool>(async_queue, 1);
  }
}

bool log_enabled(LogLevel level, std::string_view target) {
  const auto logger = logger_for(target);
  return logger && logger->should_log(to_spdlog(level));
}

void log_record(LogLevel level, std::string_view target, std::string_view message,
                std::initializer_list<LogField> fields) {
  const auto logger = logger_for(target);
  if (!logger || !logger->should_log(to_spdlog(level))) return;
  if (writer_queue_full()) return;
  if (fields.size() == 0) {
    logger->log(to_spdlog(level), message);
    return;
  }
  std::string text(message);
  for (const LogField& field : fields) {
    text += ' ';
    text += field.name;
    text += '=';
    text += field.value;
  }
  logger->log(to_spdlog(level), text);
}

void log_flush() {
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  if (s.pool) {
    retire_writer(s, lock);
    if (s.async_queue > 0 && !s.sinks.empty()) {
      s.pool = std::make_shared<spdlog::details::thread_pool>(s.async_queue, 1);
    }
  }
  for (const auto& sink : s.sinks) sink->flush();
}

void fatal(std::string_view message) {
  log_record(LogLevel::Error, kLogTargetNode, message);
  log_flush();
  crypto::fatal_error(message);
}

}  // namespace kzr::node
