/*
 * Gathers one `Snapshot` in a fixed order: the node's public routes first, then its admin routes
 * when a token file yields a token, then the exchange's admin routes when both a URL and a token
 * are present. `get_json` turns each reply into parsed JSON or one error text, and `collect_into`
 * files either result into the snapshot, so errors accumulate in request order. The admin overview
 * is fetched before the events because `events_path` reads its sequence numbers to choose the
 * event request's window.
 */
#include "collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "utf8_text.h"

namespace kzr::guardian {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is allowed. Other bytes below 0x20 and DEL count as control characters, while bytes from
    // 0x80 up, as in UTF-8 characters, do not.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
  }
  return false;
}

// The request for the event log: the newest 2000 entries when the overview shows that the log
// has passed 2000 (its largest sequence number S), otherwise the log's oldest 2000.
std::string events_path(const std::optional<json>& overview) {
  uint64_t newest = 0;
  if (overview && overview->is_object()) {
    const auto events = overview->find("events");
    if (events != overview->end() && events->is_array()) {
      for (const auto& event : *events) {
        if (!event.is_object()) continue;
        const auto seq = event.find("seq");
        if (seq != event.end() && seq->is_number_unsigned()) {
          newest = std::max(newest, seq->get<uint64_t>());
        }
      }
    }
  }
  // With a largest seq of 5000 the request is after=3000&limit=2000. At 2000 or less, or with no
  // usable overview, only the limit is sent.
  if (newest > EVENT_REQUEST_LIMIT) {
    return fmt::format("/admin/events?after={}&limit={}", newest - EVENT_REQUEST_LIMIT,
                       EVENT_REQUEST_LIMIT);
  }
  return fmt::format("/admin/events?limit={}", EVENT_REQUEST_LIMIT);
}

// Stores a successful reply in `field`, or records the failure.
void collect_into(std::optional<json>& field, std::expected<json, std::string> reply,
                  Snapshot& snapshot) {
  if (reply) {
    field = std::move(*reply);
  } else {
    snapshot.errors.push_back(std::move(reply.error()));
  }
}

}  // namespace

std::optional<std::string> read_token_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return std::nullopt;
  // One byte more than the cap is requested, so a file of exactly the cap fits while any longer
  // file shows up as an over-long read.
  std::string text(MAX_TOKEN_FILE_BYTES + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file sets only eof and fail, so only a bad stream counts as a read failure; gcount
  // then gives the bytes actually read.
  if (file.bad()) return std::nullopt;
  const auto read = static_cast<size_t>(file.gcount());
  if (read > MAX_TOKEN_FILE_BYTES) return std::nullopt;
  text.resize(read);
  std::string_view content = text;
  if (content.starts_with(BYTE_ORDER_MARK)) content.remove_prefix(BYTE_ORDER_MARK.size());
  const auto token = trim_utf8(content);
  if (!token || token->empty() || has_control_character(*token)) return std::nullopt;
  return std::string(*token);
}

std::expected<json, std::string> get_json(HttpClient& client, const std::string& url,
                                          const std::optional<std::string>& token,
                                          size_t max_body_bytes) {
  auto reply = client.get(url, token, max_body_bytes);
  if (!reply) return std::unexpected(fmt::format("{}: {}", url, reply.error()));
  // A non-2xx reply whose body is not JSON is therefore reported with the parse failure, not with
  // its status.
  auto value = parse_json_text(reply->body);
  if (!value) return std::unexpected(fmt::format("{}: {}", url, value.error()));
  if (reply->status >= 200 && reply->status <= 299) return std::move(*value);
  std::string detail = "error";
  if (value->is_object()) {
    const auto error = value->find("error");
    if (error != value->end() && error->is_string()) detail = error->get<std::string>();
  }
  return std::unexpected(fmt::format("{}: {}", url, detail));
}

Snapshot collect_snapshot(const Args& args, HttpClient& client, const UnixClock& clock) {
  Snapshot snapshot;
  snapshot.time = clock();
  const std::string node = without_trailing_slashes(args.node);

  auto status = get_json(client, node + "/api/status", std::nullopt, STATUS_BODY_CAP);
  if (!status) return snapshot;
  snapshot.status = std::move(*status);
  collect_into(snapshot.supply,
               get_json(client, node + "/api/supply", std::nullopt, SUPPLY_BODY_CAP), snapshot);
  collect_into(
      snapshot.difficulty,
      get_json(client, node + "/api/difficulty?limit=120", std::nullopt, DIFFICULTY_BODY_CAP),
      snapshot);

  if (const auto token = read_token_file(args.admin_token_file)) {
    collect_into(snapshot.overview,
                 get_json(client, node + "/admin/overview", token, OVERVIEW_BODY_CAP), snapshot);
    // When the overview request failed, events_path receives an empty optional and asks for the
    // log's oldest entries.
    auto events = get_json(client, node + events_path(snapshot.overview), token, EVENTS_BODY_CAP);
    if (!events) {
      snapshot.errors.push_back(std::move(events.error()));
    } else if (events->is_object()) {
      const auto list = events->find("events");
      if (list != events->end() && list->is_array()) {
        // A node answers at most the entries asked for; more would only multiply findings.
        const auto kept = std::min<size_t>(list->size(), EVENT_REQUEST_LIMIT);
        snapshot.events.emplace(std::make_move_iterator(list->begin()),
                                std::make_move_iterator(list->begin() + kept));
      }
    }
    collect_into(snapshot.system, get_json(client, node + "/admin/system", token, SYSTEM_BODY_CAP),
                 snapshot);
  }

  // The exchange token file is read even without an exchange URL, but the exchange routes are
  // asked only when both are present.
  const auto exchange_token = read_token_file(args.exchange_token_file);
  if (args.exchange && exchange_token) {
    const std::string exchange = without_trailing_slashes(*args.exchange);
    collect_into(
        snapshot.exchange_overview,
        get_json(client, exchange + "/exchange/admin/overview", exchange_token, EXCHANGE_BODY_CAP),
        snapshot);
    collect_into(snapshot.reconciliation,
                 get_json(client, exchange + "/exchange/admin/reconciliation", exchange_token,
                          EXCHANGE_BODY_CAP),
                 snapshot);
  }
  return snapshot;
}

Snapshot collect_blocking_task(Args args) {
  // The client lives only for this call, so each cycle gets its own libcurl handle, and `args` is
  // a copy owned by the task.
  HttpClient client;
  return collect_snapshot(args, client, system_unix_seconds);
}

}  // namespace kzr::guardian
