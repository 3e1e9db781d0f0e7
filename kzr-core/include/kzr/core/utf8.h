// UTF-8 as Unicode defines it: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no truncated sequences. One reader serves every check, decode and repair of text in
// the node; the functions are pure and may be called from any thread. They use the standard
// library alone: the fuzz build of the node's input readers compiles utf8.cpp on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kzr::core {

// One step through UTF-8 text: a well-formed sequence and its code point, or the maximal ill-formed
// subsequence there (the longest start of a well-formed sequence, or the single byte that starts
// none), which text repair replaces with one U+FFFD.
struct Utf8Sequence {
  size_t length = 0;  // at least 1
  bool well_formed = false;
  char32_t code_point = 0;  // 0 when not well formed
};

// Reads the sequence that starts at `at`, which must lie inside `bytes`.
[[nodiscard]] Utf8Sequence read_utf8(std::string_view bytes, size_t at);

[[nodiscard]] bool is_utf8(std::string_view bytes);
[[nodiscard]] bool is_utf8(std::span<const uint8_t> bytes);

// The bytes read as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace kzr::core
