/*
 * Parses the node's command line in two passes over the same strict readers. CLI11 declares every
 * option as text, and a validator runs the option's reader on each value exactly as given. After
 * parsing succeeds, the stored texts, including defaults never typed, are converted again into the
 * Args record. A pre-scan refuses "--verify-chain=<value>" before CLI11 sees it. Help, version and
 * parse errors come back as an ArgsExit rather than ending the process.
 */
#include "args.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <functional>
#include <sstream>

#include "kzr/core/utf8.h"

namespace kzr::node {
namespace {

constexpr std::string_view kAbout = "VORKAN full node (prototype \u2014 MAINNET disabled)";
constexpr std::string_view kMainnetRefusal =
    "MAINNET is disabled in this prototype. Use localnet, devnet or testnet.";
constexpr std::string_view kUsageHint = "Run with --help for more information.";
constexpr std::string_view kVerifyChainFlag = "--verify-chain";

// One reader per kind of value. Each takes the text exactly as given and fails with the message
// CLI11 shows after the option name.
template <typename T>
using Read = std::expected<T, std::string>;

// Only text that core::is_utf8 refuses fails; an empty value passes and is copied unchanged.
Read<std::string> read_text(std::string_view text) {
  if (!core::is_utf8(text)) return std::unexpected("the value is not valid UTF-8 text");
  return std::string(text);
}

// The UTF-8 check runs first so parse_network only sees valid text; its error value becomes the
// message through core::to_string.
Read<core::Network> read_network(std::string_view text) {
  auto valid = read_text(text);
  if (!valid) return std::unexpected(valid.error());
  auto network = core::parse_network(*valid);
  if (!network) return std::unexpected(core::to_string(network.error()));
  return *network;
}

// Decimal only: CLI11's own number reading would take "010" as octal, "0x10" as hexadecimal and
// wrap "-1" to 2^64 - 1.
Read<uint64_t> read_u64(std::string_view text) {
  // One leading "+" is dropped: "+7" reads as 7, while "++7" leaves "+7", which the digit loop
  // refuses.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const auto refused = [&] {
    return std::unexpected(
        fmt::format("'{}' is not an unsigned decimal integer (0 to 18446744073709551615)", text));
  };
  if (digits.empty()) return refused();
  // Any character other than an ASCII digit fails here, so "0x10", "-1" and " 5" are refused.
  // Leading zeros pass, and "010" reads as ten.
  for (const char c : digits) {
    if (c < '0' || c > '9') return refused();
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value above 2^64 - 1, such as "18446744073709551616", makes from_chars report out of range
  // and gets the same refusal. The end check requires every digit to be consumed.
  if (ec != std::errc() || end != digits.data() + digits.size()) return refused();
  return value;
}

Read<network::SocketAddr> read_socket_addr(std::string_view text) {
  const auto addr = network::parse_socket_addr(text);
  if (!addr) {
    return std::unexpected(fmt::format(
        "'{}' is not a socket address (a.b.c.d:port or [ipv6]:port, port 0 to 65535)", text));
  }
  return *addr;
}

// Only empty text is refused; the path is built from the bytes as given.
Read<std::filesystem::path> read_path(std::string_view text) {
  if (text.empty()) return std::unexpected("the path is empty");
  return std::filesystem::path(std::string(text));
}

// A CLI11 check that runs a reader on the value as given; the value itself stays text.
template <typename T>
CLI::Validator check_with(Read<T> (*read)(std::string_view)) {
  // An empty string tells CLI11 the check passed; otherwise the reader's message is returned, and
  // CLI11 shows it after the option name.
  return CLI::Validator(
      [read](std::string& value) -> std::string {
        auto result = read(value);
        return result ? std::string() : std::move(result.error());
      },
      "");
}

// The message and the hint each end with a newline, so the whole text ends with one as ArgsExit
// promises.
ArgsExit usage_error(std::string_view message) {
  return ArgsExit{kExitUsage, fmt::format("{}\n{}\n", message, kUsageHint)};
}

}  // namespace

std::expected<Args, ArgsExit> Args::parse(std::span<const char* const> arguments) {
  // CLI11 takes "--verify-chain=true" as the flag, whatever its settings; the flag takes no value.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument.starts_with(kVerifyChainFlag) && argument.size() > kVerifyChainFlag.size() &&
        argument[kVerifyChainFlag.size()] == '=') {
      return std::unexpected(usage_error(
          fmt::format("{}: the flag takes no value, found '{}'", kVerifyChainFlag, argument)));
    }
  }

  CLI::App app{std::string(kAbout), std::string(kNodeCommandName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kNodeCommandName, kNodeVersion));
  // With Throw as the default policy, a second use of any value option is a parse error; `--peer`
  // overrides this below.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // Defaults are held as text so an absent option goes through the same reader as a given one.
  std::string network = "localnet";
  std::string data_dir;
  std::string p2p;
  std::string rpc;
  std::vector<std::string> peers;
  std::string max_inbound = "32";
  std::string max_outbound = "8";
  std::string web_dir;
  std::string name = "node";
  std::string mine_to;
  std::string mine_threads = "1";
  bool verify_chain = false;

  // Returns the CLI::Option pointer so callers can add a default text, or keep it to ask later
  // whether the option was given.
  const auto value_option = [&app](std::string_view option, std::string& target,
                                   std::string_view help, std::string_view value_name,
                                   const CLI::Validator& check) {
    return app.add_option(std::string(option), target, std::string(help))
        ->type_name(fmt::format("<{}>", value_name))
        ->check(check);
  };
  value_option("--network", network, "localnet | devnet | testnet", "NETWORK",
               check_with(read_network))
      ->default_str(network);
  auto* data_dir_option = value_option("--data-dir", data_dir,
                                       "Data directory (chain database, node identity, admin "
                                       "token, logs)",
                                       "DATA_DIR", check_with(read_path));
  auto* p2p_option =
      value_option("--p2p", p2p, "P2P listen address", "P2P", check_with(read_socket_addr));
  auto* rpc_option = value_option("--rpc", rpc, "RPC listen address (keep it on 127.0.0.1)", "RPC",
                                  check_with(read_socket_addr));
  // Each `--peer` takes exactly one value, so in "--peer a b" the "b" is not swallowed as a second
  // peer. TakeAll keeps every occurrence in command-line order.
  app.add_option("--peer", peers, "Peer to connect to (repeatable)")
      ->type_name("<PEERS>")
      ->check(check_with(read_text))
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  value_option("--max-inbound", max_inbound, "", "MAX_INBOUND", check_with(read_u64))
      ->default_str(max_inbound);
  value_option("--max-outbound", max_outbound, "", "MAX_OUTBOUND", check_with(read_u64))
      ->default_str(max_outbound);
  auto* web_dir_option = value_option(
      "--web-dir", web_dir, "Directory containing built web apps (apps/<name>/dist) to serve",
      "WEB_DIR", check_with(read_path));
  value_option("--name", name, "Human-readable node name (shown to peers)", "NAME",
               check_with(read_text))
      ->default_str(name);
  auto* mine_to_option = value_option(
      "--mine-to", mine_to, "Start mining immediately to this address (explicit user opt-in)",
      "MINE_TO", check_with(read_text));
  value_option("--mine-threads", mine_threads, "", "MINE_THREADS", check_with(read_u64))
      ->default_str(mine_threads);
  app.add_flag(std::string(kVerifyChainFlag), verify_chain,
               "Verify the whole stored chain at startup")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  try {
    app.parse(static_cast<int>(arguments.size()), arguments.data());
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    // A zero from app.exit means help or version text was written to `out`. Any other result is
    // reported with kExitUsage and the text CLI11 wrote to `err`, whatever code CLI11 chose.
    if (app.exit(error, out, err) == 0) return std::unexpected(ArgsExit{kExitHelp, out.str()});
    return std::unexpected(ArgsExit{kExitUsage, err.str()});
  }

  // Every text has passed its check (or is a default): converting it again cannot fail, but a
  // failure would still be reported as a usage error rather than ignored.
  Args args;
  std::string failure;
  // Only the first failure is kept, so the reported error names the earliest option in the
  // conversion order below.
  const auto take = [&failure]<typename T>(Read<T> read, std::string_view option, T& field) {
    if (read) {
      field = std::move(*read);
    } else if (failure.empty()) {
      failure = fmt::format("{}: {}", option, read.error());
    }
  };
  // An option that was not given leaves its field nullopt. Without this check its empty text would
  // be read, and read_path would refuse it.
  const auto take_optional = [&take]<typename T>(const CLI::Option* option, Read<T> read,
                                                 std::optional<T>& field) {
    if (option->count() == 0) return;
    T value{};
    take(std::move(read), option->get_name(), value);
    field = std::move(value);
  };
  take(read_network(network), "--network", args.network);
  take_optional(data_dir_option, read_path(data_dir), args.data_dir);
  take_optional(p2p_option, read_socket_addr(p2p), args.p2p);
  take_optional(rpc_option, read_socket_addr(rpc), args.rpc);
  // Each peer is converted and appended in turn, preserving the order CLI11 collected.
  for (const std::string& peer : peers) {
    std::string value;
    take(read_text(peer), "--peer", value);
    args.peers.push_back(std::move(value));
  }
  take(read_u64(max_inbound), "--max-inbound", args.max_inbound);
  take(read_u64(max_outbound), "--max-outbound", args.max_outbound);
  take_optional(web_dir_option, read_path(web_dir), args.web_dir);
  take(read_text(name), "--name", args.name);
  take_optional(mine_to_option, read_text(mine_to), args.mine_to);
  take(read_u64(mine_threads), "--mine-threads", args.mine_threads);
  args.verify_chain = verify_chain;
  // Fields may already be partly filled, but the record is discarded when any conversion failed.
  if (!failure.empty()) return std::unexpected(usage_error(failure));
  return args;
}

std::optional<std::string_view> network_refusal(core::Network network) {
  // Mainnet is the only network refused; the others get nullopt.
  if (network == core::Network::Mainnet) return kMainnetRefusal;
  return std::nullopt;
}

std::filesystem::path default_data_dir(core::Network network) {
  // For example, localnet gives "data/localnet", relative to the working directory.
  return std::filesystem::path("data") / std::string(core::network_name(network));
}

network::SocketAddr default_p2p_addr(core::Network network) {
  // The port steps down by 10000 per network index: localnet 0 gives 39330, devnet 1 gives 29330,
  // testnet 2 gives 19330.
  return {boost::asio::ip::make_address_v4("127.0.0.1"),
          static_cast<uint16_t>(39330 - 10000 * static_cast<unsigned>(network))};
}

// The RPC port is one above the peer-to-peer port of the same network: 39331, 29331 and 19331.
network::SocketAddr default_rpc_addr(core::Network network) {
  return {boost::asio::ip::make_address_v4("127.0.0.1"),
          static_cast<uint16_t>(39331 - 10000 * static_cast<unsigned>(network))};
}

}  // namespace kzr::node
