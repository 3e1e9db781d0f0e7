// The optional plain-language summary from a language-model server on this machine (the Ollama
// HTTP API's generate route).
//
// `ask_llm` is a blocking call, made from the blocking pool: it builds a fresh client, sends one
// POST and returns the cleaned answer or an error text; it keeps no state. Only a plain-http URL
// whose host is exactly "127.0.0.1" or "localhost" is used, and the request goes to the host that
// was checked (the URL is read once, by libcurl's parser, and that reading is what is fetched).
// The summary is advisory: nothing here changes a finding.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "findings.h"
#include "json_text.h"

namespace kzr::guardian {

inline constexpr std::chrono::seconds LLM_TIMEOUT_SECS{120};
inline constexpr double LLM_TEMPERATURE = 0.2;
inline constexpr std::string_view OLLAMA_URL_ERROR =
    "Ollama URL must be a local (127.0.0.1/localhost) address";

// The prompt: the overall word and one line per finding,
// "- [{Severity}] {rule}: {message} (advice: {recommendation})", or "- none".
[[nodiscard]] std::string build_prompt(std::span<const Finding> findings, std::string_view overall);

// The compact JSON body {"model","options":{"temperature":0.2},"prompt","stream":false,
// "think":false}; bytes that are not UTF-8 are replaced.
[[nodiscard]] std::string build_llm_request(std::string_view model, std::string_view prompt);

// The text with its first "<think>" ... "</think>" block cut out, when "<think>" comes first;
// otherwise unchanged.
[[nodiscard]] std::string strip_think_block(std::string_view text);

// Asks the model at `url` (trailing slashes dropped, then "/api/generate") for a summary of the
// findings. Errors: `OLLAMA_URL_ERROR` for a URL that is not local (nothing is sent or resolved),
// "{request url}: {description}" for a transport failure, a time-out, a status outside 2xx
// ("HTTP status {code}") or an answer that is not JSON, and "no response" when the answer has no
// string member "response". `timeout` bounds the whole request.
[[nodiscard]] std::expected<std::string, std::string> ask_llm(
    const std::string& url, const std::string& model, std::span<const Finding> findings,
    const std::string& overall, std::chrono::milliseconds timeout = LLM_TIMEOUT_SECS);

}  // namespace kzr::guardian
