#include "llm.h"

#include <fmt/format.h>

#include "http_client.h"
#include "utf8_text.h"

namespace kzr::guardian {
namespace {

constexpr std::string_view LOCAL_SCHEME = "http://";

// The host text of the local-address test: what follows "http://" up to the first ":" or "/".
// Empty for any other beginning.
std::string_view tested_host(std::string_view url) {
  if (!url.starts_with(LOCAL_SCHEME)) return {};
  const std::string_view rest = url.substr(LOCAL_SCHEME.size());
  return rest.substr(0, rest.find_first_of(":/"));
}

}  // namespace

std::string build_prompt(std::span<const Finding> findings, std::string_view overall) {
  std::string lines;
  for (const auto& finding : findings) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("- [{}] {}: {} (advice: {})", display_name(finding.severity), finding.rule,
                         finding.message, finding.recommendation);
  }
  // With no findings the list is a single "- none" line, so the prompt never has an empty findings
  // section.
  if (findings.empty()) lines = "- none";
  return fmt::format(
      "You assist the operator of a cryptocurrency TEST node. Overall status: {}. Findings from "
      "deterministic rules:\n{}\n\nWrite a short plain-language summary (max 8 sentences) in "
      "Romanian and then in English: what is happening and what the operator could check. Do "
      "not invent facts beyond the findings. Do not recommend changing consensus rules, "
      "balances or keys.",
      overall, lines);
}

std::string build_llm_request(std::string_view model, std::string_view prompt) {
  return to_json_text(json{{"model", model},
                           {"options", json{{"temperature", LLM_TEMPERATURE}}},
                           {"prompt", prompt},
                           {"stream", false},
                           {"think", false}});
}

std::string strip_think_block(std::string_view text) {
  constexpr std::string_view OPEN = "<think>";
  constexpr std::string_view CLOSE = "</think>";
  const size_t open = text.find(OPEN);
  const size_t close = text.find(CLOSE);
  // Only the first "<think>" and the first "</think>" count. "a<think>x</think>b" becomes "ab",
  // while a close before the open, or either tag missing, leaves the text as it was.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return std::string(text);
  }
  return std::string(text.substr(0, open)) + std::string(text.substr(close + CLOSE.size()));
}

std::expected<std::string, std::string> ask_llm(const std::string& url, const std::string& model,
                                                std::span<const Finding> findings,
                                                const std::string& overall,
                                                std::chrono::milliseconds timeout) {
  const std::string_view host = tested_host(url);
  if (host != "127.0.0.1" && host != "localhost") {
    return std::unexpected(std::string(OLLAMA_URL_ERROR));
  }
  std::string_view base = url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string target = std::string(base) + "/api/generate";

  // The text test above stops at the first ":", so "http://127.0.0.1:1@elsewhere/" would pass
  // it while naming another host: the parser's reading must agree with the tested text.
  auto parsed = ParsedUrl::parse(target);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", target, parsed.error()));
  if (parsed->has_credentials() || parsed->host() != host) {
    return std::unexpected(std::string(OLLAMA_URL_ERROR));
  }

  // A fresh client per call uses the caller's timeout and the default body cap.
  HttpClientSettings settings;
  settings.timeout = timeout;
  HttpClient client(settings);
  const auto reply =
      client.post_json(*parsed, build_llm_request(model, build_prompt(findings, overall)));
  if (!reply) return std::unexpected(fmt::format("{}: {}", target, reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("{}: HTTP status {}", target, reply->status));
  }
  const auto answer = parse_json_text(reply->body);
  if (!answer) return std::unexpected(fmt::format("{}: {}", target, answer.error()));
  // A well-formed reply without a string `response` reports "no response", without the target.
  if (!answer->is_object()) return std::unexpected(std::string("no response"));
  const auto response = answer->find("response");
  if (response == answer->end() || !response->is_string()) {
    return std::unexpected(std::string("no response"));
  }
  const std::string text = strip_think_block(response->get_ref<const std::string&>());
  // The JSON reader hands out UTF-8 only, so the trim always succeeds.
  return std::string(trim_utf8(text).value_or(text));
}

}  // namespace kzr::guardian
