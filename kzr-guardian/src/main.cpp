// kzr_guardian: an advisory, read-only monitor of one node.
//
// Start-up order: one heap for all threads, the runtime (an io_context for the service and the
// poll loop, and a small blocking pool for the blocking HTTP calls of collection and the model
// summary), the command line (help and usage errors end the process here), the data directory
// (errors ignored), the shared state with the initial report, the poll loop, the banner line, the
// listener (a bind failure ends the process), then serving until the process is terminated, with
// as many connections as the descriptor limit allows beside what the poll loop needs. There is no
// orderly stop and no signal handling beyond ignoring SIGPIPE.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "args.h"
#include "clock.h"
#include "http_server.h"
#include "poll_loop.h"
#include "process_resources.h"
#include "service.h"
#include "shared_state.h"

namespace {

namespace asio = boost::asio;
using namespace kzr::guardian;

constexpr size_t BLOCKING_POOL_THREADS = 2;

std::string banner(const Args& args) {
  return fmt::format("KZR AI Guardian (advisory, read-only) on http://{} watching {}",
                     format_socket_address(args.listen), args.node);
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

int guardian_main(asio::io_context& io, asio::thread_pool& blocking_pool, const Args& args) {
  std::error_code ignored;
  std::filesystem::create_directories(args.data_dir, ignored);

  auto state = std::make_shared<SharedState>(initial_report(system_unix_seconds()));
  // The loop ends only by running out of memory, which then ends the program.
  asio::co_spawn(io, poll_loop(args, state, blocking_pool.get_executor()),
                 [](const std::exception_ptr& failure) {
                   if (failure) std::rethrow_exception(failure);
                 });
  const ServiceConfig config = service_config_for(args.listen);

  std::cout << banner(args) << '\n' << std::flush;

  auto acceptor = bind_listener(io.get_executor(), args.listen);
  if (!acceptor) {
    std::cerr << "bind: " << acceptor.error() << '\n';
    return 1;
  }

  std::mutex failure_mutex;
  std::optional<std::string> failure;
  serve(std::move(*acceptor), config, state, server_limits_for(open_file_limit()),
        [&](std::exception_ptr error) {
          {
            const std::lock_guard lock(failure_mutex);
            failure = describe(error);
          }
          io.stop();
        });

  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();

  const std::lock_guard lock(failure_mutex);
  std::cerr << "serve: " << failure.value_or("the service stopped") << std::endl;
  // Leaving through main would wait for a collection still running on the blocking pool.
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread: what a poll cycle frees must be returnable to the system (poll_loop.h).
  use_one_heap();

  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> blocking_pool;
  try {
    io.emplace();
    blocking_pool.emplace(BLOCKING_POOL_THREADS);
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << '\n';
    return 1;
  }

  const auto args = parse_args(argc, argv, std::cout, std::cerr);
  if (!args) return args.error();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "Failed building the Runtime: libcurl could not be initialised\n";
    return 1;
  }
  return guardian_main(*io, *blocking_pool, *args);
}
