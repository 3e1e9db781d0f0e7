#include "args.h"

namespace kzr::node {

std::expected<Args, ArgsExit> Args::parse(std::span<const char* const>) { return Args{}; }

std::optional<std::string_view> network_refusal(core::Network) { return std::nullopt; }

std::filesystem::path default_data_dir(core::Network) { return {}; }
network::SocketAddr default_p2p_addr(core::Network) { return {}; }
network::SocketAddr default_rpc_addr(core::Network) { return {}; }

}  // namespace kzr::node
