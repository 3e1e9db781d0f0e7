// Keyed hashing for every hash map and set of the node.
//
// Keys of the node's maps (txids, outpoints, peer addresses) come from peers. An unkeyed hash
// lets a peer grind values into one bucket and turn every lookup into a list walk, so the node
// hashes with SipHash-2-4 under a 128-bit key drawn once per process from the operating
// system's random source. Iteration order of these containers is therefore different in every
// run: code that needs an order sorts explicitly.
//
// `process_hash_key` is built on first use by whichever thread asks first and is immutable
// afterwards; a failing random source at that moment is fatal (the node cannot run without it).
// `KeyedHash` is a small value (the key) and may be copied and used from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kzr/core/tx.h"
#include "kzr/crypto/hash.h"

namespace kzr::node {

// A SipHash key: two little-endian 64-bit words of the 16 key bytes.
struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  [[nodiscard]] static SipKey from_bytes(std::span<const uint8_t, 16> bytes);
};

// SipHash-2-4 of `data` under `key`.
[[nodiscard]] uint64_t siphash_2_4(const SipKey& key, std::span<const uint8_t> data);

// The process's key, drawn from the OS random source on first use.
[[nodiscard]] const SipKey& process_hash_key();

class KeyedHash {
 public:
  KeyedHash() : key_(process_hash_key()) {}
  explicit KeyedHash(const SipKey& key) : key_(key) {}

  [[nodiscard]] size_t operator()(std::span<const uint8_t> bytes) const {
    return static_cast<size_t>(siphash_2_4(key_, bytes));
  }
  [[nodiscard]] size_t operator()(std::string_view text) const;
  [[nodiscard]] size_t operator()(const crypto::Hash256& hash) const {
    return (*this)(std::span<const uint8_t>(hash.span()));
  }
  // The 36 bytes of the outpoint's chain encoding.
  [[nodiscard]] size_t operator()(const core::OutPoint& out_point) const;
  [[nodiscard]] size_t operator()(uint64_t value) const;

 private:
  SipKey key_;
};

template <typename Key, typename Value>
using HashMap = std::unordered_map<Key, Value, KeyedHash>;
template <typename Key>
using HashSet = std::unordered_set<Key, KeyedHash>;

}  // namespace kzr::node
