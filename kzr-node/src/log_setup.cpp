#include "log_setup.h"

namespace kzr::node {

LogFilter parse_log_filter(const char*) { return {}; }
bool log_colour_enabled(const char*) { return true; }
std::string format_log_line(std::chrono::system_clock::time_point, spdlog::level::level_enum,
                            std::string_view, std::string_view, bool) {
  return {};
}
std::string log_file_name(std::chrono::system_clock::time_point) { return {}; }

std::expected<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(
    std::filesystem::path dir, bool colour, const TimeSource&, size_t max_files) {
  return std::make_shared<DailyFileSink>(OpenTag{}, std::move(dir), colour, max_files);
}
DailyFileSink::DailyFileSink(OpenTag, std::filesystem::path dir, bool colour, size_t max_files)
    : dir_(std::move(dir)), colour_(colour), max_files_(max_files) {}
DailyFileSink::~DailyFileSink() = default;
std::filesystem::path DailyFileSink::current_path() { return dir_ / current_name_; }
void DailyFileSink::sink_it_(const spdlog::details::log_msg&) {}
void DailyFileSink::flush_() {}
std::expected<void, std::string> DailyFileSink::switch_to(const std::string&) { return {}; }
void DailyFileSink::prune() {}

std::string to_string(const LogStartError&) { return {}; }
std::expected<void, LogStartError> start_node_log(const std::filesystem::path&) { return {}; }
void stop_node_log() {}

}  // namespace kzr::node
