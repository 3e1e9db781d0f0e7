#include "kzr/node/rpc/admin.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "kzr/network/socket_addr.h"

namespace kzr::node::rpc {
namespace {

constexpr std::string_view kAuthFailed = "admin_auth_failed";

// The token after "Bearer " (this spelling, one space), unchanged; empty in every other case.
std::string_view presented_token(const Headers& headers) {
  constexpr std::string_view kScheme = "Bearer ";
  const auto value = headers.get("authorization");
  if (!value || !is_visible_ascii(*value) || !value->starts_with(kScheme)) return {};
  return value->substr(kScheme.size());
}

bool tokens_match(std::string_view expected, std::string_view presented) {
  return expected.size() == presented.size() &&
         CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace

std::expected<void, AdminRefusal> admin_guard(std::string_view admin_token, EventLog& events,
                                              const Headers& headers,
                                              const asio::ip::tcp::endpoint& client) {
  const std::string address = network::format_ip(client.address());
  if (!network::is_loopback_ip(client.address())) {
    events.push("warn", kAuthFailed, "admin request from non-local address " + address,
                nlohmann::json{{"addr", address}});
    return std::unexpected(AdminRefusal{403, "admin API is local-only"});
  }
  if (tokens_match(admin_token, presented_token(headers))) return {};
  events.push("warn", kAuthFailed, "admin request with invalid token",
              nlohmann::json{{"addr", address}});
  return std::unexpected(AdminRefusal{401, "invalid admin token"});
}

}  // namespace kzr::node::rpc
