// Block headers and blocks with their encoding.
//
// Plain values; writers append to an `Encoder`, readers take a `Decoder` (see tx.h for the
// transaction encoding and the rules every reader follows).
//
// BlockHeader, 96 bytes (integers little-endian):
//
//   offset  size  field
//        0     4  version (u32)
//        4     8  height (u64)
//       12    32  prev_hash (zero hash for a genesis block)
//       44    32  merkle_root
//       76     8  time (u64, Unix seconds)
//       84     4  bits (u32, compact target)
//       88     8  nonce (u64)
//
// Block: the 96-byte header, the transaction count (u32), then each transaction's full encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kzr/core/encode.h"
#include "kzr/core/tx.h"

namespace kzr::core {

inline constexpr size_t kHeaderSize = 96;
// Limits enforced while reading a block (inclusive); the consensus structure check applies
// kMaxBlockBytes to hand-built blocks as well.
inline constexpr size_t kMaxBlockTxs = 10'000;
inline constexpr size_t kMaxBlockBytes = 4'000'000;  // full block encoding, header included

struct BlockHeader {
  uint32_t version = 1;
  uint64_t height = 0;
  Hash256 prev_hash;
  Hash256 merkle_root;
  uint64_t time = 0;
  uint32_t bits = 0;
  uint64_t nonce = 0;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct Block {
  BlockHeader header;
  std::vector<Transaction> txs;

  friend bool operator==(const Block&, const Block&) = default;
};

void encode_header(Encoder& enc, const BlockHeader& header);
// The 96 header bytes.
[[nodiscard]] std::array<uint8_t, kHeaderSize> encode_header(const BlockHeader& header);
void encode_block(Encoder& enc, const Block& block);
[[nodiscard]] std::vector<uint8_t> encode_block(const Block& block);

// Fails only with UnexpectedEnd; no field is judged.
[[nodiscard]] std::expected<BlockHeader, DecodeError> decode_header(Decoder& dec);
// Leaves the decoder after the block; callers reading a whole value follow it with `finish`.
[[nodiscard]] std::expected<Block, DecodeError> decode_block(Decoder& dec);
// One block that uses the whole slice; a byte left over is TrailingBytes.
[[nodiscard]] std::expected<Block, DecodeError> decode_block_exact(std::span<const uint8_t> bytes);

}  // namespace kzr::core
