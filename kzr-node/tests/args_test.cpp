/*
 * Checks the node's command-line parsing: the defaults, how each option fills its field, which
 * value forms are accepted or rejected, the help and version texts, and the per-network default
 * paths and addresses. Failures come back as an ArgsExit error holding a status and a text. The
 * tests check that status against kExitUsage or kExitHelp and look for fragments of the message.
 */
#include "args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kzr::node {
namespace {

using core::Network;

// Puts a program name in front as argv[0]. The pointers in argv point into `arguments`, which
// stays alive for the whole call to Args::parse.
std::expected<Args, ArgsExit> parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "kzr_node");
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return Args::parse(argv);
}

// Joins the arguments with spaces, leaving a trailing space; used only to label failing cases.
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += argument + " ";
  return text;
}

// Formats an optional socket address, or "(none)" when it is empty, so address fields can be
// compared as strings.
std::string addr_text(const std::optional<network::SocketAddr>& addr) {
  return addr ? network::format_socket_addr(*addr) : "(none)";
}

TEST(Args, NoArgumentsGiveTheDefaults) {
  const auto args = parse({});
  ASSERT_TRUE(args.has_value()) << args.error().text;
  EXPECT_EQ(args->network, Network::Localnet);
  EXPECT_FALSE(args->data_dir);
  EXPECT_FALSE(args->p2p);
  EXPECT_FALSE(args->rpc);
  EXPECT_TRUE(args->peers.empty());
  // Without options the connection limits are 32 inbound and 8 outbound, and mining uses one
  // thread.
  EXPECT_EQ(args->max_inbound, 32u);
  EXPECT_EQ(args->max_outbound, 8u);
  EXPECT_FALSE(args->web_dir);
  EXPECT_EQ(args->name, "node");
  EXPECT_FALSE(args->mine_to);
  EXPECT_EQ(args->mine_threads, 1u);
  EXPECT_FALSE(args->verify_chain);
}

TEST(Args, EveryOptionReachesItsField) {
  // The network name matches regardless of case, "+3" takes a leading plus sign and "0" is a valid
  // limit. An empty --name is accepted here, while an empty --data-dir is refused in UsageErrors.
  const auto args =
      parse({"--network",      "TestNet", "--data-dir",     "/tmp/d", "--p2p",         "10.0.0.5:1",
             "--rpc",          "[::1]:0", "--peer",         "a:1",    "--max-inbound", "0",
             "--max-outbound", "+3",      "--web-dir",      "w",      "--name",        "",
             "--mine-to",      "tkzr1x",  "--mine-threads", "4",      "--verify-chain"});
  ASSERT_TRUE(args.has_value()) << args.error().text;
  EXPECT_EQ(args->network, Network::Testnet);
  EXPECT_EQ(args->data_dir, std::filesystem::path("/tmp/d"));
  EXPECT_EQ(addr_text(args->p2p), "10.0.0.5:1");
  EXPECT_EQ(addr_text(args->rpc), "[::1]:0");
  EXPECT_EQ(args->peers, std::vector<std::string>{"a:1"});
  EXPECT_EQ(args->max_inbound, 0u);
  EXPECT_EQ(args->max_outbound, 3u);
  EXPECT_EQ(args->web_dir, std::filesystem::path("w"));
  EXPECT_EQ(args->name, "");
  EXPECT_EQ(args->mine_to, "tkzr1x");
  EXPECT_EQ(args->mine_threads, 4u);
  EXPECT_TRUE(args->verify_chain);
}

// Values that parse, each checked through the field it fills.
TEST(Args, AcceptedValues) {
  // Each case pairs the arguments with a function that renders the filled field as a string, so
  // fields of different types share one table. The cases show that leading zeros read as decimal
  // ("010" gives 10). The largest 64-bit unsigned value fits in the --option=value form, while one
  // more is rejected in UsageErrors. Network names ignore case, and an empty --peer is still
  // stored as one entry.
  const struct {
    std::vector<std::string> arguments;
    std::function<std::string(const Args&)> field;
    std::string expected;
  } cases[] = {
      {{"--max-inbound", "+7"}, [](const Args& a) { return std::to_string(a.max_inbound); }, "7"},
      {{"--max-inbound", "010"}, [](const Args& a) { return std::to_string(a.max_inbound); }, "10"},
      {{"--max-inbound=18446744073709551615"},
       [](const Args& a) { return std::to_string(a.max_inbound); },
       "18446744073709551615"},
      {{"--mine-threads", "0"}, [](const Args& a) { return std::to_string(a.mine_threads); }, "0"},
      {{"--network", "MAINNET"},
       [](const Args& a) { return std::string(core::network_name(a.network)); },
       "mainnet"},
      {{"--network", "devnet"},
       [](const Args& a) { return std::string(core::network_name(a.network)); },
       "devnet"},
      {{"--p2p", "[::1]:39330"}, [](const Args& a) { return addr_text(a.p2p); }, "[::1]:39330"},
      {{"--p2p", "127.0.0.1:65535"},
       [](const Args& a) { return addr_text(a.p2p); },
       "127.0.0.1:65535"},
      {{"--name", "n\xc3\xa9ud"}, [](const Args& a) { return a.name; }, "n\xc3\xa9ud"},
      {{"--peer", "a:1", "--peer", "b:2"},
       [](const Args& a) { return a.peers.at(0) + " " + a.peers.at(1); },
       "a:1 b:2"},
      {{"--peer", ""}, [](const Args& a) { return std::to_string(a.peers.size()); }, "1"},
  };
  for (const auto& c : cases) {
    const auto args = parse(c.arguments);
    ASSERT_TRUE(args.has_value()) << joined(c.arguments) << ": " << args.error().text;
    EXPECT_EQ(c.field(*args), c.expected) << joined(c.arguments);
  }
}

// Usage errors: status 2, the message naming the option (and the reader's reason where fixed).
TEST(Args, UsageErrors) {
  // Each case must fail with kExitUsage and a text containing its fragment. Numbers refuse a minus
  // sign, a lone or doubled plus, spaces, hex and overflow. Addresses refuse host names, an octet
  // with a leading zero, port 65536 and IPv6 without brackets. --data-dir and --web-dir refuse an
  // empty path, and the text options refuse the byte strings given. --verify-chain takes no value
  // and, like --name, may appear only once. A second bare value after --peer is treated as a stray
  // positional.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--max-inbound", "-1"}, "--max-inbound"},
      {{"--max-inbound=-1"}, "--max-inbound"},
      {{"--max-inbound", "7x"}, "--max-inbound"},
      {{"--max-inbound", "0x10"}, "--max-inbound"},
      {{"--max-outbound", ""}, "--max-outbound"},
      {{"--max-outbound", " 7"}, "--max-outbound"},
      {{"--mine-threads", "+"}, "--mine-threads"},
      {{"--mine-threads", "++1"}, "--mine-threads"},
      {{"--mine-threads", "18446744073709551616"}, "--mine-threads"},
      {{"--network", "Foo"}, "unknown network 'foo'"},
      {{"--network", "local\xff"}, "UTF-8"},
      {{"--p2p", "localhost:39330"}, "--p2p"},
      {{"--p2p", "127.0.0.01:1"}, "--p2p"},
      {{"--p2p", "127.0.0.1:65536"}, "--p2p"},
      {{"--rpc", "::1:39331"}, "--rpc"},
      {{"--data-dir", ""}, "--data-dir"},
      {{"--web-dir", ""}, "--web-dir"},
      {{"--name", "\xc0\xaf"}, "--name"},
      {{"--peer", "\xed\xa0\x80:1"}, "--peer"},
      {{"--mine-to", "\x80"}, "--mine-to"},
      {{"--verify-chain=true"}, "--verify-chain"},
      {{"--verify-chain=false"}, "--verify-chain"},
      {{"--verify-chain", "--verify-chain"}, "--verify-chain"},
      {{"--name", "a", "--name", "b"}, "--name"},
      {{"--peer", "a:1", "b:2"}, "b:2"},
      {{"--mine-to"}, "--mine-to"},
      {{"--bogus"}, "--bogus"},
      {{"-n", "x"}, "-n"},
      {{"positional"}, "positional"},
  };
  for (const auto& c : cases) {
    const auto args = parse(c.arguments);
    ASSERT_FALSE(args.has_value()) << joined(c.arguments);
    EXPECT_EQ(args.error().status, kExitUsage) << joined(c.arguments);
    EXPECT_NE(args.error().text.find(c.message), std::string::npos)
        << joined(c.arguments) << ": " << args.error().text;
    // Every usage message also mentions --help; the unknown-network message quotes the name
    // lowercased, so "Foo" appears as 'foo'.
    EXPECT_NE(args.error().text.find("--help"), std::string::npos) << args.error().text;
  }
}

// Help and version also come back as errors, but with kExitHelp, for both the long and the short
// flag.
TEST(Args, HelpAndVersionEndWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    const auto help = parse({flag});
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error().status, kExitHelp);
    const std::string& text = help.error().text;
    for (const char* expected :
         {"VORKAN full node (prototype \u2014 MAINNET disabled)", "--network <NETWORK>",
          "localnet | devnet | testnet", "--peer <PEERS>", "--max-inbound <MAX_INBOUND>", "32",
          "--mine-threads <MINE_THREADS>", "--verify-chain",
          "Verify the whole stored chain at startup", "--version"}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
  }
  for (const char* flag : {"--version", "-V"}) {
    const auto version = parse({flag});
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().status, kExitHelp);
    // The version output is compared as the whole text, trailing newline included.
    EXPECT_EQ(version.error().text, "kzr-node 0.1.0\n");
  }
}

// Each test network defaults to data/<name> and to loopback addresses whose RPC port is one above
// the P2P port. The three test networks get no refusal, while Mainnet gets a fixed refusal
// message.
TEST(Args, NetworkDefaults) {
  const struct {
    Network network;
    std::string data_dir;
    std::string p2p;
    std::string rpc;
  } cases[] = {
      {Network::Localnet, "data/localnet", "127.0.0.1:39330", "127.0.0.1:39331"},
      {Network::Devnet, "data/devnet", "127.0.0.1:29330", "127.0.0.1:29331"},
      {Network::Testnet, "data/testnet", "127.0.0.1:19330", "127.0.0.1:19331"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_data_dir(c.network), std::filesystem::path(c.data_dir));
    EXPECT_EQ(network::format_socket_addr(default_p2p_addr(c.network)), c.p2p);
    EXPECT_EQ(network::format_socket_addr(default_rpc_addr(c.network)), c.rpc);
    EXPECT_FALSE(network_refusal(c.network));
  }
  EXPECT_EQ(network_refusal(Network::Mainnet),
            "MAINNET is disabled in this prototype. Use localnet, devnet or testnet.");
}

}  // namespace
}  // namespace kzr::node
