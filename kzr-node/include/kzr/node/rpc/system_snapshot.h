// The host snapshot of GET "/admin/system": processors, memory, the node's own memory, disks,
// temperature sensors and the operating system, read through the system-information facility
// (system_info.h), as one JSON object.
//
// A snapshot blocks its thread for `kCpuSampleWait` between two samples of the processor
// counters (so usage covers that time); run it on the blocking pool. Nothing is cached between
// calls. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

namespace kzr::node::rpc {

inline constexpr std::chrono::milliseconds kCpuSampleWait{150};

inline constexpr std::string_view kTemperatureNote =
    "empty when the operating system does not expose sensors to user processes";

// Where a snapshot reads from and how it waits between its two processor samples; tests give a
// fabricated tree and a wait of their own.
struct SystemSource {
  std::filesystem::path root = "/";
  std::function<void(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
  };
};

// The snapshot object (keys `cpu_brand`, `cpu_count`, `cpu_usage`, `disks`, `mem_total`,
// `mem_used`, `os`, `process_mem`, `temperature_note`, `temperatures`), or
// {"error": "system information unavailable"} when memory or processor counters cannot be read.
[[nodiscard]] nlohmann::json system_snapshot(const SystemSource& source = {});

}  // namespace kzr::node::rpc
