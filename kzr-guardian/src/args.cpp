/*
 * Reads the monitor's options through CLI11 into an `Args`, and supplies the strict readers for
 * decimal numbers and literal socket addresses that both validate and convert option text. Each
 * option is bound to a string seeded from the `Args` default. Validators reject bad text during
 * parsing, so after a successful parse the final conversions can dereference their results. Help
 * and usage errors end parsing with an exit status instead of an `Args`.
 */
#include "args.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <ostream>

namespace kzr::guardian {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view DESCRIPTION = "Advisory read-only monitor for a VORKAN node";

// The length is checked first, so "00080" reads as 80 while "000080" is refused even though its
// value fits; anything above 65535, such as "65536", is refused after parsing.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  const auto value = parse_decimal_u64(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

}  // namespace

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Only ASCII digits pass, so "+5", " 5" and "-1" are refused. from_chars then reports an
  // out-of-range error for anything past 2^64 - 1, such as "18446744073709551616".
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view address_text;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    address_text = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address_text = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  // inet_pton underneath: dotted quads without leading zeros, RFC 4291 text; no names, no scope.
  if (!port || address_text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const std::string address_string(address_text);
  if (v6) {
    const auto address = ip::make_address_v6(address_string, ec);
    if (ec) return std::nullopt;
    return ip::tcp::endpoint(address, *port);
  }
  const auto address = ip::make_address_v4(address_string, ec);
  if (ec) return std::nullopt;
  return ip::tcp::endpoint(address, *port);
}

std::string format_socket_address(const ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::expected<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                    std::ostream& err) {
  CLI::App app{std::string(DESCRIPTION), "kzr-guardian"};
  Args args;
  // An option left unset keeps its seeded default text. The readers parse that text back, so the
  // dereferences at the end also hold when the defaults are used.
  std::string node = args.node;
  std::string admin_token_file;
  std::string exchange;
  std::string exchange_token_file;
  std::string listen = format_socket_address(args.listen);
  std::string interval = std::to_string(args.interval);
  std::string data_dir = args.data_dir.string();
  std::string ollama;
  std::string model = args.model;

  const CLI::Validator socket_address(
      [](std::string& value) {
        return parse_socket_address(value)
                   ? std::string()
                   : "not a socket address (IPv4 or [IPv6] and port): " + value;
      },
      "SOCKET");
  const CLI::Validator seconds(
      [](std::string& value) {
        return parse_decimal_u64(value) ? std::string()
                                        : "not an unsigned 64-bit number of seconds: " + value;
      },
      "SECONDS");

  app.add_option("--node", node)->envname("NODE");
  auto* admin_token_option =
      app.add_option("--admin-token-file", admin_token_file,
                     "node admin.token (optional: enables peers/events/system checks, read-only)")
          ->envname("ADMIN_TOKEN_FILE");
  auto* exchange_option =
      app.add_option("--exchange", exchange, "DEMO exchange base URL (optional)")
          ->envname("EXCHANGE");
  auto* exchange_token_option =
      app.add_option("--exchange-token-file", exchange_token_file)->envname("EXCHANGE_TOKEN_FILE");
  app.add_option("--listen", listen)->envname("LISTEN")->check(socket_address);
  app.add_option("--interval", interval)->envname("INTERVAL")->check(seconds);
  app.add_option("--data-dir", data_dir)->envname("DATA_DIR");
  auto* ollama_option =
      app.add_option("--ollama", ollama,
                     "local Ollama URL, e.g. http://127.0.0.1:11434 (off when omitted)")
          ->envname("OLLAMA");
  app.add_option("--model", model)->envname("MODEL");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help to `out` or the error to `err`, and returns 0 only for a help request;
    // any other code becomes the usage status.
    const int code = app.exit(e, out, err);
    return std::unexpected(code == 0 ? EXIT_HELP : EXIT_USAGE);
  }

  args.node = node;
  // An optional field is set only when its option received a value, from the command line or its
  // environment variable; otherwise the field stays empty rather than holding an empty string.
  if (*admin_token_option) args.admin_token_file = admin_token_file;
  if (*exchange_option) args.exchange = exchange;
  if (*exchange_token_option) args.exchange_token_file = exchange_token_file;
  args.listen = *parse_socket_address(listen);
  args.interval = *parse_decimal_u64(interval);
  args.data_dir = data_dir;
  if (*ollama_option) args.ollama = ollama;
  args.model = model;
  return args;
}

}  // namespace kzr::guardian
