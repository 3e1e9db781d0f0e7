// GET /api/events/stream: web pages follow connected blocks, accepted transactions and
// reorganisations live, as server-sent events.
//
// The stream subscribes to the event log when the handler runs (nothing pushed before is sent)
// and forwards only the kinds in `kStreamKinds`, each as
//
//   event: {kind}\n
//   data: {the entry's event-stream text, records.h}\n
//   \n
//
// A subscriber that fell behind the log's channel skips what it lost silently (gaps show as
// jumps in `seq`); when the event log is gone the stream ends. When `keep_alive` (15 s) passes
// without a send, the comment ":\n\n" is sent; every send restarts that wait. HEAD answers the
// stream's headers and subscribes to nothing.
//
// The body is written by the server (serve.h) in chunked transfer coding, one chunk per event or
// comment. The server ends the stream when its client stops taking what was sent (nothing
// acknowledged for the write timeout while bytes wait), when a newer local stream needs its place
// in the stream budget, and at shutdown (with the last chunk). The stream owns only its
// `Subscriber`, never the node: a client that reads slowly costs the node nothing, since the
// channel drops the oldest events for it instead of queueing.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "kzr/node/events.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

inline constexpr std::chrono::seconds kSseKeepAlive{15};
inline constexpr std::array<std::string_view, 3> kStreamKinds = {"block_connected", "tx_accepted",
                                                                 "reorg"};

struct EventStreamSettings {
  std::chrono::steady_clock::duration keep_alive = kSseKeepAlive;
};

// One step of the stream for the next item of its subscription.
struct EventStreamSkip {
  friend bool operator==(const EventStreamSkip&, const EventStreamSkip&) = default;
};
struct EventStreamEnd {
  friend bool operator==(const EventStreamEnd&, const EventStreamEnd&) = default;
};
using EventStreamStep = std::variant<std::string, EventStreamSkip, EventStreamEnd>;

// The server-sent event of a forwarded entry; a skip for other kinds and lag notices; the end
// when the channel is closed.
[[nodiscard]] EventStreamStep event_stream_item(const EventReceive& item);

// The answer of GET (and HEAD) /api/events/stream on `events`.
[[nodiscard]] HttpResponse handle_event_stream(EventLog& events, const HttpRequest& request,
                                               EventStreamSettings settings = {});

// The route GET /api/events/stream; `events_of` names the event log of the handler's node.
[[nodiscard]] Route event_stream_route(std::function<EventLog&(const ApiContext&)> events_of,
                                       EventStreamSettings settings = {});

}  // namespace kzr::node::rpc
