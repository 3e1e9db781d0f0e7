// Running blocking work off the asynchronous threads.
//
// Work that can block for long (block and transaction submission, saves, chain verification,
// RandomX initialisation, system snapshots) runs on the node's blocking pool, an
// `asio::thread_pool`, while the coroutine that needs it waits without holding a runtime thread:
//
//   auto job = [node] { return save_mempool(*node); };
//   auto saved = co_await run_blocking(blocking_pool, std::move(job));
//   if (!saved) log(join_error_fmt(saved.error()));
//
// Build the job before the `co_await`: g++ 12 destroys a capturing lambda that is a temporary of
// a co_await expression twice.
//
// `run_blocking` copies `fn` into a job, posts it to the pool and resumes the awaiting coroutine
// on its own executor with the job's result. A job that throws ends as `Panicked` with the
// exception's text; a job that the pool drops without running (the pool stopped first) ends as
// `Cancelled`. Each job gets a task id, unique in the process, counting from 1.
//
// While a job is pending it counts as outstanding work of the caller's executor. The pool must be
// stopped and joined before the caller's execution context is destroyed.
//
// `pool_parallel_for` spreads the independent jobs of one blocking call (the signature checks of a
// block, the proof-of-work hashes of a chain being verified or of released orphans) over the pool.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kzr/consensus/context.h"

namespace kzr::node {

namespace asio = boost::asio;

struct JoinError {
  enum class Kind : uint8_t { Panicked, Cancelled };

  Kind kind;
  uint64_t id = 0;
  std::optional<std::string> message;  // Panicked: the exception's text, when it carried one

  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// "task {id} panicked with message \"{message}\"", "task {id} panicked",
// "task {id} was cancelled".
[[nodiscard]] std::string join_error_fmt(const JoinError& error);

// The next task id of the process.
[[nodiscard]] uint64_t next_task_id();

namespace detail {

template <typename T>
using BlockingResult = std::expected<T, JoinError>;

// One job on the pool. It completes the awaiting handler exactly once: with the result when it
// runs, or with Cancelled when it is destroyed unrun.
template <typename Fn, typename Handler>
class BlockingJob {
 public:
  using Value = std::invoke_result_t<Fn&>;
  using Result = BlockingResult<Value>;

  BlockingJob(Fn fn, Handler handler, uint64_t id)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)),
        id_(id) {}

  BlockingJob(BlockingJob&& other) noexcept
      : fn_(std::move(other.fn_)),
        handler_(std::move(other.handler_)),
        work_(std::move(other.work_)),
        id_(other.id_),
        armed_(std::exchange(other.armed_, false)) {}
  BlockingJob& operator=(BlockingJob&&) = delete;

  ~BlockingJob() {
    if (armed_) complete(std::unexpected(JoinError{JoinError::Kind::Cancelled, id_, {}}));
  }

  void operator()() {
    armed_ = false;
    complete(run());
  }

 private:
  Result run() {
    try {
      if constexpr (std::is_void_v<Value>) {
        fn_();
        return {};
      } else {
        return fn_();
      }
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{JoinError::Kind::Panicked, id_, std::string(e.what())});
    } catch (...) {
      return std::unexpected(JoinError{JoinError::Kind::Panicked, id_, {}});
    }
  }

  void complete(Result result) {
    auto work = std::move(work_);
    asio::post(work, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  Fn fn_;
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
  uint64_t id_;
  bool armed_ = true;
};

struct BlockingInitiation {
  asio::thread_pool* pool;

  template <typename Handler, typename Fn>
  void operator()(Handler&& handler, Fn&& fn) const {
    asio::post(*pool, BlockingJob<std::decay_t<Fn>, std::decay_t<Handler>>(
                          std::forward<Fn>(fn), std::forward<Handler>(handler), next_task_id()));
  }
};

}  // namespace detail

// A `ParallelFor` over the pool: the calling thread and up to `width` - 1 jobs posted to the pool
// take the indices one at a time until none is left, and the call returns when every index has
// run. The caller never waits for a job that has not started: when the pool's threads are all
// busy (or the pool is gone or stopped) the caller runs every index itself, so a call made on a
// thread of the same pool cannot deadlock. A posted job that starts after the call has returned
// finds nothing left and touches nothing of it. `job` must not throw.
[[nodiscard]] consensus::ParallelFor pool_parallel_for(std::weak_ptr<asio::thread_pool> pool,
                                                       size_t width);

// The width the node gives its parallel work: the number of logical processors (at least 1).
[[nodiscard]] size_t parallel_width();

template <typename Fn>
[[nodiscard]] asio::awaitable<detail::BlockingResult<std::invoke_result_t<std::decay_t<Fn>&>>>
run_blocking(asio::thread_pool& pool, Fn&& fn) {
  using Result = detail::BlockingResult<std::invoke_result_t<std::decay_t<Fn>&>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      detail::BlockingInitiation{&pool}, asio::use_awaitable, std::forward<Fn>(fn));
}

}  // namespace kzr::node
