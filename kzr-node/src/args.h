// The node's command line: the `Args` record, its parser and the defaults that depend on the
// network.
//
// Options are declared with CLI11, which also provides `--help`/`-h`, `--version`/`-V` and the
// usage errors, but every value is read as text and converted by the strict readers of args.cpp:
//
//   --network                 ASCII letters lower-cased, then localnet | devnet | testnet |
//                             mainnet ("unknown network '{lower-cased}'" otherwise); valid UTF-8
//   --p2p, --rpc              a literal socket address: a.b.c.d:port or [ipv6]:port, port
//                             0-65535, no host names (kzr/network/socket_addr.h)
//   --max-inbound, --max-outbound, --mine-threads
//                             one optional "+", then ASCII digits only, at most 2^64 - 1
//                             (decimal even with leading zeros; no "-", spaces or "0x")
//   --data-dir, --web-dir     any non-empty text
//   --peer, --name, --mine-to valid UTF-8, empty allowed; `--peer` repeats, keeping order
//   --verify-chain            a flag: it takes no value (not even "--verify-chain=true") and may
//                             be given once
//
// Every option other than `--peer` may be given once. Absent options take their default texts
// ("localnet", "32", "8", "node", "1"), converted by the same readers.
//
// `Args::parse` never ends the process: it returns the record, or how the process should end
// (help or version text for standard output with status 0; a usage error for standard error with
// status 2). Pure apart from reading its arguments; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/core/params.h"
#include "kzr/network/socket_addr.h"

namespace kzr::node {

inline constexpr std::string_view kNodeCommandName = "kzr-node";
inline constexpr std::string_view kNodeVersion = "0.1.0";

// Exit statuses of a command line that ends the process before the node starts.
inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsage = 2;

// The process ends without starting the node: `text` goes to standard output when `status` is
// kExitHelp (help, version) and to standard error when it is kExitUsage (the usage error and a
// hint); it ends with a newline.
struct ArgsExit {
  int status = kExitUsage;
  std::string text;
};

// The parsed command line; a plain value owned by start-up.
struct Args {
  core::Network network = core::Network::Localnet;
  std::optional<std::filesystem::path> data_dir;
  std::optional<network::SocketAddr> p2p;
  std::optional<network::SocketAddr> rpc;
  std::vector<std::string> peers;  // in command-line order
  uint64_t max_inbound = 32;
  uint64_t max_outbound = 8;
  std::optional<std::filesystem::path> web_dir;
  std::string name = "node";
  std::optional<std::string> mine_to;  // checked as an address at start-up
  uint64_t mine_threads = 1;
  bool verify_chain = false;

  // `arguments` is the whole argv, the program name first.
  [[nodiscard]] static std::expected<Args, ArgsExit> parse(std::span<const char* const> arguments);
};

// The text start-up writes to standard error before it exits with kExitUsage for a network this
// build refuses (mainnet); nothing for the others.
[[nodiscard]] std::optional<std::string_view> network_refusal(core::Network network);

// Defaults applied at start-up when the option is absent: `data/{network name}` (relative to the
// working directory), 127.0.0.1 with port 39330 (peer-to-peer) or 39331 (HTTP) less 10000 for
// each network index (localnet 0, devnet 1, testnet 2).
[[nodiscard]] std::filesystem::path default_data_dir(core::Network network);
[[nodiscard]] network::SocketAddr default_p2p_addr(core::Network network);
[[nodiscard]] network::SocketAddr default_rpc_addr(core::Network network);

}  // namespace kzr::node
