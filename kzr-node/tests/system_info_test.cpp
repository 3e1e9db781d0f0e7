/*
 * Tests the host information reader against fabricated trees instead of the real machine.
 * SensorTree builds hwmon and thermal directories under a fresh temporary directory and passes
 * them as SensorRoots. HostTree builds a whole fake root with proc, etc and sys, which SystemInfo
 * reads below. The cases cover sensor order, labels and the processor maximum, memory and
 * processor parsing, usage between two counter samples, refusal of broken counters, disk listing
 * from mountinfo and the operating system name.
 */
#include "kzr/node/system_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/host_tree.h"

namespace kzr::node {
namespace {

namespace fs = std::filesystem;

// A fabricated sysfs tree in a temporary directory.
class SensorTree : public ::testing::Test {
 protected:
  SensorTree() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string.
    std::string pattern = (fs::temp_directory_path() / "kzr-sensors-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    roots_ = {.hwmon = root_ / "hwmon", .thermal = root_ / "thermal"};
  }
  // Removes the whole tree, so each test starts from an empty root.
  ~SensorTree() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any reader runs.
    std::ofstream(root_ / relative) << text;
  }

  fs::path root_;
  SensorRoots roots_;
};

TEST_F(SensorTree, ListsEverySensorInOrderAndTakesTheHottestProcessorReading) {
  // hwmon10 is written first and expected last: directories and temp indices are ordered by
  // number, not by text, so hwmon2 comes before hwmon10 and temp10 after temp2.
  write("hwmon/hwmon10/name", "k10temp\n");
  write("hwmon/hwmon10/temp1_input", "88250\n");
  write("hwmon/hwmon2/name", "coretemp\n");
  write("hwmon/hwmon2/temp2_input", "47000\n");
  write("hwmon/hwmon2/temp2_label", "Core 0\n");
  write("hwmon/hwmon2/temp10_input", "51000\n");
  write("hwmon/hwmon2/temp1_input", "45500\n");
  write("hwmon/hwmon2/temp1_label", "Package id 0\n");
  write("hwmon/hwmon3/name", "nvme\n");
  write("hwmon/hwmon3/temp1_input", "95000\n");  // not a processor sensor
  write("hwmon/hwmon4/name", "zenpower\n");
  write("hwmon/hwmon4/temp1_input", "hot\n");  // unreadable: no number
  write("thermal/thermal_zone0/type", "acpitz\n");
  write("thermal/thermal_zone0/temp", "99000\n");  // not a processor zone
  write("thermal/thermal_zone1/type", "x86_pkg_temp\n");
  write("thermal/thermal_zone1/temp", "90100\n");
  // A cooling device is not a thermal zone and is not listed, which is why eight sensors come out
  // of this tree.
  write("thermal/cooling_device0/type", "Processor\n");

  const auto sensors = read_temperature_sensors(roots_);
  // ASSERT, not EXPECT, so the loop below never indexes past either array.
  ASSERT_EQ(sensors.size(), 8U);
  // A label is the hwmon name plus the label file, or tempN when there is none; a thermal zone is
  // labelled by its type alone. Readings are millidegrees, so 88250 becomes 88.25.
  const struct {
    std::string label;
    float celsius;
    bool cpu;
  } expected[] = {
      {"coretemp Package id 0", 45.5f, true},
      {"coretemp Core 0", 47.0f, true},
      {"coretemp temp10", 51.0f, true},
      {"nvme temp1", 95.0f, false},
      {"zenpower temp1", NAN, true},
      {"k10temp temp1", 88.25f, true},
      {"acpitz", 99.0f, false},
      {"x86_pkg_temp", 90.1f, true},
  };
  for (size_t i = 0; i < sensors.size(); ++i) {
    EXPECT_EQ(sensors[i].label, expected[i].label) << i;
    EXPECT_EQ(sensors[i].cpu, expected[i].cpu) << i;
    // NaN never compares equal, so an unreadable reading is checked with isnan.
    if (std::isnan(expected[i].celsius)) {
      EXPECT_TRUE(std::isnan(sensors[i].celsius)) << i;
    } else {
      EXPECT_FLOAT_EQ(sensors[i].celsius, expected[i].celsius) << i;
    }
  }
  // Of the processor readings 45.5, 47, 51, NaN, 88.25 and 90.1 the maximum is 90.1; the NaN is
  // skipped, and the 95 and 99 of the nvme and acpitz sensors do not count.
  EXPECT_FLOAT_EQ(max_cpu_temperature(sensors), 90.1f);
}

TEST_F(SensorTree, NoSensorsGiveNoNumber) {
  // Neither root exists yet, so the list is empty and the maximum is NaN.
  EXPECT_TRUE(read_temperature_sensors(roots_).empty());
  EXPECT_TRUE(std::isnan(max_cpu_temperature(read_temperature_sensors(roots_))));

  write("hwmon/hwmon0/name", "coretemp\n");
  write("hwmon/hwmon0/temp1_input", "\n");
  write("thermal/thermal_zone0/type", "acpitz\n");
  // A negative reading parses: -5000 millidegrees gives -5.0.
  write("thermal/thermal_zone0/temp", "-5000\n");
  const auto sensors = read_temperature_sensors(roots_);
  ASSERT_EQ(sensors.size(), 2U);
  EXPECT_TRUE(std::isnan(sensors[0].celsius));
  EXPECT_FLOAT_EQ(sensors[1].celsius, -5.0f);
  // The only processor sensor is unreadable and acpitz is not a processor zone, so no maximum
  // exists.
  EXPECT_TRUE(std::isnan(max_cpu_temperature(sensors)));
}

TEST(SystemInfo, ProcessorCountIsAtLeastOne) { EXPECT_GE(logical_processor_count(), 1U); }

using testing::HostTree;

// The plain host's meminfo gives figures in kB, turned into bytes by multiplying by 1024, and
// lists two processors with the same model name.
TEST(SystemInfoHost, RefreshReadsMemoryProcessorsAndUsageBetweenSamples) {
  HostTree tree;
  tree.write_plain_host();
  const SystemInfo info(tree.root());
  auto view = info.refresh();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->mem_total, 16'000'000ULL * 1024);
  EXPECT_EQ(view->mem_available, 4'000'000ULL * 1024);
  EXPECT_EQ(view->processor_brands,
            (std::vector<std::string>{"Test CPU @ 3.00GHz", "Test CPU @ 3.00GHz"}));
  // One sample alone gives no usage.
  EXPECT_TRUE(std::isnan(view->cpu_usage));

  // user +200, system +50, idle +700, iowait +50; the guest counters (already inside user and
  // nice) do not count: 100 * (1 - 750 / 1000).
  tree.write_cpu_sample("cpu  300 0 150 1400 150 0 0 0 999 999");
  // Usage comes from the counters read now against the sample kept from the last read.
  info.refresh_cpu_usage(*view);
  EXPECT_FLOAT_EQ(view->cpu_usage, 25.0f);

  // Nothing elapsed: no usage to tell.
  info.refresh_cpu_usage(*view);
  EXPECT_TRUE(std::isnan(view->cpu_usage));

  // An iowait counter that stepped back counts as no idle time, not as negative time.
  tree.write_cpu_sample("cpu  400 0 150 1400 100 0 0 0 0 0");
  info.refresh_cpu_usage(*view);
  EXPECT_FLOAT_EQ(view->cpu_usage, 100.0f);

  // The counters gone: no usage, and the view keeps its memory figures.
  std::filesystem::remove(tree.root() / "proc/stat");
  info.refresh_cpu_usage(*view);
  EXPECT_TRUE(std::isnan(view->cpu_usage));
  EXPECT_EQ(view->mem_total, 16'000'000ULL * 1024);
}

// Each case starts from a fresh plain host and breaks one file. The two overflow cases use the
// largest 64-bit value, which cannot be multiplied by 1024 or summed with other counters. A cpu0
// line is a single core, not the total, and three counters are too few.
TEST(SystemInfoHost, MissingOrUnreadableCountersFailTheRefresh) {
  const struct {
    const char* name;
    const char* file;
    std::optional<std::string> text;  // nullopt: the file is removed
  } cases[] = {
      {"no meminfo", "proc/meminfo", std::nullopt},
      {"no stat", "proc/stat", std::nullopt},
      {"no MemAvailable", "proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n"},
      {"no MemTotal", "proc/meminfo", "MemAvailable: 1000 kB\n"},
      {"total not a number", "proc/meminfo", "MemTotal: lots kB\nMemAvailable: 10 kB\n"},
      {"total without unit", "proc/meminfo", "MemTotal: 1000\nMemAvailable: 10 kB\n"},
      {"total overflows", "proc/meminfo",
       "MemTotal: 18446744073709551615 kB\nMemAvailable: 10 kB\n"},
      {"no cpu line", "proc/stat", "cpu0 1 2 3 4 5\nintr 1\n"},
      {"short cpu line", "proc/stat", "cpu 1 2 3\n"},
      {"cpu line not numbers", "proc/stat", "cpu 1 2 x 4 5 6 7 8\n"},
      {"cpu counters overflow", "proc/stat", "cpu 18446744073709551615 1 0 0 0\n"},
  };
  for (const auto& c : cases) {
    HostTree tree;
    tree.write_plain_host();
    if (c.text) {
      tree.write(c.file, *c.text);
    } else {
      std::filesystem::remove(tree.root() / c.file);
    }
    const auto view = SystemInfo(tree.root()).refresh();
    ASSERT_FALSE(view.has_value()) << c.name;
    // Every failure collapses to the same error text.
    EXPECT_EQ(system_info_error_text(view.error()), "system information unavailable");
  }
}

TEST(SystemInfoHost, ProcessorListFallsBackToTheOnlineCount) {
  HostTree tree;
  tree.write_plain_host();
  // Entries without a model name (as on many ARM machines) keep an empty brand.
  tree.write("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n\n");
  EXPECT_EQ(SystemInfo(tree.root()).refresh()->processor_brands,
            (std::vector<std::string>{"", ""}));

  std::filesystem::remove(tree.root() / "proc/cpuinfo");
  const auto view = SystemInfo(tree.root()).refresh();
  ASSERT_TRUE(view.has_value());
  // Without cpuinfo the list holds one empty brand per online processor, as sysconf reports for
  // the machine running the test.
  EXPECT_EQ(view->processor_brands,
            std::vector<std::string>(static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN))));
}

TEST(SystemInfoHost, OwnResidentMemoryFromTheProcessStatus) {
  HostTree tree;
  tree.write_plain_host();
  const SystemInfo info(tree.root());
  // The plain host's process status gives 2048 kB of resident memory.
  EXPECT_EQ(info.own_resident_bytes(), std::optional<uint64_t>(2048 * 1024));
  // A status without a resident memory line, as for a kernel thread, gives no figure.
  tree.write("proc/self/status", "Name:\tkthreadd\nState:\tS (sleeping)\n");
  EXPECT_EQ(info.own_resident_bytes(), std::nullopt);
  std::filesystem::remove(tree.root() / "proc/self/status");
  EXPECT_EQ(info.own_resident_bytes(), std::nullopt);
}

struct StatFs {
  uint64_t total;
  uint64_t free;
};

// Measures the filesystem that holds the tree, the one every fabricated mount point lives on.
// EXPECT, not ASSERT, so a failing call is recorded and the zeroed figures come back.
StatFs statfs_of(const std::filesystem::path& path) {
  struct statvfs stats {};
  EXPECT_EQ(::statvfs(path.c_str(), &stats), 0);
  return {stats.f_blocks * stats.f_frsize, stats.f_bfree * stats.f_frsize};
}

TEST(SystemInfoHost, DisksAreRootAndDeviceMountsOncePerDevice) {
  HostTree tree;
  tree.write_plain_host();
  tree.make_dir("mnt/data dir");
  tree.make_dir("run");
  tree.make_dir("snap/core/1");
  tree.make_dir("srv/again");
  // The \040 in a mount point decodes to a space. tmpfs on /run and the squashfs loop mount are
  // not listed, and /srv/again is dropped because device 8:1 was already listed as /mnt/data dir,
  // so only the first mount of a device is kept.
  tree.write("proc/self/mountinfo",
             "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
             "30 22 8:1 / /mnt/data\\040dir rw,relatime shared:5 - ext4 /dev/sda1 rw\n"
             "31 22 0:25 / /run rw,nosuid,nodev shared:6 - tmpfs tmpfs rw,size=1g\n"
             "32 22 7:0 / /snap/core/1 ro,nodev shared:7 - squashfs /dev/loop0 ro\n"
             "33 22 8:1 /sub /srv/again rw,relatime shared:8 - ext4 /dev/sda1 rw\n");
  const auto disks = SystemInfo(tree.root()).disks();
  ASSERT_EQ(disks.size(), 2U);
  EXPECT_EQ(disks[0].mount, "/");
  EXPECT_EQ(disks[1].mount, "/mnt/data dir");
  const StatFs expected = statfs_of(tree.root());
  // Free space is not compared exactly, because it can change between the two measurements.
  for (const DiskInfo& disk : disks) {
    EXPECT_EQ(disk.total, expected.total) << disk.mount;
    EXPECT_GT(disk.total, 0U);
    EXPECT_LE(disk.free, disk.total);
  }
}

TEST(SystemInfoHost, DiskListSkipsWhatItCannotMeasureOrRead) {
  HostTree tree;
  tree.write_plain_host();
  tree.make_dir("boot");
  tree.make_dir("media/cd rom");
  // Only / and /boot survive: the overlay root is kept though it has no device, the vfat line
  // parses without optional fields, /gone is never created so it cannot be measured, the iso9660
  // disc is skipped, and lines without the separator or with no fields are ignored.
  tree.write("proc/self/mountinfo",
             // a container's root is no device but still the root
             "1 0 0:40 / / rw - overlay overlay rw,lowerdir=/a\n"
             // no optional fields before the separator
             "2 1 8:3 / /boot rw - vfat /dev/sda3 rw\n"
             // statvfs refuses a mount point that is not there
             "3 1 8:17 / /gone rw shared:2 - ext4 /dev/sdb1 rw\n"
             // an optical disc is always full
             "4 1 11:0 / /media/cd\\040rom ro - iso9660 /dev/sr0 ro\n"
             // lines that are not mountinfo records
             "garbage\n5 1 8:4 / /x rw shared:1\n\n");
  const auto disks = SystemInfo(tree.root()).disks();
  ASSERT_EQ(disks.size(), 2U);
  EXPECT_EQ(disks[0].mount, "/");
  EXPECT_EQ(disks[1].mount, "/boot");

  std::filesystem::remove(tree.root() / "proc/self/mountinfo");
  // Without mountinfo the list is empty rather than a failure.
  EXPECT_TRUE(SystemInfo(tree.root()).disks().empty());
}

// PRETTY_NAME is taken bare, in double or in single quotes, with backslash escapes undone; the
// kernel release, newline stripped, is appended as (Linux release), or stands alone as Linux
// release when there is no pretty name. An empty pretty name and a blank kernel count as absent.
TEST(SystemInfoHost, OperatingSystemFromReleaseNameAndKernel) {
  const struct {
    std::optional<std::string> os_release;
    std::optional<std::string> kernel;
    std::optional<std::string> expected;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64\n",
       "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)"},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", std::nullopt, "Alpine Linux v3.19"},
      {"PRETTY_NAME=Arch\n", "6.7.1-arch1\n", "Arch (Linux 6.7.1-arch1)"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", std::nullopt, "Say \"hi\""},
      {"NAME=Debian\n", "6.1.0\n", "Linux 6.1.0"},
      {"PRETTY_NAME=\"\"\n", std::nullopt, std::nullopt},
      {std::nullopt, "6.1.0\n", "Linux 6.1.0"},
      {std::nullopt, "\n", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HostTree tree;
    if (c.os_release) tree.write("etc/os-release", *c.os_release);
    if (c.kernel) tree.write("proc/sys/kernel/osrelease", *c.kernel);
    // The dash marks a file that was not written, in the failure message only.
    EXPECT_EQ(SystemInfo(tree.root()).os_version(), c.expected)
        << c.os_release.value_or("-") << " / " << c.kernel.value_or("-");
  }
}

// SystemInfo finds the sensors under sys/class of its root; an unreadable temperature keeps its
// place in the list as NaN.
TEST(SystemInfoHost, SensorsAreReadBelowTheRoot) {
  HostTree tree;
  tree.write("sys/class/hwmon/hwmon0/name", "coretemp\n");
  tree.write("sys/class/hwmon/hwmon0/temp1_input", "51000\n");
  tree.write("sys/class/thermal/thermal_zone0/type", "acpitz\n");
  tree.write("sys/class/thermal/thermal_zone0/temp", "garbage\n");
  const auto sensors = SystemInfo(tree.root()).temperature_sensors();
  ASSERT_EQ(sensors.size(), 2U);
  EXPECT_EQ(sensors[0].label, "coretemp temp1");
  EXPECT_FLOAT_EQ(sensors[0].celsius, 51.0f);
  EXPECT_EQ(sensors[1].label, "acpitz");
  EXPECT_TRUE(std::isnan(sensors[1].celsius));
}

}  // namespace
}  // namespace kzr::node
