#include "kzr/node/rpc/event_stream.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "kzr/node/rpc/records.h"

namespace kzr::node::rpc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeepAliveComment = ":\n\n";

class EventStreamSource final : public StreamSource {
 public:
  EventStreamSource(std::optional<Subscriber> subscriber, Clock::duration keep_alive)
      : subscriber_(std::move(subscriber)), keep_alive_(keep_alive) {}

  // Called by the server once the previous piece is written, so the keep-alive wait starts here.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!subscriber_) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(Clock::now() + keep_alive_);
    for (;;) {
      if (!pending_) co_await (receive() || timer.async_wait(asio::use_awaitable));
      // A receive that completed together with the timer still leaves its item here.
      if (!pending_) co_return std::string(kKeepAliveComment);
      const EventReceive item = std::move(*pending_);
      pending_.reset();
      EventStreamStep step = event_stream_item(item);
      if (auto* text = std::get_if<std::string>(&step)) co_return std::move(*text);
      if (std::holds_alternative<EventStreamEnd>(step)) {
        subscriber_.reset();
        co_return std::nullopt;
      }
    }
  }

 private:
  // Keeps what it received in `pending_` before it completes, so that losing the race with the
  // keep-alive timer never drops an event.
  asio::awaitable<void> receive() { pending_ = co_await subscriber_->async_receive(); }

  std::optional<Subscriber> subscriber_;  // none for HEAD, or once the log is gone
  Clock::duration keep_alive_;
  std::optional<EventReceive> pending_;
};

asio::awaitable<HttpResponse> ready(HttpResponse response) { co_return response; }

}  // namespace

EventStreamStep event_stream_item(const EventReceive& item) {
  if (std::holds_alternative<Closed>(item)) return EventStreamEnd{};
  const auto* entry = std::get_if<std::shared_ptr<const EventEntry>>(&item);
  if (entry == nullptr || *entry == nullptr) return EventStreamSkip{};  // a lag notice
  const EventEntry& event = **entry;
  if (std::find(kStreamKinds.begin(), kStreamKinds.end(), event.kind) == kStreamKinds.end()) {
    return EventStreamSkip{};
  }
  std::string text = "event: ";
  text += event.kind;
  text += "\ndata: ";
  text += event_entry_stream_text(event);
  text += "\n\n";
  return text;
}

HttpResponse handle_event_stream(EventLog& events, const HttpRequest& request,
                                 EventStreamSettings settings) {
  std::optional<Subscriber> subscriber;
  if (request.method != "HEAD") subscriber.emplace(events.subscribe());
  HttpResponse response;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  response.body = std::make_unique<EventStreamSource>(std::move(subscriber), settings.keep_alive);
  return response;
}

Route event_stream_route(std::function<EventLog&(const ApiContext&)> events_of,
                         EventStreamSettings settings) {
  Handler handler = [events_of = std::move(events_of), settings](ApiContext context,
                                                                 HttpRequest request) {
    // Subscribed here; the node handle is let go of when this returns.
    return ready(handle_event_stream(events_of(context), request, settings));
  };
  return {"GET", "/api/events/stream", std::move(handler)};
}

}  // namespace kzr::node::rpc
