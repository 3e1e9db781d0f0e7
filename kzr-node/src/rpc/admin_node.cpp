/*
 * Serves the admin endpoints for the event log, full chain verification, shutdown and the system
 * snapshot. Each handler first reads the client address (and any query) and answers their errors
 * as they come, then runs admin_refusal before it touches node state. Chain verification and the
 * system snapshot run on the node's blocking pool through run_blocking or respond_blocking, so the
 * coroutine only waits for them.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "admin_access.h"
#include "kzr/consensus/error.h"
#include "kzr/node/blocking.h"
#include "kzr/node/node.h"
#include "kzr/node/rpc/admin_routes.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/extract_input.h"
#include "kzr/node/rpc/records.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/system_snapshot.h"
#include "kzr/storage/error.h"
#include "kzr/storage/verify.h"

namespace kzr::node::rpc {
namespace {

using nlohmann::json;

// There are three shapes, and each carries millis. A store error gives ok false with a reason. A
// verified chain gives ok true with the height reached. A consensus failure gives ok false with
// the failing height and its reason.
json verification_answer(const std::expected<storage::VerifyOutcome, storage::StoreError>& result,
                         uint64_t millis) {
  if (!result) {
    return {
        {"millis", millis}, {"ok", false}, {"reason", storage::store_error_fmt(result.error())}};
  }
  if (result->kind == storage::VerifyOutcome::Kind::Verified) {
    return {{"millis", millis}, {"ok", true}, {"verified_height", result->height}};
  }
  return {{"failed_height", result->height},
          {"millis", millis},
          {"ok", false},
          {"reason", consensus::fmt_consensus_error(result->error)}};
}

}  // namespace

asio::awaitable<HttpResponse> handle_admin_events(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  // A malformed query is answered here, before the access check runs.
  auto query = query_string<EventsQuery>(request);
  if (!query) co_return std::move(query.error());
  Node& node = *context.node;
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);

  const uint64_t after = query->after.value_or(0);
  // Without a limit the default is used, and any larger limit is cut to kEventsLimitMax.
  const uint64_t limit = std::min(query->limit.value_or(kEventsLimitDefault), kEventsLimitMax);
  std::optional<std::string_view> kind;
  // The view points into the parsed query, which outlives the list call below.
  if (query->kind) kind = *query->kind;
  const auto entries = node.events.list(after, static_cast<size_t>(limit), kind);
  co_return json_response({{"events", event_entries_json(entries)}});
}

asio::awaitable<HttpResponse> handle_admin_verify_chain(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);
  const std::shared_ptr<Node> node = std::move(context.node);

  // The task holds the store itself: the replay runs to its end even if this request is dropped.
  const std::shared_ptr<const storage::ChainStore> store = node->chain;
  // Timing starts before the job is queued, so millis includes any wait for a free pool thread.
  const auto started = std::chrono::steady_clock::now();
  auto job = [store] { return storage::verify_chain(*store); };
  auto result = co_await run_blocking(*node->runtime.blocking, std::move(job));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // This failure is of the blocking job itself and becomes a 500; verification failures go into
  // the answer below instead.
  if (!result) co_return api_error(500, join_error_fmt(result.error()));

  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  json answer = verification_answer(*result, static_cast<uint64_t>(millis));
  // The same answer goes into the event twice: as text in the message and as the event's data.
  node->events.push("info", "chain_verified", "full chain verification: " + json_text(answer),
                    answer);
  co_return json_response(answer);
}

asio::awaitable<HttpResponse> handle_admin_shutdown(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  Node& node = *context.node;
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);

  // The event goes in before notify, so it is already in the log before anything reacts to the
  // notification.
  node.events.push("info", "shutdown", "shutdown requested via admin API", json::object());
  node.shutdown.notify();
  // The server stops once it sees the notification; closing here does not depend on whether it
  // has seen it by the time this answer is written.
  HttpResponse response = json_response({{"ok", true}});
  response.close = true;
  co_return response;
}

asio::awaitable<HttpResponse> handle_admin_system(ApiContext context, HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  Node& node = *context.node;
  if (auto refused = admin_refusal(context, request, *client)) co_return std::move(*refused);

  // Only the system source is captured, and the snapshot is taken and serialised on the blocking
  // pool.
  auto job = [source = context.state->system] { return json_response(system_snapshot(source)); };
  co_return co_await respond_blocking(*node.runtime.blocking, std::move(job));
}

}  // namespace kzr::node::rpc
