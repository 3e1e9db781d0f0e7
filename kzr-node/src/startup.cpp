#include "startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "kzr/consensus/error.h"
#include "kzr/core/address.h"
#include "kzr/network/outbound_queue.h"
#include "kzr/node/chain_driver.h"
#include "kzr/node/descriptors.h"
#include "kzr/node/log.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/addr_files.h"
#include "kzr/node/p2p/dialler.h"
#include "kzr/node/p2p/listener.h"
#include "kzr/node/p2p/peer_names.h"
#include "kzr/node/p2p/timer.h"
#include "kzr/node/rpc/admin.h"
#include "kzr/node/rpc/router.h"
#include "kzr/node/rpc/serve.h"
#include "kzr/storage/error.h"
#include "kzr/storage/verify.h"
#include "log_setup.h"
#include "net_addr.h"

namespace kzr::node {

namespace {

using asio::ip::tcp;

// Messages that go with statuses 1 and 2: on standard error, since the log may not exist yet.
void print_error(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void log_info(const std::string& text) { log_record(LogLevel::Info, kLogTargetNode, text); }

// Step 10: the whole stored chain replayed; the exit status when it does not verify.
std::optional<int> verify_stored_chain(const Node& node) {
  const auto outcome = storage::verify_chain(*node.chain);
  if (!outcome) {
    log_record(
        LogLevel::Error, kLogTargetNode,
        fmt::format("chain verification error: {}", storage::store_error_fmt(outcome.error())));
    return kExitVerify;
  }
  if (outcome->kind == storage::VerifyOutcome::Kind::Failed) {
    log_record(LogLevel::Error, kLogTargetNode,
               fmt::format("chain verification FAILED at height {}: {}", outcome->height,
                           consensus::fmt_consensus_error(outcome->error)));
    return kExitVerify;
  }
  log_info(fmt::format("chain verified up to height {}", outcome->height));
  return std::nullopt;
}

// Step 15: mining to `--mine-to`; the message for standard error when the address is refused.
std::optional<std::string> start_mining(Node& node, const std::string& text, uint64_t threads) {
  const auto address = core::parse_address_on(text, node.config.network);
  if (!address) return fmt::format("invalid --mine-to address: {}", to_string(address.error()));
  node.miner.lock()->start(*address, static_cast<size_t>(threads), 100, MinerMode::Light);
  return std::nullopt;
}

// The HTTP server's connection caps, lowered when the descriptors the process may open do not hold
// them beside the rest of the node: its files, the runtime's own descriptors and every peer
// connection it allows.
rpc::ServeOptions http_serve_options(const Node& node, uint64_t descriptor_limit) {
  constexpr uint64_t kNodeDescriptors = 128;
  const uint64_t others = kNodeDescriptors + node.config.max_inbound + node.config.max_outbound;
  const uint64_t available = descriptor_limit > others ? descriptor_limit - others : 0;
  const rpc::ServeOptions defaults;
  const rpc::ServeOptions fitted = rpc::fit_to_descriptors(
      defaults, static_cast<size_t>(std::min<uint64_t>(available, SIZE_MAX)));
  if (fitted.max_loopback_connections != defaults.max_loopback_connections) {
    log_record(LogLevel::Warn, kLogTargetNode,
               fmt::format("descriptor limit {}: HTTP connections capped at {} local, {} local "
                           "event streams, {} remote",
                           descriptor_limit, fitted.max_loopback_connections,
                           fitted.max_loopback_streams, fitted.max_remote_connections));
  }
  return fitted;
}

}  // namespace

asio::awaitable<void> stop_node(std::shared_ptr<Node> node) {
  node->miner.lock()->stop();
  auto close = [node] { node->found_block_gate.close(); };
  (void)co_await run_blocking(*node->runtime.blocking, std::move(close));

  if (const auto saved = node->save_mempool()) {
    log_info(fmt::format("mempool saved ({} tx)", *saved));
  } else {
    log_record(LogLevel::Warn, kLogTargetNode,
               fmt::format("could not save mempool: {}", file_error_fmt(saved.error())));
  }

  if (const auto saved = p2p::save_address_book(node->peer_table, node->config.data_dir); !saved) {
    log_record(LogLevel::Warn, kLogTargetNode,
               fmt::format("could not save the peer address book: {}", saved.error().text));
  }

  if (!co_await close_peer_sessions(node, kSessionCloseLimit)) {
    log_record(LogLevel::Warn, kLogTargetNode, "peer sessions still open at shutdown");
  }
  log_info("node stopped cleanly");
}

void prepare_peers(const std::shared_ptr<Node>& node) {
  const p2p::AddrBookLoaded loaded =
      p2p::load_address_book(node->peer_table, node->config.data_dir);
  if (loaded.entries != 0) {
    node->events.push("info", "addr_book_loaded",
                      fmt::format("{} known peer address(es) loaded, {} anchor(s)", loaded.entries,
                                  loaded.anchors),
                      {{"anchors", loaded.anchors}, {"known", loaded.entries}});
  }
  PeerValues values = sort_peer_values(node->config.peers);
  for (const std::string& text : values.literal) p2p::add_address_locked(node->peer_table, text);
  if (!values.names.empty()) {
    asio::co_spawn(node->runtime.executor, p2p::p2p_startup_task(node, std::move(values.names)),
                   asio::detached);
  }
}

asio::signal_set* ProcessSignals::registration(const asio::any_io_executor& executor) {
  const std::lock_guard lock(mutex_);
  if (!tried_) {
    tried_ = true;
    set_.emplace(executor);
    boost::system::error_code error;
    set_->add(SIGINT, error);
    if (!error) set_->add(SIGTERM, error);
    if (error) set_.reset();
  }
  return set_ ? &*set_ : nullptr;
}

bool ProcessSignals::registered() const {
  const std::lock_guard lock(mutex_);
  return set_.has_value();
}

void ProcessSignals::release() {
  const std::lock_guard lock(mutex_);
  if (!set_) return;
  set_.reset();
  // Dropping the registration restores the default actions; the process is about to return
  // from `main`, and a late signal must not end it abnormally.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
}

asio::awaitable<void> shutdown_signal(std::shared_ptr<Node> node,
                                      std::shared_ptr<ProcessSignals> signals) {
  using namespace asio::experimental::awaitable_operators;
  asio::signal_set* set = signals->registration(co_await asio::this_coro::executor);
  if (set == nullptr) co_return;
  // A failed wait completes as well; the registration stays for the rest of the process.
  co_await (set->async_wait(asio::as_tuple(asio::use_awaitable)) || node->shutdown.wait());
}

asio::awaitable<bool> close_peer_sessions(std::shared_ptr<Node> node,
                                          std::chrono::milliseconds limit) {
  node->shutdown.notify();
  // Each session and its writer hold the peer's outbound queue until they end.
  std::vector<std::weak_ptr<network::OutboundQueue>> running;
  {
    auto table = node->peer_table.lock();
    for (const auto& [id, entry] : table->peers) {
      if (entry.sender) running.push_back(entry.sender);
      if (entry.stop) entry.stop->notify();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    std::erase_if(running, [](const auto& queue) { return queue.expired(); });
    if (running.empty()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    poll.expires_after(std::chrono::milliseconds(10));
    (void)co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<int> async_main(std::span<const char* const> arguments, ProcessRuntime runtime) {
  // 1. The command line.
  auto parsed = Args::parse(arguments);
  if (!parsed) {
    const ArgsExit& exit = parsed.error();
    std::FILE* out = exit.status == kExitHelp ? stdout : stderr;
    std::fputs(exit.text.c_str(), out);
    std::fflush(out);
    co_return exit.status;
  }
  Args args = std::move(*parsed);

  // 2. The networks this build refuses.
  if (const auto refusal = network_refusal(args.network)) {
    print_error(std::string(*refusal));
    co_return kExitRefused;
  }

  // 3.-6. The data directory, its `logs` directory and the log.
  const std::filesystem::path data_dir = args.data_dir.value_or(default_data_dir(args.network));
  if (const auto log = start_node_log(data_dir); !log) fatal(to_string(log.error()));
  const uint64_t descriptor_limit = raise_descriptor_limit();

  // 7.-9. The node state.
  NodeConfig config{
      .data_dir = data_dir,
      .peers = args.peers,
      .name = args.name,
      .web_dir = args.web_dir,
      .p2p = args.p2p.value_or(default_p2p_addr(args.network)),
      .rpc = args.rpc.value_or(default_rpc_addr(args.network)),
      .max_inbound = args.max_inbound,
      .max_outbound = args.max_outbound,
      .network = args.network,
  };
  auto opened = Node::open(
      std::move(config),
      Runtime{.executor = runtime.executor, .blocking = runtime.blocking, .randomx = {}});
  if (!opened) {
    print_error(fmt::format("failed to start node: {}", opened.error()));
    co_return kExitStartup;
  }
  std::shared_ptr<Node> node = std::move(*opened);

  // 10. Chain verification, before anything else runs.
  if (args.verify_chain) {
    if (const auto failed = verify_stored_chain(*node)) co_return *failed;
  }

  // 11.-12. The peer-to-peer service.
  prepare_peers(node);
  const std::string p2p_text = format_socket_addr(node->config.p2p);
  auto p2p_listener = p2p::bind_p2p_listener(runtime.executor, node->config.p2p);
  if (!p2p_listener) {
    print_error(fmt::format("cannot listen on {}: {}", p2p_text, p2p_listener.error().message()));
    co_return kExitStartup;
  }
  // With port 0 the system picks the port: what is reported is the address really bound.
  node->set_p2p_listen_addr(p2p_listener->local_endpoint());
  const std::string p2p_bound = format_socket_addr(node->p2p_listen_addr());
  node->events.push("info", "p2p_listening", fmt::format("P2P listening on {}", p2p_bound),
                    {{"addr", p2p_bound}});
  asio::co_spawn(runtime.executor, p2p::listener_task(node, std::move(*p2p_listener)),
                 asio::detached);
  asio::co_spawn(runtime.executor, p2p::dialler_task(node), asio::detached);
  asio::co_spawn(runtime.executor, p2p::p2p_timer_task(node), asio::detached);

  // 13.-14. The saved memory pool and the background tasks.
  node->load_mempool();
  asio::co_spawn(runtime.executor, mempool_autosave_task(node), asio::detached);
  asio::co_spawn(runtime.executor, miner_task(node), asio::detached);

  // 15. Mining at once.
  if (args.mine_to) {
    if (const auto refused = start_mining(*node, *args.mine_to, args.mine_threads)) {
      print_error(*refused);
      co_await close_peer_sessions(node, kSessionCloseLimit);
      co_return kExitStartup;
    }
  }

  // 16.-18. The HTTP API.
  const std::string rpc_text = format_socket_addr(node->config.rpc);
  auto rpc_listener = p2p::bind_p2p_listener(runtime.executor, node->config.rpc);
  if (!rpc_listener) {
    print_error(fmt::format("cannot bind RPC {}: {}", rpc_text, rpc_listener.error().message()));
    co_await close_peer_sessions(node, kSessionCloseLimit);
    co_return kExitStartup;
  }
  // The host check compares a request's port with the one really bound (port 0 picks one).
  const asio::ip::tcp::endpoint rpc_bound = rpc_listener->local_endpoint();
  auto router = rpc::build_router(
      node, rpc::RouterSettings{
                .rpc_listen = rpc_bound, .web_dir = node->config.web_dir, .gate = {}});
  asio::co_spawn(runtime.executor, rpc::admin_refusal_flush_task(node, router->state()),
                 asio::detached);
  // Serving begins here: Ctrl-C is handled from now on, so that a client that has seen the line
  // below can count on it leading to the orderly stop rather than ending the process at once.
  runtime.signals->registration(runtime.executor);
  log_info(fmt::format("RPC listening on http://{}", format_socket_addr(rpc_bound)));

  // 19. Serving until a signal or the administrative shutdown request.
  const rpc::ServeOptions serve_options = http_serve_options(*node, descriptor_limit);
  try {
    co_await rpc::serve(std::move(*rpc_listener), std::move(router),
                        shutdown_signal(node, runtime.signals), serve_options);
  } catch (const std::exception& e) {
    log_record(LogLevel::Error, kLogTargetNode, fmt::format("rpc server error: {}", e.what()));
  }

  co_await stop_node(node);
  node.reset();
  stop_node_log();
  co_return kExitOk;
}

}  // namespace kzr::node
