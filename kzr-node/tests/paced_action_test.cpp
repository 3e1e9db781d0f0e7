#include "kzr/node/paced_action.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

namespace kzr::node {
namespace {

using std::chrono::milliseconds;

class PacedActionTest : public ::testing::Test {
 protected:
  // What the action sees each time it runs: the value of `shown` then.
  boost::asio::io_context io;
  p2p::MonoTime now{};
  int shown = 0;
  int again = 0;  // runs that still answer "run again"
  std::vector<int> runs;
  std::optional<PacedAction> paced{std::in_place, io.get_executor(), milliseconds(100),
                                   [this] { return now; },
                                   [this] {
                                     runs.push_back(shown);
                                     if (again == 0) return false;
                                     --again;
                                     return true;
                                   }};
};

// A request after a quiet interval runs at once; the requests that follow within the interval
// make one run, when it has passed, which sees the newest state.
TEST_F(PacedActionTest, RequestsWithinTheIntervalRunOnceWithTheNewestState) {
  shown = 1;
  paced->request();
  EXPECT_EQ(runs, std::vector<int>{1});
  now += milliseconds(40);
  shown = 2;
  paced->request();
  now += milliseconds(40);
  shown = 3;
  paced->request();
  EXPECT_EQ(runs.size(), 1u) << "the interval has not passed";
  io.run();
  EXPECT_EQ(runs, (std::vector<int>{1, 3}));

  now += milliseconds(100);
  shown = 4;
  paced->request();
  EXPECT_EQ(runs.back(), 4) << "after a quiet interval, at once";
}

// An action that could not finish runs again an interval later, without being asked.
TEST_F(PacedActionTest, AnUnfinishedRunIsRepeated) {
  again = 2;
  paced->request();
  io.run();
  EXPECT_EQ(runs.size(), 3u);
}

// A paced action that goes while a run waits runs nothing more.
TEST_F(PacedActionTest, NothingRunsOnceItIsGone) {
  paced->request();
  paced->request();
  paced.reset();
  io.run();
  EXPECT_EQ(runs.size(), 1u);
}

}  // namespace
}  // namespace kzr::node
