// How the rules read the replies they are given, and how they write values into messages.
//
// A reply is whatever JSON the server sent, so every read is a test of type: a lookup of a key
// in something that is not an object, or of a missing key, is absent (and absent reads as null);
// paths chain through absent values. Reads never convert: an unsigned read takes only integers
// written without fraction or exponent in 0..2^64-1 (nlohmann's is_number_unsigned); a signed
// read takes integers in the signed 64-bit range (an unsigned value above 2^63-1 is not one);
// "5.0" and "1e2" are neither; booleans are not numbers. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_text.h"

namespace kzr::guardian {

// The member `key` of `value` when `value` is an object that has it; otherwise nullptr.
[[nodiscard]] const json* member(const json* value, std::string_view key);
[[nodiscard]] inline const json* member(const json& value, std::string_view key) {
  return member(&value, key);
}

[[nodiscard]] std::optional<uint64_t> read_unsigned(const json* value);
[[nodiscard]] std::optional<int64_t> read_signed(const json* value);
// Any JSON number, as a double.
[[nodiscard]] std::optional<double> read_number(const json* value);
// A JSON string's text (a view into the value).
[[nodiscard]] std::optional<std::string_view> read_text(const json* value);
[[nodiscard]] std::optional<bool> read_flag(const json* value);

// `value` when it is a JSON integer, the only form a height takes, otherwise nullptr. Where a
// height is copied into a report or a message, any other value a server sends (however large)
// is shown as null.
[[nodiscard]] const json* height_or_null(const json* value);

// The compact JSON text of the value ("null" when absent).
[[nodiscard]] std::string json_text(const json* value);

// Fixed notation with 0 or 1 digits after the point, rounding the exact binary value to nearest
// with ties to even (0.5 -> "0", 2.5 -> "2", 0.35 -> "0.3").
[[nodiscard]] std::string fixed0(double value);
[[nodiscard]] std::string fixed1(double value);

}  // namespace kzr::guardian
