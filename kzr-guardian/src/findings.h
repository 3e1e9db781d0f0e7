// Findings: what the rule engine reports, and their JSON form.
//
// A finding's rule id and recommendation are static texts of the program; only the message is
// owned. Messages are capped at `MAX_MESSAGE_BYTES` (cut at a UTF-8 boundary) when the finding is
// made, because a node's error text reaches `findings.jsonl` on every cycle. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

namespace kzr::guardian {

// Ordered by value: a higher value is more serious.
enum class Severity : uint8_t { Info = 0, Warning = 1, Critical = 2 };

// "info", "warning", "critical": the finding's JSON form.
[[nodiscard]] std::string_view json_name(Severity severity);
// "Info", "Warning", "Critical": the lines of the language-model prompt.
[[nodiscard]] std::string_view display_name(Severity severity);
// "ok", "warning", "critical": a report's overall word when this is the highest severity.
[[nodiscard]] std::string_view overall_word(Severity severity);

struct Finding {
  Severity severity;
  std::string_view rule;
  std::string message;
  std::string_view recommendation;
};

inline constexpr size_t MAX_MESSAGE_BYTES = 4096;

// A finding whose message is cut to at most `MAX_MESSAGE_BYTES` without splitting a character.
[[nodiscard]] Finding make_finding(Severity severity, std::string_view rule, std::string message,
                                   std::string_view recommendation);

// The array of the findings' objects {"message","recommendation","rule","severity"}, in order.
[[nodiscard]] json finding_to_json(std::span<const Finding> findings);

// An independent copy, same order (messages copied, static texts shared).
[[nodiscard]] std::vector<Finding> clone_findings(std::span<const Finding> findings);

}  // namespace kzr::guardian
