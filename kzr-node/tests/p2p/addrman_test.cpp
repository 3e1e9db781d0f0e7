/*
 * Tests the address book: which address texts `add` accepts and how it turns them into canonical
 * entries with a group, the caps on untried entries per group and per source, eviction once the
 * book holds 1000 entries, failure counting and dropping, and the seeded selection used for
 * sampling and dialing. Each test builds its own AddrMan. `add_tried` calls `mark_good` so an
 * entry counts as tried, and tried entries are not counted by the limits or picked for eviction.
 * The sample and dial tests pin exact outputs and the final generator state for a fixed seed, so
 * any change to the random walk fails them.
 */
#include "kzr/node/p2p/addrman.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kzr::node::p2p {
namespace {

using Texts = std::vector<std::string>;
// A fixed clock makes `added`, `last_try` and the back-off checks reproducible.
constexpr uint64_t kNow = 1'700'000'000;
// The back-off test shows that even 40 failures wait at most 2560 s, so an hour clears every case.
constexpr uint64_t kLater = kNow + 3600;  // past every back-off of a fresh entry

// An entry that has connected before (last success at `now`).
void add_tried(AddrMan& book, const std::string& addr, std::string_view source = "v4:9.9") {
  // ASSERT inside a void helper returns only from the helper; the streamed text names the address
  // that failed.
  ASSERT_TRUE(book.add(addr, source, kNow)) << addr;
  book.mark_good(addr, kNow);
}

// Refused inputs: port 0, the unspecified addresses, IPv4 multicast 224/4 and IPv6 ff00::/8, a
// missing port, an unparsable text and a zone suffix.
TEST(AddrMan, AddRefusesWhatIsNoDialableAddress) {
  for (const std::string_view text :
       {"1.2.3.4:0", "0.0.0.0:1", "224.0.0.1:1", "239.255.255.255:8", "[ff02::1]:1", "[::]:1",
        "[::]:0", "nonsense", "1.2.3.4", "[::1%x]:5"}) {
    AddrMan book;
    EXPECT_FALSE(book.add(text, "manual", kNow)) << text;
    EXPECT_EQ(book.size(), 0u) << text;
  }
  AddrMan book;
  // These sit just outside the multicast blocks (223.x below 224/4, 240.x above it, fe00:: below
  // ff00::), so only those blocks are refused.
  for (const std::string_view text : {"223.255.255.255:1", "240.0.0.1:1", "[fe00::1]:1"}) {
    EXPECT_TRUE(book.add(text, "manual", kNow)) << text;
  }
}

TEST(AddrMan, AddStoresTheCanonicalEntry) {
  AddrMan book;
  // The expanded loopback is stored in compressed form, and its group is "local:" followed by the
  // whole address.
  ASSERT_TRUE(book.add("[0:0:0:0:0:0:0:1]:39330", "lan:10.0.0.1", kNow));
  const AddrInfo* info = book.find("[::1]:39330");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info, (AddrInfo{.addr = "[::1]:39330",
                             .source = "lan:10.0.0.1",
                             .group = "local:[::1]:39330",
                             .added = kNow}));
  // The same address in another spelling is a duplicate.
  EXPECT_FALSE(book.add("[::1]:39330", "manual", kNow + 1));
  // Duplicates are found after canonicalising, so a third spelling of ::1 is refused as well.
  EXPECT_FALSE(book.add("[::0:1]:39330", "manual", kNow + 1));
  // An IPv4 address and its IPv4-mapped form are two entries of one group.
  ASSERT_TRUE(book.add("1.2.3.4:5", "manual", kNow));
  // The mapped form keeps its own text (lowercased, as the lookup below shows) but takes its group
  // from the embedded IPv4 /16.
  ASSERT_TRUE(book.add("[::FFFF:1.2.3.4]:5", "manual", kNow));
  EXPECT_EQ(book.find("1.2.3.4:5")->group, "v4:1.2");
  EXPECT_EQ(book.find("[::ffff:1.2.3.4]:5")->group, "v4:1.2");
  EXPECT_EQ(book.size(), 3u);
}

// From the cases, a public group takes eight untried entries from a non-manual source and refuses
// the ninth; a LAN group or a "manual" source has no such cap.
TEST(AddrMan, GroupLimitCountsUntriedEntriesOfPublicGroups) {
  struct Case {
    std::string_view name;
    std::string prefix;  // nine addresses prefix + 1..9
    std::string_view source;
    bool ninth_accepted;
  };
  const Case cases[] = {
      {"public group", "8.8.0.", "v4:1.1", false},
      {"lan group", "10.0.0.", "v4:1.1", true},
      {"manual source", "8.8.0.", "manual", true},
  };
  for (const auto& c : cases) {
    AddrMan book;
    for (int i = 1; i <= 8; ++i) {
      ASSERT_TRUE(book.add(c.prefix + std::to_string(i) + ":1", c.source, kNow)) << c.name;
    }
    EXPECT_EQ(book.add(c.prefix + "9:1", c.source, kNow), c.ninth_accepted) << c.name;
  }
  // Tried entries do not count against the limit.
  AddrMan book;
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(book.add(fmt::format("8.8.0.{}:1", i), "v4:1.1", kNow));
  EXPECT_FALSE(book.add("8.8.0.9:1", "v4:1.1", kNow));
  // Marking one entry good moves it out of the untried count and frees a slot for the ninth.
  book.mark_good("8.8.0.1:1", kNow);
  EXPECT_TRUE(book.add("8.8.0.9:1", "v4:1.1", kNow));
}

// Each address lies in its own /16, so the group cap never fires and 64 untried entries per public
// source is the only limit tested; "lan:" and "local:" sources take a 65th.
TEST(AddrMan, SourceLimitCountsUntriedEntriesOfOneSource) {
  for (const std::string_view source : {"v4:7.7", "lan:10.0.0.1", "local:127.0.0.1:1"}) {
    AddrMan book;
    // 64 addresses in 64 distinct groups.
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(book.add(fmt::format("20.{}.0.1:1", i), source, kNow)) << source << i;
    }
    const bool limited = source == "v4:7.7";
    EXPECT_EQ(book.add("21.0.0.1:1", source, kNow), !limited) << source;
    // Another source is not affected.
    EXPECT_TRUE(book.add("22.0.0.1:1", "v4:6.6", kNow)) << source;
  }
}

TEST(AddrMan, FullBookEvictsOldestUntriedOfTheMostRepresentedSource) {
  AddrMan book;
  // 994 tried entries, then untried: "v4:3.3" and "v4:2.2" have three each (a tie the
  // smaller text wins), "manual" has none left over.
  for (int i = 0; i < 994; ++i) add_tried(book, fmt::format("30.{}.{}.1:1", i / 200, i % 200));
  ASSERT_TRUE(book.add("40.0.0.1:1", "v4:3.3", kNow - 5));
  ASSERT_TRUE(book.add("40.1.0.1:1", "v4:3.3", kNow - 9));
  ASSERT_TRUE(book.add("40.2.0.1:1", "v4:3.3", kNow - 1));
  ASSERT_TRUE(book.add("41.0.0.2:1", "v4:2.2", kNow - 7));
  ASSERT_TRUE(book.add("41.1.0.1:1", "v4:2.2", kNow - 7));
  ASSERT_TRUE(book.add("41.2.0.1:1", "v4:2.2", kNow - 2));
  ASSERT_EQ(book.size(), 1000u);

  // Equal `added` between 41.0.0.2 and 41.1.0.1: the smaller text goes.
  EXPECT_TRUE(book.add("50.0.0.1:1", "manual", kNow));
  EXPECT_EQ(book.size(), 1000u);
  EXPECT_EQ(book.find("41.0.0.2:1"), nullptr);
  EXPECT_NE(book.find("41.1.0.1:1"), nullptr);
  // Now "v4:3.3" leads with three untried entries; its oldest goes.
  EXPECT_TRUE(book.add("50.1.0.1:1", "manual", kNow));
  EXPECT_EQ(book.find("40.1.0.1:1"), nullptr);
  EXPECT_EQ(book.size(), 1000u);
}

// With every entry tried there is nothing to evict, so `add` fails and stores nothing.
TEST(AddrMan, FullBookOfTriedEntriesRefuses) {
  AddrMan book;
  for (int i = 0; i < 1000; ++i) add_tried(book, fmt::format("30.{}.{}.1:1", i / 200, i % 200));
  EXPECT_FALSE(book.add("50.0.0.1:1", "manual", kNow));
  EXPECT_EQ(book.size(), 1000u);
  EXPECT_EQ(book.find("50.0.0.1:1"), nullptr);
}

// From the cases: the tenth failure drops the entry unless its source is "manual" or its last
// success is no more than a week old, counting exactly a week and a success in the future as
// recent.
TEST(AddrMan, MarkFailedDropsAtTenFailuresUnlessRecentlyGoodOrManual) {
  constexpr uint64_t kWeek = 604'800;
  const struct {
    std::string_view name;
    std::string_view source;
    uint64_t last_success;  // 0 = never
    uint64_t now;
    bool dropped;
  } cases[] = {
      {"never connected", "v4:1.1", 0, kNow, true},
      {"manual", "manual", 0, kNow, false},
      {"good exactly a week ago", "v4:1.1", kNow - kWeek, kNow, false},
      {"good a week and a second ago", "v4:1.1", kNow - kWeek - 1, kNow, true},
      {"good in the future", "v4:1.1", kNow + 100, kNow, false},
  };
  for (const auto& c : cases) {
    AddrMan book;
    ASSERT_TRUE(book.add("8.8.8.8:1", c.source, 1));
    // `find` returns a mutable pointer, so a test can set the state directly.
    book.find("8.8.8.8:1")->last_success = c.last_success;
    for (int i = 1; i < 10; ++i) book.mark_failed("8.8.8.8:1", c.now);
    ASSERT_NE(book.find("8.8.8.8:1"), nullptr) << c.name;
    EXPECT_EQ(book.find("8.8.8.8:1")->failures, 9u) << c.name;
    book.mark_failed("8.8.8.8:1", c.now);
    EXPECT_EQ(book.find("8.8.8.8:1") == nullptr, c.dropped) << c.name;
    if (!c.dropped) {
      EXPECT_EQ(book.find("8.8.8.8:1")->failures, 10u) << c.name;
      EXPECT_EQ(book.find("8.8.8.8:1")->last_try, c.now) << c.name;
    }
  }
}

// `mark_failed`, `mark_good` and `remove` look up the text exactly as given, so the uppercase
// spelling finds nothing and leaves the entry unchanged.
TEST(AddrMan, MarkFailedAndGoodLookUpTheTextUnchanged) {
  AddrMan book;
  ASSERT_TRUE(book.add("[::ffff:8.8.8.8]:1", "manual", 1));
  book.mark_failed("[::FFFF:8.8.8.8]:1", kNow);
  book.mark_good("[::FFFF:8.8.8.8]:1", kNow);
  EXPECT_EQ(
      *book.find("[::ffff:8.8.8.8]:1"),
      (AddrInfo{.addr = "[::ffff:8.8.8.8]:1", .source = "manual", .group = "v4:8.8", .added = 1}));

  book.mark_failed("[::ffff:8.8.8.8]:1", kNow);
  book.mark_failed("[::ffff:8.8.8.8]:1", kNow + 1);
  EXPECT_EQ(book.find("[::ffff:8.8.8.8]:1")->failures, 2u);
  book.mark_good("[::ffff:8.8.8.8]:1", kNow + 2);
  const AddrInfo& good = *book.find("[::ffff:8.8.8.8]:1");
  EXPECT_EQ(good.failures, 0u);
  EXPECT_EQ(good.last_try, kNow + 2);
  EXPECT_EQ(good.last_success, kNow + 2);

  // A failure count loaded at its maximum stays there.
  book.find("[::ffff:8.8.8.8]:1")->failures = std::numeric_limits<uint32_t>::max();
  book.mark_failed("[::ffff:8.8.8.8]:1", kNow + 3);
  EXPECT_EQ(book.find("[::ffff:8.8.8.8]:1")->failures, std::numeric_limits<uint32_t>::max());

  EXPECT_FALSE(book.remove("[::FFFF:8.8.8.8]:1"));
  EXPECT_TRUE(book.remove("[::ffff:8.8.8.8]:1"));
  EXPECT_EQ(book.size(), 0u);
}

// `sample` returns only tried entries, driven by the caller's state, which it advances.
TEST(AddrMan, SampleKnownAnswer) {
  AddrMan book;
  // Adding in descending order shows that the output order does not follow insertion order.
  for (int i = 5; i >= 1; --i) add_tried(book, fmt::format("1.0.0.{}:1", i));
  ASSERT_TRUE(book.add("1.0.0.9:1", "manual", kNow));  // untried: never passed on
  uint64_t state = 1;
  EXPECT_EQ(book.sample(5, state),
            (Texts{"1.0.0.5:1", "1.0.0.3:1", "1.0.0.4:1", "1.0.0.2:1", "1.0.0.1:1"}));
  EXPECT_EQ(state, 0x200340a005480e81u);

  state = 1;
  // The same seed with a smaller count gives a prefix of the larger sample.
  EXPECT_EQ(book.sample(2, state), (Texts{"1.0.0.5:1", "1.0.0.3:1"}));
  state = 1;
  // The count is capped at the five tried entries.
  EXPECT_EQ(book.sample(100, state).size(), 5u);
}

TEST(AddrMan, SampleWithoutTriedEntriesIsEmpty) {
  AddrMan book;
  ASSERT_TRUE(book.add("1.0.0.1:1", "manual", kNow));
  uint64_t state = 7;
  EXPECT_TRUE(book.sample(100, state).empty());
}

TEST(AddrMan, SelectForDialKnownAnswers) {
  AddrMan book;
  for (const char* addr : {"5.1.0.1:1", "5.1.0.2:1", "6.1.0.1:1"}) add_tried(book, addr);
  ASSERT_TRUE(book.add("7.1.0.1:1", "manual", kNow));
  const HashSet<std::string> none;

  uint64_t state = 3;
  EXPECT_EQ(book.select_for_dial(3, none, none, kLater, state),
            (Texts{"6.1.0.1:1", "7.1.0.1:1", "5.1.0.2:1"}));
  EXPECT_EQ(state, 0xc00c001807803u);

  state = 1;
  EXPECT_EQ(book.select_for_dial(3, none, none, kLater, state),
            (Texts{"5.1.0.1:1", "7.1.0.1:1", "6.1.0.1:1"}));

  // At most one address of each public group, whatever the limit.
  state = 3;
  // Four entries in three public groups give at most three picks.
  EXPECT_EQ(book.select_for_dial(10, none, none, kLater, state).size(), 3u);
  state = 3;
  EXPECT_TRUE(book.select_for_dial(0, none, none, kLater, state).empty());
}

// Addresses in LAN and loopback groups can all be selected together, unlike public groups.
TEST(AddrMan, SelectForDialSkipsAndKeepsLocalGroupsTogether) {
  AddrMan book;
  for (const char* addr : {"10.0.0.1:1", "10.0.0.2:1", "127.0.0.1:1", "127.0.0.1:2"}) {
    ASSERT_TRUE(book.add(addr, "manual", kNow));
  }
  add_tried(book, "8.8.8.8:1");
  add_tried(book, "9.9.9.9:1");
  const HashSet<std::string> none;
  uint64_t state = 11;
  auto all = book.select_for_dial(10, none, none, kLater, state);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Texts{"10.0.0.1:1", "10.0.0.2:1", "127.0.0.1:1", "127.0.0.1:2", "8.8.8.8:1",
                        "9.9.9.9:1"}));

  // Skipped texts and public groups are left out; a skipped local group changes nothing.
  const HashSet<std::string> skip_addrs{"10.0.0.1:1"};
  const HashSet<std::string> skip_groups{"v4:8.8", "lan:10.0.0.2"};
  auto some = book.select_for_dial(10, skip_addrs, skip_groups, kLater, state);
  std::sort(some.begin(), some.end());
  EXPECT_EQ(some, (Texts{"10.0.0.2:1", "127.0.0.1:1", "127.0.0.1:2", "9.9.9.9:1"}));
}

// The cases fit a back-off of 10·2^failures seconds capped at 2560 s: 0 failures wait 10 s, 3 wait
// 80 s, and 8 or 40 wait 2560 s. A "manual" source is capped at 60 s.
TEST(AddrMan, SelectForDialWaitsOutTheBackoff) {
  const struct {
    std::string_view source;
    uint32_t failures;
    uint64_t ago;
    bool candidate;
  } cases[] = {
      {"v4:1.1", 3, 70, false},                             // 80 s
      {"v4:1.1", 3, 80, true},    {"manual", 3, 70, true},  // capped at 60 s
      {"manual", 3, 59, false},   {"v4:1.1", 0, 9, false},    {"v4:1.1", 0, 10, true},
      {"v4:1.1", 8, 2559, false}, {"v4:1.1", 40, 2560, true},
  };
  const HashSet<std::string> none;
  for (const auto& c : cases) {
    AddrMan book;
    ASSERT_TRUE(book.add("8.8.8.8:1", c.source, 1));
    AddrInfo& info = *book.find("8.8.8.8:1");
    info.failures = c.failures;
    info.last_try = kNow - c.ago;
    uint64_t state = 5;
    EXPECT_EQ(book.select_for_dial(1, none, none, kNow, state).size(), c.candidate ? 1u : 0u)
        << c.source << " " << c.failures << " " << c.ago;
    // The free function agrees with what `select_for_dial` filters.
    EXPECT_EQ(backoff_passed(info, kNow), c.candidate);
  }
}

// `last_try + backoff` would overflow here. The results show the sum saturates: at kNow the
// back-off has not passed, and only UINT64_MAX passes it.
TEST(AddrMan, BackoffNeverWrapsIntoThePast) {
  AddrInfo info{
      .addr = "8.8.8.8:1", .source = "v4:1.1", .group = "v4:8.8", .last_try = UINT64_MAX - 5};
  EXPECT_EQ(backoff_seconds(info), 10u);
  EXPECT_FALSE(backoff_passed(info, kNow));
  EXPECT_TRUE(backoff_passed(info, UINT64_MAX));
}

}  // namespace
}  // namespace kzr::node::p2p
