/*
 * Typed reads of parsed JSON replies, each giving absent (nullopt or nullptr) when the value is
 * missing or of another type, plus text helpers for messages. `member` returns a pointer that
 * every reader takes directly, so a chain such as read_unsigned(member(member(reply, "a"), "b"))
 * stays absent from the first missing step on.
 */
#include "json_read.h"

#include <fmt/format.h>

#include <limits>

namespace kzr::guardian {

const json* member(const json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(key);
  return found == value->end() ? nullptr : &*found;
}

std::optional<uint64_t> read_unsigned(const json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<uint64_t>();
}

std::optional<int64_t> read_signed(const json* value) {
  // is_number_integer() is also true for unsigned values, which may exceed the signed range.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // An unsigned value is range-checked before the cast: 9223372036854775807 passes, while
  // 9223372036854775808 is absent rather than wrapping to a negative number.
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<uint64_t>();
    if (unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(unsigned_value);
  }
  return value->get<int64_t>();
}

std::optional<double> read_number(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string_view> read_text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into the JSON string, so it stays valid only while `value` lives unchanged.
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<bool> read_flag(const json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

const json* height_or_null(const json* value) {
  return value != nullptr && value->is_number_integer() ? value : nullptr;
}

std::string json_text(const json* value) {
  return value == nullptr ? "null" : to_json_text(*value);
}

std::string fixed0(double value) { return fmt::format("{:.0f}", value); }

std::string fixed1(double value) { return fmt::format("{:.1f}", value); }

}  // namespace kzr::guardian
