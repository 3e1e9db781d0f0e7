// Reading and writing JSON text, the same way everywhere in the monitor.
//
// Writing: compact, keys in ascending byte order (nlohmann `json` objects), characters outside
// ASCII written raw, invalid UTF-8 replaced by U+FFFD instead of throwing (error texts carry URL
// bytes that came from the command line).
// Reading: before parsing, refuses text nested deeper than `MAX_JSON_DEPTH`, since copying and
// writing a parsed value recurse once per level, and text holding more than `MAX_JSON_VALUES`
// values (scalars, arrays and objects, the outermost one included), since a parsed value takes
// tens of times the memory of its text. Every parser fault becomes an error text.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kzr::guardian {

using json = nlohmann::json;

inline constexpr size_t MAX_JSON_DEPTH = 128;
// Far above what a node's largest answer holds (2000 events of about a dozen values each).
inline constexpr size_t MAX_JSON_VALUES = 200'000;

[[nodiscard]] std::string to_json_text(const json& value);

// The value, or a one-line description of why the text is not JSON or is refused.
[[nodiscard]] std::expected<json, std::string> parse_json_text(std::string_view text,
                                                               size_t max_values = MAX_JSON_VALUES);

}  // namespace kzr::guardian
