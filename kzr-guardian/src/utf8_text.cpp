/*
 * Trims Unicode white space from both ends of a UTF-8 string while validating all of it. trim_utf8
 * decodes each character with decode_utf8 and keeps the byte offsets of the first and last
 * non-space characters.
 */
#include "utf8_text.h"

#include <cstddef>

namespace kzr::guardian {
namespace {

// Decodes one UTF-8 character at `i`; returns its length, or 0 when the bytes are not UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
size_t decode_utf8(std::string_view text, size_t i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string_view> trim_utf8(std::string_view text) {
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = decode_utf8(text, i, c);
    // One invalid byte anywhere, even between non-space characters, rejects the whole text.
    if (length == 0) return std::nullopt;
    if (!is_white_space(c)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + length;
    }
    i += length;
  }
  // Empty or all-white-space text gives an empty view, not nothing.
  if (begin == std::string_view::npos) return std::string_view();
  return text.substr(begin, end - begin);
}

}  // namespace kzr::guardian
