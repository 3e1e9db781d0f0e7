#include "kzr/core/utf8.h"

namespace kzr::core {
namespace {

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Utf8Sequence read_utf8(std::string_view bytes, size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {.length = 1, .well_formed = true, .code_point = lead};

  // The continuation bytes the lead byte needs, and the range the first of them must lie in: the
  // narrower ranges after E0, ED, F0 and F4 exclude overlong forms, surrogates and values above
  // U+10FFFF. C0, C1 and F5..FF start no sequence, nor does a continuation byte.
  size_t needed = 0;
  char32_t code = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {.length = 1};
  }

  size_t end = at + 1;
  for (size_t seen = 0; seen < needed; ++seen, ++end) {
    // The ill-formed part ends before the byte that breaks it; that byte starts afresh.
    if (end == bytes.size()) return {.length = end - at};
    const auto next = static_cast<unsigned char>(bytes[end]);
    if (next < low || next > high) return {.length = end - at};
    code = (code << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {.length = end - at, .well_formed = true, .code_point = code};
}

bool is_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = read_utf8(bytes, i);
    if (!sequence.well_formed) return false;
    i += sequence.length;
  }
  return true;
}

bool is_utf8(std::span<const uint8_t> bytes) { return is_utf8(as_chars(bytes)); }

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = read_utf8(bytes, i);
    if (sequence.well_formed) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out += kReplacement;
    }
    i += sequence.length;
  }
  return out;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) { return utf8_lossy(as_chars(bytes)); }

}  // namespace kzr::core
