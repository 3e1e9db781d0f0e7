/*
 * Turns query strings and JSON bodies into fixed input records through a FieldTable. A read fills
 * a span of FieldValue slots, one per table row and in table order, and each record's from_fields
 * then takes slots by index. read_query_fields decodes form-urlencoded pairs, converts each value
 * by its field kind, and enforces both duplicate and required-field rules. read_json_fields
 * delegates to JsonReader, and the rejection helpers map both error kinds onto HTTP status codes
 * and messages.
 */
#include "kzr/node/rpc/inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "kzr/core/utf8.h"

namespace kzr::node::rpc {
namespace {

// After a successful read a required field holds its kind's value and an optional one that or
// nothing.
std::string text_of(FieldValue& value) { return std::move(std::get<std::string>(value)); }
// std::get throws std::bad_variant_access unless the slot holds a uint64_t, so only integer-kind
// rows may be read this way.
uint64_t integer_of(const FieldValue& value) { return std::get<uint64_t>(value); }

// An empty slot, left by an absent optional field, becomes nullopt; otherwise the string is moved
// out.
std::optional<std::string> optional_text(FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return text_of(value);
}

// Slots store every integer as uint64_t, and this cast narrows it to Int. The query path has
// already checked the value against its kind's limit before storing it.
template <typename Int>
std::optional<Int> optional_integer(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return static_cast<Int>(integer_of(value));
}

std::optional<float> optional_float(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<float>(value);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space, then every "%" followed by two hexadecimal digits as the byte they name.
std::string percent_decode_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Example: "a+b%21" gives "a b!", so a literal plus must arrive as "%2B".
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An unsigned integer: an optional "+", then decimal digits only.
std::expected<uint64_t, std::string> parse_query_integer(std::string_view text, uint64_t limit) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A lone "+" is refused like an empty string, but with the invalid-digit message.
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<uint64_t>(c - '0');
    // Overflow is checked before multiplying. With limit 255, "255" passes because 25 is not above
    // (255-5)/10 = 25, while "256" fails because 25 exceeds (255-6)/10 = 24.
    if (value > (limit - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::expected<FieldValue, std::string> convert_query_value(const FieldRow& field,
                                                           std::string value) {
  switch (field.kind) {
    case FieldKind::Text:
      return FieldValue{std::move(value)};
    case FieldKind::U64:
    case FieldKind::Usize:
      // Usize shares the 64-bit limit, and each integer kind is stored as uint64_t whatever its
      // width.
      return parse_query_integer(value, std::numeric_limits<uint64_t>::max());
    case FieldKind::U32:
      return parse_query_integer(value, std::numeric_limits<uint32_t>::max());
    case FieldKind::U8:
      return parse_query_integer(value, std::numeric_limits<uint8_t>::max());
    case FieldKind::F32: {
      float number = 0;
      // The whole text must parse as a float, so "1.5x" fails on the leftover; std::from_chars
      // also rejects a leading "+".
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (ec != std::errc{} || end != value.data() + value.size()) {
        return std::unexpected("invalid float literal");
      }
      return FieldValue{number};
    }
  }
  // Reached only for a kind value outside the enumerators handled above.
  return std::unexpected("unsupported field");
}

}  // namespace

// Each from_fields reads slots by position, so slot order must match the row order of the table
// used to read them.
SubmitTx SubmitTx::from_fields(std::span<FieldValue> fields) { return {text_of(fields[0])}; }

Submit Submit::from_fields(std::span<FieldValue> fields) {
  return {integer_of(fields[0]), integer_of(fields[1])};
}

MineStart MineStart::from_fields(std::span<FieldValue> fields) {
  return {.address = text_of(fields[0]),
          .threads = optional_integer<size_t>(fields[1]),
          .duty_percent = optional_integer<uint8_t>(fields[2]),
          .mode = optional_text(fields[3]),
          .max_temp_c = optional_float(fields[4])};
}

PeerAddr PeerAddr::from_fields(std::span<FieldValue> fields) { return {text_of(fields[0])}; }

PeerId PeerId::from_fields(std::span<FieldValue> fields) { return {integer_of(fields[0])}; }

BlocksQuery BlocksQuery::from_fields(std::span<FieldValue> fields) {
  return {optional_integer<uint64_t>(fields[0]), optional_integer<uint64_t>(fields[1])};
}

EmissionQuery EmissionQuery::from_fields(std::span<FieldValue> fields) {
  return {optional_integer<uint64_t>(fields[0])};
}

TemplateQuery TemplateQuery::from_fields(std::span<FieldValue> fields) {
  return {text_of(fields[0])};
}

EventsQuery EventsQuery::from_fields(std::span<FieldValue> fields) {
  return {optional_integer<uint64_t>(fields[0]), optional_integer<uint64_t>(fields[1]),
          optional_text(fields[2])};
}

// Splits on "&", skips empty pieces, and splits each piece at its first "=". For example, "a=1&&b"
// yields (a, 1) and (b, empty). Keys and values are form-decoded and then passed through
// core::utf8_lossy.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    pairs.emplace_back(core::utf8_lossy(percent_decode_form(key)),
                       core::utf8_lossy(percent_decode_form(value)));
  }
  return pairs;
}

std::string query_error_fmt(const QueryError& error) {
  // An error not tied to one key, such as a duplicate or missing field, prints its text alone.
  if (error.path.empty()) return error.text;
  return fmt::format("{}: {}", error.path, error.text);
}

std::expected<void, QueryError> read_query_fields(std::string_view query, const FieldTable& table,
                                                  std::span<FieldValue> out) {
  // Slots are reset first, so optional fields absent from the query read as empty.
  std::fill(out.begin(), out.end(), FieldValue{});
  std::vector<bool> filled(table.fields.size(), false);
  for (auto& [key, value] : form_urlencoded_pairs(query)) {
    const auto field = std::find_if(table.fields.begin(), table.fields.end(),
                                    [&](const FieldRow& f) { return f.name == key; });
    // Keys the table does not name are ignored.
    if (field == table.fields.end()) continue;
    const auto index = static_cast<size_t>(field - table.fields.begin());
    // A second occurrence of a known key fails even when both values are identical.
    if (filled[index]) {
      return std::unexpected(QueryError{{}, fmt::format("duplicate field `{}`", field->name)});
    }
    auto converted = convert_query_value(*field, std::move(value));
    // A conversion error takes the offending key as its path, printing for example "count: invalid
    // digit found in string".
    if (!converted) return std::unexpected(QueryError{key, std::move(converted.error())});
    out[index] = std::move(*converted);
    filled[index] = true;
  }
  // Required fields are checked only after every pair is read, so the first missing one in table
  // order is reported.
  for (size_t i = 0; i < table.fields.size(); ++i) {
    if (table.fields[i].required && !filled[i]) {
      return std::unexpected(
          QueryError{{}, fmt::format("missing field `{}`", table.fields[i].name)});
    }
  }
  return {};
}

std::expected<void, JsonError> read_json_fields(std::string_view text, const FieldTable& table,
                                                std::span<FieldValue> out) {
  JsonReader reader(text);
  // A read error is returned as-is; otherwise finish decides the outcome.
  if (auto ok = reader.read_record(table, out); !ok) return ok;
  return reader.finish();
}

InputRejection json_body_rejection(const JsonError& error) {
  // Malformed JSON gets 400, while well-formed JSON that does not fit the record gets 422.
  if (error.syntax()) {
    return {400, "Failed to parse the request body as JSON: " + json_error_fmt(error)};
  }
  return {422,
          "Failed to deserialize the JSON body into the target type: " + json_error_fmt(error)};
}

InputRejection query_rejection(const QueryError& error) {
  return {400, "Failed to deserialize query string: " + query_error_fmt(error)};
}

}  // namespace kzr::node::rpc
