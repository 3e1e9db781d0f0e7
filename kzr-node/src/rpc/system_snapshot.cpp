/*
 * Collects a one-shot JSON picture of the host: CPU, memory, disks, temperatures, process memory
 * and OS version. system_snapshot refreshes a SystemInfo view, waits kCpuSampleWait through the
 * source, then refreshes CPU usage on that view before reading it. Float readings that are NaN or
 * infinite, and absent optional values, become JSON null.
 */
#include "kzr/node/rpc/system_snapshot.h"

#include <cmath>
#include <optional>

#include "kzr/node/system_info.h"

namespace kzr::node::rpc {
namespace {

// A reading widened to a double; null when it is not a finite number.
nlohmann::json finite_or_null(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

template <typename T>
nlohmann::json value_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::json system_snapshot(const SystemSource& source) {
  const SystemInfo info(source.root);
  auto view = info.refresh();
  // If the first refresh fails the answer is only an error object, and no wait happens.
  if (!view) return {{"error", system_info_error_text(view.error())}};
  source.wait(kCpuSampleWait);
  info.refresh_cpu_usage(*view);

  nlohmann::json disks = nlohmann::json::array();
  for (const DiskInfo& disk : info.disks()) {
    disks.push_back({{"mount", disk.mount}, {"total", disk.total}, {"free", disk.free}});
  }
  nlohmann::json temperatures = nlohmann::json::array();
  for (const TemperatureSensor& sensor : info.temperature_sensors()) {
    temperatures.push_back({{"label", sensor.label}, {"celsius", finite_or_null(sensor.celsius)}});
  }
  // cpu_count is the number of processor brand entries, and cpu_brand is the first of them, or
  // null when there are none.
  const auto& brands = view->processor_brands;
  // mem_used is total minus available, clamped to 0 when available is not below total.
  return {
      {"cpu_brand", brands.empty() ? nlohmann::json(nullptr) : nlohmann::json(brands.front())},
      {"cpu_count", brands.size()},
      {"cpu_usage", finite_or_null(view->cpu_usage)},
      {"mem_total", view->mem_total},
      {"mem_used",
       view->mem_total > view->mem_available ? view->mem_total - view->mem_available : uint64_t{0}},
      {"process_mem", value_or_null(info.own_resident_bytes())},
      {"disks", std::move(disks)},
      {"temperatures", std::move(temperatures)},
      {"temperature_note", kTemperatureNote},
      {"os", value_or_null(info.os_version())},
  };
}

}  // namespace kzr::node::rpc
