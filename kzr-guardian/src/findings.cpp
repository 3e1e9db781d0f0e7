/*
 * Maps severities to their three word sets, builds findings whose messages are capped, and writes
 * findings as a JSON array.
 */
#include "findings.h"

namespace kzr::guardian {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts before the character that straddles the limit. A UTF-8 character has at most three
// continuation bytes, so at most three bytes are given back, even for text that is not UTF-8.
void cap_message(std::string& message) {
  if (message.size() <= MAX_MESSAGE_BYTES) return;
  size_t cut = MAX_MESSAGE_BYTES;
  // message[cut] is the first byte dropped, and the cut moves back while that byte is a
  // continuation byte. A three-byte character starting at byte 4095 has continuation bytes at 4096
  // and 4097, so the message is cut to 4095 bytes.
  for (int back = 0; back < 3 && cut > 0 && is_continuation_byte(message[cut]); ++back) --cut;
  message.resize(cut);
}

}  // namespace

std::string_view json_name(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "warning";
    case Severity::Critical:
      return "critical";
  }
  // Reached only for a value outside the three enumerators, which gets the most serious word.
  return "critical";
}

std::string_view display_name(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "Info";
    case Severity::Warning:
      return "Warning";
    case Severity::Critical:
      return "Critical";
  }
  return "Critical";
}

std::string_view overall_word(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "ok";
    case Severity::Warning:
      return "warning";
    case Severity::Critical:
      return "critical";
  }
  return "critical";
}

Finding make_finding(Severity severity, std::string_view rule, std::string message,
                     std::string_view recommendation) {
  // The cap is applied before the finding is built, so every finding made here already carries a
  // bounded message.
  cap_message(message);
  return Finding{severity, rule, std::move(message), recommendation};
}

json finding_to_json(std::span<const Finding> findings) {
  json array = json::array();
  for (const auto& finding : findings) {
    array.push_back(json{{"message", finding.message},
                         {"recommendation", finding.recommendation},
                         {"rule", finding.rule},
                         {"severity", json_name(finding.severity)}});
  }
  return array;
}

std::vector<Finding> clone_findings(std::span<const Finding> findings) {
  return {findings.begin(), findings.end()};
}

}  // namespace kzr::guardian
