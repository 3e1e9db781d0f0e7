#include "kzr/node/blocking.h"

#include <fmt/format.h>

#include <atomic>

namespace kzr::node {

std::string join_error_fmt(const JoinError& error) {
  switch (error.kind) {
    case JoinError::Kind::Panicked:
      if (error.message) {
        return fmt::format("task {} panicked with message \"{}\"", error.id, *error.message);
      }
      return fmt::format("task {} panicked", error.id);
    case JoinError::Kind::Cancelled:
      return fmt::format("task {} was cancelled", error.id);
  }
  return {};
}

uint64_t next_task_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kzr::node
