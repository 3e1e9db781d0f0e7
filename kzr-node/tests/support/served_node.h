// A node served over HTTP for route tests: opened on a data directory (usually a copy of the
// route chain, route_chain.h) with a runtime of its own, its router built with the node's own
// routes and served on 127.0.0.1, and one-request helpers.
//
//   const RouteChainCopy copy;
//   ServedNode served(copy.data_dir());
//   served.submit_pending(copy);                 // the chain's two pending transactions
//   const HttpReply reply = served.get("/api/status");
//
// The API state's clock is fixed at `kServedClockOffset` seconds after the node's start, so
// `uptime` is known and `node_time` is `served.node_time()`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kzr/node/node.h"
#include "kzr/node/rpc/router.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/route_chain.h"

namespace kzr::node::testing {

inline constexpr uint64_t kServedClockOffset = 3600;

class ServedNode {
 public:
  // Serves on `bind` (127.0.0.1, any port, by default); the node's RPC address is the bound one.
  explicit ServedNode(const std::filesystem::path& data_dir,
                      const boost::asio::ip::tcp::endpoint& bind = {
                          boost::asio::ip::address_v4::loopback(), 0});
  // Stops serving, then joins the blocking pool, so that no job delivers its result to the
  // server's io_context after it is gone.
  ~ServedNode();
  ServedNode(const ServedNode&) = delete;
  ServedNode& operator=(const ServedNode&) = delete;

  [[nodiscard]] Node& node() const { return *node_; }
  [[nodiscard]] rpc::ApiState& api_state() const { return *router_->state(); }
  [[nodiscard]] uint64_t node_time() const { return node_->started_at + kServedClockOffset; }
  // Where clients connect.
  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const { return server_.endpoint(); }

  // Submits the route chain's pending transactions through the node's own door, in order.
  void submit_pending(const RouteChainCopy& copy);

  // One request on a fresh connection; a failed exchange is a test failure and an empty reply.
  [[nodiscard]] HttpReply get(std::string_view target, const HeaderList& headers = {}) const;
  // The same as a rate-limited client: loopback naming 203.0.113.7 in `x-forwarded-for`.
  [[nodiscard]] HttpReply get_public(std::string_view target) const;

 private:
  // Destroyed in reverse order: the server (joined pool and stopped already), the node, the pool.
  std::shared_ptr<boost::asio::thread_pool> blocking_;
  boost::asio::io_context idle_;  // the node's executor; nothing the routes do runs on it
  std::shared_ptr<Node> node_;
  std::shared_ptr<const rpc::Router> router_;
  TestHttpServer server_;
};

}  // namespace kzr::node::testing
