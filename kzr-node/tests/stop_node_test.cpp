// The orderly stop of a node whose embedded miner is submitting a block.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/node/chain_driver.h"
#include "kzr/node/node.h"
#include "kzr/storage/queries.h"
#include "startup.h"
#include "support/capture_sink.h"
#include "support/node_fixture.h"

namespace kzr::node {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunBound = 120s;  // bound on every wait for the runtime

class StopNodeTest : public testing::NodeFixture {
 protected:
  // Runs the runtime until `done` holds; false when the bound passed first.
  template <typename Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_one_for(50ms);
    }
    return true;
  }

  // Where the first record containing `part` stands; nothing when none does.
  static std::optional<size_t> position(const std::vector<testing::CaptureSink::Record>& records,
                                        std::string_view part) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].text.find(part) != std::string::npos) return i;
    }
    return std::nullopt;
  }
};

// The stop arrives while the found block is held in its submission: the stop waits for it, so
// the block is connected and recorded before the memory pool is saved; a solution that comes
// after the stop is never submitted, and "node stopped cleanly" stays the last record.
TEST_F(StopNodeTest, BlockInSubmissionIsThroughBeforeTheSaveAndNothingFollowsTheLastLine) {
  testing::CapturedLog log;
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> seen = entered->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto submissions = std::make_shared<std::atomic<int>>(0);

  auto host = std::make_shared<MinerHost>(*miner_host(node));
  host->submit = [node = node, entered, released, submissions](core::Block block,
                                                               std::string_view source) {
    if (++*submissions == 1) {
      entered->set_value();
      (void)released.wait_for(kRunBound);
    }
    return node->accept_block(block, source);
  };
  MinerSupervisor supervisor(host);
  const core::Lock payout = testing::test_lock();
  node->miner.lock()->start(core::Address{payout.kind, payout.hash, core::Network::Localnet}, 1,
                            100, MinerMode::Light);
  bool ticked = false;
  asio::co_spawn(io, supervisor.tick(), [&](std::exception_ptr, auto) { ticked = true; });
  ASSERT_TRUE(run_until([&] { return ticked; }));
  ASSERT_TRUE(run_until([&] { return seen.wait_for(0s) == std::future_status::ready; }));

  bool stopped = false;
  asio::co_spawn(io, stop_node(node), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(run_until([&] { return node->found_block_gate.closed(); }));
  EXPECT_FALSE(position(log.records(), "mempool saved").has_value());
  release.set_value();
  ASSERT_TRUE(run_until([&] { return stopped; }));

  const auto records = log.records();
  const auto connected = position(records, "block 1 connected (1 tx) from local miner");
  const auto saved = position(records, "mempool saved (0 tx)");
  ASSERT_TRUE(connected && saved);
  EXPECT_LT(*connected, *saved);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().text, "node stopped cleanly");

  // A solution of the current job after the stop. The found-block task clears the template key
  // whenever it is done with a solution; the key set here tells when it is done with this one.
  ASSERT_TRUE(run_until([&] { return node->miner.lock()->found.size() == 1; }));
  const auto [job, header] = node->miner.with([](MinerState& s) {
    s.template_key = TemplateKey{};
    return std::pair(s.job_seq, s.block_template->block.header);
  });
  supervisor.on_block_found()(job, header);
  ASSERT_TRUE(run_until([&] { return !node->miner.lock()->template_key.has_value(); }));
  EXPECT_EQ(*submissions, 1);
  EXPECT_EQ(log.records().size(), records.size());
  const auto tip = storage::chain_tip(*node->chain);
  ASSERT_TRUE(tip.has_value());
  EXPECT_EQ(tip->record.header.height, 1U);
}

}  // namespace
}  // namespace kzr::node
