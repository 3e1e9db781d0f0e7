/*
 * Reads JSON text held in text_ through a single cursor pos_, converting it straight into
 * caller-described records rather than building a document tree. read_value_head reads one scalar
 * into a small JsonValue, or consumes just the opening bracket of a container. The record readers
 * match an object's keys or an array's positions against a FieldTable, convert each value into a
 * FieldValue slot, and pass unknown members to skip_value. begin_list and next_element walk a list
 * one element at a time using the list_first_ stack, and finish checks that only whitespace
 * follows. All readers share pos_ and the nesting depth that enter checks against kMaxDepth.
 * Faults come back as JsonError values with a Syntax or Data category, a line and byte column
 * worked out from the cursor, and a key or index path set by the record readers.
 */
#include "kzr/node/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "kzr/core/utf8.h"

namespace kzr::node {

// One JSON value as read by read_value_head. Scalars are complete, but Sequence and Map only
// record that the opening bracket was consumed, so their contents are never stored. Only the
// member matching kind is meaningful; the others keep their defaults.
struct detail::JsonValue {
  // Unsigned holds any non-negative integer that fits in uint64_t, and Negative any negative
  // integer that fits in int64_t. Every other number, including out-of-range integers, is Float.
  enum class Kind : uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Sequence, Map };

  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_number = 0;
  // Holds the value itself rather than its magnitude, e.g. -5 for the literal "-5".
  int64_t negative_number = 0;
  double real = 0;
  // Decoded content of a String, with escapes already turned into UTF-8.
  std::string text{};
};

namespace {

using Value = detail::JsonValue;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any character that is not a hexadecimal digit, which read_hex_escape reports as
// an invalid escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes. The callers pass at most 0x10FFFF, since the
// largest surrogate pair yields 0x10000 + (0x3FF << 10) + 0x3FF. For example 0xE9 becomes 0xC3
// (0xC0 | 0xE9 >> 6) followed by 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The value of a number literal with a fraction or an exponent, or an integer beyond the integer
// ranges. A literal beyond the double range is infinite; one too small for it is zero.
double literal_to_double(std::string_view literal) {
  double value = 0;
  // When the result is out of range, from_chars leaves value unchanged, so the sign and direction
  // are worked out by hand below.
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc::result_out_of_range) return value;

  // Out of range: the decimal exponent of the leading significant digit says which way.
  const bool negative = literal.starts_with('-');
  size_t i = negative ? 1 : 0;
  int64_t int_digits = 0;
  bool significant = false;
  // Counts integer digits from the first non-zero one, so "000123" counts 3 and "0" counts 0.
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    significant = significant || literal[i] != '0';
    if (significant) ++int_digits;
  }
  int64_t leading_fraction_zeros = 0;
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
      // Counts zeros right after the point that come before any significant digit, e.g. 2 for
      // "0.005".
      if (!significant && literal[i] == '0') ++leading_fraction_zeros;
      significant = significant || literal[i] != '0';
    }
  }
  int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    const bool exponent_negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      // Capping at a billion keeps exponent * 10 from overflowing int64_t for exponents with many
      // digits, while staying far beyond any double exponent.
      exponent = std::min<int64_t>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
    }
    if (exponent_negative) exponent = -exponent;
  }
  // Worked examples: "1e400" has 1 integer digit and exponent 400, so magnitude is 401 and the
  // result is infinity. "0.001e-400" has 2 leading fraction zeros, so magnitude is -402 and the
  // result is zero. "123e-500" gives 3 - 500 = -497, so zero.
  const int64_t magnitude =
      int_digits > 0 ? int_digits + exponent : exponent - leading_fraction_zeros;
  const double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

// The nearest float; a magnitude that rounds beyond the float range is infinite.
float to_f32(double value) {
  // Halfway between the largest float and 2^128: from here on, rounding to nearest overflows.
  constexpr double kOverflow = 0x1.ffffffp127;
  // NaN is passed through as a float quiet NaN rather than converted.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // A magnitude at or above kOverflow would round past the largest float, so it becomes infinity
  // explicitly rather than through the conversion. Anything smaller, such as the largest float
  // itself, converts by rounding to nearest.
  if (std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

std::string describe_json_string(std::string_view text) {
  std::string out = "string \"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The C1 control characters U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Formats a double for messages in plain positional notation, with a trailing ".0" for whole
// numbers; NaN and the infinities get fixed names.
std::string describe_json_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back, then written out without an exponent.
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  // With no precision given, to_chars writes the shortest form that reads back to the same double,
  // e.g. "1.5e+02" for 150.
  const std::string_view scientific(buffer.data(), result.ptr);
  const size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  // The exponent text looks like "+02" or "-03". from_chars rejects a leading '+', so that sign is
  // skipped, while '-' is parsed.
  std::from_chars(exponent_text.data() + (exponent_text.starts_with('+') ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  std::string out;
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // Example: "1.5e+02" gives digits "15" and exponent 2. int_length is 3, so the digits are padded
  // to "150" and ".0" is appended. "1.25e+00" has int_length 1 and splits into "1.25".
  if (exponent >= 0) {
    const auto int_length = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_length) {
      out += digits;
      out.append(int_length - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_length);
      out.push_back('.');
      out += digits.substr(int_length);
    }
  } else {
    // Example: "2.5e-03" gives "0.", then 3 - 1 = 2 zeros, then "25", i.e. "0.0025".
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Names the kind and, for scalars, the value, for use in "invalid type" and "invalid value"
// messages. Containers are named only by kind, since their contents were never read.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      // fmt writes bool as true or false, giving e.g. boolean `true`.
      return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_number);
    case Value::Kind::Negative:
      return fmt::format("integer `{}`", value.negative_number);
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", describe_json_float(value.real));
    case Value::Kind::String:
      return describe_json_string(value.text);
    case Value::Kind::Sequence:
      return "sequence";
    case Value::Kind::Map:
      return "map";
  }
  // Reached only for a kind value outside the enumerators.
  return "value";
}

// Message for a value of the wrong JSON kind, e.g. "invalid type: integer `5`, expected a string".
std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

}  // namespace

// Fixed message for each syntax fault; the fallback covers values outside the enumeration.
std::string_view json_syntax_text(JsonSyntax syntax) {
  switch (syntax) {
    case JsonSyntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case JsonSyntax::TrailingCharacters:
      return "trailing characters";
    case JsonSyntax::TrailingComma:
      return "trailing comma";
    case JsonSyntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case JsonSyntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonSyntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case JsonSyntax::ExpectedValue:
      return "expected value";
    case JsonSyntax::ExpectedColon:
      return "expected `:`";
    case JsonSyntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonSyntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonSyntax::KeyMustBeAString:
      return "key must be a string";
    case JsonSyntax::InvalidEscape:
      return "invalid escape";
    case JsonSyntax::InvalidNumber:
      return "invalid number";
    case JsonSyntax::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntax::LoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case JsonSyntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case JsonSyntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// When set, the path names the member key or "[i]" index whose value failed, and it is put before
// the message.
std::string json_error_fmt(const JsonError& error) {
  if (error.path.empty()) {
    return fmt::format("{} at line {} column {}", error.text, error.line, error.column);
  }
  return fmt::format("{}: {} at line {} column {}", error.path, error.text, error.line,
                     error.column);
}

// Supplies the "expected" half of data error messages for a field. U64 and Usize share the full
// uint64_t range in read_field but are named separately here.
std::string_view field_kind_expected(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "a string";
    case FieldKind::U64:
      return "u64";
    case FieldKind::Usize:
      return "usize";
    case FieldKind::U32:
      return "u32";
    case FieldKind::U8:
      return "u8";
    case FieldKind::F32:
      return "f32";
  }
  return "a value";
}

// --- Positions and faults ------------------------------------------------------------------

JsonError JsonReader::error_at(JsonError::Category category, std::string text, size_t pos) const {
  // Clamping lets syntax_peeked pass pos_ + 1 even when the cursor is at the end of the text.
  pos = std::min(pos, text_.size());
  const std::string_view before = text_.substr(0, pos);
  const size_t line_start = before.rfind('\n');
  JsonError error{.category = category, .path = {}, .text = std::move(text)};
  error.line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  error.column = line_start == std::string_view::npos ? pos : pos - line_start - 1;
  return error;
}

JsonError JsonReader::syntax_peeked(JsonSyntax syntax) const {
  // Used when the offending character was only peeked, not consumed. Adding one points the report
  // at that character, the same way syntax_here does once it has been consumed.
  return error_at(JsonError::Category::Syntax, std::string(json_syntax_text(syntax)), pos_ + 1);
}

JsonError JsonReader::syntax_here(JsonSyntax syntax) const {
  return error_at(JsonError::Category::Syntax, std::string(json_syntax_text(syntax)), pos_);
}

// Data errors concern well-formed JSON of the wrong kind or range, and point just after the value
// that was read.
JsonError JsonReader::data_here(std::string text) const {
  return error_at(JsonError::Category::Data, std::move(text), pos_);
}

// Only the four JSON whitespace characters are skipped; anything else stays for the caller to
// inspect.
void JsonReader::skip_white_space() {
  while (!at_end()) {
    const char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Counts the nesting of arrays and objects entered, and each normal close calls leave(). Opening
// one level more than kMaxDepth fails, which bounds the recursion of skip_value.
std::expected<void, JsonError> JsonReader::enter() {
  if (++depth_ > kMaxDepth) return std::unexpected(syntax_here(JsonSyntax::RecursionLimitExceeded));
  return {};
}

// --- Values --------------------------------------------------------------------------------

std::expected<Value, JsonError> JsonReader::read_value_head() {
  // Null, booleans, strings and numbers are read entirely. For '[' and '{' only the bracket is
  // consumed, and the caller decides how to read or report the rest.
  skip_white_space();
  if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingValue));
  Value value;
  switch (peek()) {
    case 'n':
      ++pos_;
      // The first letter was already matched, so only the rest is checked: "nul" at the end fails
      // with EOF, and "nil" fails with expected value.
      if (auto ok = read_literal("ull"); !ok) return std::unexpected(std::move(ok.error()));
      return value;
    case 't':
    case 'f': {
      const bool truth = peek() == 't';
      ++pos_;
      if (auto ok = read_literal(truth ? "rue" : "alse"); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      value.kind = Value::Kind::Boolean;
      value.boolean = truth;
      return value;
    }
    case '"':
      ++pos_;
      value.kind = Value::Kind::String;
      if (auto ok = read_string_body(&value.text); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      return value;
    case '[':
      ++pos_;
      value.kind = Value::Kind::Sequence;
      return value;
    case '{':
      ++pos_;
      value.kind = Value::Kind::Map;
      return value;
    default:
      // A number starts with '-' or a digit; anything else, such as '}' or a letter, is not a
      // value.
      if (peek() == '-' || is_digit(peek())) return read_number();
      return std::unexpected(syntax_peeked(JsonSyntax::ExpectedValue));
  }
}

// Each character is consumed before it is compared, so errors point just past the mismatch.
std::expected<void, JsonError> JsonReader::read_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return std::unexpected(syntax_here(JsonSyntax::EofWhileParsingValue));
    if (text_[pos_++] != expected) return std::unexpected(syntax_here(JsonSyntax::ExpectedValue));
  }
  return {};
}

// Checks the JSON number grammar: an optional '-', then "0" or a run of digits not led by zero,
// then an optional fraction and an optional exponent, each needing at least one digit. It then
// picks a kind. An integer with no fraction or exponent becomes Unsigned or Negative when it fits;
// everything else becomes Float.
std::expected<Value, JsonError> JsonReader::read_number() {
  const size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (at_end()) return std::unexpected(syntax_here(JsonSyntax::InvalidNumber));
  // A leading zero may not be followed by more digits, so "01" fails while "0.1" and "0e5" pass.
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek()))
      return std::unexpected(syntax_peeked(JsonSyntax::InvalidNumber));
  } else if (is_digit(peek())) {
    while (!at_end() && is_digit(peek())) ++pos_;
  } else {
    // Here a '-' was followed by a non-digit. That character is consumed so the report points at
    // it, as in the peeked cases.
    ++pos_;
    return std::unexpected(syntax_here(JsonSyntax::InvalidNumber));
  }
  const size_t int_end = pos_;
  bool integer = true;
  if (!at_end() && peek() == '.') {
    ++pos_;
    if (at_end() || !is_digit(peek()))
      return std::unexpected(syntax_peeked(JsonSyntax::InvalidNumber));
    while (!at_end() && is_digit(peek())) ++pos_;
    integer = false;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end() || !is_digit(peek()))
      return std::unexpected(syntax_peeked(JsonSyntax::InvalidNumber));
    while (!at_end() && is_digit(peek())) ++pos_;
    integer = false;
  }
  // The whole literal, sign included, used for the Float case.
  const std::string_view literal = text_.substr(start, pos_ - start);

  Value value;
  if (integer) {
    const std::string_view digits =
        text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    uint64_t magnitude = 0;
    // For an integer, int_end equals pos_, so digits covers the whole unsigned part. A value above
    // 2^64 - 1 makes from_chars report out of range and falls through to Float, e.g.
    // 18446744073709551616 becomes about 1.8e19.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // 2^63 is the magnitude of the smallest int64_t. Negating it as an int64_t would overflow, so
    // it is special-cased below.
    constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;
    if (ec == std::errc{} && !negative) {
      value.kind = Value::Kind::Unsigned;
      value.unsigned_number = magnitude;
      return value;
    }
    // "-0" has no negative integer value: it is the float -0.0.
    if (ec == std::errc{} && magnitude != 0 && magnitude <= kNegativeLimit) {
      value.kind = Value::Kind::Negative;
      value.negative_number = magnitude == kNegativeLimit ? std::numeric_limits<int64_t>::min()
                                                          : -static_cast<int64_t>(magnitude);
      return value;
    }
  }
  // Reached for fractions, exponents, "-0" and out-of-range integers, e.g. "12.5e3" gives 12500.0.
  value.kind = Value::Kind::Float;
  value.real = literal_to_double(literal);
  return value;
}

std::expected<uint32_t, JsonError> JsonReader::read_hex_escape() {
  uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return std::unexpected(syntax_here(JsonSyntax::EofWhileParsingString));
    const int digit = hex_digit(text_[pos_++]);
    if (digit < 0) return std::unexpected(syntax_here(JsonSyntax::InvalidEscape));
    code = code * 16 + static_cast<uint32_t>(digit);
  }
  return code;
}

// The opening quote must already be consumed, and reading runs through the closing quote. Each
// unescaped run is copied with one append, and each escape is then decoded to UTF-8. With out null
// the text is only validated, as skip_value does.
std::expected<void, JsonError> JsonReader::read_string_body(std::string* out) {
  bool malformed_utf8 = false;
  for (;;) {
    const size_t segment = pos_;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"' || c == '\\') break;
      // Raw control characters below 0x20 are rejected. DEL and bytes from 0x80 up are not treated
      // as control characters here.
      if (c < 0x20) {
        ++pos_;
        return std::unexpected(syntax_here(JsonSyntax::ControlCharacterInString));
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      // For a byte of 0x80 or more, core::read_utf8 gives the length of the sequence at pos_ and
      // whether it is well formed. Its bytes are copied raw either way.
      const core::Utf8Sequence sequence = core::read_utf8(text_, pos_);
      // Like any other fault in the text, a malformed sequence is reported when the string ends.
      if (!sequence.well_formed) malformed_utf8 = true;
      pos_ += sequence.length;
    }
    if (out != nullptr) out->append(text_.substr(segment, pos_ - segment));
    // An unterminated string reports EOF, even if it also held malformed UTF-8.
    if (at_end()) return std::unexpected(syntax_here(JsonSyntax::EofWhileParsingString));
    if (peek() == '"') {
      ++pos_;
      // Reported after the closing quote, once the whole string has been read.
      if (malformed_utf8) return std::unexpected(syntax_here(JsonSyntax::InvalidUnicodeCodePoint));
      return {};
    }
    ++pos_;  // the backslash
    if (at_end()) return std::unexpected(syntax_here(JsonSyntax::EofWhileParsingString));
    const char escape = text_[pos_++];
    uint32_t code = 0;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        // These escapes stand for the character itself.
        code = static_cast<unsigned char>(escape);
        break;
      case 'b':
        code = '\b';
        break;
      case 'f':
        code = '\f';
        break;
      case 'n':
        code = '\n';
        break;
      case 'r':
        code = '\r';
        break;
      case 't':
        code = '\t';
        break;
      case 'u': {
        const auto first = read_hex_escape();
        if (!first) return std::unexpected(first.error());
        code = *first;
        // A trailing surrogate with no leading one before it is reported under the
        // LoneLeadingSurrogate kind.
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return std::unexpected(syntax_here(JsonSyntax::LoneLeadingSurrogate));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          // A leading surrogate must be followed by the escape of a trailing one.
          for (const char expected : {'\\', 'u'}) {
            if (at_end()) return std::unexpected(syntax_here(JsonSyntax::EofWhileParsingString));
            if (text_[pos_++] != expected) {
              return std::unexpected(syntax_here(JsonSyntax::LoneLeadingSurrogate));
            }
          }
          const auto second = read_hex_escape();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(syntax_here(JsonSyntax::LoneLeadingSurrogate));
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
        }
        break;
      }
      default:
        return std::unexpected(syntax_here(JsonSyntax::InvalidEscape));
    }
    if (out != nullptr) append_utf8(*out, code);
  }
}

// Reads and discards one value of any kind. It recurses into arrays and objects under the same
// depth limit as records, so the whole value is syntax-checked even when its contents are unused.
std::expected<void, JsonError> JsonReader::skip_value() {
  skip_white_space();
  if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingValue));
  switch (peek()) {
    case '"':
      ++pos_;
      return read_string_body(nullptr);
    // The element loop has no fixed count; next_array_element consumes the separators and the
    // closing bracket.
    case '[': {
      ++pos_;
      if (auto ok = enter(); !ok) return ok;
      for (bool first = true;; first = false) {
        const auto more = next_array_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto ok = skip_value(); !ok) return ok;
      }
      leave();
      return {};
    }
    case '{': {
      ++pos_;
      if (auto ok = enter(); !ok) return ok;
      for (bool first = true;; first = false) {
        const auto more = next_member(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // next_member returns true only with the cursor on a '"'.
        ++pos_;  // the key's opening quote
        if (auto ok = read_string_body(nullptr); !ok) return ok;
        skip_white_space();
        if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingObject));
        if (peek() != ':') return std::unexpected(syntax_peeked(JsonSyntax::ExpectedColon));
        ++pos_;
        if (auto ok = skip_value(); !ok) return ok;
      }
      leave();
      return {};
    }
    default: {
      // Only scalars reach here, since '"', '[' and '{' were handled above; the value read is
      // dropped.
      const auto value = read_value_head();
      if (!value) return std::unexpected(value.error());
      return {};
    }
  }
}

// Steps to the next array element after the opening bracket or a finished element. It returns
// false after consuming ']', and true with the cursor on the element's first character. Passing
// first skips the comma check, so "[]" ends at once, "[1 2]" fails with expected `,` or `]`, and
// "[1,]" fails with trailing comma.
std::expected<bool, JsonError> JsonReader::next_array_element(bool first) {
  skip_white_space();
  if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingList));
  if (peek() == ']') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (peek() != ',') return std::unexpected(syntax_peeked(JsonSyntax::ExpectedListCommaOrEnd));
    ++pos_;
    skip_white_space();
    // After a comma the text may not end, since an element must follow.
    if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingValue));
    if (peek() == ']') return std::unexpected(syntax_peeked(JsonSyntax::TrailingComma));
  }
  return true;
}

// Works like next_array_element for objects. It also requires the cursor to rest on the key's
// opening quote before returning true, so "{1:2}" fails with key must be a string.
std::expected<bool, JsonError> JsonReader::next_member(bool first) {
  skip_white_space();
  if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingObject));
  if (peek() == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (peek() != ',') return std::unexpected(syntax_peeked(JsonSyntax::ExpectedObjectCommaOrEnd));
    ++pos_;
    skip_white_space();
    if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingValue));
    if (peek() == '}') return std::unexpected(syntax_peeked(JsonSyntax::TrailingComma));
  }
  if (peek() != '"') return std::unexpected(syntax_peeked(JsonSyntax::KeyMustBeAString));
  return true;
}

// --- Records -------------------------------------------------------------------------------

std::expected<void, JsonError> JsonReader::read_field(const FieldRow& field, FieldValue& out) {
  // Reads one field's value into out, converting it to the field's kind. Syntax faults come from
  // the lower readers; a well-formed value of the wrong kind or range becomes a data error
  // pointing just after it.
  skip_white_space();
  if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingValue));
  // An optional field may be null, which is stored as std::monostate. A required field reading
  // null ends as "invalid type: null, expected ...".
  if (!field.required && peek() == 'n') {
    ++pos_;
    if (auto ok = read_literal("ull"); !ok) return ok;
    out = std::monostate{};
    return {};
  }
  auto value = read_value_head();
  if (!value) return std::unexpected(std::move(value.error()));
  const std::string_view expected = field_kind_expected(field.kind);
  // Used for a value of the right kind but out of range, whereas invalid_type is used for the
  // wrong kind.
  const auto invalid_value = [&](const Value& found) {
    return std::unexpected(
        data_here(fmt::format("invalid value: {}, expected {}", describe(found), expected)));
  };
  switch (field.kind) {
    case FieldKind::Text:
      if (value->kind != Value::Kind::String) break;
      out = std::move(value->text);
      return {};
    case FieldKind::U64:
    case FieldKind::Usize:
    case FieldKind::U32:
    case FieldKind::U8: {
      // A negative integer is a value error rather than a type error, e.g. -1 for a u8 field gives
      // "invalid value: integer `-1`, expected u8".
      if (value->kind == Value::Kind::Negative) return invalid_value(*value);
      if (value->kind != Value::Kind::Unsigned) break;
      // U8 allows up to 255 and U32 up to 4294967295, while U64 and Usize take any uint64_t. So
      // 300 fails for a U8 field but is stored for a U32 field.
      const uint64_t limit = field.kind == FieldKind::U8    ? std::numeric_limits<uint8_t>::max()
                             : field.kind == FieldKind::U32 ? std::numeric_limits<uint32_t>::max()
                                                            : std::numeric_limits<uint64_t>::max();
      if (value->unsigned_number > limit) return invalid_value(*value);
      out = value->unsigned_number;
      return {};
    }
    case FieldKind::F32:
      // Integers of any size are accepted as f32 through static_cast. Doubles go through to_f32,
      // so 1e39 becomes infinity.
      if (value->kind == Value::Kind::Unsigned) {
        out = static_cast<float>(value->unsigned_number);
      } else if (value->kind == Value::Kind::Negative) {
        out = static_cast<float>(value->negative_number);
      } else if (value->kind == Value::Kind::Float) {
        out = to_f32(value->real);
      } else {
        break;
      }
      return {};
  }
  // Every mismatched kind lands here, e.g. 1.5 for a u64 field gives "invalid type: floating point
  // `1.5`, expected u64". For a Sequence or Map, only the opening bracket has been consumed when
  // this error is returned.
  return std::unexpected(data_here(invalid_type(*value, expected)));
}

// Reads the members of an object whose '{' was consumed. Each key is matched exactly against the
// table's field names, and unknown keys are skipped. A repeated known field or a missing required
// field is a data error. out is indexed by field position, so it needs a slot for every field.
std::expected<void, JsonError> JsonReader::read_object_fields(const FieldTable& table,
                                                              std::span<FieldValue> out) {
  if (auto ok = enter(); !ok) return ok;
  // filled[i] records that field i has been seen, for the duplicate and missing checks.
  std::vector<bool> filled(table.fields.size(), false);
  std::string key;
  for (bool first = true;; first = false) {
    const auto more = next_member(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    ++pos_;  // the key's opening quote
    key.clear();
    if (auto ok = read_string_body(&key); !ok) return ok;
    const auto field = std::find_if(table.fields.begin(), table.fields.end(),
                                    [&](const FieldRow& f) { return f.name == key; });
    // Equals table.fields.size() when no field matches; it is used only after field has been
    // checked against end().
    const auto index = static_cast<size_t>(field - table.fields.begin());
    if (field != table.fields.end() && filled[index]) {
      // Reported just after the key's closing quote, before its value is read. Repeated unknown
      // keys are not checked.
      return std::unexpected(data_here(fmt::format("duplicate field `{}`", field->name)));
    }
    skip_white_space();
    if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingObject));
    if (peek() != ':') return std::unexpected(syntax_peeked(JsonSyntax::ExpectedColon));
    ++pos_;
    auto ok = field != table.fields.end() ? read_field(*field, out[index]) : skip_value();
    if (!ok) {
      // Sets the error's path to the member key.
      ok.error().path = key;
      return ok;
    }
    if (field != table.fields.end()) filled[index] = true;
  }
  leave();
  // Checked after the closing brace, so the error points past it and names the first missing field
  // in table order. Absent optional fields keep the default set by read_record.
  for (size_t i = 0; i < table.fields.size(); ++i) {
    if (table.fields[i].required && !filled[i]) {
      return std::unexpected(data_here(fmt::format("missing field `{}`", table.fields[i].name)));
    }
  }
  return {};
}

// Reads a record written as an array whose '[' was consumed. Element i fills field i, so every
// field needs its position, including optional ones, which may be null.
std::expected<void, JsonError> JsonReader::read_array_fields(const FieldTable& table,
                                                             std::span<FieldValue> out) {
  if (auto ok = enter(); !ok) return ok;
  for (size_t i = 0; i < table.fields.size(); ++i) {
    const auto more = next_array_element(i == 0);
    if (!more) return std::unexpected(more.error());
    // Too few elements: "[1]" for a three-field table gives "invalid length 1, expected " followed
    // by table.length_text.
    if (!*more) {
      return std::unexpected(
          data_here(fmt::format("invalid length {}, expected {}", i, table.length_text)));
    }
    if (auto ok = read_field(table.fields[i], out[i]); !ok) {
      ok.error().path = fmt::format("[{}]", i);
      return ok;
    }
  }
  // Every field is filled: only the closing bracket may follow.
  skip_white_space();
  if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingList));
  // With all fields read, "[1,2,]" for two fields fails with trailing comma and "[1,2,3]" fails
  // with trailing characters.
  if (peek() == ',') {
    ++pos_;
    skip_white_space();
    const bool closes = !at_end() && peek() == ']';
    return std::unexpected(
        syntax_peeked(closes ? JsonSyntax::TrailingComma : JsonSyntax::TrailingCharacters));
  }
  if (peek() != ']') return std::unexpected(syntax_peeked(JsonSyntax::TrailingCharacters));
  ++pos_;
  leave();
  return {};
}

// Reads one record in object or array form into out, whose slots are first reset to a default
// FieldValue. Any other value, such as 5, fails with "invalid type: integer `5`, expected "
// followed by table.type_name.
std::expected<void, JsonError> JsonReader::read_record(const FieldTable& table,
                                                       std::span<FieldValue> out) {
  std::fill(out.begin(), out.end(), FieldValue{});
  skip_white_space();
  if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingValue));
  if (peek() == '{') {
    ++pos_;
    return read_object_fields(table, out);
  }
  if (peek() == '[') {
    ++pos_;
    return read_array_fields(table, out);
  }
  const auto value = read_value_head();
  if (!value) return std::unexpected(value.error());
  return std::unexpected(data_here(invalid_type(*value, table.type_name)));
}

// Consumes the '[', enters one level and pushes a true flag meaning the first element is still
// ahead. Callers then call next_element until it returns false, reading one element each time it
// returns true. Nested lists push their own flags.
std::expected<void, JsonError> JsonReader::begin_list(std::string_view expected) {
  skip_white_space();
  if (at_end()) return std::unexpected(syntax_peeked(JsonSyntax::EofWhileParsingValue));
  if (peek() != '[') {
    const auto value = read_value_head();
    if (!value) return std::unexpected(value.error());
    return std::unexpected(data_here(invalid_type(*value, expected)));
  }
  ++pos_;
  if (auto ok = enter(); !ok) return ok;
  list_first_.push_back(true);
  return {};
}

std::expected<bool, JsonError> JsonReader::next_element() {
  // Must follow begin_list, since it reads the flag of the innermost open list.
  const auto more = next_array_element(list_first_.back());
  if (!more) return more;
  if (!*more) {
    // The list is closed, so its flag is dropped and the depth left; an enclosing list then
    // resumes with its own flag.
    list_first_.pop_back();
    leave();
    return false;
  }
  list_first_.back() = false;
  return true;
}

// Reads a string value; any other kind fails with a data error naming expected.
std::expected<std::string, JsonError> JsonReader::read_string(std::string_view expected) {
  auto value = read_value_head();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind != Value::Kind::String) {
    return std::unexpected(data_here(invalid_type(*value, expected)));
  }
  return std::move(value->text);
}

// Called after the top-level value: only whitespace may remain, so "{} x" fails with trailing
// characters.
std::expected<void, JsonError> JsonReader::finish() {
  skip_white_space();
  if (!at_end()) return std::unexpected(syntax_peeked(JsonSyntax::TrailingCharacters));
  return {};
}

}  // namespace kzr::node
