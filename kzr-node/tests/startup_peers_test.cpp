// Start-up's peer step before the listener binds: the saved address book, the literal `--peer`
// values and the name task for the others.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kzr/node/node.h"
#include "kzr/node/p2p/addr_files.h"
#include "startup.h"
#include "support/node_fixture.h"
#include "support/wait_bounds.h"

namespace kzr::node {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Case {
  std::string name{};
  bool saved_book = false;           // peers.json with two records, anchors.json with a third
  std::vector<std::string> peers{};  // the --peer values
  std::string loaded_message{};      // of `addr_book_loaded`; empty: not recorded
  json loaded_data{};
  std::vector<std::string> manual{};  // in the book with source "manual"
  size_t book_size = 0;
  std::optional<std::string> resolved{};  // the one name handed to the name task
};

TEST(StartupPeers, BookLiteralPeersAndNamesEachGoTheirWay) {
  const std::vector<Case> cases = {
      {.name = "nothing saved, no --peer"},
      {.name = "a saved book",
       .saved_book = true,
       .loaded_message = "3 known peer address(es) loaded, 1 anchor(s)",
       .loaded_data = json{{"anchors", 1}, {"known", 3}},
       .manual = {"127.0.0.1:5003"},
       .book_size = 3},
      {.name = "literal addresses only",
       .peers = {"127.0.0.1:5001", "[::1]:5002"},
       .manual = {"127.0.0.1:5001", "[::1]:5002"},
       .book_size = 2},
      {.name = "a literal address and a host name",
       .peers = {"127.0.0.1:5001", "localhost:5002"},
       .manual = {"127.0.0.1:5001"},
       .book_size = 1,
       .resolved = "localhost:5002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    boost::asio::io_context io;
    const auto pool = std::make_shared<boost::asio::thread_pool>(1);
    if (c.saved_book) {
      const std::vector<p2p::AddrInfo> book = {
          {.addr = "127.0.0.1:5001", .source = "manual", .group = "local:127.0.0.1", .added = 1},
          {.addr = "127.0.0.1:5002", .source = "lan:10.0", .group = "local:127.0.0.1", .added = 1},
      };
      write_file(dir.path() / p2p::kPeersFile, p2p::write_addr_infos(book));
      const std::vector<std::string> anchors = {"127.0.0.1:5003"};
      write_file(dir.path() / p2p::kAnchorsFile, p2p::write_address_texts(anchors));
    }
    NodeConfig config = testing::test_config(dir.path());
    config.peers = c.peers;
    auto opened = Node::open(std::move(config), Runtime{io.get_executor(), pool,
                                                        storage::testing::shared_randomx_cache()});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::shared_ptr<Node> node = std::move(*opened);
    const std::vector<EventEntry> at_open = node->events.list(0, 100, std::nullopt);
    ASSERT_FALSE(at_open.empty());
    const uint64_t opened_seq = at_open.back().seq;

    prepare_peers(node);
    const std::vector<EventEntry> loaded = node->events.list(0, 100, "addr_book_loaded");
    if (!c.loaded_message.empty()) {
      ASSERT_EQ(loaded.size(), 1U);
      EXPECT_EQ(loaded[0].level, "info");
      EXPECT_EQ(loaded[0].message, c.loaded_message);
      EXPECT_EQ(loaded[0].data, c.loaded_data);
    } else {
      EXPECT_TRUE(loaded.empty());
    }
    {
      const auto table = node->peer_table.lock();
      for (const std::string& addr : c.manual) {
        const p2p::AddrInfo* info = table->addrman.find(addr);
        ASSERT_NE(info, nullptr) << addr;
        EXPECT_EQ(info->source, "manual") << addr;
      }
      // A host name is no address: it never enters the book as it stands.
      EXPECT_EQ(table->addrman.size(), c.book_size);
    }

    if (!c.resolved) {
      // Nothing was spawned: the runtime has no work left at once. A name task would stay
      // (resolving, then waiting for its next pass) and keep `run_for` going to its limit.
      io.run_for(testing::kIoWait);
      EXPECT_TRUE(io.stopped());
      EXPECT_EQ(node->events.list(opened_seq, 100, std::nullopt).size(), loaded.size());
    } else {
      // The name task's first pass records what the name resolved to, or why it did not.
      std::vector<EventEntry> seen;
      const auto deadline = std::chrono::steady_clock::now() + testing::kIoWait;
      while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(100ms);
        for (const EventEntry& e : node->events.list(opened_seq, 100, std::nullopt)) {
          if (e.kind == "seed_resolved" || e.kind == "seed_resolve_failed") seen.push_back(e);
        }
      }
      ASSERT_EQ(seen.size(), 1U) << "the name task recorded nothing";
      EXPECT_EQ(seen[0].data.value("name", ""), *c.resolved);
    }
    pool->join();
    node.reset();
  }
}

}  // namespace
}  // namespace kzr::node
