// A node opened in a temporary localnet data directory on a runtime of the test's own (an
// io_context that the test runs by hand, a blocking pool of two threads, the process's shared
// RandomX cache), with peers registered in its real peer table whose outbound queues the test
// reads, and a block builder on its chain store.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/network/outbound_queue.h"
#include "kzr/node/events.h"
#include "kzr/node/node.h"
#include "kzr/storage/test_chain.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {

inline NodeConfig test_config(const std::filesystem::path& data_dir) {
  NodeConfig config;
  config.data_dir = data_dir;
  config.name = "node";
  config.p2p = *network::parse_socket_addr("127.0.0.1:0");
  config.rpc = *network::parse_socket_addr("127.0.0.1:0");
  config.network = core::Network::Localnet;
  return config;
}

class NodeFixture : public ::testing::Test {
 protected:
  NodeFixture() : NodeFixture(unix_now) {}
  // A node whose peer table reads `p2p_clock` for the time.
  explicit NodeFixture(Clock p2p_clock) {
    Runtime with_clock = runtime();
    with_clock.p2p_clock = std::move(p2p_clock);
    auto opened = Node::open(test_config(dir.path()), std::move(with_clock));
    if (!opened) {
      ADD_FAILURE() << opened.error();
      std::abort();
    }
    node = std::move(*opened);
    builder.emplace(*node->chain);
  }
  ~NodeFixture() override {
    pool->join();
    builder.reset();
    node.reset();
  }

  // Every new tip and every admitted transaction is announced at once, so that each test sees
  // one announcement per tip or transaction.
  [[nodiscard]] Runtime runtime() {
    Runtime made{io.get_executor(), pool, storage::testing::shared_randomx_cache()};
    made.p2p_timings.tip_announce_interval = std::chrono::milliseconds(0);
    made.p2p_timings.tx_announce_interval = std::chrono::milliseconds(0);
    return made;
  }

  // Registers a live peer with a real outbound queue.
  void add_peer(uint64_t id) {
    p2p::PeerEntry entry;
    entry.id = id;
    entry.addr = *network::parse_socket_addr("10.0.0." + std::to_string(id) + ":39330");
    entry.inbound = true;
    entry.sender = std::make_shared<network::OutboundQueue>(io.get_executor(),
                                                            network::kOutboundQueueCapacity);
    entry.stop = std::make_shared<network::DisconnectSignal>(io.get_executor());
    node->peer_table.lock()->peers.insert_or_assign(id, std::move(entry));
  }

  // Takes every message queued for peer `id`, in queue order.
  [[nodiscard]] std::vector<network::NetMessage> drain(uint64_t id) {
    const auto queue = node->peer_table.sender_of(id);
    std::vector<network::NetMessage> out;
    if (!queue) {
      ADD_FAILURE() << "no peer " << id;
      return out;
    }
    const size_t count = queue->size();
    boost::asio::co_spawn(io, pop_all(queue, count, out), boost::asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(out.size(), count);
    return out;
  }

  // The events recorded after `seq`.
  [[nodiscard]] std::vector<EventEntry> events_after(uint64_t seq) const {
    return node->events.list(seq, 100'000, std::nullopt);
  }
  [[nodiscard]] std::vector<std::string> kinds_after(uint64_t seq) const {
    std::vector<std::string> kinds;
    for (const EventEntry& e : events_after(seq)) kinds.emplace_back(e.kind);
    return kinds;
  }
  [[nodiscard]] uint64_t last_seq() const {
    const auto all = events_after(0);
    return all.empty() ? 0 : all.back().seq;
  }

  // Offers a block as a peer's session would.
  storage::AcceptOutcome offer(const core::Block& block, uint64_t peer = 1) {
    return node->accept_block(block, "peer " + std::to_string(peer));
  }
  [[nodiscard]] crypto::Hash256 tip() const { return node->tip_watch.get(); }

  TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
  std::shared_ptr<Node> node;
  std::optional<storage::testing::ChainBuilder> builder;

 private:
  static boost::asio::awaitable<void> pop_all(std::shared_ptr<network::OutboundQueue> queue,
                                              size_t count, std::vector<network::NetMessage>& out) {
    for (size_t i = 0; i < count; ++i) {
      auto message = co_await queue->pop();
      if (!message) co_return;
      out.push_back(std::move(*message));
    }
  }
};

inline network::NetMessage inv_of(std::vector<crypto::Hash256> blocks,
                                  std::vector<crypto::Hash256> txs) {
  return network::msg::Inv{std::move(blocks), std::move(txs)};
}

}  // namespace kzr::node::testing
