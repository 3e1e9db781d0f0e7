// Writes the seed corpus of the fuzz harnesses (see harnesses.h for the input layouts): pages,
// trees, headers and allocator states made by the store's own builders and encoders, plus a few
// damaged copies of them. Run by hand when a layout changes:
//   build/test/vost/vost_fuzz_seeds vost/fuzz/corpus
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/allocator_state.h"
#include "db/freed_pages.h"
#include "db/table_tree.h"
#include "page_store/bitmap.h"
#include "page_store/buddy_allocator.h"
#include "page_store/header.h"
#include "page_store/layout.h"
#include "page_store/page_manager.h"
#include "page_store/region.h"
#include "tree_store/btree_base.h"
#include "tree_store/page_builder.h"
#include "vost/testing/memory_backend.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Creates the directory and any parents on every call, so callers need no setup. The file is
// opened with trunc, so running the tool again overwrites each seed instead of appending to it.
void write_file(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Little-endian, as every harness reads its integers: 0x1234 appends 34 then 12.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Shifts by 0, 8, 16 and 24 bits, low byte first: 17 appends 11 00 00 00.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Same little-endian order over eight bytes. Used for the harness file length, transaction ids and
// packed page numbers.
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The 8-byte little-endian form serves as a u64 key, a fixed 8-byte value and the stored
// transaction id. For example, u64_key(7) is 07 followed by seven zero bytes.
Bytes u64_key(uint64_t v) {
  Bytes key;
  put_u64(key, v);
  return key;
}
// The string's bytes without any terminator.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sizes the page exactly with leaf_node_size from the pair count and the summed key and value
// lengths, then fills it with write_leaf_page. A nullopt width means that side is variable-length.
// The views point into `pairs`, which outlives the write. Every seed passes its pairs in ascending
// key order.
Bytes leaf(std::optional<uint32_t> fixed_key, std::optional<uint32_t> fixed_value,
           const std::vector<std::pair<Bytes, Bytes>>& pairs) {
  std::vector<vost::LeafPair> views;
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  for (const auto& [k, v] : pairs) {
    views.push_back({k, v});
    key_bytes += k.size();
    value_bytes += v.size();
  }
  Bytes page(vost::leaf_node_size(pairs.size(), key_bytes, value_bytes, fixed_key, fixed_value));
  vost::write_leaf_page(page, fixed_key, fixed_value, views);
  return page;
}

// Every seed passes one more child than keys; for example, {1, 2, 3} goes with two keys. Each
// child number goes through PageNumber::from_u64, so in the tree harness a value i leads to page
// i. The second field of each BranchChild is 0.
Bytes branch(std::optional<uint32_t> fixed_key, const std::vector<uint64_t>& children,
             const std::vector<Bytes>& keys) {
  std::vector<vost::BranchChild> kids;
  for (const uint64_t c : children) kids.push_back({vost::PageNumber::from_u64(c), 0});
  std::vector<std::span<const uint8_t>> key_views(keys.begin(), keys.end());
  uint64_t key_bytes = 0;
  for (const auto& k : keys) key_bytes += k.size();
  Bytes page(vost::branch_node_size(keys.size(), key_bytes, fixed_key));
  vost::write_branch_page(page, fixed_key, kids, key_views);
  return page;
}

// Format selectors (harnesses.h): key type in bits 0-2, fixed-width values with bit 3.
constexpr uint8_t kBytes = 0;
// Selector 1, the text key type, has no constant because no seed here uses it.
constexpr uint8_t kU64 = 2;
constexpr uint8_t kAllocatorKey = 3;
constexpr uint8_t kTxid = 4;
constexpr uint8_t kEmpty = 5;
// ORed with a key-type selector. The harness takes the value-width byte mod 33, so a width byte of
// 8 gives 8-byte values and 0 gives empty values.
constexpr uint8_t kFixedValues = 8;

// The query length is stored in one byte, so queries must stay under 256 bytes; the seeds use at
// most 16.
Bytes node_page_input(uint8_t selector, uint8_t value_width, const Bytes& query,
                      const Bytes& page) {
  Bytes out{selector, value_width, static_cast<uint8_t>(query.size())};
  append(out, query);
  append(out, page);
  return out;
}

// The page count is one byte and each page length is a u16, so every page must stay under 65536
// bytes. The harness uses only 1 to 8 pages. The vector position is the page number, and element 0
// is the root. Queries carry no count because the harness reads them to the end of the input.
Bytes tree_input(uint8_t selector, uint8_t value_width, const std::vector<Bytes>& pages,
                 const std::vector<Bytes>& queries) {
  Bytes out{selector, value_width, static_cast<uint8_t>(pages.size())};
  for (const auto& page : pages) {
    put_u16(out, static_cast<uint16_t>(page.size()));
    append(out, page);
  }
  for (const auto& q : queries) {
    out.push_back(static_cast<uint8_t>(q.size()));
    append(out, q);
  }
  return out;
}

void node_page_seeds(const fs::path& dir) {
  const auto bytes_leaf = leaf(std::nullopt, std::nullopt,
                               {{text("apple"), text("red")},
                                {text("banana"), text("yellow")},
                                {text("cherry"), text("dark red")}});
  write_file(dir, "leaf-bytes", node_page_input(kBytes, 0, text("banana"), bytes_leaf));
  write_file(dir, "leaf-u64-fixed",
             node_page_input(kU64 | kFixedValues, 8, u64_key(7),
                             leaf(8, 8,
                                  {{u64_key(1), u64_key(10)},
                                   {u64_key(7), u64_key(70)},
                                   {u64_key(300), u64_key(3000)}})));
  // The fixed key width is 5 and the values are variable. Each key's first byte differs (0, 3, 4),
  // and the query matches the middle entry exactly.
  write_file(dir, "leaf-allocator-key",
             node_page_input(kAllocatorKey, 0, Bytes{3, 1, 0, 0, 0},
                             leaf(5, std::nullopt,
                                  {{Bytes{0, 0, 0, 0, 0}, text("index")},
                                   {Bytes{3, 1, 0, 0, 0}, text("region 1")},
                                   {Bytes{4, 0, 0, 0, 0}, text("tx")}})));
  // The width byte 0 with kFixedValues gives zero-width values, so both entries carry only their
  // 16-byte keys.
  write_file(dir, "leaf-txid",
             node_page_input(kTxid | kFixedValues, 0, Bytes(16, 0),
                             leaf(16, 0, {{Bytes(16, 0), {}}, {Bytes(16, 1), {}}})));
  // A key width fixed at 0 allows only the empty key, so the page holds a single entry and the
  // query is empty.
  write_file(dir, "leaf-empty-keys",
             node_page_input(kEmpty, 0, {}, leaf(0, std::nullopt, {{{}, text("only")}})));
  // Three children around the separators "b" and "cherry". The query "c" sorts after "b" and
  // before "cherry", so it picks the middle child.
  const auto bytes_branch = branch(std::nullopt, {1, 2, 3}, {text("b"), text("cherry")});
  write_file(dir, "branch-bytes", node_page_input(kBytes, 0, text("c"), bytes_branch));
  write_file(dir, "branch-u64",
             node_page_input(kU64, 0, u64_key(5), branch(8, {1, 2}, {u64_key(4)})));

  // Damage: each kind of bad count, offset and type byte.
  auto zero_count = bytes_leaf;
  // Page bytes 2 and 3 are set to 0 here and to 0xFF in the next seed, covering both extremes of
  // that two-byte field. Both seeds query "a".
  zero_count[2] = zero_count[3] = 0;
  write_file(dir, "damaged-leaf-zero-count", node_page_input(kBytes, 0, text("a"), zero_count));
  auto big_count = bytes_leaf;
  big_count[2] = big_count[3] = 0xFF;
  write_file(dir, "damaged-leaf-count-too-large", node_page_input(kBytes, 0, text("a"), big_count));
  auto bad_end = bytes_leaf;
  bad_end[4 + 4] = 0xF0;  // key end 1 beyond the key area
  write_file(dir, "damaged-leaf-key-end", node_page_input(kBytes, 0, text("z"), bad_end));
  auto falling_end = bytes_leaf;
  falling_end[4 + 12 + 4] = 0;  // value end 1 below value end 0
  write_file(dir, "damaged-leaf-value-end-falls",
             node_page_input(kBytes, 0, text("b"), falling_end));
  // Page byte 0 becomes 3, and the query is empty.
  auto bad_type = bytes_leaf;
  bad_type[0] = 3;
  write_file(dir, "damaged-type-byte", node_page_input(kBytes, 0, {}, bad_type));
  auto short_branch = bytes_branch;
  // Removes the last three bytes, leaving the branch shorter than the size branch_node_size gave
  // it.
  short_branch.erase(short_branch.end() - 3, short_branch.end());
  write_file(dir, "damaged-branch-truncated", node_page_input(kBytes, 0, text("c"), short_branch));
  auto branch_key_end = bytes_branch;
  branch_key_end[32 + 24 * 2] = 0xFF;
  write_file(dir, "damaged-branch-key-end", node_page_input(kBytes, 0, text("c"), branch_key_end));
  // One 5-byte key whose first byte is 9, with zero-width values. The query starts with byte 4
  // instead.
  auto bad_tag = leaf(5, 0, {{Bytes{9, 0, 0, 0, 0}, {}}});
  write_file(dir, "damaged-allocator-key-tag",
             node_page_input(kAllocatorKey | kFixedValues, 0, Bytes{4, 0, 0, 0, 0}, bad_tag));
}

void tree_seeds(const fs::path& dir) {
  const auto left =
      leaf(std::nullopt, std::nullopt, {{text("ant"), text("1")}, {text("bee"), text("2")}});
  const auto right =
      leaf(std::nullopt, std::nullopt, {{text("cat"), text("3")}, {text("dog"), text("4")}});
  // Pages 0, 1 and 2 are root, left and right. "bee" is found in left, "dog" in right, and "zebra"
  // sorts after every key.
  const auto root = branch(std::nullopt, {1, 2}, {text("c")});
  write_file(dir, "bytes-two-leaves",
             tree_input(kBytes, 0, {root, left, right}, {text("bee"), text("dog"), text("zebra")}));

  // Three levels over five pages in vector order: page 0 (top) leads to 1 (inner) and 4 (l2), and
  // inner leads to 2 (l0) and 3 (l1). The queries 3, 0 and 500 hit l1, fall before every key, and
  // hit the last key.
  const auto l0 = leaf(8, 8, {{u64_key(1), u64_key(1)}, {u64_key(2), u64_key(4)}});
  const auto l1 = leaf(8, 8, {{u64_key(3), u64_key(9)}, {u64_key(4), u64_key(16)}});
  const auto l2 = leaf(8, 8, {{u64_key(500), u64_key(25)}});
  const auto inner = branch(8, {2, 3}, {u64_key(2)});
  const auto top = branch(8, {1, 4}, {u64_key(4)});
  write_file(dir, "u64-three-levels",
             tree_input(kU64 | kFixedValues, 8, {top, inner, l0, l1, l2},
                        {u64_key(3), u64_key(0), u64_key(500)}));

  // A lone leaf as root. "ant" is present and "b" is absent.
  write_file(dir, "single-leaf", tree_input(kBytes, 0, {left}, {text("ant"), text("b")}));
  // Damage: a branch whose child is itself (a cycle), and one pointing past the file.
  write_file(dir, "damaged-cycle",
             tree_input(kBytes, 0, {branch(std::nullopt, {0, 1}, {text("b")}), left},
                        {text("a"), text("z")}));
  // Child 9 lies beyond the two pages the input supplies.
  write_file(dir, "damaged-missing-child",
             tree_input(kBytes, 0, {branch(std::nullopt, {1, 9}, {text("b")}), left},
                        {text("a"), text("z")}));
  // Sets the bits from 59 up to 21, which the freed-pages damage list below calls an order above
  // 20.
  write_file(
      dir, "damaged-child-order-21",
      tree_input(kBytes, 0, {branch(std::nullopt, {1, uint64_t{21} << 59}, {text("b")}), left},
                 {text("a"), text("z")}));
}

// Appends selector byte 1 and a u64 file length after the encoded header, matching the 320-byte
// layout the harness reads.
Bytes header_input(const vost::DatabaseHeader& header, uint64_t file_len) {
  const auto encoded = vost::encode_database_header(header, true);
  Bytes out(encoded.begin(), encoded.end());
  out.push_back(1);  // decode with the stored page size
  put_u64(out, file_len);
  return out;
}

void header_seeds(const fs::path& dir) {
  const auto layout = vost::database_layout_calculate(300 * 4096, 128, 1, 4096);
  // Using database_layout_len means the "new" seed sees a file exactly as long as its layout says.
  const uint64_t len = vost::database_layout_len(layout);
  auto header = vost::new_database_header(layout);
  write_file(dir, "new", header_input(header, len));

  header.slots[1].transaction_id = 7;
  header.slots[1].data_root = vost::BtreeHeader{vost::PageNumber{0, 5, 1}, 0x1234, 42};
  header.slots[1].system_root = vost::BtreeHeader{vost::PageNumber{0, 9, 0}, 0x99, 3};
  // The edits above mark slot 1 as committed with transaction 7 and two roots, and make it
  // primary. The encoder runs only inside header_input, so each seed captures the header as it
  // stands at that call.
  header.primary = 1;
  header.two_phase_commit = false;
  write_file(dir, "committed", header_input(header, len));
  // The file is reported eight 4096-byte pages longer than the layout, then one page shorter in
  // the next seed.
  write_file(dir, "file-grown", header_input(header, len + 4096 * 8));
  write_file(dir, "file-shrunk", header_input(header, len - 4096));

  auto torn = header_input(header, len);
  torn[192 + 20] ^= 0x40;  // slot 1 no longer matches its checksum
  write_file(dir, "damaged-torn-slot", torn);
  // This is set after the earlier seeds were written, so only the recovery seed carries the flag.
  header.recovery_required = true;
  auto recovering = header_input(header, len);
  recovering[24] = recovering[25] = recovering[26] = recovering[27] = 0;  // no full regions
  write_file(dir, "recovery-no-regions", recovering);
}

void allocator_seeds(const fs::path& dir) {
  // Prefixes the kind byte: 0 bitmap, 1 buddy allocator and 2 free index. The region-allocators
  // seed writes kind 3 by hand below.
  const auto with_kind = [](uint8_t kind, const Bytes& bytes) {
    Bytes out{kind};
    append(out, bytes);
    return out;
  };
  vost::BtreeBitmap bitmap(200, 200, 4096);
  // Clears entries 3 and 150 before serializing.
  bitmap.clear(3);
  bitmap.clear(150);
  write_file(dir, "bitmap", with_kind(0, bitmap.to_vec()));
  auto bitmap_bad = bitmap.to_vec();
  bitmap_bad[4] = 0xFF;  // root level end past the data
  write_file(dir, "damaged-bitmap-level-end", with_kind(0, bitmap_bad));

  // The allocations at orders 0, 3 and 1 are discarded; only the resulting serialized state
  // matters.
  vost::BuddyAllocator buddy(100, 1024);
  (void)buddy.alloc(0);
  (void)buddy.alloc(3);
  (void)buddy.alloc(1);
  write_file(dir, "buddy", with_kind(1, buddy.to_vec()));
  auto buddy_bad = buddy.to_vec();
  buddy_bad[0] = 25;  // max order above 20
  write_file(dir, "damaged-buddy-order", with_kind(1, buddy_bad));

  vost::AllocatorLayout layout{256, 2, 40};
  vost::RegionAllocators regions(layout);
  (void)regions.alloc(0, false);
  (void)regions.alloc(4, true);
  write_file(dir, "free-index", with_kind(2, regions.free_index().to_vec()));

  // Follows the harness layout: kind 3, u32 full region pages, u8 allocator count, the
  // length-prefixed free index, each allocator length-prefixed, then the resize target. The
  // allocator count is cut to one byte, and the harness uses at most 4.
  Bytes parts{3};
  put_u32(parts, regions.full_region_pages());
  parts.push_back(static_cast<uint8_t>(regions.num_regions()));
  const auto index_bytes = regions.free_index().to_vec();
  put_u16(parts, static_cast<uint16_t>(index_bytes.size()));
  append(parts, index_bytes);
  for (const auto& allocator : regions.allocators()) {
    const auto bytes = allocator.to_vec();
    put_u16(parts, static_cast<uint16_t>(bytes.size()));
    append(parts, bytes);
  }
  parts.push_back(3);  // resize to three full regions
  put_u32(parts, 17);  // and a trailing region of 17 pages
  write_file(dir, "region-allocators", parts);
}

// Writes the name length byte, the name bytes, then the record from definition_to_bytes.
Bytes table_definition_input(std::string_view name, const vost::TableDefinition& record) {
  Bytes out{static_cast<uint8_t>(name.size())};
  append(out, text(name));
  append(out, vost::definition_to_bytes(record));
  return out;
}

void table_definition_seeds(const fs::path& dir) {
  auto numbers = vost::new_table_definition(vost::user_shape(2));
  numbers.table_root = vost::BtreeHeader{vost::PageNumber{0, 5, 1}, 0x1234'5678'9ABC, 42};
  numbers.table_length = 42;
  write_file(dir, "u64-table", table_definition_input("numbers", numbers));
  write_file(dir, "bytes-table-empty",
             table_definition_input("t", vost::new_table_definition(vost::user_shape(0))));
  // Built field by field instead of from a user shape, with a fixed 5-byte key.
  vost::TableDefinition state;
  state.key_type = vost::TypeName{0, "vost::AllocatorStateKey"};
  state.value_type = vost::TypeName{0, "&[u8]"};
  state.fixed_key_width = 5;
  state.table_root = vost::BtreeHeader{vost::PageNumber{0, 9, 0}, 7, 4};
  write_file(dir, "allocator-state-table", table_definition_input("allocator_state", state));
  auto multimap = vost::new_table_definition(vost::user_shape(1));
  multimap.kind = vost::TableKind::Multimap;
  // A valid two-byte UTF-8 sequence, so the name decodes while not being plain ASCII.
  write_file(dir, "multimap-text", table_definition_input("caf\xC3\xA9", multimap));

  // Damage: a name that is not UTF-8, the older kinds, a short record, names of bad length,
  // class or encoding.
  write_file(dir, "damaged-name-not-utf8",
             table_definition_input("gam\xFF"
                                    "a",
                                    numbers));
  auto old_kind = table_definition_input("numbers", numbers);
  // Index 1 + 7 skips the length byte and the seven bytes of "numbers", landing on the first
  // record byte.
  old_kind[1 + 7] = 1;
  write_file(dir, "damaged-old-kind", old_kind);
  auto short_record = table_definition_input("t", numbers);
  // 2 + 63 keeps the length byte, the name "t" and the first 63 record bytes.
  short_record.resize(2 + 63);
  write_file(dir, "damaged-short-record", short_record);
  auto long_key_name = table_definition_input("t", numbers);
  long_key_name[2 + 60 + 1] = 0x7F;  // key type name length far past the record
  write_file(dir, "damaged-key-name-length", long_key_name);
  auto bad_class = table_definition_input("t", numbers);
  // Record byte 64, after the two name bytes, is set to 5.
  bad_class[2 + 64] = 5;
  write_file(dir, "damaged-type-class", bad_class);
  auto bad_value_name = table_definition_input("t", numbers);
  // 0xC0 never occurs in valid UTF-8, so the record's final byte stops being text.
  bad_value_name.back() = 0xC0;
  write_file(dir, "damaged-value-name-not-utf8", bad_value_name);
}

// The page count is stored minus one, so callers pass the count itself: 1000 is written as 999. A
// count of 0 would wrap.
Bytes freed_pages_input(uint32_t region_pages, uint8_t full_regions, uint32_t trailing, uint64_t id,
                        const Bytes& value) {
  Bytes out;
  put_u32(out, region_pages - 1);
  out.push_back(full_regions);
  put_u32(out, trailing);
  put_u64(out, id);
  append(out, value);
  return out;
}

void freed_pages_seeds(const fs::path& dir) {
  const std::vector<vost::PageNumber> pages = {
      {0, 3, 0}, {0, 8, 1}, {1, 2, 2}, {0, 40, 0}, {1, 700, 0}};
  // Only the first record of each list is used. The 401-page list yields at least two records, and
  // the first two each become a seed.
  const auto one = vost::page_list_records(7, pages);
  write_file(dir, "five-pages", freed_pages_input(1000, 1, 800, 7, one[0].value));
  std::vector<vost::PageNumber> many;
  for (uint32_t i = 0; i < 401; ++i) many.push_back({0, i, 0});
  const auto two = vost::page_list_records(9, many);
  write_file(dir, "record-0-of-401", freed_pages_input(1000, 0, 900, 9, two[0].value));
  write_file(dir, "record-1-of-401", freed_pages_input(1000, 0, 900, 9, two[1].value));

  // Damage: a count above the pages held, a one-byte value, an order above 20, a region past
  // the layout, a page past its region's end and a page listed twice.
  Bytes short_list = one[0].value;
  // 2 + 8 * 4 keeps the u16 count and four packed pages while the count still says 5.
  short_list.resize(2 + 8 * 4);
  write_file(dir, "damaged-count-above-pages", freed_pages_input(1000, 1, 800, 7, short_list));
  write_file(dir, "damaged-one-byte", freed_pages_input(1000, 1, 800, 7, Bytes{1}));
  // A value of count 1 and one packed page, the same layout the truncation above assumes.
  const auto single = [](uint64_t packed) {
    Bytes value;
    put_u16(value, 1);
    put_u64(value, packed);
    return value;
  };
  write_file(dir, "damaged-order-21",
             freed_pages_input(1000, 1, 800, 7, single(uint64_t{21} << 59)));
  // There is one full region and no trailing pages, so region 2 does not exist.
  write_file(dir, "damaged-region-past-layout",
             freed_pages_input(1000, 1, 0, 7, single(vost::PageNumber{2, 0, 0}.to_u64())));
  // Region 1 is the trailing region of 100 pages. Page 99 with order 1 is the damage list's page
  // past its region's end.
  write_file(dir, "damaged-past-region-end",
             freed_pages_input(1000, 1, 100, 7, single(vost::PageNumber{1, 99, 1}.to_u64())));
  const auto twice =
      vost::page_list_records(7, std::vector<vost::PageNumber>{{0, 3, 0}, {0, 3, 0}});
  write_file(dir, "damaged-listed-twice", freed_pages_input(1000, 1, 800, 7, twice[0].value));
}

struct StateEntry {
  std::array<uint8_t, 5> key;
  Bytes value;
};

// The entry count is one byte, so at most 255 entries fit. Each value length is a u16.
Bytes allocator_state_input(const std::vector<StateEntry>& entries) {
  Bytes out{static_cast<uint8_t>(entries.size())};
  for (const auto& [key, value] : entries) {
    append(out, key);
    put_u16(out, static_cast<uint16_t>(value.size()));
    append(out, value);
  }
  return out;
}

void allocator_state_seeds(const fs::path& dir) {
  // The state of a small store (the harness's own options) with a few pages taken.
  vost::PageStoreOptions options;
  // The 512-byte pages and 1 MiB cache match the small page store the harness loads into.
  options.page_size = 512;
  options.cache_bytes = uint64_t{1} << 20;
  auto memory = vost::open_page_store(std::make_unique<vost::testing::MemoryBackend>(), options);
  // Exits with status 1 before writing any seed of this kind if the store fails to open.
  if (!memory) {
    std::fprintf(stderr, "the seed store does not open\n");
    std::exit(1);
  }
  (*memory)->reset_allocators_for_repair();
  // Four allocations with their results discarded, so that the saved state shows pages in use.
  for (const uint64_t size : {512, 512, 2048, 1024}) (void)(*memory)->allocate(size, false);
  const auto [index, regions] = (*memory)->allocator_state_bytes();
  std::vector<StateEntry> entries;
  // Entries are pushed as regions in number order, then the free index, then the transaction id.
  // The damaged copies below rely on this order: the index sits second from the end and the id
  // last.
  for (size_t r = 0; r < regions.size(); ++r) {
    entries.push_back({vost::region_state_key(static_cast<uint32_t>(r)), regions[r]});
  }
  entries.push_back({vost::free_index_state_key(), index});
  // Transaction id 12 as 8 bytes. The short-id seed drops its last byte, leaving 7.
  entries.push_back({vost::transaction_id_state_key(), u64_key(12)});
  write_file(dir, "small-store", allocator_state_input(entries));

  // Damage: no free index, a region numbered 1 first, an id of 7 bytes, a free index that does
  // not decode, and a key tag above 5 (not a key of the table).
  auto no_index = entries;
  // end() - 2 is the free-index entry, because the id entry is last.
  no_index.erase(no_index.end() - 2);
  write_file(dir, "damaged-no-free-index", allocator_state_input(no_index));
  auto gap = entries;
  // The first entry's key becomes region 1, so no region 0 comes first.
  gap[0].key = vost::region_state_key(1);
  write_file(dir, "damaged-region-gap", allocator_state_input(gap));
  auto short_id = entries;
  short_id.back().value.pop_back();
  write_file(dir, "damaged-short-id", allocator_state_input(short_id));
  auto bad_index = entries;
  bad_index[bad_index.size() - 2].value = Bytes(3, 0xFF);
  write_file(dir, "damaged-free-index-bytes", allocator_state_input(bad_index));
  auto bad_tag = entries;
  // Appended after the id, keeping unknown-tag keys last as the harness layout requires.
  bad_tag.push_back({{9, 0, 0, 0, 0}, Bytes{1, 2, 3}});
  write_file(dir, "damaged-key-tag", allocator_state_input(bad_tag));
}

}  // namespace

// Needs exactly one argument and returns 2 otherwise. Each subdirectory name matches the harness
// name the replay test looks up, and each writer creates its own directory.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  node_page_seeds(root / "node_page");
  tree_seeds(root / "tree");
  header_seeds(root / "header");
  allocator_seeds(root / "allocator");
  table_definition_seeds(root / "table_definition");
  freed_pages_seeds(root / "freed_pages");
  allocator_state_seeds(root / "allocator_state");
  return 0;
}
