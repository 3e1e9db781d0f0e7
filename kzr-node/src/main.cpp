// `kzr_node`: builds the runtime, runs start-up on it and takes it down in order.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kzr/node/log.h"
#include "log_setup.h"
#include "startup.h"

namespace {

namespace asio = boost::asio;
using kzr::node::fatal;

// The asynchronous runtime: max(2, processors) threads; the blocking pool: 16.
constexpr unsigned kBlockingThreads = 16;

unsigned runtime_threads() { return std::max(2U, std::thread::hardware_concurrency()); }

}  // namespace

int main(int argc, char** argv) {
  const std::span<const char* const> arguments(argv, static_cast<size_t>(argc));
  std::optional<asio::io_context> io;
  std::shared_ptr<asio::thread_pool> blocking;
  std::vector<std::thread> threads;
  auto signals = std::make_shared<kzr::node::ProcessSignals>();
  std::atomic<int> status{kzr::node::kExitStartup};

  try {
    const unsigned count = runtime_threads();
    io.emplace(static_cast<int>(count));
    blocking = std::make_shared<asio::thread_pool>(kBlockingThreads);
    asio::co_spawn(
        *io,
        kzr::node::async_main(
            arguments, {.executor = io->get_executor(), .blocking = blocking, .signals = signals}),
        [&](std::exception_ptr failure, int result) {
          if (failure) {
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              fatal(e.what());
            } catch (...) {
              fatal("start-up ended with an unknown exception");
            }
          }
          status = result;
          io->stop();
        });
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([&io] { io->run(); });
  } catch (const std::exception&) {
    fatal("Failed building the Runtime");
  }

  for (std::thread& thread : threads) thread.join();
  // Every job on the blocking pool runs to its end (none is dropped half-done, and none is left
  // to complete into a destroyed `io_context`); their completions stay queued in the stopped
  // `io_context`.
  blocking->join();
  signals->release();
  // Destroys every task still suspended, and with the last reference the node.
  io.reset();
  blocking.reset();
  kzr::node::stop_node_log();
  return status;
}
