// What the node reads about the machine it runs on. This is the one platform file for system
// information; on Linux it reads sysfs and asks the C++ runtime, another system replaces it.
//
// Temperatures: every sensor the kernel exposes to the process, from
//   <hwmon>/hwmon*/temp*_input              millidegrees; the chip's `name` file names the chip,
//                                           `temp*_label` the sensor when present
//   <thermal>/thermal_zone*/temp            millidegrees; the zone's `type` file names it
// listed in directory-name order (and sensor-number order within a chip). A value that cannot
// be read or parsed gives a sensor whose reading is NaN. Processor sensors are those of the
// hwmon chips "coretemp", "k10temp", "zenpower" and "cpu_thermal" and the zones of type
// "x86_pkg_temp". Most virtual machines expose none.
//
// Thread-safe; every call reads afresh and keeps nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kzr::node {

struct TemperatureSensor {
  std::string label;  // "<chip> <sensor label or tempN>" or the zone's type
  float celsius = 0;  // NaN when the value is unreadable
  bool cpu = false;   // a processor sensor
};

// Where the sensors are read from; tests point these at a fabricated tree.
struct SensorRoots {
  std::filesystem::path hwmon = "/sys/class/hwmon";
  std::filesystem::path thermal = "/sys/class/thermal";
};

// Every temperature sensor under the roots; empty when there are none or the roots are missing.
[[nodiscard]] std::vector<TemperatureSensor> read_temperature_sensors(
    const SensorRoots& roots = {});

// The highest finite reading among the processor sensors; NaN when there is none.
[[nodiscard]] float max_cpu_temperature(std::span<const TemperatureSensor> sensors);

// The number of logical processors the system reports, at least 1.
[[nodiscard]] size_t logical_processor_count();

}  // namespace kzr::node
