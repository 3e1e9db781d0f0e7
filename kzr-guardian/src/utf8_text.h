// UTF-8 text helpers shared by the token reader and the language-model summary. Pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace kzr::guardian {

// The text without leading and trailing characters of the Unicode White_Space property, or
// nothing when the text is not UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included).
[[nodiscard]] std::optional<std::string_view> trim_utf8(std::string_view text);

}  // namespace kzr::guardian
