/*
 * Tests the monitor's command-line parser through parse_args: its defaults, every option, the
 * strict number and socket-address grammars, help and usage exits, and the environment fallback.
 * The fixture clears the environment variables the parser reads. It calls parse_args with a
 * program name prepended and with emptied output and error streams, so each check sees only its
 * own arguments and printed text. Failures come back as the unexpected exit code: EXIT_USAGE for
 * bad input and EXIT_HELP for --help.
 */
#include "args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kzr::guardian {
namespace {

// Runs the parser on the given arguments with none of the monitor's environment variables set.
class ParseArgs : public ::testing::Test {
 protected:
  // Without this, a variable set in the outer shell or left by the environment test (INTERVAL,
  // MODEL, EXCHANGE, LISTEN) would change the defaults seen by later tests.
  void SetUp() override {
    for (const char* name : {"NODE", "ADMIN_TOKEN_FILE", "EXCHANGE", "EXCHANGE_TOKEN_FILE",
                             "LISTEN", "INTERVAL", "DATA_DIR", "OLLAMA", "MODEL"}) {
      ::unsetenv(name);
    }
  }

  // Takes the vector by value so the program name can become argv[0]. The c_str pointers stay
  // valid because `arguments` outlives the call.
  std::expected<Args, int> parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "kzr-guardian");
    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    out_.str("");
    err_.str("");
    return parse_args(static_cast<int>(argv.size()), argv.data(), out_, err_);
  }

  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ParseArgs, Defaults) {
  const auto args = parse({});
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->node, "http://127.0.0.1:39331");
  EXPECT_FALSE(args->admin_token_file.has_value());
  EXPECT_FALSE(args->exchange.has_value());
  EXPECT_FALSE(args->exchange_token_file.has_value());
  EXPECT_EQ(format_socket_address(args->listen), "127.0.0.1:39500");
  EXPECT_EQ(args->interval, 15U);
  EXPECT_EQ(args->data_dir, "guardian-data");
  EXPECT_FALSE(args->ollama.has_value());
  EXPECT_EQ(args->model, "llama3.2");
}

// The --interval=0 spelling shows that the equals form is read as well as a separate value, and
// that zero is accepted.
TEST_F(ParseArgs, EveryOptionIsRead) {
  const auto args =
      parse({"--node", "http://x/", "--admin-token-file", "a.token", "--exchange", "http://e",
             "--exchange-token-file", "e.token", "--listen", "[::1]:1", "--interval=0",
             "--data-dir", "d", "--ollama", "http://127.0.0.1:11434", "--model", "m"});
  ASSERT_TRUE(args.has_value()) << err_.str();
  EXPECT_EQ(args->node, "http://x/");
  EXPECT_EQ(args->admin_token_file, "a.token");
  EXPECT_EQ(args->exchange, "http://e");
  EXPECT_EQ(args->exchange_token_file, "e.token");
  EXPECT_EQ(format_socket_address(args->listen), "[::1]:1");
  EXPECT_EQ(args->interval, 0U);
  EXPECT_EQ(args->data_dir, "d");
  EXPECT_EQ(args->ollama, "http://127.0.0.1:11434");
  EXPECT_EQ(args->model, "m");
}

// Each text goes both to parse_decimal_u64 and to --interval, so the option accepts exactly what
// the helper accepts. 010 reads as ten, the uint64 maximum passes and one more fails, and any
// sign, white space, hex or exponent fails.
TEST_F(ParseArgs, IntervalIsDecimalDigitsOnly) {
  const struct {
    std::string text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"010", 10},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal_u64(c.text), c.value) << '"' << c.text << '"';
    const auto args = parse({"--interval", c.text});
    if (c.value) {
      ASSERT_TRUE(args.has_value()) << c.text;
      EXPECT_EQ(args->interval, *c.value);
    } else {
      EXPECT_EQ(args, std::unexpected(EXIT_USAGE)) << c.text;
      EXPECT_FALSE(err_.str().empty());
    }
  }
}

// Only numeric dotted quads and bracketed IPv6 with a port up to 65535 pass. The formatted column
// shows the normalisation: a full IPv6 address compresses to [::1] and port 080 prints as 80.
TEST_F(ParseArgs, ListenIsALiteralSocketAddress) {
  const struct {
    std::string text;
    std::string formatted;  // empty: refused
  } cases[] = {
      {"127.0.0.1:39500", "127.0.0.1:39500"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"[::1]:39500", "[::1]:39500"},
      {"[::]:1", "[::]:1"},
      {"[0:0:0:0:0:0:0:1]:2", "[::1]:2"},
      {"127.0.0.1:080", "127.0.0.1:80"},
      {"localhost:1", ""},
      {"127.0.0.01:1", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:+1", ""},
      {" 127.0.0.1:1", ""},
      {"::1:5", ""},
      {"[::1]", ""},
      {"[::1]5", ""},
      {"[1.2.3.4]:5", ""},
      {"[fe80::1%1]:1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto endpoint = parse_socket_address(c.text);
    EXPECT_EQ(endpoint ? format_socket_address(*endpoint) : "", c.formatted) << c.text;
    const auto args = parse({"--listen", c.text});
    EXPECT_EQ(args.has_value(), !c.formatted.empty()) << c.text;
    if (!args) {
      EXPECT_EQ(args.error(), EXIT_USAGE);
    }
  }
}

// A repeated option is a usage error rather than last-wins, and single-dash names are refused.
TEST_F(ParseArgs, HelpAndUsageErrors) {
  EXPECT_EQ(parse({"--help"}), std::unexpected(EXIT_HELP));
  EXPECT_NE(out_.str().find("Advisory read-only monitor for a VORKAN node"), std::string::npos);
  EXPECT_NE(out_.str().find("local Ollama URL, e.g. http://127.0.0.1:11434 (off when omitted)"),
            std::string::npos);
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--unknown"},
                                             {"positional"},
                                             {"--node"},
                                             {"--node", "a", "--node", "b"},
                                             {"-n", "x"}}) {
    EXPECT_EQ(parse(arguments), std::unexpected(EXIT_USAGE)) << arguments[0];
    EXPECT_FALSE(err_.str().empty());
  }
}

// An environment value fills only options missing from the line (MODEL yields to --model) and goes
// through the same parsing. 007 becomes 7, and a LISTEN of localhost:1 fails like --listen would.
TEST_F(ParseArgs, EnvironmentIsAFallbackParsedLikeTheCommandLine) {
  ::setenv("INTERVAL", "007", 1);
  ::setenv("MODEL", "from-env", 1);
  ::setenv("EXCHANGE", "http://env", 1);
  auto args = parse({"--model", "from-line"});
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->interval, 7U);
  EXPECT_EQ(args->model, "from-line");
  EXPECT_EQ(args->exchange, "http://env");
  ::setenv("LISTEN", "localhost:1", 1);
  EXPECT_EQ(parse({}), std::unexpected(EXIT_USAGE));
}

}  // namespace
}  // namespace kzr::guardian
