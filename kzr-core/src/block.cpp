/*
 * Writes and reads block headers and whole blocks. A header is written as its fields in order
 * (version, height, previous hash, merkle root, time, bits, nonce), with integers little-endian
 * through Encoder. A block is its header, a u32 transaction count and each transaction's full
 * encoding. Readers return the first failure. decode_block checks the count limit before reading
 * any transaction and the byte limit after each one, and decode_block_exact also requires the
 * whole slice to be used.
 */
#include "kzr/core/block.h"

#include <algorithm>

#include "tx_internal.h"

namespace kzr::core {

namespace {

// Room reserved up front, whatever the count field claims; the list grows as transactions are
// actually read.
constexpr size_t kBlockTxReserve = 1024;

}  // namespace

void encode_header(Encoder& enc, const BlockHeader& header) {
  enc.put_u32(header.version);
  enc.put_u64(header.height);
  enc.put_raw(header.prev_hash.span());
  enc.put_raw(header.merkle_root.span());
  enc.put_u64(header.time);
  enc.put_u32(header.bits);
  enc.put_u64(header.nonce);
}

// The array form depends on the fields filling exactly kHeaderSize bytes.
std::array<uint8_t, kHeaderSize> encode_header(const BlockHeader& header) {
  Encoder enc;
  enc.reserve(kHeaderSize);
  encode_header(enc, header);
  std::array<uint8_t, kHeaderSize> out;
  std::ranges::copy(enc.view(), out.begin());
  return out;
}

void encode_block(Encoder& enc, const Block& block) {
  encode_header(enc, block.header);
  enc.put_count(block.txs.size());
  for (const auto& tx : block.txs) encode_tx(enc, tx);
}

std::vector<uint8_t> encode_block(const Block& block) {
  // Growing a multi-megabyte buffer by doubling costs more than encoding into it.
  size_t size = kHeaderSize + 4;
  for (const auto& tx : block.txs) size += tx_encoded_size(tx);
  Encoder enc;
  enc.reserve(size);
  encode_block(enc, block);
  // Moving from the encoder hands its buffer out instead of copying the reserved bytes.
  return std::move(enc).take();
}

std::expected<BlockHeader, DecodeError> decode_header(Decoder& dec) {
  BlockHeader header;
  const auto version = dec.read_u32();
  if (!version) return std::unexpected(version.error());
  header.version = *version;
  const auto height = dec.read_u64();
  if (!height) return std::unexpected(height.error());
  header.height = *height;
  const auto prev_hash = dec.read_hash();
  if (!prev_hash) return std::unexpected(prev_hash.error());
  header.prev_hash = *prev_hash;
  const auto merkle_root = dec.read_hash();
  if (!merkle_root) return std::unexpected(merkle_root.error());
  header.merkle_root = *merkle_root;
  const auto time = dec.read_u64();
  if (!time) return std::unexpected(time.error());
  header.time = *time;
  const auto bits = dec.read_u32();
  if (!bits) return std::unexpected(bits.error());
  header.bits = *bits;
  const auto nonce = dec.read_u64();
  if (!nonce) return std::unexpected(nonce.error());
  header.nonce = *nonce;
  return header;
}

std::expected<Block, DecodeError> decode_block(Decoder& dec) {
  // The byte limit is measured from the block's first header byte, not from the start of the
  // decoder's input.
  const size_t start = dec.position();
  Block block;
  const auto header = decode_header(dec);
  if (!header) return std::unexpected(header.error());
  block.header = *header;

  const auto count = dec.read_count(kMaxBlockTxs);
  if (!count) return std::unexpected(count.error());
  // A count within kMaxBlockTxs is trusted only up to kBlockTxReserve for allocation; beyond that
  // the vector grows as transactions are actually read.
  block.txs.reserve(std::min<size_t>(*count, kBlockTxReserve));
  for (uint32_t i = 0; i < *count; ++i) {
    auto tx = decode_tx(dec);
    if (!tx) return std::unexpected(tx.error());
    block.txs.push_back(std::move(*tx));
    // The size is checked after each transaction, so a block is rejected as soon as the
    // transaction that crosses kMaxBlockBytes has been read, and the error carries the length read
    // so far.
    const size_t read = dec.position() - start;
    if (read > kMaxBlockBytes) return std::unexpected(DecodeError::too_long(read, kMaxBlockBytes));
  }
  return block;
}

std::expected<Block, DecodeError> decode_block_exact(std::span<const uint8_t> bytes) {
  Decoder dec(bytes);
  auto block = decode_block(dec);
  if (!block) return std::unexpected(block.error());
  // Any byte after the block fails as TrailingBytes.
  const auto done = dec.finish();
  if (!done) return std::unexpected(done.error());
  return block;
}

}  // namespace kzr::core
