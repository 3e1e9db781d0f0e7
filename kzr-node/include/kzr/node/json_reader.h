// The node's JSON input reader: one pull reader over the bytes of a JSON text that fills fixed
// records (the HTTP API's request bodies, the address-book files) field by field.
//
// A record is described by a field table (`FieldTable`): its type name ("struct Submit"), the
// text that names its element count ("struct Submit with 2 elements") and its fields in
// declaration order, each with a name, a kind and whether it is required. `read_record` fills the
// table from either form of the record:
//
//   - an object: members in any order, matched to fields by exact name; a member that names no
//     field is read over (checked, never built) and dropped; a field given twice is refused; after
//     the closing brace the first required field not given is reported missing; an optional
//     field given as null stays unset;
//   - an array of the field values in declaration order, optional fields included (null for an
//     unset one); too few values are refused with the element count, surplus ones are a syntax
//     fault ("trailing characters").
//
// Numbers: an integer literal within u64 is unsigned; a negative integer within i64 is a negative
// integer; every other number (fraction, exponent, out of range, "-0") is a floating-point value.
// Texts must be UTF-8; escapes are decoded and surrogate pairs joined. Type faults describe the
// value found: `string "a\"b"` (quotes, backslashes and control characters escaped), "integer
// `5`", "integer `-1`", "floating point `5.0`" (shortest digits that read back, no exponent),
// "boolean `true`", "null", "sequence", "map".
//
// Faults come in two categories: syntax (the text is not one well-formed JSON value: the caller
// answers 400) and data (well-formed, but not the record: 422). Each carries where the reader
// stopped, as a line (from 1) and a column (the bytes already read on that line): after the
// offending byte or value, after a key given twice, after the closing bracket of a record that
// lacks a field. A fault that arose while reading one member's value names that member (its key,
// or "[i]" for the i-th value of the array form).
//
// Nesting deeper than `kMaxDepth` arrays and objects, counted from the outermost value and also
// inside members that are being dropped, is the syntax fault "recursion limit exceeded": the
// reader never recurses deeper than that, whatever the input.
//
// A reader is a plain value over text it does not own; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kzr::node {

namespace detail {
struct JsonValue;  // one value as the reader found it
}

// Why a JSON text is not well-formed.
enum class JsonSyntax : uint8_t {
  EofWhileParsingValue,
  TrailingCharacters,
  TrailingComma,
  EofWhileParsingString,
  EofWhileParsingObject,
  EofWhileParsingList,
  ExpectedValue,
  ExpectedColon,
  ExpectedObjectCommaOrEnd,
  ExpectedListCommaOrEnd,
  KeyMustBeAString,
  InvalidEscape,
  InvalidNumber,
  ControlCharacterInString,
  LoneLeadingSurrogate,
  InvalidUnicodeCodePoint,
  RecursionLimitExceeded,
};

[[nodiscard]] std::string_view json_syntax_text(JsonSyntax syntax);

struct JsonError {
  enum class Category : uint8_t { Syntax, Data };

  Category category = Category::Syntax;
  std::string path;  // the member the fault arose in ("job_id", "[1]"); empty for the whole record
  std::string text;  // "invalid type: null, expected u64", "trailing characters", ...
  size_t line = 1;
  size_t column = 0;

  [[nodiscard]] bool syntax() const { return category == Category::Syntax; }
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// "{path}: {text} at line {line} column {column}", without the path when there is none.
[[nodiscard]] std::string json_error_fmt(const JsonError& error);

// What a field holds; the word after "expected" in its type faults.
enum class FieldKind : uint8_t {
  Text,   // "a string"
  U64,    // "u64"
  Usize,  // "usize": a machine word, 64 bits here
  U32,    // "u32"
  U8,     // "u8"
  F32,    // "f32": any number, to the nearest float; beyond the float range infinite
};

[[nodiscard]] std::string_view field_kind_expected(FieldKind kind);

struct FieldRow {
  std::string_view name;
  FieldKind kind;
  bool required;
};

struct FieldTable {
  std::string_view type_name;    // "struct Submit"
  std::string_view length_text;  // "struct Submit with 2 elements"
  std::span<const FieldRow> fields;
};

// One filled field: unset (an optional field not given or given as null), a text, an integer
// (every integer kind, within its range) or a float.
using FieldValue = std::variant<std::monostate, std::string, uint64_t, float>;

class JsonReader {
 public:
  static constexpr size_t kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Reads one record of `table` into `out`, one slot per field (`out.size()` must equal the field
  // count). A value of another kind fails with "invalid type: {found}, expected {type name}".
  [[nodiscard]] std::expected<void, JsonError> read_record(const FieldTable& table,
                                                           std::span<FieldValue> out);

  // Opens a list; a value of another kind fails with "invalid type: {found}, expected
  // {expected}".
  [[nodiscard]] std::expected<void, JsonError> begin_list(std::string_view expected);
  // In the innermost open list: true when one more element follows (read it next), false once
  // the list has ended.
  [[nodiscard]] std::expected<bool, JsonError> next_element();
  // A string value; another kind fails with "invalid type: {found}, expected {expected}".
  [[nodiscard]] std::expected<std::string, JsonError> read_string(std::string_view expected);

  // Only white space may follow the value read ("trailing characters" otherwise).
  [[nodiscard]] std::expected<void, JsonError> finish();

 private:
  using Value = detail::JsonValue;

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void skip_white_space();

  [[nodiscard]] JsonError error_at(JsonError::Category category, std::string text,
                                   size_t pos) const;
  // A syntax fault at the byte the reader is looking at: the position counts that byte.
  [[nodiscard]] JsonError syntax_peeked(JsonSyntax syntax) const;
  // A syntax fault after what the reader has consumed.
  [[nodiscard]] JsonError syntax_here(JsonSyntax syntax) const;
  [[nodiscard]] JsonError data_here(std::string text) const;

  [[nodiscard]] std::expected<void, JsonError> enter();
  void leave() { --depth_; }

  // Reads the next value whole when it is a scalar; of an array or object only its opening byte.
  [[nodiscard]] std::expected<Value, JsonError> read_value_head();
  [[nodiscard]] std::expected<void, JsonError> read_literal(std::string_view rest);
  [[nodiscard]] std::expected<Value, JsonError> read_number();
  // After the opening quote; appends the decoded text to `out` when given.
  [[nodiscard]] std::expected<void, JsonError> read_string_body(std::string* out);
  [[nodiscard]] std::expected<uint32_t, JsonError> read_hex_escape();
  [[nodiscard]] std::expected<void, JsonError> skip_value();
  [[nodiscard]] std::expected<void, JsonError> read_field(const FieldRow& field, FieldValue& out);
  [[nodiscard]] std::expected<void, JsonError> read_object_fields(const FieldTable& table,
                                                                  std::span<FieldValue> out);
  [[nodiscard]] std::expected<void, JsonError> read_array_fields(const FieldTable& table,
                                                                 std::span<FieldValue> out);
  // Between two members of an object: true at the next key's opening quote, false after "}".
  [[nodiscard]] std::expected<bool, JsonError> next_member(bool first);
  // Between two elements of an array: true at the next element, false after "]".
  [[nodiscard]] std::expected<bool, JsonError> next_array_element(bool first);

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::vector<bool> list_first_;  // per list open through `begin_list`: no element read yet
};

}  // namespace kzr::node
