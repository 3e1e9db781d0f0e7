// The HTTP API's input types: the JSON bodies of five POST routes and the queries of five GET
// routes, each a field table read by the node's JSON reader (json_reader.h) or by the query
// reader below, and the texts a client gets when its input does not fit.
//
// No type has defaults of its own: an optional field not given stays unset and the route
// decides. Keys are matched exactly (letter case counts); a key that names no field is ignored.
//
// Query strings are read as application/x-www-form-urlencoded data: pairs split on "&" (empty
// ones skipped), key and value split at the first "=" (none: an empty value), "+" read as a
// space, "%" and two hexadecimal digits decoded (any other "%" kept as written), then the bytes
// read as UTF-8 with U+FFFD for every malformed sequence. Pairs are taken in order: a key given
// twice is refused before its second value is looked at. A text field takes the value as it is
// (an empty value is an empty text, not an unset field); a u64 takes an optional "+" and decimal
// digits only, leading zeros allowed, up to 18446744073709551615.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kzr/node/json_reader.h"

namespace kzr::node::rpc {

// --- JSON bodies ---------------------------------------------------------------------------

// POST /api/tx
struct SubmitTx {
  std::string hex;

  static constexpr std::array<FieldRow, 1> kFields = {{{"hex", FieldKind::Text, true}}};
  static constexpr FieldTable kTable{"struct SubmitTx", "struct SubmitTx with 1 element", kFields};
  static SubmitTx from_fields(std::span<FieldValue> fields);
  friend bool operator==(const SubmitTx&, const SubmitTx&) = default;
};

// POST /api/mining/submit
struct Submit {
  uint64_t job_id = 0;
  uint64_t nonce = 0;

  static constexpr std::array<FieldRow, 2> kFields = {
      {{"job_id", FieldKind::U64, true}, {"nonce", FieldKind::U64, true}}};
  static constexpr FieldTable kTable{"struct Submit", "struct Submit with 2 elements", kFields};
  static Submit from_fields(std::span<FieldValue> fields);
  friend bool operator==(const Submit&, const Submit&) = default;
};

// POST /admin/mining/start
struct MineStart {
  std::string address;
  std::optional<size_t> threads;
  std::optional<uint8_t> duty_percent;
  std::optional<std::string> mode;
  std::optional<float> max_temp_c;

  static constexpr std::array<FieldRow, 5> kFields = {{{"address", FieldKind::Text, true},
                                                       {"threads", FieldKind::Usize, false},
                                                       {"duty_percent", FieldKind::U8, false},
                                                       {"mode", FieldKind::Text, false},
                                                       {"max_temp_c", FieldKind::F32, false}}};
  static constexpr FieldTable kTable{"struct MineStart", "struct MineStart with 5 elements",
                                     kFields};
  static MineStart from_fields(std::span<FieldValue> fields);
  friend bool operator==(const MineStart&, const MineStart&) = default;
};

// POST /admin/peers/connect
struct PeerAddr {
  std::string addr;

  static constexpr std::array<FieldRow, 1> kFields = {{{"addr", FieldKind::Text, true}}};
  static constexpr FieldTable kTable{"struct PeerAddr", "struct PeerAddr with 1 element", kFields};
  static PeerAddr from_fields(std::span<FieldValue> fields);
  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
};

// POST /admin/peers/disconnect; `id` is the peer table's numeric connection id.
struct PeerId {
  uint64_t id = 0;

  static constexpr std::array<FieldRow, 1> kFields = {{{"id", FieldKind::U64, true}}};
  static constexpr FieldTable kTable{"struct PeerId", "struct PeerId with 1 element", kFields};
  static PeerId from_fields(std::span<FieldValue> fields);
  friend bool operator==(const PeerId&, const PeerId&) = default;
};

// --- Queries -------------------------------------------------------------------------------

// GET /api/blocks and GET /api/difficulty
struct BlocksQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> before;

  static constexpr std::array<FieldRow, 2> kFields = {
      {{"limit", FieldKind::U64, false}, {"before", FieldKind::U64, false}}};
  static constexpr FieldTable kTable{"struct BlocksQuery", "struct BlocksQuery with 2 elements",
                                     kFields};
  static BlocksQuery from_fields(std::span<FieldValue> fields);
  friend bool operator==(const BlocksQuery&, const BlocksQuery&) = default;
};

// GET /api/emission
struct EmissionQuery {
  std::optional<uint64_t> points;

  static constexpr std::array<FieldRow, 1> kFields = {{{"points", FieldKind::U64, false}}};
  static constexpr FieldTable kTable{"struct EmissionQuery", "struct EmissionQuery with 1 element",
                                     kFields};
  static EmissionQuery from_fields(std::span<FieldValue> fields);
  friend bool operator==(const EmissionQuery&, const EmissionQuery&) = default;
};

// GET /api/mining/template
struct TemplateQuery {
  std::string address;

  static constexpr std::array<FieldRow, 1> kFields = {{{"address", FieldKind::Text, true}}};
  static constexpr FieldTable kTable{"struct TemplateQuery", "struct TemplateQuery with 1 element",
                                     kFields};
  static TemplateQuery from_fields(std::span<FieldValue> fields);
  friend bool operator==(const TemplateQuery&, const TemplateQuery&) = default;
};

// GET /admin/events
struct EventsQuery {
  std::optional<uint64_t> after;
  std::optional<uint64_t> limit;
  std::optional<std::string> kind;

  static constexpr std::array<FieldRow, 3> kFields = {{{"after", FieldKind::U64, false},
                                                       {"limit", FieldKind::U64, false},
                                                       {"kind", FieldKind::Text, false}}};
  static constexpr FieldTable kTable{"struct EventsQuery", "struct EventsQuery with 3 elements",
                                     kFields};
  static EventsQuery from_fields(std::span<FieldValue> fields);
  friend bool operator==(const EventsQuery&, const EventsQuery&) = default;
};

// --- Reading -------------------------------------------------------------------------------

// The decoded pairs of a query string, in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(
    std::string_view query);

// Why a query string does not fit its type: "{path}: {text}", without the path when the fault is
// about the query as a whole ("duplicate field `limit`", "missing field `address`").
struct QueryError {
  std::string path;
  std::string text;

  friend bool operator==(const QueryError&, const QueryError&) = default;
};

[[nodiscard]] std::string query_error_fmt(const QueryError& error);

// Fills the text and u64 fields of `table` from `query` (the target's text after "?"); one slot
// per field in `out`.
[[nodiscard]] std::expected<void, QueryError> read_query_fields(std::string_view query,
                                                                const FieldTable& table,
                                                                std::span<FieldValue> out);

// A whole JSON text as one record of `table`: the record, then only white space.
[[nodiscard]] std::expected<void, JsonError> read_json_fields(std::string_view text,
                                                              const FieldTable& table,
                                                              std::span<FieldValue> out);

template <typename T>
[[nodiscard]] std::expected<T, JsonError> read_json_input(std::string_view text) {
  std::array<FieldValue, T::kFields.size()> fields;
  if (auto ok = read_json_fields(text, T::kTable, fields); !ok) return std::unexpected(ok.error());
  return T::from_fields(fields);
}

template <typename T>
[[nodiscard]] std::expected<T, QueryError> read_query_input(std::string_view query) {
  std::array<FieldValue, T::kFields.size()> fields;
  if (auto ok = read_query_fields(query, T::kTable, fields); !ok) {
    return std::unexpected(ok.error());
  }
  return T::from_fields(fields);
}

// The refusal of a body that could not be read into its type: 400 with "Failed to parse the
// request body as JSON: " for a syntax fault, 422 with "Failed to deserialize the JSON body into
// the target type: " for a data fault, then the reader's message.
struct InputRejection {
  unsigned status;
  std::string text;

  friend bool operator==(const InputRejection&, const InputRejection&) = default;
};

[[nodiscard]] InputRejection json_body_rejection(const JsonError& error);
// 400 with "Failed to deserialize query string: " and the message.
[[nodiscard]] InputRejection query_rejection(const QueryError& error);

}  // namespace kzr::node::rpc
