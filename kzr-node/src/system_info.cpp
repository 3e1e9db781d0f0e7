#include "kzr/node/system_info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace kzr::node {
namespace {

constexpr std::string_view kCpuChips[] = {"coretemp", "k10temp", "zenpower", "cpu_thermal"};
constexpr std::string_view kCpuZoneType = "x86_pkg_temp";
constexpr float kNoReading = std::numeric_limits<float>::quiet_NaN();

// The first line of a small sysfs file without surrounding white space; nullopt when unreadable.
std::optional<std::string> read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

// Millidegrees Celsius as the kernel writes them; NaN for anything else.
float read_millidegrees(const std::filesystem::path& path) {
  const auto text = read_line(path);
  if (!text || text->empty()) return kNoReading;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return kNoReading;
  return static_cast<float>(static_cast<double>(value) / 1000.0);
}

// The decimal number that follows `prefix` and precedes `suffix` in `name`, if that is its form.
std::optional<uint64_t> numbered(std::string_view name, std::string_view prefix,
                                 std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The entries of `dir` named prefix N suffix, ordered by N.
std::vector<std::pair<uint64_t, std::filesystem::path>> numbered_entries(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::pair<uint64_t, std::filesystem::path>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const auto n = numbered(name, prefix, suffix)) out.emplace_back(*n, it->path());
  }
  std::ranges::sort(out, {}, &std::pair<uint64_t, std::filesystem::path>::first);
  return out;
}

void read_hwmon(const std::filesystem::path& root, std::vector<TemperatureSensor>& out) {
  for (const auto& [chip_number, chip] : numbered_entries(root, "hwmon", "")) {
    const std::string name = read_line(chip / "name").value_or(chip.filename().string());
    const bool cpu = std::ranges::find(kCpuChips, name) != std::end(kCpuChips);
    for (const auto& [n, input] : numbered_entries(chip, "temp", "_input")) {
      const std::string sensor = "temp" + std::to_string(n);
      const auto label = read_line(chip / (sensor + "_label"));
      out.push_back({.label = name + " " + (label && !label->empty() ? *label : sensor),
                     .celsius = read_millidegrees(input),
                     .cpu = cpu});
    }
  }
}

void read_thermal(const std::filesystem::path& root, std::vector<TemperatureSensor>& out) {
  for (const auto& [n, zone] : numbered_entries(root, "thermal_zone", "")) {
    std::error_code ec;
    if (!std::filesystem::exists(zone / "temp", ec)) continue;
    const auto type = read_line(zone / "type");
    const std::string label = type && !type->empty() ? *type : zone.filename().string();
    out.push_back({.label = label,
                   .celsius = read_millidegrees(zone / "temp"),
                   .cpu = label == kCpuZoneType});
  }
}

}  // namespace

std::vector<TemperatureSensor> read_temperature_sensors(const SensorRoots& roots) {
  std::vector<TemperatureSensor> sensors;
  read_hwmon(roots.hwmon, sensors);
  read_thermal(roots.thermal, sensors);
  return sensors;
}

float max_cpu_temperature(std::span<const TemperatureSensor> sensors) {
  float highest = kNoReading;
  for (const TemperatureSensor& sensor : sensors) {
    if (!sensor.cpu || !std::isfinite(sensor.celsius)) continue;
    if (std::isnan(highest) || sensor.celsius > highest) highest = sensor.celsius;
  }
  return highest;
}

size_t logical_processor_count() {
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace kzr::node
