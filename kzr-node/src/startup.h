// The node program's start-up and orderly stop, run as one coroutine on the node's runtime.
//
// `async_main` goes through start-up step by step (command line, log, node state, optional chain
// verification, peer-to-peer service, saved memory pool, background tasks, mining, HTTP API),
// serves until `shutdown_signal` completes, then stops in order (`stop_node`): the miner with its
// block submissions, the memory-pool save, the address-book save, the peer sessions, "node
// stopped cleanly". An early exit returns its status at once (the message for status 1 or 2
// already on standard error) and skips every later step; files written until then stay.
//
// Ownership. `main` owns the runtime: the `io_context`, its threads, the blocking pool and the
// process's signal registration (`ProcessSignals`). `async_main` returns its status instead of
// ending the process; `main` then stops the runtime, joins both pools, destroys the signal
// registration and the `io_context` (which drops every task still suspended, and with the last
// of them the node, closing `chain.vost`), flushes the log and returns the status. Nothing calls
// `std::exit` from a runtime thread.
//
// Peer sessions end before the runtime goes: a session's teardown uses its outbound queue's
// channel, which must not outlive the `io_context`'s services. `close_peer_sessions` tells every
// registered session to stop and waits, bounded, until each one and its writer have finished;
// the node refuses to register new sessions once its shutdown notification is raised.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace kzr::node {

class Node;

namespace asio = boost::asio;

// Exit statuses of `kzr_node`.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartup = 1;  // node, listeners, --mine-to
inline constexpr int kExitRefused = 2;  // mainnet (usage errors share it)
inline constexpr int kExitVerify = 3;   // --verify-chain found a problem

// How long the stop waits for the peer sessions to end.
inline constexpr std::chrono::seconds kSessionCloseLimit{10};

// SIGINT and SIGTERM, registered the first time `shutdown_signal` waits and kept registered until
// `main` releases them after the runtime has stopped: a second signal during the stop then
// changes nothing, while one before serving has begun ends the process at once.
class ProcessSignals {
 public:
  ProcessSignals() = default;
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

  // The registration on `executor`, made on the first call. Nothing when registering failed.
  asio::signal_set* registration(const asio::any_io_executor& executor);
  // Whether a registration was made.
  [[nodiscard]] bool registered() const;
  // Drops the registration (before the `io_context` goes) and leaves both signals ignored.
  void release();

 private:
  mutable std::mutex mutex_;
  bool tried_ = false;
  std::optional<asio::signal_set> set_;
};

// What `main` built for the node to run on.
struct ProcessRuntime {
  asio::any_io_executor executor;
  std::shared_ptr<asio::thread_pool> blocking;
  std::shared_ptr<ProcessSignals> signals;
};

// Start-up, serving and the orderly stop; the process's exit status. `arguments` is the whole
// argv, the program name first.
asio::awaitable<int> async_main(std::span<const char* const> arguments, ProcessRuntime runtime);

// The peer step of start-up, up to binding the peer listener: loads the saved address book
// (recording `addr_book_loaded` when it holds any address), adds every `--peer` value that is a
// literal socket address to the book as "manual", and spawns `p2p_startup_task` on the node's
// executor for the other values, when there are any.
void prepare_peers(const std::shared_ptr<Node>& node);

// The orderly stop after serving has returned: stops the miner's workers, closes the found-block
// gate (a block being submitted is through first, later solutions are dropped), saves the memory
// pool and the address book, closes the peer sessions and logs "node stopped cleanly", the
// stop's last record.
asio::awaitable<void> stop_node(std::shared_ptr<Node> node);

// Completes on SIGINT or SIGTERM, or once the node's shutdown notification is raised; also when
// the signals cannot be registered or received.
asio::awaitable<void> shutdown_signal(std::shared_ptr<Node> node,
                                      std::shared_ptr<ProcessSignals> signals);

// Raises the node's shutdown notification (no session registers after it), tells every
// registered peer session to stop and waits until every one of them and its writer have ended,
// at most `limit`. False when some were still running at the limit.
asio::awaitable<bool> close_peer_sessions(std::shared_ptr<Node> node,
                                          std::chrono::milliseconds limit);

}  // namespace kzr::node
