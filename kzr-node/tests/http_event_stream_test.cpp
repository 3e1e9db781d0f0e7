// The event stream: its steps, its keep-alive timing on the source itself, and the route on a real
// server with a real event log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kzr/node/rpc/event_stream.h"
#include "kzr/node/rpc/records.h"
#include "kzr/node/rpc/router.h"
#include "kzr/node/rpc/serve.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/wait_bounds.h"

namespace kzr::node::rpc {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::kIoWait;

json block_data(uint64_t height) {
  json data = json::object();
  data["hash"] = "ab";
  data["height"] = height;
  return data;
}

std::shared_ptr<const EventEntry> shared_entry(EventEntry entry) {
  return std::make_shared<const EventEntry>(std::move(entry));
}

TEST(EventStreamItem, ForwardsThePublicKindsOnly) {
  const auto golden = shared_entry({.seq = 7,
                                    .time = 1796083210,
                                    .level = "info",
                                    .kind = "block_connected",
                                    .message = "block 1 connected",
                                    .data = block_data(1)});
  EXPECT_EQ(event_stream_item(golden),
            EventStreamStep{"event: block_connected\n"
                            R"(data: {"seq":7,"time":1796083210,"level":"info",)"
                            R"("kind":"block_connected","message":"block 1 connected",)"
                            R"("data":{"hash":"ab","height":1}})"
                            "\n\n"});
  for (const std::string_view kind : {"tx_accepted", "reorg"}) {
    const auto step = event_stream_item(
        shared_entry({.seq = 1, .level = "info", .kind = kind, .message = "m", .data = {}}));
    ASSERT_TRUE(std::holds_alternative<std::string>(step)) << kind;
    EXPECT_TRUE(std::get<std::string>(step).starts_with(fmt::format("event: {}\ndata: {{", kind)));
  }
  for (const std::string_view kind :
       {"admin_auth_failed", "tx_rejected", "tx_replaced", "mining_started", "shutdown", ""}) {
    EXPECT_EQ(event_stream_item(shared_entry(
                  {.seq = 1, .level = "warn", .kind = kind, .message = "m", .data = {}})),
              EventStreamStep{EventStreamSkip{}})
        << kind;
  }
  EXPECT_EQ(event_stream_item(Lagged{5}), EventStreamStep{EventStreamSkip{}});
  EXPECT_EQ(event_stream_item(Closed{}), EventStreamStep{EventStreamEnd{}});
}

HttpRequest stream_request(std::string method = "GET") {
  HttpRequest request;
  request.method = std::move(method);
  request.target = "/api/events/stream";
  return request;
}

std::unique_ptr<StreamSource> source_of(HttpResponse response) {
  return std::move(std::get<std::unique_ptr<StreamSource>>(response.body));
}

// Runs `body` on `io`, bounded. A source's subscriber waits on the context's services: the
// context must outlive it.
template <typename Body>
void run_coroutine(asio::io_context& io, Body body) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(body), [&](const std::exception_ptr& error) {
    EXPECT_FALSE(error);
    done = true;
  });
  io.run_for(kIoWait);
  EXPECT_TRUE(done);
}

asio::awaitable<void> pause(milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(EventStreamSource, AnswersWithItsHeadersAndEndsWhenTheLogIsGone) {
  asio::io_context io;
  auto log = std::make_unique<EventLog>(100);
  const HttpResponse response = handle_event_stream(*log, stream_request());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(response.headers.get("cache-control"), "no-cache");

  auto source = source_of(handle_event_stream(*log, stream_request()));
  log->push("info", "tx_accepted", "tx", json::object());
  log.reset();
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    const auto first = co_await source->next();
    EXPECT_TRUE(first && first->starts_with("event: tx_accepted\n"));
    EXPECT_EQ(co_await source->next(), std::nullopt);
  });
}

TEST(EventStreamSource, HeadSubscribesToNothing) {
  asio::io_context io;
  EventLog log(100);
  auto source = source_of(handle_event_stream(log, stream_request("HEAD")));
  log.push("info", "block_connected", "block", json::object());
  run_coroutine(
      io, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await source->next(), std::nullopt); });
}

// Lower bounds only: a correct stream always passes, whatever the machine's load.
TEST(EventStreamSource, KeepAliveFollowsTheLastSendByTheInterval) {
  constexpr milliseconds kInterval(200);
  asio::io_context io;
  EventLog log(100);
  auto source = source_of(handle_event_stream(log, stream_request(), {kInterval}));
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    EXPECT_EQ(co_await source->next(), ":\n\n");
    EXPECT_GE(Clock::now() - start, kInterval);

    // An event 150 ms into the next wait is sent at once and starts the wait again: the
    // comment after it comes a whole interval later, not 50 ms later.
    co_await pause(milliseconds(150));
    log.push("info", "block_connected", "block", json::object());
    const auto event = co_await source->next();
    EXPECT_TRUE(event && event->starts_with("event: block_connected\n"));
    const auto sent = Clock::now();
    EXPECT_EQ(co_await source->next(), ":\n\n");
    EXPECT_GE(Clock::now() - sent, kInterval);
  });
}

// A client reading the stream from a plain socket: chunked transfer coding decoded by hand, every
// wait bounded.
class StreamClient {
 public:
  explicit StreamClient(const asio::ip::tcp::endpoint& server, int receive_buffer = 0)
      : socket_(io_) {
    socket_.open(server.protocol());
    if (receive_buffer > 0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket_.connect(server);
    host_ = testing::host_of(server);
  }

  void request(std::string_view method = "GET") {
    const std::string text =
        fmt::format("{} /api/events/stream HTTP/1.1\r\nhost: {}\r\n\r\n", method, host_);
    asio::write(socket_, asio::buffer(text));
  }

  // The answer's head in lower case, up to the blank line.
  std::optional<std::string> head(milliseconds bound = kIoWait) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (const size_t end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
        std::string text = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // The next chunk's bytes; "" for the last chunk; nothing when none arrives within `bound`.
  std::optional<std::string> chunk(milliseconds bound = kIoWait) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (const size_t line = buffer_.find("\r\n"); line != std::string::npos) {
        const size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
        const size_t needed = line + 2 + size + 2;
        if (buffer_.size() >= needed) {
          std::string data = buffer_.substr(line + 2, size);
          buffer_.erase(0, needed);
          return data;
        }
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // True when the server ends the connection within `bound`.
  bool ended(milliseconds bound = kIoWait) {
    const auto deadline = Clock::now() + bound;
    while (!eof_) {
      if (!fill(deadline) && !eof_) return false;
    }
    return true;
  }

  // Without reading: true when the server resets the connection within `bound`.
  bool reset_within(milliseconds bound) {
    pollfd fd{.fd = socket_.native_handle(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&fd, 1, static_cast<int>(bound.count())) > 0 && (fd.revents & POLLERR) != 0;
  }

  void close() { socket_.close(); }

 private:
  bool fill(Clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{.fd = socket_.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char data[65536];
    const ssize_t n = ::recv(socket_.native_handle(), data, sizeof data, MSG_DONTWAIT);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(data, static_cast<size_t>(n));
    return true;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string host_;
  std::string buffer_;
  bool eof_ = false;
};

uint64_t seq_of(const std::string& event) {
  const size_t data = event.find("data: ");
  return json::parse(event.substr(data + 6))["seq"].get<uint64_t>();
}

struct StreamServer : ::testing::Test {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>(5000);
  testing::TestHttpServer server;

  void start(milliseconds keep_alive = kSseKeepAlive, ServeOptions options = {}) {
    std::vector<Route> routes = {event_stream_route(
        [log = log](const ApiContext&) -> EventLog& { return *log; }, {keep_alive})};
    server.start(
        build_router(nullptr, RouterSettings{server.listen(), std::nullopt, {}}, std::move(routes)),
        options);
  }

  // A client whose stream is open: the answer's head has arrived, so it is subscribed.
  std::unique_ptr<StreamClient> open(int receive_buffer = 0) {
    auto client = std::make_unique<StreamClient>(server.endpoint(), receive_buffer);
    client->request();
    const auto head = client->head();
    EXPECT_TRUE(head && head->starts_with("http/1.1 200 ")) << head.value_or("(none)");
    return client;
  }
};

TEST_F(StreamServer, SendsConnectedBlocksAcceptedTransactionsAndReorganisations) {
  start();
  auto client = std::make_unique<StreamClient>(server.endpoint());
  client->request();
  const auto head = client->head();
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("content-type: text/event-stream\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("cache-control: no-cache\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("transfer-encoding: chunked\r\n"), std::string::npos) << *head;

  log->push("warn", "admin_auth_failed", "admin request from non-local address 192.168.1.20",
            {{"addr", "192.168.1.20"}});
  log->push("warn", "tx_rejected", "rejected", json::object());
  log->push("info", "mining_started", "started", json::object());
  log->push("info", "block_connected", "block 1 connected", block_data(1));
  log->push("info", "tx_accepted", "tx accepted", json::object());
  log->push("info", "reorg", "reorg", json::object());

  const std::vector<EventEntry> held = log->list(0, 10, std::nullopt);
  ASSERT_EQ(held.size(), 6u);
  EXPECT_EQ(client->chunk(),
            fmt::format("event: block_connected\ndata: "
                        R"({{"seq":4,"time":{},"level":"info","kind":"block_connected",)"
                        R"("message":"block 1 connected","data":{{"hash":"ab","height":1}}}})"
                        "\n\n",
                        held[3].time));
  for (const size_t i : {4u, 5u}) {
    EXPECT_EQ(client->chunk(), fmt::format("event: {}\ndata: {}\n\n", held[i].kind,
                                           event_entry_stream_text(held[i])));
  }

  // HEAD: the same headers, no body, no subscription.
  const auto head_reply = testing::http_request(server.endpoint(), "HEAD", "/api/events/stream");
  ASSERT_TRUE(head_reply);
  EXPECT_EQ(head_reply->status, 200u);
  EXPECT_EQ(head_reply->header("content-type"), "text/event-stream");
  EXPECT_EQ(head_reply->body, "");
}

TEST_F(StreamServer, KeepAliveWhileNothingIsForwarded) {
  start(milliseconds(200));
  auto client = open();
  // Events of other kinds keep coming, and only keep-alive comments are sent.
  std::atomic<bool> done = false;
  std::thread pusher([&] {
    for (int i = 0; i < 5000 && !done; ++i) {
      log->push("warn", "tx_rejected", "rejected", json::object());
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->chunk(), ":\n\n");
  done = true;
  pusher.join();

  // Two events closer than the interval: nothing between them.
  log->push("info", "block_connected", "block 1 connected", block_data(1));
  log->push("info", "tx_accepted", "tx", json::object());
  std::optional<std::string> first;
  for (int i = 0; i < 10 && (!first || *first == ":\n\n"); ++i) first = client->chunk();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("event: block_connected\n")) << *first;
  const auto second = client->chunk();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with("event: tx_accepted\n")) << *second;
}

TEST_F(StreamServer, AClientThatDoesNotReadLosesOldEventsNotServerMemory) {
  start();
  // A small receive window, and events larger than it: the socket buffers hold a few of them, the
  // rest waits in the event log's bounded channel.
  auto client = open(4096);
  constexpr uint64_t kPushed = 4000;
  const std::string message(4096, 'm');
  for (uint64_t i = 0; i < kPushed; ++i)
    log->push("info", "block_connected", message, block_data(i));

  std::vector<uint64_t> seqs;
  while (seqs.empty() || seqs.back() < kPushed) {
    const auto event = client->chunk();
    ASSERT_TRUE(event) << "after seq " << (seqs.empty() ? 0 : seqs.back());
    seqs.push_back(seq_of(*event));
    ASSERT_LE(seqs.size(), kPushed);
  }
  bool gap = false;
  for (size_t i = 1; i < seqs.size(); ++i) {
    ASSERT_GT(seqs[i], seqs[i - 1]);
    gap = gap || seqs[i] > seqs[i - 1] + 1;
  }
  EXPECT_TRUE(gap);
  EXPECT_LT(seqs.size(), kPushed - EventLog::kChannelSlots / 2);
  EXPECT_EQ(seqs.back(), kPushed);
}

TEST_F(StreamServer, AStreamWhoseClientStopsReadingIsReset) {
  ServeOptions options;
  options.write_timeout = milliseconds(200);
  start(kSseKeepAlive, options);
  // A small receive window that the first events fill; the server's send buffer takes the rest,
  // so every write completes at once and only the client's progress shows that it stopped reading.
  auto client = open(4096);
  const std::string message(1024, 'm');
  for (uint64_t i = 1; i <= 16; ++i) log->push("info", "block_connected", message, block_data(i));
  EXPECT_TRUE(client->reset_within(kIoWait));
}

TEST_F(StreamServer, ANewLocalStreamBeyondTheBudgetEndsTheOldest) {
  ServeOptions options;
  options.max_loopback_streams = 2;
  start(kSseKeepAlive, options);
  auto oldest = open();
  auto middle = open();
  auto newest = open();
  EXPECT_TRUE(oldest->ended());
  log->push("info", "block_connected", "block 1 connected", block_data(1));
  for (auto* kept : {middle.get(), newest.get()}) {
    const auto event = kept->chunk();
    ASSERT_TRUE(event);
    EXPECT_EQ(seq_of(*event), 1u);
  }
}

TEST_F(StreamServer, AClientThatLeavesLeavesTheLogWorking) {
  start();
  auto leaving = open();
  log->push("info", "block_connected", "block 1 connected", block_data(1));
  ASSERT_TRUE(leaving->chunk());
  leaving->close();
  // The server finds the connection gone on one of these writes.
  for (uint64_t i = 2; i <= 50; ++i) log->push("info", "block_connected", "block", block_data(i));

  auto staying = open();
  log->push("info", "reorg", "reorg", json::object());
  const auto event = staying->chunk();
  ASSERT_TRUE(event);
  EXPECT_EQ(seq_of(*event), 51u);
  EXPECT_EQ(log->list(0, 100, "reorg").size(), 1u);
}

TEST_F(StreamServer, ShutdownEndsAnOpenStream) {
  start();
  auto client = open();
  log->push("info", "tx_accepted", "tx", json::object());
  ASSERT_TRUE(client->chunk());
  server.shutdown();
  EXPECT_EQ(client->chunk(), "");
  EXPECT_TRUE(client->ended());
  EXPECT_TRUE(server.wait_stopped(kIoWait));
}

}  // namespace
}  // namespace kzr::node::rpc
