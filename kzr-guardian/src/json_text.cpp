#include "json_text.h"

#include <fmt/format.h>

namespace kzr::guardian {
namespace {

// The deepest nesting of arrays and objects in the text, counting brackets outside strings.
// Malformed text is left to the parser.
size_t nesting_depth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<json, std::string> parse_json_text(std::string_view text) {
  if (nesting_depth(text) > MAX_JSON_DEPTH) {
    return std::unexpected(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kzr::guardian
