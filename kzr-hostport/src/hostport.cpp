/*
 * Both functions scan the given view in one pass and allocate nothing. `parse_host_port` rejects
 * the forbidden characters first, then splits at the closing bracket or at the first colon, and
 * hands any port text to `parse_port`.
 */
#include "kzr/hostport/hostport.h"

namespace kzr::hostport {
namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  // The five-character cap keeps the value at most 99999, so the uint32_t cannot overflow before
  // the range check. "039331" fails here on length alone, even though its value would fit.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // "65536" passes the digit test and fails only here.
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A–Z are lowered; every other byte, including non-ASCII, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text) {
  // This runs before any split, so "user@localhost:39331" fails even though its tail would parse.
  if (text.empty() || text.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (text.front() == '[') {
    // The first "]" is taken. For "[::1]x", close is 4 and text[5] is 'x', so the text is invalid.
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      // "[::1]:" leaves an empty port text, which `parse_port` rejects. Plain "[::1]" never sets
      // has_port.
      port_text = text.substr(close + 2);
      has_port = true;
    }
  } else {
    // The split is at the first colon. "a:1:2" yields the port text "1:2", which fails the digit
    // test, and "::1" yields an empty host with the port text ":1".
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (!has_port) return HostPort{host, std::nullopt};
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return HostPort{host, port};
}

bool is_local_host(std::string_view host) {
  return equals_ignoring_ascii_case(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace kzr::hostport
