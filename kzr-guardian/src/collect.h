// Collecting one `Snapshot`: the node's routes, one request after another, and optionally the
// demo exchange's two administrative routes.
//
// Runs on a blocking-pool thread; owns its client and tokens and shares nothing. Never fails:
// a failed /api/status ends the collection with no error recorded (the engine then reports the
// node as unreachable); every later failure becomes one error text, in request order. Token files
// are read afresh on every collection, so a replaced token is used at the next cycle.
//
// What one collection can hold is bounded whatever the servers send: each route's body has a cap
// many times what a real node sends, each parsed reply at most `MAX_JSON_VALUES` values, and at
// most `EVENT_REQUEST_LIMIT` events are kept.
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

// The newest entries are what the event rules need; the log answers the oldest first, so past
// this many entries the request starts after the newest sequence number minus this.
inline constexpr uint64_t EVENT_REQUEST_LIMIT = 2000;

// Body caps per route. A node's status, supply and system answers are a few KiB, 120 difficulty
// entries about 20 KiB, an overview (peers, bans, 50 events) tens of KiB and 2000 events well
// under 4 MiB; the demo exchange's two answers get as much as the overview.
inline constexpr size_t STATUS_BODY_CAP = 64 * 1024;
inline constexpr size_t SUPPLY_BODY_CAP = 64 * 1024;
inline constexpr size_t DIFFICULTY_BODY_CAP = 256 * 1024;
inline constexpr size_t OVERVIEW_BODY_CAP = 1024 * 1024;
inline constexpr size_t EVENTS_BODY_CAP = 4 * 1024 * 1024;
inline constexpr size_t SYSTEM_BODY_CAP = 32 * 1024;
inline constexpr size_t EXCHANGE_BODY_CAP = 1024 * 1024;

// The token in the file: its UTF-8 text without a leading byte-order mark and without leading
// and trailing Unicode white space. No token when no path is given, when the file cannot be
// read, holds more than `MAX_TOKEN_FILE_BYTES`, is not UTF-8 or is blank, or when the token holds
// a control character (a header value must not carry a line break into the request).
[[nodiscard]] std::optional<std::string> read_token_file(
    const std::optional<std::filesystem::path>& path);

// GET `url` and read its body, at most `max_body_bytes` of it, as JSON. Transport and parse
// failures read "{url}: {description}"; a parsed answer outside 2xx reads "{url}: {detail}", the
// detail being the reply's "error" string or the word "error". The body is parsed before the
// status is looked at.
[[nodiscard]] std::expected<json, std::string> get_json(HttpClient& client, const std::string& url,
                                                        const std::optional<std::string>& token,
                                                        size_t max_body_bytes);

[[nodiscard]] Snapshot collect_snapshot(const Args& args, HttpClient& client,
                                        const UnixClock& clock);

// One cycle's collection with a fresh client of the default settings and the system clock.
[[nodiscard]] Snapshot collect_blocking_task(Args args);

}  // namespace kzr::guardian
