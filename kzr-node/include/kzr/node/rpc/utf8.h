// Text from arbitrary bytes: the bytes read as UTF-8, each maximal ill-formed subsequence (the
// longest start of a well-formed sequence, or a single byte that starts none) replaced by one
// U+FFFD. Pure functions on the standard library alone (the fuzz build of the input readers
// compiles them too); safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kzr::node::rpc {

[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace kzr::node::rpc
