/*
 * Tests the JSON object system_snapshot builds from a SystemSource, which names a host root and a
 * wait between the two processor samples. RecordingSource's wait writes the second sample into the
 * fake host instead of sleeping, so usage is fixed and the test needs no real delay. The cases
 * check the full object, figures that become null or zero, the error object alone, and one real
 * read of the machine running the test.
 */
#include "kzr/node/rpc/system_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/host_tree.h"

namespace kzr::node::rpc {
namespace {

using nlohmann::json;
using testing::HostTree;

// A source over `tree` whose wait writes the second processor sample (when given) and records
// every wait asked for.
struct RecordingSource {
  explicit RecordingSource(const HostTree& tree, std::string second_sample = {}) {
    source.root = tree.root();
    // The lambda holds this and tree by reference, so the tree must outlive the source and the
    // RecordingSource must stay where it was built. An empty sample leaves the counters unchanged,
    // so both samples are equal.
    source.wait = [this, &tree, second_sample](std::chrono::milliseconds duration) {
      waits.push_back(duration);
      if (!second_sample.empty()) tree.write_cpu_sample(second_sample);
    };
  }
  SystemSource source;
  std::vector<std::chrono::milliseconds> waits;
};

TEST(SystemSnapshot, BuildsTheObjectFromTheFacility) {
  HostTree tree;
  tree.write_plain_host();
  tree.write("sys/class/hwmon/hwmon0/name", "coretemp\n");
  tree.write("sys/class/hwmon/hwmon0/temp1_input", "garbage\n");
  tree.write("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  tree.write("sys/class/thermal/thermal_zone0/type", "acpitz\n");
  tree.write("sys/class/thermal/thermal_zone0/temp", "45500\n");
  RecordingSource recording(tree, "cpu  300 0 150 1400 150 0 0 0 0 0");

  json snapshot = system_snapshot(recording.source);
  // Exactly one wait is asked for, of kCpuSampleWait.
  EXPECT_EQ(recording.waits, std::vector<std::chrono::milliseconds>{kCpuSampleWait});
  EXPECT_EQ(kCpuSampleWait, std::chrono::milliseconds(150));

  ASSERT_TRUE(snapshot.contains("disks"));
  const json disks = snapshot["disks"];
  // Disk figures depend on the machine's filesystem, so they are checked apart from the fixed
  // figures.
  snapshot.erase("disks");
  // mem_total is 16,000,000 kB times 1024; mem_used is total minus available, 16384000000 -
  // 4096000000 = 12288000000. The two identical brands become one cpu_brand with cpu_count 2,
  // usage is 25 as in the host tests, and the garbage reading becomes a null celsius.
  EXPECT_EQ(snapshot, json::parse(R"json({
    "cpu_brand": "Test CPU @ 3.00GHz",
    "cpu_count": 2,
    "cpu_usage": 25.0,
    "mem_total": 16384000000,
    "mem_used": 12288000000,
    "os": "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)",
    "process_mem": 2097152,
    "temperature_note": "empty when the operating system does not expose sensors to user processes",
    "temperatures": [{"celsius": null, "label": "coretemp Package id 0"},
                     {"celsius": 45.5, "label": "acpitz"}]
  })json"));
  ASSERT_EQ(disks.size(), 1U);
  EXPECT_EQ(disks[0]["mount"], "/");
  EXPECT_GT(disks[0]["total"].get<uint64_t>(), 0U);
  EXPECT_LE(disks[0]["free"].get<uint64_t>(), disks[0]["total"].get<uint64_t>());
  // A disk object holds exactly mount, total and free.
  EXPECT_EQ(disks[0].size(), 3U);
}

TEST(SystemSnapshot, FiguresTheFacilityCannotGiveAreNullOrFloored) {
  HostTree tree;
  tree.write_plain_host();
  // Available memory above the total floors mem_used at 0 instead of wrapping below zero.
  tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 1001 kB\n");
  // One processor entry without a model name gives an empty brand and a count of 1.
  tree.write("proc/cpuinfo", "processor : 0\n");
  std::filesystem::remove(tree.root() / "proc/self/status");
  std::filesystem::remove(tree.root() / "etc/os-release");
  std::filesystem::remove(tree.root() / "proc/sys/kernel/osrelease");
  RecordingSource recording(tree);  // the same sample twice: no time passed

  const json snapshot = system_snapshot(recording.source);
  EXPECT_EQ(snapshot["mem_total"], 1000 * 1024);
  EXPECT_EQ(snapshot["mem_used"], 0);
  EXPECT_TRUE(snapshot["cpu_usage"].is_null());
  EXPECT_EQ(snapshot["cpu_brand"], "");
  EXPECT_EQ(snapshot["cpu_count"], 1);
  EXPECT_TRUE(snapshot["process_mem"].is_null());
  EXPECT_TRUE(snapshot["os"].is_null());
  EXPECT_EQ(snapshot["temperatures"], json::array());
  // The note stays even when the list is empty.
  EXPECT_EQ(snapshot["temperature_note"], kTemperatureNote);
}

TEST(SystemSnapshot, AFailedRefreshAnswersTheErrorObjectAlone) {
  HostTree tree;
  tree.write_plain_host();
  std::filesystem::remove(tree.root() / "proc/meminfo");
  RecordingSource recording(tree);
  EXPECT_EQ(system_snapshot(recording.source).dump(),
            R"({"error":"system information unavailable"})");
  // The refresh fails before sampling, so no wait is ever asked for.
  EXPECT_TRUE(recording.waits.empty());
}

TEST(SystemSnapshot, ReadsThisHostAndWaitsBetweenSamples) {
  const auto started = std::chrono::steady_clock::now();
  // The default source reads this machine and really waits, so the elapsed time is at least
  // kCpuSampleWait.
  const json snapshot = system_snapshot();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(snapshot.contains("error")) << snapshot.dump();
  for (const char* key : {"cpu_brand", "cpu_count", "cpu_usage", "disks", "mem_total", "mem_used",
                          "os", "process_mem", "temperature_note", "temperatures"}) {
    EXPECT_TRUE(snapshot.contains(key)) << key;
  }
  // Exactly the ten keys above and nothing else.
  EXPECT_EQ(snapshot.size(), 10U);
  EXPECT_GT(snapshot["mem_total"].get<uint64_t>(), 0U);
  EXPECT_GT(snapshot["cpu_count"].get<uint64_t>(), 0U);
  EXPECT_GT(snapshot["process_mem"].get<uint64_t>(), 0U);
  EXPECT_FALSE(snapshot["disks"].empty());
  EXPECT_GE(elapsed, kCpuSampleWait);
}

}  // namespace
}  // namespace kzr::node::rpc
