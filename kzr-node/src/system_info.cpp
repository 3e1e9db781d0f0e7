/*
 * Reads Linux system state from procfs, sysfs, os-release and statvfs, with every path taken under
 * a root directory (root_), so a copied tree can stand in for the live system. SystemInfo::refresh
 * reads memory totals, processor brands and a CPU time sample. refresh_cpu_usage then needs that
 * view as its baseline: each call measures usage since the stored sample and replaces it. Disks
 * come from mountinfo, and temperatures come from hwmon chips and thermal zones. Readings that
 * cannot be taken are NaN for floats and nullopt or empty for the rest.
 */
#include "kzr/node/system_info.h"

#include <sys/statvfs.h>
#include <unistd.h>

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
#include <unordered_set>
#include <utility>

namespace kzr::node {
namespace {

// hwmon chip names whose sensors are flagged as CPU sensors; max_cpu_temperature looks only at
// flagged ones.
constexpr std::string_view kCpuChips[] = {"coretemp", "k10temp", "zenpower", "cpu_thermal"};
// The only thermal zone type flagged as a CPU sensor.
constexpr std::string_view kCpuZoneType = "x86_pkg_temp";
// Marks a missing reading; callers test it with isnan or isfinite.
constexpr float kNoReading = std::numeric_limits<float>::quiet_NaN();

// Strips only ASCII space, tab, CR and LF; text made only of those gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The first line of a small sysfs file without surrounding white space; nullopt when unreadable.
std::optional<std::string> read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return std::string(trim(line));
}

// Millidegrees Celsius as the kernel writes them; NaN for anything else.
float read_millidegrees(const std::filesystem::path& path) {
  // Example: "45500" gives 45.5. "45.5" fails because parsing stops at the dot, and an empty or
  // unreadable file gives NaN.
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
  // Rejects names with no digits between prefix and suffix: "hwmon" against prefix "hwmon" has
  // size 5, not above 5. "temp1_input" gives 1.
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
  // A directory that cannot be opened, or an error while stepping, ends the listing with whatever
  // was collected. Names of another form are skipped.
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const auto n = numbered(name, prefix, suffix)) out.emplace_back(*n, it->path());
  }
  // Sorting by number puts hwmon2 before hwmon10, where name order would not.
  std::ranges::sort(out, {}, &std::pair<uint64_t, std::filesystem::path>::first);
  return out;
}

void read_hwmon(const std::filesystem::path& root, std::vector<TemperatureSensor>& out) {
  for (const auto& [chip_number, chip] : numbered_entries(root, "hwmon", "")) {
    // Without a readable name file, the chip directory's own name is used. Labels come out as
    // "coretemp Core 0", or "coretemp temp1" when no label file exists.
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
    // Zones without a temp file are skipped; an error while checking counts as absent.
    if (!std::filesystem::exists(zone / "temp", ec)) continue;
    const auto type = read_line(zone / "type");
    const std::string label = type && !type->empty() ? *type : zone.filename().string();
    out.push_back({.label = label,
                   .celsius = read_millidegrees(zone / "temp"),
                   .cpu = label == kCpuZoneType});
  }
}

// The whole of a small procfs file; nullopt when unreadable.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end of the file sets only eof and fail; bad marks a real read error.
  if (in.bad()) return std::nullopt;
  return text;
}

// Calls `fn(line)` for every line of `text`.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // Splits on '\n' only, so a '\r' stays in the line. A trailing newline adds no empty last line,
  // empty text makes no call, and "a\n\nb" gives "a", "" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The fields of a line separated by runs of spaces and tabs.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (true) {
    // An empty or all-blank line gives no fields.
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t", at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return fields;
}

std::optional<uint64_t> parse_u64(std::string_view digits) {
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The value of a "Key:   1234 kB" line of a procfs status file, in bytes.
std::optional<uint64_t> kilobyte_field(std::string_view text, std::string_view key) {
  std::optional<uint64_t> bytes;
  bool seen = false;
  for_each_line(text, [&](std::string_view line) {
    // Only the first line whose key is followed directly by ':' counts, so "MemTotalX:" does not
    // match. If that line is malformed, later lines are not tried and the result is nullopt.
    if (seen || !line.starts_with(key) || !line.substr(key.size()).starts_with(':')) return;
    seen = true;
    const auto fields = fields_of(line.substr(key.size() + 1));
    if (fields.size() != 2 || fields[1] != "kB") return;
    const auto kilobytes = parse_u64(fields[0]);
    // Example: "MemTotal:  16384 kB" gives 16777216 bytes. A value whose byte count would overflow
    // 64 bits gives nullopt.
    if (!kilobytes || *kilobytes > std::numeric_limits<uint64_t>::max() / 1024) return;
    bytes = *kilobytes * 1024;
  });
  return bytes;
}

// The "cpu" line of proc/stat.
std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& root) {
  const auto text = read_text(root / "proc/stat");
  if (!text) return std::nullopt;
  std::optional<CpuTimes> times;
  bool seen = false;
  for_each_line(*text, [&](std::string_view line) {
    const auto fields = fields_of(line);
    // Only the aggregate line whose first field is exactly "cpu" is used; per-processor "cpu0"
    // lines are not.
    if (seen || fields.empty() || fields[0] != "cpu") return;
    seen = true;
    // user nice system idle [iowait irq softirq steal [guest guest_nice]]
    if (fields.size() < 5) return;
    CpuTimes sample;
    // Fields 1 to 8 (user through steal) are summed into total, leaving out the guest columns.
    // Fields 4 and 5, idle and iowait, make up idle. Any unparsable or overflowing field leaves
    // nullopt.
    for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const auto value = parse_u64(fields[i]);
      if (!value || sample.total > std::numeric_limits<uint64_t>::max() - *value) return;
      sample.total += *value;
      if (i == 4 || i == 5) sample.idle += *value;
    }
    times = sample;
  });
  return times;
}

float usage_between(const CpuTimes& before, const CpuTimes& after) {
  // No advance in total time gives NaN. Example: before total 1000 and idle 800, after 1200 and
  // 950, gives 100 × (1 − 150/200) = 25.
  if (after.total <= before.total) return kNoReading;
  const double total = static_cast<double>(after.total - before.total);
  // iowait may step back on some kernels; idle time never counts below zero.
  const double idle = after.idle > before.idle ? static_cast<double>(after.idle - before.idle) : 0;
  return static_cast<float>(std::clamp(100.0 * (1.0 - idle / total), 0.0, 100.0));
}

std::vector<std::string> read_processor_brands(const std::filesystem::path& root) {
  std::vector<std::string> brands;
  if (const auto text = read_text(root / "proc/cpuinfo")) {
    for_each_line(*text, [&](std::string_view line) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const std::string_view key = trim(line.substr(0, colon));
      // Each "processor" key opens a new entry, and the next "model name" fills it. Processors
      // without a model name keep an empty string.
      if (key == "processor") {
        brands.emplace_back();
      } else if (key == "model name" && !brands.empty()) {
        brands.back() = trim(line.substr(colon + 1));
      }
    });
  }
  // With no cpuinfo entries, the count of online processors gives that many empty brands. A
  // failing sysconf leaves the vector empty.
  if (brands.empty()) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) brands.resize(static_cast<size_t>(online));
  }
  return brands;
}

// Undoes the octal escapes ("\040" for a space) of a mountinfo field.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The backslash must be followed by three octal digits inside the field. Values above 0xff (up
    // to 0777) and shorter escapes are copied literally. Example: "my\040disk" becomes "my disk".
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
      if (is_octal(field[i + 1]) && is_octal(field[i + 2]) && is_octal(field[i + 3])) {
        const int value =
            (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
        if (value <= 0xff) {
          out.push_back(static_cast<char>(value));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_image_file_system(std::string_view type) {
  // File systems of read-only images, which disks() leaves out.
  return type == "squashfs" || type == "iso9660" || type == "udf";
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  // An overflowing product is reported as the largest uint64_t rather than wrapping.
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

// The value of `key` in an os-release file, quotes and their escapes undone.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    // The key must be followed directly by '=', after leading white space is trimmed.
    if (!line.starts_with(key) || !line.substr(key.size()).starts_with('=')) return;
    std::string_view raw = line.substr(key.size() + 1);
    std::string out;
    // Inside double quotes a backslash is dropped and the next character kept, so "\"X\"" yields
    // "X" in quotes. Single-quoted and unquoted values are taken as they are.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out.push_back(raw[i]);
      }
    } else {
      out = raw;
    }
    value = std::move(out);  // the last assignment wins, as in a shell
  });
  return value;
}

}  // namespace

std::vector<TemperatureSensor> read_temperature_sensors(const SensorRoots& roots) {
  std::vector<TemperatureSensor> sensors;
  // Hwmon sensors come first, then thermal zones; the same physical sensor may appear in both.
  read_hwmon(roots.hwmon, sensors);
  read_thermal(roots.thermal, sensors);
  return sensors;
}

float max_cpu_temperature(std::span<const TemperatureSensor> sensors) {
  float highest = kNoReading;
  for (const TemperatureSensor& sensor : sensors) {
    if (!sensor.cpu || !std::isfinite(sensor.celsius)) continue;
    // Only finite readings from CPU-flagged sensors count. With none, the result stays NaN.
    if (std::isnan(highest) || sensor.celsius > highest) highest = sensor.celsius;
  }
  return highest;
}

SensorRoots SensorRoots::under(const std::filesystem::path& root) {
  // For root "/" these are /sys/class/hwmon and /sys/class/thermal.
  return {.hwmon = root / "sys/class/hwmon", .thermal = root / "sys/class/thermal"};
}

std::string_view system_info_error_text(SystemInfoError error) {
  switch (error) {
    case SystemInfoError::Unavailable:
      return "system information unavailable";
  }
  // Reached only for a value outside the enumerators.
  return "system information unavailable";
}

std::expected<SystemView, SystemInfoError> SystemInfo::refresh() const {
  const auto meminfo = read_text(root_ / "proc/meminfo");
  // Missing MemTotal, MemAvailable or CPU times make the whole view unavailable; an empty list of
  // processor brands does not.
  if (!meminfo) return std::unexpected(SystemInfoError::Unavailable);
  const auto total = kilobyte_field(*meminfo, "MemTotal");
  const auto available = kilobyte_field(*meminfo, "MemAvailable");
  const auto times = read_cpu_times(root_);
  if (!total || !available || !times) return std::unexpected(SystemInfoError::Unavailable);
  return SystemView{.mem_total = *total,
                    .mem_available = *available,
                    .processor_brands = read_processor_brands(root_),
                    .cpu_times = *times};
}

void SystemInfo::refresh_cpu_usage(SystemView& view) const {
  const auto times = read_cpu_times(root_);
  // On a failed read the old sample is kept, so the next successful call measures from it.
  if (!times) {
    view.cpu_usage = kNoReading;
    return;
  }
  view.cpu_usage = usage_between(view.cpu_times, *times);
  view.cpu_times = *times;
}

std::optional<uint64_t> SystemInfo::own_resident_bytes() const {
  const auto status = read_text(root_ / "proc/self/status");
  if (!status) return std::nullopt;
  // The resident set size in bytes, or nullopt when the status file has no usable VmRSS line.
  return kilobyte_field(*status, "VmRSS");
}

std::vector<DiskInfo> SystemInfo::disks() const {
  std::vector<DiskInfo> disks;
  const auto text = read_text(root_ / "proc/self/mountinfo");
  if (!text) return disks;
  std::unordered_set<std::string> sources;
  for_each_line(*text, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional fields...] - type source options
    const auto fields = fields_of(line);
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator < fields.begin() + 6 || fields.end() - separator < 3) {
      return;
    }
    const std::string_view type = separator[1];
    std::string mount = unescape_mount_field(fields[4]);
    std::string source = unescape_mount_field(separator[2]);
    if (is_image_file_system(type)) return;
    // Apart from the root mount, only sources under /dev/ are reported.
    if (mount != "/" && !source.starts_with("/dev/")) return;
    // Only the first mount of each source counts, which drops repeated mounts of one device. The
    // source is claimed even if statvfs then fails.
    if (!sources.insert(source).second) return;
    struct statvfs stats {};
    // The mount point is resolved under root_. "/" has an empty relative path and maps to root_
    // itself.
    const std::filesystem::path at = root_ / std::filesystem::path(mount).relative_path();
    if (::statvfs(at.c_str(), &stats) != 0) return;
    // Free space counts f_bfree, which includes blocks reserved for the superuser.
    disks.push_back({.mount = std::move(mount),
                     .total = saturating_mul(stats.f_blocks, stats.f_frsize),
                     .free = saturating_mul(stats.f_bfree, stats.f_frsize)});
  });
  return disks;
}

std::vector<TemperatureSensor> SystemInfo::temperature_sensors() const {
  return read_temperature_sensors(SensorRoots::under(root_));
}

std::optional<std::string> SystemInfo::os_version() const {
  std::optional<std::string> name;
  if (const auto text = read_text(root_ / "etc/os-release")) {
    name = os_release_value(*text, "PRETTY_NAME");
    // A PRETTY_NAME made only of white space is treated as absent.
    if (name && trim(*name).empty()) name.reset();
  }
  std::optional<std::string> kernel;
  if (const auto release = read_line(root_ / "proc/sys/kernel/osrelease");
      release && !release->empty()) {
    kernel = "Linux " + *release;
  }
  // Both parts give "name (Linux release)". Otherwise whichever exists is returned, or nullopt
  // when neither does.
  if (name && kernel) return *name + " (" + *kernel + ")";
  return name ? name : kernel;
}

size_t logical_processor_count() {
  // hardware_concurrency may report 0 when the count is unknown; the result is never below 1.
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace kzr::node
