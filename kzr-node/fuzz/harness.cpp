/*
 * Runs arbitrary text through the HTTP API's input readers and checks what comes back.
 * `fuzz_http_input` strips the selector byte and dispatches to `body<T>` or `query<T>`. A body
 * reader must either refuse with status 400 or 422, the matching prefix and a position inside the
 * text, or accept a record that reads back equal from its own JSON form. A query reader must
 * accept or refuse with 400 and its prefix. Every check goes through `require`, which aborts so
 * the engine records the input.
 */
#include "harness.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kzr/node/rpc/inputs.h"

namespace kzr::node::fuzz {
namespace {

using nlohmann::json;
using namespace kzr::node::rpc;

// A broken invariant is a finding: report it and end the process so the engine records it.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Every text the reader hands out must be UTF-8: the strict writer throws otherwise.
std::string strict_dump(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    require(false, "an accepted text is not UTF-8");
  }
  // This return only completes the function; `require(false)` above aborts before it is reached.
  return {};
}

template <typename T>
void put_optional(json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

json json_form(const SubmitTx& v) { return {{"hex", v.hex}}; }
json json_form(const Submit& v) { return {{"job_id", v.job_id}, {"nonce", v.nonce}}; }
json json_form(const PeerAddr& v) { return {{"addr", v.addr}}; }
json json_form(const PeerId& v) { return {{"id", v.id}}; }
json json_form(const MineStart& v) {
  json out = {{"address", v.address}};
  put_optional(out, "threads", v.threads);
  put_optional(out, "duty_percent", v.duty_percent);
  put_optional(out, "mode", v.mode);
  put_optional(out, "max_temp_c", v.max_temp_c);
  return out;
}

// What survives a trip through JSON text: an infinite float is written as null.
template <typename T>
T comparable(T record) {
  if constexpr (std::is_same_v<T, MineStart>) {
    if (record.max_temp_c && !std::isfinite(*record.max_temp_c)) record.max_temp_c.reset();
  }
  return record;
}

// The position that ends every body fault lies inside the text.
void check_position(std::string_view message, std::string_view text) {
  // `rfind` takes the last " at line ", so text earlier in the message that quotes the same phrase
  // does not confuse the parse; 9 and 8 below are the lengths of " at line " and " column ".
  const size_t at = message.rfind(" at line ");
  require(at != std::string_view::npos, "a body fault without its position");
  const std::string_view position = message.substr(at + 9);
  const size_t space = position.find(" column ");
  require(space != std::string_view::npos, "a body fault without its column");
  size_t line = 0;
  size_t column = 0;
  const auto [line_end, line_ec] = std::from_chars(position.data(), position.data() + space, line);
  const std::string_view column_text = position.substr(space + 8);
  const auto [column_end, column_ec] =
      std::from_chars(column_text.data(), column_text.data() + column_text.size(), column);
  // Each number must fill its whole span, so any stray character after the digits, such as a
  // trailing period after the column, fails these checks.
  require(line_ec == std::errc{} && line_end == position.data() + space, "a malformed line");
  require(column_ec == std::errc{} && column_end == column_text.data() + column_text.size(),
          "a malformed column");
  // The line count is the newlines plus one, so a text with no newline has one line; a column is
  // bounded only by the whole text's length, and column 0 passes.
  const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  require(line >= 1 && line <= lines, "a line outside the text");
  require(column <= text.size(), "a column outside the text");
}

template <typename T>
void body(std::string_view text) {
  const auto record = read_json_input<T>(text);
  if (!record) {
    const InputRejection rejection = json_body_rejection(record.error());
    require(rejection.status == 400 || rejection.status == 422,
            "a body refused with another status");
    require(rejection.text.starts_with(rejection.status == 400
                                           ? "Failed to parse the request body as JSON: "
                                           : "Failed to deserialize the JSON body into the target "
                                             "type: "),
            "a body refusal without its prefix");
    check_position(rejection.text, text);
    return;
  }
  // Dumping the accepted record is also what checks its texts are UTF-8, since `strict_dump`
  // aborts when the writer throws.
  const std::string again = strict_dump(json_form(*record));
  const auto reread = read_json_input<T>(again);
  require(reread.has_value(), "a record's own JSON form is refused");
  require(comparable(*reread) == comparable(*record), "a record reads back differently");
}

template <typename T>
void query(std::string_view text) {
  const auto record = read_query_input<T>(text);
  // An accepted query is not read back; only refusals are checked.
  if (record) return;
  const InputRejection rejection = query_rejection(record.error());
  require(rejection.status == 400, "a query refused with another status");
  // 36 is the length of this prefix, so the refusal must carry some text after it.
  require(rejection.text.starts_with("Failed to deserialize query string: ") &&
              rejection.text.size() > 36,
          "a query refusal without its prefix or text");
}

}  // namespace

void fuzz_http_input(std::span<const uint8_t> data) {
  if (data.empty()) return;
  // The selector byte is not part of the text; a one-byte input gives an empty text.
  const std::string_view text(reinterpret_cast<const char*>(data.data() + 1), data.size() - 1);
  // Every selector whose remainder mod 9 is 8 reaches `default`, the `EventsQuery` reader.
  switch (data[0] % 9) {
    case 0:
      return body<SubmitTx>(text);
    case 1:
      return body<Submit>(text);
    case 2:
      return body<MineStart>(text);
    case 3:
      return body<PeerAddr>(text);
    case 4:
      return body<PeerId>(text);
    case 5:
      return query<BlocksQuery>(text);
    case 6:
      return query<EmissionQuery>(text);
    case 7:
      return query<TemplateQuery>(text);
    default:
      return query<EventsQuery>(text);
  }
}

}  // namespace kzr::node::fuzz
