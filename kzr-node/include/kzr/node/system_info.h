// What the node reads about the machine it runs on. This is the one platform file for system
// information; on Linux it reads procfs, sysfs and `statvfs`, another system replaces it.
//
// Everything is read below a root directory: "/" on a running node, a fabricated tree in tests.
//
// Memory and processors (`SystemInfo::refresh`):
//   proc/meminfo          MemTotal and MemAvailable, in kB (1024 bytes)
//   proc/stat             the "cpu" line of time counters; usage over two refreshes is
//                         100 * (1 - d(idle + iowait) / d(all counters))
//   proc/cpuinfo          one "processor" entry per logical processor, its brand from "model name";
//                         without entries, the online processor count with empty brands
// The node's own resident memory: VmRSS of proc/self/status, in kB.
// Disks: "/" and every mount of a "/dev/..." source in proc/self/mountinfo, one per source (the
// first mount listed wins); read-only image file systems (squashfs, iso9660, udf) are always full
// and are left out. Sizes from `statvfs` of the mount point; a mount it refuses is left out.
// Operating system: PRETTY_NAME of etc/os-release with the kernel release of
// proc/sys/kernel/osrelease, "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)".
//
// Temperatures: every sensor the kernel exposes to the process, from
//   sys/class/hwmon/hwmon*/temp*_input      millidegrees; the chip's `name` file names the chip,
//                                           `temp*_label` the sensor when present
//   sys/class/thermal/thermal_zone*/temp    millidegrees; the zone's `type` file names it
// listed in directory-name order (and sensor-number order within a chip). A value that cannot
// be read or parsed gives a sensor whose reading is NaN. Processor sensors are those of the
// hwmon chips "coretemp", "k10temp", "zenpower" and "cpu_thermal" and the zones of type
// "x86_pkg_temp". Most virtual machines expose none.
//
// Thread-safe; every call reads afresh and keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

  // The sensor folders below a system root.
  [[nodiscard]] static SensorRoots under(const std::filesystem::path& root);
};

// Every temperature sensor under the roots; empty when there are none or the roots are missing.
[[nodiscard]] std::vector<TemperatureSensor> read_temperature_sensors(
    const SensorRoots& roots = {});

// The highest finite reading among the processor sensors; NaN when there is none.
[[nodiscard]] float max_cpu_temperature(std::span<const TemperatureSensor> sensors);

// The number of logical processors the system reports, at least 1.
[[nodiscard]] size_t logical_processor_count();

// The counters of the "cpu" line of proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t idle = 0;   // idle + iowait
  uint64_t total = 0;  // every counter but the guest ones (already part of user and nice)
};

// Memory and processors as one refresh saw them.
struct SystemView {
  uint64_t mem_total = 0;                     // bytes
  uint64_t mem_available = 0;                 // bytes; may exceed mem_total on odd kernels
  std::vector<std::string> processor_brands;  // one per logical processor; "" when unknown
  CpuTimes cpu_times;                         // at the latest refresh
  // Percent between the last two refreshes; NaN before the second.
  float cpu_usage = std::numeric_limits<float>::quiet_NaN();
};

struct DiskInfo {
  std::string mount;   // the mount point's bytes, as the kernel names it
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes, all free space (not the unprivileged share)
};

enum class SystemInfoError : uint8_t {
  Unavailable,  // memory or processor counters missing or unreadable
};

[[nodiscard]] std::string_view system_info_error_text(SystemInfoError error);

// The host's figures, read below `root`. A value type: cheap to make, one per snapshot.
class SystemInfo {
 public:
  explicit SystemInfo(std::filesystem::path root = "/") : root_(std::move(root)) {}

  // Memory, processors and a first sample of the processor counters.
  [[nodiscard]] std::expected<SystemView, SystemInfoError> refresh() const;
  // Takes a new sample of the processor counters and sets `view.cpu_usage` over the time since
  // the previous one: NaN when no time passed or the counters cannot be read.
  void refresh_cpu_usage(SystemView& view) const;
  // The resident memory of this process in bytes; nullopt when it cannot be read.
  [[nodiscard]] std::optional<uint64_t> own_resident_bytes() const;
  [[nodiscard]] std::vector<DiskInfo> disks() const;
  [[nodiscard]] std::vector<TemperatureSensor> temperature_sensors() const;
  // The operating system's long version text; nullopt when nothing names it.
  [[nodiscard]] std::optional<std::string> os_version() const;

 private:
  std::filesystem::path root_;
};

}  // namespace kzr::node
