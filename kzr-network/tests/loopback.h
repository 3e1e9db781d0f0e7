// Test fixture: TCP connections on 127.0.0.1 with both ends in the test process, and a bounded
// run of coroutines on one io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <utility>

#include "kzr/crypto/signature.h"
#include "kzr/network/handshake.h"

namespace kzr::network::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Loopback {
 public:
  asio::io_context io;

  // A connected pair: the dialling end first, the accepted end second.
  std::pair<tcp::socket, tcp::socket> connect() {
    tcp::socket dialled(io);
    dialled.connect(acceptor_.local_endpoint());
    tcp::socket accepted = acceptor_.accept();
    return {std::move(dialled), std::move(accepted)};
  }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future);
  }

  // Runs until every spawned task has finished, or fails the test after `limit`: a bound that
  // only catches a hang, since handshakes run post-quantum key exchange and signatures, slowly on
  // a loaded machine or under the sanitizers.
  void run(std::chrono::seconds limit = std::chrono::seconds(120)) {
    io.restart();
    io.run_for(limit);
    EXPECT_TRUE(io.stopped()) << "tasks still pending after " << limit.count() << " s";
  }

 private:
  tcp::acceptor acceptor_{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

// The value of a finished task; fails the test (instead of blocking) when it has not finished.
template <typename T>
T take(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    throw std::runtime_error("task did not finish");
  }
  return future.get();
}

inline crypto::SigningKey identity(uint8_t fill) {
  crypto::Seed seed;
  seed.fill(fill);
  return crypto::signing_key_from_seed(seed);
}

// Reads and discards until the peer has closed; true when it did (bounded).
inline asio::awaitable<bool> drained_to_close(tcp::socket& socket) {
  std::array<uint8_t, 65536> sink;
  for (int i = 0; i < 10000; ++i) {
    const auto [error, n] =
        co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (error) co_return error == asio::error::eof || error == asio::error::connection_reset;
  }
  co_return false;
}

}  // namespace kzr::network::testing
