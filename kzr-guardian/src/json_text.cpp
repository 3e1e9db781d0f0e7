#include "json_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kzr::guardian {
namespace {

struct TextShape {
  size_t depth = 0;   // the deepest nesting of arrays and objects
  size_t values = 0;  // scalars, arrays and objects, the outermost one included
};

// The shape of JSON text, read without building anything: brackets outside strings give the
// nesting; each array or object, each string that is not a key (a key is followed by ":"), and
// each run of other characters outside strings (a number, true, false or null) is one value.
// Exact for JSON; malformed text is left to the parser.
TextShape shape_of(std::string_view text) {
  TextShape shape;
  size_t depth = 0;
  size_t strings = 0;
  size_t colons = 0;
  bool in_string = false;
  bool escaped = false;
  bool in_token = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    const bool token_char = c != '"' && c != '[' && c != '{' && c != ']' && c != '}' && c != ',' &&
                            c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r';
    if (token_char && !in_token) ++shape.values;
    in_token = token_char;
    if (c == '"') {
      in_string = true;
      ++strings;
    } else if (c == '[' || c == '{') {
      ++shape.values;
      shape.depth = std::max(shape.depth, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ':') {
      ++colons;
    }
  }
  shape.values += strings - std::min(strings, colons);
  return shape;
}

}  // namespace

std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<json, std::string> parse_json_text(std::string_view text, size_t max_values) {
  const TextShape shape = shape_of(text);
  if (shape.depth > MAX_JSON_DEPTH) {
    return std::unexpected(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
  }
  if (shape.values > max_values) {
    return std::unexpected(fmt::format("JSON holds more than {} values", max_values));
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kzr::guardian
