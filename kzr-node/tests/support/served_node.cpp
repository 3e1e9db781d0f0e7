/*
 * Opens a Node on the given data directory with a two-thread blocking pool and an idle io_context
 * as its executor, builds the RPC router over that node, pins the API clock and starts the test
 * server. The server is constructed in the initializer list, so its listening address already
 * exists when the config is filled. The destructor undoes this in order: stop serving, wait up to
 * kWorkWait for the stop, then join the pool. Each get is one exchange through http_request
 * against the server's endpoint.
 */
#include "support/served_node.h"

#include <gtest/gtest.h>

#include "kzr/node/mempool.h"
#include "kzr/storage/test_chain.h"
#include "support/wait_bounds.h"

namespace kzr::node::testing {

ServedNode::ServedNode(const std::filesystem::path& data_dir,
                       const boost::asio::ip::tcp::endpoint& bind)
    : blocking_(std::make_shared<boost::asio::thread_pool>(2)), server_(bind) {
  NodeConfig config;
  config.data_dir = data_dir;
  config.name = "node";
  // Port 0 lets the system pick any free port, so parallel tests do not collide.
  config.p2p = *network::parse_socket_addr("127.0.0.1:0");
  config.rpc = server_.listen();
  config.network = core::Network::Localnet;
  auto opened = Node::open(
      config, Runtime{idle_.get_executor(), blocking_, storage::testing::shared_randomx_cache()});
  if (!opened) {
    ADD_FAILURE() << opened.error();
    // A constructor cannot return the error, and going on would leave node_ empty for every later
    // call.
    std::abort();
  }
  node_ = std::move(*opened);
  router_ = rpc::build_router(node_, rpc::RouterSettings{server_.listen(), std::nullopt, {}});
  // The clock always answers the same instant, so uptime reads exactly kServedClockOffset.
  router_->state()->clock = [started = node_->started_at] { return started + kServedClockOffset; };
  server_.start(router_);
}

ServedNode::~ServedNode() {
  server_.shutdown();
  if (!server_.wait_stopped(kWorkWait)) ADD_FAILURE() << "the server did not stop";
  blocking_->join();
}

void ServedNode::submit_pending(const RouteChainCopy& copy) {
  for (const core::Transaction& tx : copy.pending()) {
    const auto accepted = node_->submit_tx(tx, "rpc", std::nullopt);
    // ASSERT_TRUE returns on the first rejection, so a later transaction that spends an earlier
    // one is never tried after it failed.
    ASSERT_TRUE(accepted) << mempool_error_fmt(accepted.error());
  }
}

HttpReply ServedNode::get(std::string_view target, const HeaderList& headers) const {
  auto reply = http_request(server_.endpoint(), "GET", target, headers);
  if (!reply) {
    ADD_FAILURE() << "no answer to GET " << target;
    return {};
  }
  return std::move(*reply);
}

HttpReply ServedNode::get_public(std::string_view target) const {
  return get(target, {{"x-forwarded-for", "203.0.113.7"}});
}

}  // namespace kzr::node::testing
