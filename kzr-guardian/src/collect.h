// Collecting one `Snapshot`: the node's routes, one request after another, and optionally the
// demo exchange's two administrative routes.
//
// Runs on a blocking-pool thread; owns its client and tokens and shares nothing. Never fails:
// a failed /api/status ends the collection with no error recorded (the engine then reports the
// node as unreachable); every later failure becomes one error text, in request order. Token files
// are read afresh on every collection, so a replaced token is used at the next cycle.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "args.h"
#include "clock.h"
#include "http_client.h"
#include "json_text.h"
#include "snapshot.h"

namespace kzr::guardian {

inline constexpr size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;

// The token in the file: its UTF-8 text without leading and trailing Unicode white space. No
// token when no path is given, when the file cannot be read, holds more than
// `MAX_TOKEN_FILE_BYTES`, is not UTF-8 or is blank, or when the token holds a control character
// (a header value must not carry a line break into the request).
[[nodiscard]] std::optional<std::string> read_token_file(
    const std::optional<std::filesystem::path>& path);

// GET `url` and read its body as JSON. Transport and parse failures read "{url}: {description}";
// a parsed answer outside 2xx reads "{url}: {detail}", the detail being the reply's "error"
// string or the word "error". The body is parsed before the status is looked at.
[[nodiscard]] std::expected<json, std::string> get_json(HttpClient& client, const std::string& url,
                                                        const std::optional<std::string>& token);

[[nodiscard]] Snapshot collect_snapshot(const Args& args, HttpClient& client,
                                        const UnixClock& clock);

// One cycle's collection with a fresh client of the default settings and the system clock.
[[nodiscard]] Snapshot collect_blocking_task(Args args);

}  // namespace kzr::guardian
