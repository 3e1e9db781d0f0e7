/*
 * Exercises FaultInjectingBackend over a SimulatedDisk that the test also holds. Writes, syncs and
 * set_len calls go through the backend, while faults and power cuts are armed on the disk. The
 * disk is then inspected through its live image, durable image, call counters and crash images.
 * The backend and the test must share the same SimulatedDisk, or arming on the disk would not
 * reach calls made through the backend. Power cuts stop a fixed mutation script just before a
 * chosen call, and crash_image rebuilds the disk as if only a chosen subset of the unsynced
 * changes had landed.
 */
#include "vost/testing/fault_backend.h"

#include <gtest/gtest.h>

#include "vost/testing/memory_backend.h"

namespace vost::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Every write here is one repeated byte, so crash images can be checked block by block for whole
// or missing writes.
Bytes fill(size_t len, uint8_t value) { return Bytes(len, value); }

TEST(FaultInjectingBackendTest, FailsTheNthCallOfEachKindOnce) {
  auto disk = std::make_shared<SimulatedDisk>();
  FaultInjectingBackend backend(disk);
  // Counting is per call kind and starts at 1: the second write, the first sync and the first
  // set_len fail. The later successful calls show each fault fires only once.
  disk->fail_write(2);
  disk->fail_sync(1);
  disk->fail_set_len(1);
  ASSERT_TRUE(backend.write(0, fill(4, 1)).has_value());
  const auto failed = backend.write(4, fill(4, 2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().io().code, EIO);
  EXPECT_EQ(disk->image(), fill(4, 1));  // the failed write changed nothing
  ASSERT_TRUE(backend.write(4, fill(4, 3)).has_value());
  // set_len(2) would shrink the 8-byte file; because it fails, the length stays 8.
  EXPECT_FALSE(backend.set_len(2).has_value());
  EXPECT_EQ(backend.len().value(), 8u);
  EXPECT_FALSE(backend.sync_data().has_value());
  // Nothing becomes durable until a sync succeeds, so the failed sync leaves the durable image
  // empty.
  EXPECT_TRUE(disk->durable_image().empty());
  ASSERT_TRUE(backend.sync_data().has_value());
  EXPECT_EQ(disk->durable_image(), disk->image());
  // Counters include failed calls: three write calls with one failed, two syncs with one failed,
  // and one set_len.
  EXPECT_EQ(disk->writes(), 3u);
  EXPECT_EQ(disk->syncs(), 2u);
  EXPECT_EQ(disk->set_lens(), 1u);
}

// One fixed sequence of mutations; a power cut at mutation k stops it just before that call.
struct Step {
  // value and len matter only for Write; run fills a buffer of len copies of value.
  enum Kind { Write, Sync, SetLen } kind;
  uint64_t at;  // offset, or the new length
  uint8_t value;
  size_t len;
};
// Steps 2 and 6 are the only syncs, so the durable image changes only after them. After step 2 it
// is 8 bytes of 0xA1; after step 6 it is 20 bytes: 4 of 0xA1, 8 of 0xB2, zero padding up to the
// new length 16, then 4 of 0xC3.
const Step STEPS[] = {
    {Step::Write, 0, 0xA1, 8},   // 1
    {Step::Sync, 0, 0, 0},       // 2
    {Step::Write, 4, 0xB2, 8},   // 3
    {Step::SetLen, 16, 0, 0},    // 4
    {Step::Write, 16, 0xC3, 4},  // 5
    {Step::Sync, 0, 0, 0},       // 6
    {Step::Write, 0, 0xD4, 2},   // 7
};

// Runs the steps until the first failure; returns how many succeeded.
size_t run(FaultInjectingBackend& backend) {
  size_t done = 0;
  for (const Step& step : STEPS) {
    bool ok = false;
    switch (step.kind) {
      case Step::Write:
        ok = backend.write(step.at, fill(step.len, step.value)).has_value();
        break;
      case Step::Sync:
        ok = backend.sync_data().has_value();
        break;
      case Step::SetLen:
        ok = backend.set_len(step.at).has_value();
        break;
    }
    // Stopping at the first failure makes done equal the number of steps issued before the cut,
    // since every later call would fail too.
    if (!ok) break;
    ++done;
  }
  return done;
}

// The image after the first `count` steps, all kept.
Bytes image_after(size_t count) {
  auto disk = std::make_shared<SimulatedDisk>();
  FaultInjectingBackend backend(disk);
  // Cutting at count + 1 lets exactly count steps run. With count 7 the cut at 8 lies past the
  // script, so all seven steps run.
  disk->cut_power_at(count + 1);
  run(backend);
  return disk->image();
}

TEST(FaultInjectingBackendTest, WhatSurvivesAPowerCutAtEachPoint) {
  const Bytes after_first_sync = fill(8, 0xA1);
  // Step 3 overwrites bytes 4..11, so only the first 4 bytes of 0xA1 survive. Padding to 16 stands
  // for the SetLen step before the 0xC3 write at offset 16.
  Bytes after_second_sync = fill(4, 0xA1);
  const Bytes b = fill(8, 0xB2);
  after_second_sync.insert(after_second_sync.end(), b.begin(), b.end());
  after_second_sync.resize(16);
  const Bytes c = fill(4, 0xC3);
  after_second_sync.insert(after_second_sync.end(), c.begin(), c.end());

  struct Expect {
    uint64_t cut_at;
    Bytes durable;
    size_t unsynced;
  };
  // unsynced counts every mutation since the last successful sync, set_len included. For example,
  // cut_at 6 follows steps 3, 4 and 5, giving 3.
  const Expect table[] = {
      {1, {}, 0},
      {2, {}, 1},
      {3, after_first_sync, 0},
      {4, after_first_sync, 1},
      {5, after_first_sync, 2},
      {6, after_first_sync, 3},
      {7, after_second_sync, 0},
      {8, after_second_sync, 1},
  };
  for (const auto& e : table) {
    auto disk = std::make_shared<SimulatedDisk>();
    FaultInjectingBackend backend(disk);
    disk->cut_power_at(e.cut_at);
    // A cut at mutation k lets k - 1 steps succeed, capped at the seven steps. That is why cut_at
    // 8 never powers the disk off.
    EXPECT_EQ(run(backend), std::min<size_t>(e.cut_at - 1, std::size(STEPS))) << e.cut_at;
    EXPECT_EQ(disk->powered_off(), e.cut_at <= std::size(STEPS));
    EXPECT_EQ(disk->durable_image(), e.durable) << e.cut_at;
    EXPECT_EQ(disk->unsynced_changes(), e.unsynced) << e.cut_at;
    // Keeping nothing gives the durable image; keeping everything what reads saw before the cut.
    EXPECT_EQ(disk->crash_image([](size_t) { return false; }), e.durable) << e.cut_at;
    // image_after replays the same number of steps on a fresh disk without a cut, so keeping every
    // unsynced change must give the live image. For cut_at 1 both are empty.
    EXPECT_EQ(disk->crash_image([](size_t) { return true; }), image_after(e.cut_at - 1))
        << e.cut_at;
    // After the cut nothing works any more, but the locks can still be released.
    if (disk->powered_off()) {
      EXPECT_FALSE(backend.len().has_value());
      EXPECT_FALSE(backend.try_lock_shared(LockRange::byte(1)).has_value());
      EXPECT_TRUE(backend.close().has_value());
    }
  }
}

TEST(FaultInjectingBackendTest, CrashImagesKeepAnySubsetOfUnsyncedWrites) {
  // The disk starts as 12 zero bytes, so a dropped write leaves zeros instead of shortening the
  // file. The three writes cover disjoint 4-byte blocks.
  auto disk = std::make_shared<SimulatedDisk>(fill(12, 0));
  FaultInjectingBackend backend(disk);
  ASSERT_TRUE(backend.write(0, fill(4, 1)).has_value());
  ASSERT_TRUE(backend.write(4, fill(4, 2)).has_value());
  ASSERT_TRUE(backend.write(8, fill(4, 3)).has_value());
  disk->cut_power_now();
  // The write after cut_power_now fails and is not recorded, so only the three earlier writes stay
  // unsynced.
  EXPECT_FALSE(backend.write(0, fill(1, 9)).has_value());
  ASSERT_EQ(disk->unsynced_changes(), 3u);

  // The predicate gets each unsynced change's index in issue order. Keeping only index 1 lays the
  // second write (bytes 4..7 set to 2) over the durable zeros.
  const Bytes middle_only = disk->crash_image([](size_t i) { return i == 1; });
  Bytes expected = fill(12, 0);
  std::fill_n(expected.begin() + 4, 4, 2);
  EXPECT_EQ(middle_only, expected);

  // Every random subset is the durable image with whole writes on top; a fresh store can open it.
  for (uint64_t seed = 0; seed < 16; ++seed) {
    const Bytes crashed = disk->crash_image_random(seed);
    ASSERT_EQ(crashed.size(), 12u) << "seed " << seed;
    // Each block must be uniform and hold either the durable 0 or that write's value w + 1, so no
    // write is ever kept in part.
    for (size_t w = 0; w < 3; ++w) {
      const uint8_t first = crashed[4 * w];
      for (size_t i = 1; i < 4; ++i) EXPECT_EQ(crashed[4 * w + i], first) << "seed " << seed;
      EXPECT_TRUE(first == 0 || first == w + 1) << "seed " << seed;
    }
    // The crashed bytes are handed to an in-memory backend and read back whole.
    MemoryBackend reopened(std::make_shared<MemoryFile>(crashed));
    Bytes read(12);
    ASSERT_TRUE(reopened.read(0, read).has_value());
    EXPECT_EQ(read, crashed);
  }
}

}  // namespace
}  // namespace vost::testing
