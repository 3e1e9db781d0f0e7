// The monitor against a real node: `kzr_guardian` polling a localnet `kzr_node` on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/node_process.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json read_fixture(std::string_view name) {
  std::ifstream in(fs::path(KZR_GUARDIAN_FIXTURES) / name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string kind_of(const json& value) {
  if (value.is_number_float()) return "float";
  if (value.is_number()) return "integer";
  return value.type_name();
}

// Every member of `fixture` is in `real` with the same JSON kind (null on either side matches
// anything: optional members); arrays compare each real element with the fixture's first one.
// Event `data` objects differ by kind and are not compared.
void expect_same_shape(const json& fixture, const json& real, const std::string& path) {
  if (fixture.is_null() || real.is_null()) return;
  ASSERT_EQ(kind_of(real), kind_of(fixture)) << path;
  if (fixture.is_object()) {
    for (const auto& [key, value] : fixture.items()) {
      if (key == "data" && fixture.contains("kind")) continue;
      if (!real.contains(key)) {
        ADD_FAILURE() << path << "." << key << " is missing";
        continue;
      }
      expect_same_shape(value, real[key], path + "." + key);
    }
  } else if (fixture.is_array() && !fixture.empty()) {
    for (size_t i = 0; i < real.size(); ++i) {
      expect_same_shape(fixture.front(), real[i], fmt::format("{}[{}]", path, i));
    }
  }
}

std::optional<json> report_of(const boost::asio::ip::tcp::endpoint& guardian) {
  const auto reply = try_request(guardian, "GET", "/guardian/report");
  if (!reply || reply->status != 200) return std::nullopt;
  auto value = json::parse(reply->body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool has_finding(const json& report, std::string_view rule) {
  for (const auto& finding : report["findings"]) {
    if (finding.value("rule", "") == rule) return true;
  }
  return false;
}

TEST(GuardianWithNode, ReportsALiveNodeThenItsAbsence) {
  TempDir dir;
  TestNode node(dir.path() / "node");
  ASSERT_TRUE(node.start());

  // The members the monitor's rules read have, in the node's real answers, the types of the
  // fixtures its unit tests use.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/status", "status.json"},
      {"/api/supply", "supply.json"},
      {"/api/difficulty?limit=120", "difficulty.json"},
      {"/admin/overview", "overview.json"},
      {"/admin/events?limit=2000", "events.json"},
      {"/admin/system", "system.json"},
  };
  for (const auto& [target, fixture] : routes) {
    SCOPED_TRACE(target);
    const auto answer = target.starts_with("/admin/") ? node.admin_get(target) : node.get(target);
    ASSERT_TRUE(answer.has_value());
    expect_same_shape(read_fixture(fixture), *answer, target);
  }

  const uint16_t port = free_port();
  const boost::asio::ip::tcp::endpoint guardian_at(boost::asio::ip::make_address("127.0.0.1"),
                                                   port);
  const fs::path guardian_data = dir.path() / "guardian-data";
  NodeProcess guardian(
      dir.path() / "guardian",
      {"--node", fmt::format("http://{}", host_of(node.rpc())), "--admin-token-file",
       (node.data_dir() / "admin.token").string(), "--listen", fmt::format("127.0.0.1:{}", port),
       "--interval", "0", "--data-dir", guardian_data.string()},
      KZR_GUARDIAN_BINARY);

  std::optional<json> report;
  ASSERT_TRUE(wait_until(
      [&] {
        report = report_of(guardian_at);
        return report && (*report)["overall"] != "starting";
      },
      kWorkWait))
      << guardian.standard_error();
  EXPECT_EQ((*report)["checks"],
            json({{"admin_api", true}, {"events", true}, {"exchange", false}, {"system", true}}));
  EXPECT_EQ((*report)["network"], "localnet");
  EXPECT_EQ((*report)["height"], 0);
  EXPECT_FALSE(has_finding(*report, "collect_error")) << report->dump();

  node.process().signal(SIGINT);
  ASSERT_EQ(node.process().wait_exit(kWorkWait), 0);
  // The next cycle reports the node gone and appends its line.
  std::string last;
  EXPECT_TRUE(wait_until(
      [&] {
        report = report_of(guardian_at);
        std::ifstream findings(guardian_data / "findings.jsonl");
        for (std::string line; std::getline(findings, line);) last = line;
        return report && has_finding(*report, "node_unreachable") &&
               last.find("node_unreachable") != std::string::npos;
      },
      kWorkWait))
      << last;
}

}  // namespace
}  // namespace kzr::node::testing
