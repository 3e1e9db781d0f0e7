#include "kzr/node/tip_announcer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

namespace kzr::node {
namespace {

using crypto::Hash256;
using std::chrono::milliseconds;

Hash256 numbered(uint8_t n) {
  Hash256::Bytes bytes{};
  bytes[0] = n;
  return Hash256(bytes);
}

class TipAnnouncerTest : public ::testing::Test {
 protected:
  // The tip `n`, with work `n`, shown on the watch, and the announcer told.
  void move_to(uint8_t n) {
    watch.publish(numbered(n), n);
    announcer->tip_moved();
  }

  boost::asio::io_context io;
  p2p::MonoTime now{};
  TipWatch watch;
  std::vector<Hash256> sent;
  std::optional<TipAnnouncer> announcer{std::in_place,
                                        io.get_executor(),
                                        milliseconds(100),
                                        [this] { return now; },
                                        watch,
                                        [this](const Hash256& tip) { sent.push_back(tip); }};
};

// A tip after a quiet interval is announced at once; the tips that follow within the interval are
// announced once, when it has passed, as the newest of them.
TEST_F(TipAnnouncerTest, TipsWithinTheIntervalAreAnnouncedOnceAsTheNewest) {
  move_to(1);
  EXPECT_EQ(sent, std::vector<Hash256>{numbered(1)});
  now += milliseconds(40);
  move_to(2);
  now += milliseconds(40);
  move_to(3);
  EXPECT_EQ(sent.size(), 1u) << "the interval has not passed";
  io.run();
  EXPECT_EQ(sent, (std::vector<Hash256>{numbered(1), numbered(3)}));

  now += milliseconds(100);
  move_to(4);
  EXPECT_EQ(sent.back(), numbered(4)) << "after a quiet interval, at once";
}

// An announcer that goes while an announcement waits sends nothing more.
TEST_F(TipAnnouncerTest, NothingIsSentOnceTheAnnouncerIsGone) {
  move_to(1);
  move_to(2);
  announcer.reset();
  io.run();
  EXPECT_EQ(sent, std::vector<Hash256>{numbered(1)});
}

}  // namespace
}  // namespace kzr::node
