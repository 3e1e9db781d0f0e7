// `make run`: the Makefile's default arguments mine on localnet to the development treasury.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kzr/core/address.h"
#include "kzr/core/params.h"
#include "process/node_process.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {
namespace {

// The options `make run` passes when ARGS is not given.
std::vector<std::string> make_run_default_arguments() {
  std::ifstream in(std::string(KZR_SOURCE_DIR) + "/Makefile");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch found;
  const std::string makefile = text.str();
  if (!std::regex_search(makefile, found, std::regex(R"(\nRUN_DEFAULT_ARGS\s*:=\s*([^\n]*))"))) {
    return {};
  }
  std::vector<std::string> arguments;
  std::istringstream words(found[1].str());
  for (std::string word; words >> word;) arguments.push_back(word);
  return arguments;
}

TEST(MakeRun, DefaultArgumentsMineToTheLocalnetTreasury) {
  const core::Lock lock =
      core::genesis_block(core::Network::Localnet)->txs.at(0).outputs.at(0).lock;
  const std::string treasury = core::format_address(
      core::Address{.kind = lock.kind, .hash = lock.hash, .network = core::Network::Localnet});
  EXPECT_EQ(make_run_default_arguments(), (std::vector<std::string>{"--mine-to", treasury}));
}

TEST(MakeRun, DefaultArgumentsReachHeightTwo) {
  TempDir dir;
  const std::vector<std::string> arguments = make_run_default_arguments();
  ASSERT_FALSE(arguments.empty());
  // The default ports are left to a developer's own `make run`: this node takes free ones.
  TestNode node(dir.path(), arguments);
  ASSERT_TRUE(node.start());
  EXPECT_TRUE(wait_until([&] { return node.height().value_or(0) >= 2; }, kWorkWait));
  node.process().signal(SIGINT);
  EXPECT_EQ(node.process().wait_exit(kWorkWait), 0);
}

}  // namespace
}  // namespace kzr::node::testing
