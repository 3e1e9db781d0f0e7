/*
 * Computes SipHash-2-4 over byte strings with one 128-bit key, drawn from the operating system's
 * random source on first use and kept for the whole process. KeyedHash turns text, out points and
 * 64-bit integers into bytes and passes them to its byte-span overload. An out point becomes its
 * 32 txid bytes followed by vout in little-endian order.
 */
#include "kzr/node/keyed_hash.h"

#include <bit>
#include <cstring>

#include "kzr/crypto/random.h"
#include "kzr/node/log.h"

namespace kzr::node {
namespace {

// Reads eight bytes as a little-endian number. The loop starts at the last byte, so the bytes 01
// 00 00 00 00 00 00 00 give 1.
uint64_t load_le64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

SipKey draw_process_key() {
  std::array<uint8_t, 16> bytes{};
  if (!crypto::os_random(bytes)) fatal("operating-system random number generator failed");
  return SipKey::from_bytes(bytes);
}

}  // namespace

SipKey SipKey::from_bytes(std::span<const uint8_t, 16> bytes) {
  return {load_le64(bytes.data()), load_le64(bytes.data() + 8)};
}

uint64_t siphash_2_4(const SipKey& key, std::span<const uint8_t> data) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  // Rounds the length down to a multiple of eight. A 13-byte input compresses one whole word here
  // and leaves five bytes for the final word.
  const size_t whole = data.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i));
  // The final word carries the length's low eight bits in its top byte and the leftover bytes
  // below it, the first leftover byte lowest.
  uint64_t last = static_cast<uint64_t>(data.size()) << 56;
  for (size_t i = whole; i < data.size(); ++i) last |= uint64_t{data[i]} << (8 * (i - whole));
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const SipKey& process_hash_key() {
  // A function-local static, so the key is drawn once, on the first call, with thread-safe
  // initialization. A failed draw ends the process through fatal.
  static const SipKey key = draw_process_key();
  return key;
}

size_t KeyedHash::operator()(std::string_view text) const {
  return (*this)(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

size_t KeyedHash::operator()(const core::OutPoint& out_point) const {
  std::array<uint8_t, core::kOutPointSize> bytes;
  std::memcpy(bytes.data(), out_point.txid.hash.bytes().data(), 32);
  for (int i = 0; i < 4; ++i) bytes[32 + i] = static_cast<uint8_t>(out_point.vout >> (8 * i));
  return (*this)(std::span<const uint8_t>(bytes));
}

size_t KeyedHash::operator()(uint64_t value) const {
  std::array<uint8_t, 8> bytes;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return (*this)(std::span<const uint8_t>(bytes));
}

}  // namespace kzr::node
