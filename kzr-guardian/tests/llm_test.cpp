/*
 * Exercises ask_llm against a FakeHttpServer standing in for the model service at /api/generate.
 * It also covers build_prompt and build_llm_request, which make the body ask_llm posts. Before
 * each fixture test the server answers with a canned reply whose response is "fine", and cases
 * replace that answer or clear the recorded requests first. The tests pin the request bodies,
 * which base URLs are accepted, how answer text is cleaned, and the error texts for bad replies,
 * refusals and time-outs.
 */
#include "llm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_http_server.h"
#include "http_client.h"
#include "test_support.h"

namespace kzr::guardian {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::sha256_hex;

constexpr std::string_view NO_PEERS_ADVICE =
    "Add a peer (--peer ip:port or Control Center \u2192 Peers) and check the firewall rule for "
    "the P2P port.";

// Wraps response in a reply object like the model service's. Because response may be any JSON
// value, failure cases can pass a number.
std::string answer_with(const json& response) {
  return to_json_text(json{{"done", true}, {"model", "llama3.2"}, {"response", response}});
}

class AskLlm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::init_curl_once(); }

  void SetUp() override {
    server_.answer("/api/generate", FakeAnswer::canned(200, answer_with("fine")));
  }

  std::string port() const { return std::to_string(server_.port()); }
  std::string generate_url() const { return server_.base_url() + "/api/generate"; }

  FakeHttpServer server_;
};

// Size and SHA-256 pin the whole posted body byte for byte, so any change to prompt wording, key
// order or options changes them. The base URL ends in a slash, yet the target is exactly
// /api/generate.
TEST_F(AskLlm, SendsTheKnownRequestBodies) {
  struct Case {
    std::vector<Finding> findings;
    std::string overall;
    size_t size;
    std::string sha256;
  };
  std::vector<Case> cases;
  cases.push_back(
      {{}, "ok", 454, "794bcf725023da67ea949a2b2c5b67e4a4bc4818371930ee6855156ad9b0975b"});
  cases.push_back({{make_finding(Severity::Warning, "no_peers", "The node has no peer connections.",
                                 NO_PEERS_ADVICE)},
                   "warning",
                   620,
                   "a130972058690230f4f4dfe481d57c667e1e936c45120e031f98d7f722877e34"});
  for (const auto& c : cases) {
    server_.clear_requests();
    const auto summary = ask_llm(server_.base_url() + "/", "llama3.2", c.findings, c.overall);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(*summary, "fine");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/generate");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body.size(), c.size) << requests[0].body;
    EXPECT_EQ(sha256_hex(requests[0].body), c.sha256) << requests[0].body;
  }
}

TEST(BuildPrompt, FindingLinesAndTheNoneLine) {
  // With no findings, the list holds the single line "- none".
  EXPECT_NE(build_prompt({}, "ok").find("Overall status: ok. Findings from deterministic "
                                        "rules:\n- none\n\nWrite a short"),
            std::string::npos);
  const std::vector<Finding> findings = {make_finding(Severity::Critical, "a", "m1", "r1"),
                                         make_finding(Severity::Info, "b", "m2", "r2")};
  EXPECT_NE(build_prompt(findings, "critical")
                .find("rules:\n- [Critical] a: m1 (advice: r1)\n- [Info] b: m2 (advice: r2)\n\n"
                      "Write a short"),
            std::string::npos);
  // The model sees text, never broken bytes.
  const std::string body = build_llm_request("m\xff", "p");
  EXPECT_EQ(body,
            "{\"model\":\"m\xef\xbf\xbd\",\"options\":{\"temperature\":0.2},\"prompt\":\"p\","
            "\"stream\":false,\"think\":false}");
}

// Accepted are the server's base URL with a trailing slash, and lower-case localhost on the same
// port with or without trailing slashes. Each one must produce exactly one request, to
// /api/generate.
TEST_F(AskLlm, OnlyPlainHttpToTheLocalHostTextIsUsed) {
  for (const std::string& url :
       std::vector<std::string>{server_.base_url() + "/", "http://localhost:" + port(),
                                "http://localhost:" + port() + "///"}) {
    server_.clear_requests();
    const auto summary = ask_llm(url, "llama3.2", {}, "ok");
    EXPECT_TRUE(summary.has_value()) << url << ": " << summary.error();
    EXPECT_EQ(server_.targets(), std::vector<std::string>{"/api/generate"}) << url;
  }
  server_.clear_requests();
  // Each of these would reach the fake server (or another machine) if it were used.
  for (const std::string& url : std::vector<std::string>{
           "http://LOCALHOST:" + port(), "https://127.0.0.1:" + port(),
           "HTTP://127.0.0.1:" + port(), "http://[::1]:" + port(), "http://127.0.0.10:" + port(),
           "http://127.1:" + port(), "http://localhost.:" + port(),
           "http://127.0.0.1.example.invalid:" + port(), " http://127.0.0.1:" + port(),
           "http://127.0.0.1:" + port() + "@example.invalid/", "http://localhost:1@example.invalid",
           "http://localhost:x@127.0.0.1:" + port() + "/", "127.0.0.1:" + port(), ""}) {
    // Each URL is refused with OLLAMA_URL_ERROR before any connection: upper case, https, IPv6,
    // other loopback spellings, a trailing dot, a longer host, a leading space, user-info forms, a
    // missing scheme and the empty string.
    const auto summary = ask_llm(url, "llama3.2", {}, "ok");
    ASSERT_FALSE(summary.has_value()) << url;
    EXPECT_EQ(summary.error(), OLLAMA_URL_ERROR) << url;
  }
  EXPECT_TRUE(server_.requests().empty());
}

// The first <think> that has a later </think> is cut out together with that block. Later blocks,
// unclosed ones and a </think> before any <think> stay. Whitespace, Unicode spaces and separators
// included, is then trimmed from both ends.
TEST_F(AskLlm, AnswerTextIsCleaned) {
  const std::vector<std::pair<json, std::string>> cases = {
      {"<think>The node has no peers, so...</think>\n\nHello", "Hello"},
      {"  </think>a<think>b \n", "</think>a<think>b"},
      {"x<think>1</think>y<think>2</think>z", "xy<think>2</think>z"},
      {"<think>unclosed\nHello", "<think>unclosed\nHello"},
      {"\u3000\u00a0Bun\u0103 ziua.\u2029\t", "Bun\u0103 ziua."},
      {"<think>only thoughts</think>  ", ""},
  };
  for (const auto& [response, expected] : cases) {
    server_.answer("/api/generate", FakeAnswer::canned(200, answer_with(response)));
    const auto summary = ask_llm(server_.base_url(), "llama3.2", {}, "ok");
    ASSERT_TRUE(summary.has_value()) << response << ": " << summary.error();
    EXPECT_EQ(*summary, expected) << response;
  }
}

// Exact rows must match the whole error; the others must start with the URL and a colon and go on
// to a description. A response that is not text, is missing, or sits in a non-object reply gives
// "no response". A non-200 status wins even when the body holds a response.
TEST_F(AskLlm, FailuresGiveErrorTexts) {
  struct Case {
    FakeAnswer answer;
    std::string error_start;  // the whole error when it is not followed by a description
    bool exact;
  };
  const std::string target = generate_url();
  const std::vector<Case> cases = {
      {FakeAnswer::canned(200, answer_with(42)), "no response", true},
      {FakeAnswer::canned(200, R"({"done":true})"), "no response", true},
      {FakeAnswer::canned(200, R"(["response"])"), "no response", true},
      {FakeAnswer::canned(404, ""), target + ": HTTP status 404", true},
      {FakeAnswer::canned(500, answer_with("text of a failed server")),
       target + ": HTTP status 500", true},
      {FakeAnswer::canned(200, "Hello, not JSON"), target + ": ", false},
  };
  for (const auto& c : cases) {
    server_.answer("/api/generate", c.answer);
    const auto summary = ask_llm(server_.base_url(), "llama3.2", {}, "ok", testing::kIoWait);
    ASSERT_FALSE(summary.has_value()) << c.error_start;
    if (c.exact) {
      EXPECT_EQ(summary.error(), c.error_start);
    } else {
      EXPECT_TRUE(summary.error().starts_with(c.error_start)) << summary.error();
      EXPECT_GT(summary.error().size(), c.error_start.size()) << summary.error();
    }
  }
  // A port with no listener gives a connection error prefixed by the full request URL.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unused_local_port());
  const auto refused = ask_llm(closed, "llama3.2", {}, "ok");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(closed + "/api/generate: ")) << refused.error();
}

TEST_F(AskLlm, NeverAnsweringServerIsATimeOut) {
  server_.answer("/api/generate", FakeAnswer::never_answer());
  // A 200 ms limit against a server that never answers must end in an error mentioning "timed
  // out".
  const auto summary =
      ask_llm(server_.base_url(), "llama3.2", {}, "ok", std::chrono::milliseconds(200));
  ASSERT_FALSE(summary.has_value());
  EXPECT_NE(summary.error().find("timed out"), std::string::npos) << summary.error();
}

// A client that posted to a parsed URL fetches the next GET's own URL, not the parsed one.
TEST_F(AskLlm, GetAfterPostUsesItsOwnUrl) {
  FakeHttpServer other;
  other.answer("/x", FakeAnswer::canned(200, "{}"));
  HttpClient client;
  const auto parsed = ParsedUrl::parse(generate_url());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(client.post_json(*parsed, "{}").has_value());
  const auto reply = client.get(other.base_url() + "/x", std::nullopt);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  // The GET reached only the other server, and the fixture server still holds just the one POST.
  EXPECT_EQ(other.targets(), std::vector<std::string>{"/x"});
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(other.requests().at(0).method, "GET");
}

}  // namespace
}  // namespace kzr::guardian
