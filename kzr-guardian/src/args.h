// The monitor's command line.
//
// Nine long options, each falling back to an environment variable and then to its default.
// Environment values are parsed exactly like command-line values. Numbers and the listen address
// are converted by our own strict readers: `--interval` is decimal digits only (no sign, leading
// zeros decimal, at most 2^64 - 1); `--listen` is a literal socket address, an IPv4 address or a
// bracketed IPv6 address, then ":" and a port 0 to 65535 (no host names). URLs and paths are not
// checked here; a poll cycle finds out whether they work.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kzr::guardian {

struct Args {
  std::string node = "http://127.0.0.1:39331";
  std::optional<std::filesystem::path> admin_token_file;
  std::optional<std::string> exchange;
  std::optional<std::filesystem::path> exchange_token_file;
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address_v4("127.0.0.1"), 39500};
  uint64_t interval = 15;  // seconds
  std::filesystem::path data_dir = "guardian-data";
  std::optional<std::string> ollama;
  std::string model = "llama3.2";
};

// Exit statuses of a command line that ends the program before it starts.
inline constexpr int EXIT_HELP = 0;
inline constexpr int EXIT_USAGE = 2;

// The options, or the exit status after help (to `out`) or a usage error (to `err`) was printed.
[[nodiscard]] std::expected<Args, int> parse_args(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err);

[[nodiscard]] std::optional<uint64_t> parse_decimal_u64(std::string_view text);
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(
    std::string_view text);
// "127.0.0.1:39500", "[::1]:39500".
[[nodiscard]] std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kzr::guardian
