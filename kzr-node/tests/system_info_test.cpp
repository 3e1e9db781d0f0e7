#include "kzr/node/system_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <string>

namespace kzr::node {
namespace {

namespace fs = std::filesystem;

// A fabricated sysfs tree in a temporary directory.
class SensorTree : public ::testing::Test {
 protected:
  SensorTree() {
    std::string pattern = (fs::temp_directory_path() / "kzr-sensors-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    roots_ = {.hwmon = root_ / "hwmon", .thermal = root_ / "thermal"};
  }
  ~SensorTree() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }

  fs::path root_;
  SensorRoots roots_;
};

TEST_F(SensorTree, ListsEverySensorInOrderAndTakesTheHottestProcessorReading) {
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
  write("thermal/cooling_device0/type", "Processor\n");

  const auto sensors = read_temperature_sensors(roots_);
  ASSERT_EQ(sensors.size(), 8U);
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
    if (std::isnan(expected[i].celsius)) {
      EXPECT_TRUE(std::isnan(sensors[i].celsius)) << i;
    } else {
      EXPECT_FLOAT_EQ(sensors[i].celsius, expected[i].celsius) << i;
    }
  }
  EXPECT_FLOAT_EQ(max_cpu_temperature(sensors), 90.1f);
}

TEST_F(SensorTree, NoSensorsGiveNoNumber) {
  EXPECT_TRUE(read_temperature_sensors(roots_).empty());
  EXPECT_TRUE(std::isnan(max_cpu_temperature(read_temperature_sensors(roots_))));

  write("hwmon/hwmon0/name", "coretemp\n");
  write("hwmon/hwmon0/temp1_input", "\n");
  write("thermal/thermal_zone0/type", "acpitz\n");
  write("thermal/thermal_zone0/temp", "-5000\n");
  const auto sensors = read_temperature_sensors(roots_);
  ASSERT_EQ(sensors.size(), 2U);
  EXPECT_TRUE(std::isnan(sensors[0].celsius));
  EXPECT_FLOAT_EQ(sensors[1].celsius, -5.0f);
  EXPECT_TRUE(std::isnan(max_cpu_temperature(sensors)));
}

TEST(SystemInfo, ProcessorCountIsAtLeastOne) { EXPECT_GE(logical_processor_count(), 1U); }

}  // namespace
}  // namespace kzr::node
