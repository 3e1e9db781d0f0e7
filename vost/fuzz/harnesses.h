// Fuzz harnesses of the store's decoders: each takes arbitrary bytes, decodes them the way the
// store decodes what it reads from a file, and drives the decoded form through its read
// operations. Damage must come back as an error value; a crash, a sanitizer report or a broken
// invariant (checked here, ending the process) is a finding.
//
// The same functions are linked into the libFuzzer targets (`engine/`, built with clang) and into
// the corpus replay test of the default suite, so every committed corpus file is checked by both.
//
// Input layouts (all integers little-endian; missing bytes read as zero):
// - `fuzz_node_page`: u8 format selector, u8 value width, u8 query length q, q query bytes, then
//   the page bytes. Opens the page as a leaf or branch view and reads every entry, searches it
//   and computes its checksum.
// - `fuzz_tree`: u8 format selector, u8 value width, u8 page count c (1..8 used), c times
//   (u16 length, page bytes), then query keys (u8 length, bytes) to the end. Page i is page
//   number i (region 0, order 0), page 0 is the root: a child pointer of value i in a branch
//   leads to page i. Runs lookups, two-ended range iteration, the last-entry search, the checked
//   walk, the node page walk and the checksum verification over that tree, each step-bounded.
// - `fuzz_header`: 320 header bytes, u8 page-size selector, u64 file length.
// - `fuzz_allocator`: u8 kind (bitmap, buddy allocator, region free index, region allocators),
//   then the byte form; for region allocators: u32 full region pages, u8 allocator count (0..4),
//   u16 length + free index bytes, per allocator u16 length + bytes, then u8 region count and
//   u32 trailing pages of the layout to resize to.
// - `fuzz_table_definition`: u8 key length k, k bytes of a table-directory key (a table name),
//   then a table definition record. Decodes both, round-trips the record and checks it against
//   the user table shapes.
// - `fuzz_freed_pages`: u32 full-region pages, u8 full regions, u32 trailing pages (a layout of
//   512-byte pages), u64 transaction id, then a stored page list. Decodes it, checks it against
//   the layout as a commit does before freeing, and stores it again as records.
// - `fuzz_allocator_state`: u8 entry count, then per entry 5 key bytes, u16 value length, the
//   value: the entries of a saved allocator-state table (sorted and deduplicated as a table
//   holds them, keys of an unknown tag last). Assembles them into a state and loads it into a
//   small page store.
//
// The format selector: bits 0-2 pick the key type (bytes, text, u64, allocator-state key,
// transaction id with pagination, empty; 6 and 7 wrap), bit 3 makes values fixed-width with the
// value width byte mod 33.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vost::fuzz {

void fuzz_node_page(std::span<const uint8_t> data);
void fuzz_tree(std::span<const uint8_t> data);
void fuzz_header(std::span<const uint8_t> data);
void fuzz_allocator(std::span<const uint8_t> data);
void fuzz_table_definition(std::span<const uint8_t> data);
void fuzz_freed_pages(std::span<const uint8_t> data);
void fuzz_allocator_state(std::span<const uint8_t> data);

}  // namespace vost::fuzz
