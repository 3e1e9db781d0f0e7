/*
 * Fuzz harnesses that feed raw input bytes to the store's decoders, page accessors, tree walks and
 * allocators, and abort on any broken invariant. Each public harness wraps its input in a Reader,
 * which hands out integers and byte slices and gives zeros past the end, so even an empty input
 * makes a full run. Decoders are checked by round trips (decode, encode, decode again, compare).
 * Accessors are checked by requiring every range they return to lie inside the page they read.
 * Walks over fuzzed trees are capped by kMaxSteps. Only fuzz_allocator_state keeps state across
 * inputs: one in-memory page store, built on first use.
 */
#include "harnesses.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/allocator_state.h"
#include "db/freed_pages.h"
#include "db/table_tree.h"
#include "page_store/bitmap.h"
#include "page_store/buddy_allocator.h"
#include "page_store/header.h"
#include "page_store/layout.h"
#include "page_store/page.h"
#include "page_store/page_manager.h"
#include "page_store/region.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/btree_iters.h"
#include "tree_store/key_format.h"
#include "tree_store/tree_memory.h"
#include "vost/testing/memory_backend.h"

namespace vost::fuzz {
namespace {

// A broken invariant is a finding: report it and end the process so the engine records it.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Reads the input front to back; past the end every read gives zeros or an empty span.
class Reader {
 public:
  // Holds only a view, so the caller's bytes must outlive the Reader; pos_ starts at zero and
  // never passes data_.size().
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // Past the end pos_ is not advanced, so once empty() is true it stays true.
  uint8_t u8() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  // Little-endian, built one byte at a time in a sequenced loop: the bytes 01 00 00 00 give 1.
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }
  std::span<const uint8_t> take(size_t n) {
    // Clamps the request to what remains, so a length field larger than the rest of the input
    // gives a short span instead of failing: with 10 bytes left, take(300) returns those 10 and
    // empties the reader. The invariant pos_ <= size keeps the subtraction from wrapping.
    const size_t k = std::min(n, data_.size() - pos_);
    const auto out = data_.subspan(pos_, k);
    pos_ += k;
    return out;
  }
  // Takes everything left; later reads give zeros.
  std::span<const uint8_t> rest() { return take(data_.size() - pos_); }
  [[nodiscard]] bool empty() const { return pos_ >= data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Two bytes pick the format. The low three bits of the selector (0 to 7) index six kinds modulo 6,
// so 6 and 7 wrap to bytes and text. Bit 3 asks for a fixed value size of width % 33, from 0 to
// 32. The width byte is read even when unused, so later fields sit at the same offsets. For
// example, selector 0x0A picks kinds[2] with bit 3 set, and width 40 gives a value size of 7.
TreeFormat read_format(Reader& in) {
  constexpr std::array<KeyFormat, 6> kinds = {KeyFormat::bytes(),
                                              KeyFormat::text(),
                                              KeyFormat::u64(),
                                              KeyFormat::allocator_state_key(),
                                              KeyFormat::transaction_id_with_pagination(),
                                              KeyFormat::empty()};
  const uint8_t selector = in.u8();
  const uint8_t width = in.u8();
  TreeFormat format;
  format.key = kinds[(selector & 7) % kinds.size()];
  if (selector & 8) format.fixed_value_size = width % 33;
  return format;
}

// A query key for `format` made from `bytes`: fixed-width kinds take (and zero-pad to) their
// width; nothing when the result is not a well-formed key (an unknown allocator-state tag).
std::optional<std::vector<uint8_t>> query_key(KeyFormat format, std::span<const uint8_t> bytes) {
  // Copies the input, then pads or truncates it to the fixed width of the kind, if any.
  std::vector<uint8_t> key(bytes.begin(), bytes.end());
  if (const auto width = format.fixed_width()) key.resize(*width, 0);
  // Validity is judged after padding, so the added zeros count toward it.
  if (!stored_key_is_valid(format, key)) return std::nullopt;
  return key;
}

// Offsets are relative to the page start: the range must be ordered and must end within the page.
void require_inside(std::span<const uint8_t> page, ByteRange range, const char* what) {
  require(range.start <= range.end && range.end <= page.size(), what);
}

// Compares pointers, so the part must point into this very page buffer. An empty span passes,
// whatever its pointer.
void require_inside(std::span<const uint8_t> page, std::span<const uint8_t> part,
                    const char* what) {
  require(part.empty() || (part.data() >= page.data() &&
                           part.data() + part.size() <= page.data() + page.size()),
          what);
}

// Calls every leaf accessor on every pair index. An accessor that declines malformed data is not a
// finding; only a result that points outside the page is.
void exercise_leaf(const LeafAccessor& leaf, KeyFormat format,
                   const std::vector<std::vector<uint8_t>>& queries) {
  const auto page = leaf.page();
  const size_t n = leaf.num_pairs();
  // An opened leaf must hold at least one pair, and its used length must fit the page.
  require(n >= 1 && leaf.total_length() <= page.size(), "leaf count and used length");
  for (size_t i = 0; i < n; ++i) {
    if (const auto key = leaf.key_range(i)) require_inside(page, *key, "leaf key range");
    if (const auto value = leaf.value_range(i)) require_inside(page, *value, "leaf value range");
    if (const auto entry = leaf.leaf_entry(i); entry && entry->has_value()) {
      require_inside(page, (*entry)->key, "leaf entry key");
      require_inside(page, (*entry)->value, "leaf entry value");
    }
    if (const auto at = leaf.leaf_entry_at(i); at && at->has_value()) {
      require_inside(page, ByteRange{(*at)->key_start, (*at)->key_end}, "leaf entry_at key");
      require_inside(page, ByteRange{(*at)->value_start, (*at)->value_end}, "leaf entry_at value");
    }
    if (const auto value = leaf.leaf_value_range(i); value && value->has_value()) {
      require_inside(page, **value, "leaf value range (optional)");
    }
    std::span<const uint8_t> key;
    if (leaf.try_key(i, key)) require_inside(page, key, "leaf try_key");
  }
  // Runs to n + 1, past the last pair and past one more, so the out-of-range paths of
  // leaf_value_start are probed too; only values it does return are checked.
  for (size_t i = 0; i <= n + 1; ++i) {
    if (const auto start = leaf.leaf_value_start(i); start && start->has_value()) {
      require(**start <= page.size(), "leaf value start");
    }
  }
  (void)leaf.leaf_entry(n);
  (void)leaf.leaf_length_of_keys(0, n);
  (void)leaf.leaf_length_of_pairs(0, n);
  (void)leaf.leaf_length_of_keys(n / 2, n);
  (void)leaf.leaf_length_of_pairs(n / 3, n / 2 + 1);
  // A search result may be an insertion point at most n. An exact hit must name an existing pair,
  // below n.
  for (const auto& query : queries) {
    if (const auto found = leaf.leaf_find(format, query)) {
      require(found->position <= n && (!found->found || found->position < n), "leaf_find position");
    }
    for (const auto kind : {CursorTarget::Kind::BeforeKey, CursorTarget::Kind::AfterKey}) {
      const CursorTarget target{kind, query};
      if (const auto pos = leaf.leaf_bound_position(format, target)) {
        require(*pos <= n, "leaf bound position");
      }
    }
    // Builds the first eight query bytes little-endian, so the u64 search sees the key the
    // byte-wise searches saw. It reads eight bytes, so it relies on each query of this kind being
    // at least that long.
    if (format.kind == KeyKind::U64) {
      uint64_t v = 0;
      for (size_t b = 0; b < 8; ++b) v |= static_cast<uint64_t>(query[b]) << (8 * b);
      (void)leaf.leaf_find_u64(v);
    }
  }
  (void)leaf.leaf_bound_position(format, CursorTarget::start());
  (void)leaf.leaf_bound_position(format, CursorTarget::end());
}

// A branch with n keys has n + 1 children. Every index from 0 to n must name a child page, index n
// + 1 must not, and the bulk lookup over [0, n + 1) must return n + 1 pages.
void exercise_branch(const BranchAccessor& branch, KeyFormat format,
                     const std::vector<std::vector<uint8_t>>& queries) {
  const auto page = branch.page();
  const size_t n = branch.num_keys();
  // An opened branch must hold at least one key, and its used length must fit the page.
  require(n >= 1 && branch.total_length() <= page.size(), "branch count and used length");
  for (size_t i = 0; i < n; ++i) {
    if (const auto key = branch.key_range(i)) require_inside(page, *key, "branch key range");
    if (const auto key = branch.branch_key(i); key && key->has_value()) {
      require_inside(page, **key, "branch key");
    }
    std::span<const uint8_t> key;
    if (branch.try_key(i, key)) require_inside(page, key, "branch try_key");
  }
  (void)branch.branch_key(n);
  for (size_t i = 0; i <= n; ++i) {
    require(branch.branch_child_page(i).has_value(), "branch child page");
    (void)branch.branch_child_checksum(i);
    (void)branch.branch_child(i);
  }
  require(!branch.branch_child_page(n + 1).has_value(), "branch child past the end");
  require(branch.branch_child_pages(0, n + 1).size() == n + 1, "branch child pages");
  for (const auto& query : queries) {
    // Child indexes run from 0 to n, one more than the key count.
    if (const auto child = branch.branch_child_for_key(format, query)) {
      require(child->index <= n, "branch child index");
    }
    if (format.kind == KeyKind::U64) {
      uint64_t v = 0;
      for (size_t b = 0; b < 8; ++b) v |= static_cast<uint64_t>(query[b]) << (8 * b);
      (void)branch.branch_child_for_u64(v);
    }
  }
}

// Views a page of any type and exercises it; `queries` are well-formed keys of the format.
void exercise_page(std::span<const uint8_t> page, PageNumber number, const TreeFormat& format,
                   const std::vector<std::vector<uint8_t>>& queries) {
  // An unrecognised type byte leaves the page unexercised.
  const auto type = check_page_type(page, number);
  if (!type) return;
  switch (*type) {
    // The checksum after the accessor runs even when open refuses the page, so the checksum code
    // also meets malformed layouts.
    case PageType::Leaf: {
      if (const auto leaf =
              LeafAccessor::open(page, number, format.fixed_key_size(), format.fixed_value_size)) {
        exercise_leaf(*leaf, format.key, queries);
      }
      (void)leaf_checksum(page, number, format.fixed_key_size(), format.fixed_value_size);
      break;
    }
    case PageType::Branch: {
      if (const auto branch = BranchAccessor::open(page, number, format.fixed_key_size())) {
        exercise_branch(*branch, format.key, queries);
      }
      (void)branch_checksum(page, number, format.fixed_key_size());
      break;
    }
  }
}

// Pages are at least this long so that the type byte and count exist (a real page is never
// shorter than the smallest page size).
constexpr size_t kMinPageBytes = 4;

// Copies the bytes into owned storage and zero-fills up to kMinPageBytes; longer input is kept
// whole. A 2-byte input becomes 4 bytes, and a 600-byte input stays 600.
std::vector<uint8_t> padded_page(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> page(bytes.begin(), bytes.end());
  if (page.size() < kMinPageBytes) page.resize(kMinPageBytes, 0);
  return page;
}

// A tree's pages held in memory: page i of the input is page number i of region 0, order 0.
class FuzzTreeMemory final : public TreeMemory {
 public:
  // Keyed by the packed page number. emplace does not overwrite, so a second add of the same
  // number keeps the first page.
  void add(PageNumber number, std::vector<uint8_t> bytes) {
    pages_.emplace(number.to_u64(), std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
  }

  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint) override {
    // A request with order above 20 is refused before any lookup.
    if (page.page_order > 20) {
      return std::unexpected(StorageError::corrupted("Page order above 20"));
    }
    const auto it = pages_.find(page.to_u64());
    // A child pointer to a page the input never supplied comes back as a corruption error that the
    // tree code has to handle, not as a harness crash.
    if (it == pages_.end()) {
      return std::unexpected(StorageError::corrupted("Page " + std::to_string(page.to_u64()) +
                                                     " is outside the file"));
    }
    return PageImpl(it->second, page);
  }
  // Every page counts as committed, and any write request fails, so the tree under test is
  // read-only.
  bool uncommitted(PageNumber) override { return false; }
  std::expected<PageMut, StorageError> get_page_writable(PageNumber) override {
    return std::unexpected(StorageError::corrupted("Committed pages are read-only"));
  }

 private:
  std::map<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> pages_;
};

// Steps allowed to each walk or iteration over a fuzzed tree: pages may loop or share children,
// which makes the number of paths grow without bound while the depth limits still hold.
constexpr size_t kMaxSteps = 2000;

}  // namespace

// Input layout: two format bytes, a length byte, that many query bytes, and the rest as the page
// itself, read as page index 1 of region 0, order 0.
void fuzz_node_page(std::span<const uint8_t> data) {
  Reader in(data);
  const TreeFormat format = read_format(in);
  const auto query_bytes = in.take(in.u8());
  const auto page = padded_page(in.rest());
  const PageNumber number{0, 1, 0};

  std::vector<std::vector<uint8_t>> queries;
  // The input query is kept only if query_key accepts it.
  if (auto key = query_key(format.key, query_bytes)) queries.push_back(std::move(*key));
  // Keys stored on the page itself hit the equal case of the searches.
  if (const auto type = check_page_type(page, number); type && *type == PageType::Leaf) {
    if (const auto leaf =
            LeafAccessor::open(page, number, format.fixed_key_size(), format.fixed_value_size)) {
      // Up to the first four keys of the leaf join the queries.
      for (size_t i = 0; i < leaf->num_pairs() && i < 4; ++i) {
        std::span<const uint8_t> key;
        // A key that try_key cannot read is skipped.
        if (!leaf->try_key(i, key)) continue;
        if (auto q = query_key(format.key, key)) queries.push_back(std::move(*q));
      }
    }
  }
  exercise_page(page, number, format, queries);
}

// Input layout: two format bytes; a page-count byte clamped to 1 through 8 (0 gives 1, 200 gives
// 8); each page as a 16-bit length and that many bytes; then up to eight queries, each a length
// byte and its bytes.
void fuzz_tree(std::span<const uint8_t> data) {
  Reader in(data);
  const TreeFormat format = read_format(in);
  const size_t count = std::max<size_t>(1, std::min<size_t>(8, in.u8()));
  auto memory = std::make_shared<FuzzTreeMemory>();
  for (uint32_t i = 0; i < count; ++i) {
    // Page i gets number {0, i, 0}, so the root, page 0, is the first page read and is always
    // present.
    memory->add(PageNumber{0, i, 0}, padded_page(in.take(in.u16())));
  }
  std::vector<std::vector<uint8_t>> queries;
  // Each pass reads at least the length byte while input remains, so the loop ends once the input
  // runs out.
  while (!in.empty() && queries.size() < 8) {
    if (auto key = query_key(format.key, in.take(in.u8()))) queries.push_back(std::move(*key));
  }

  const PageNumber root{0, 0, 0};
  const BtreeHeader header{root, 0, 0};
  const auto tree = Btree::open(header, format, memory, ReadHint::Committed, nullptr);
  // Page 0 is always added, so a refusal to open is treated as a finding.
  require(tree.has_value(), "the root page is present");

  for (const auto& query : queries) {
    // Errors and missing keys are both skipped. A found value must have the fixed value width when
    // the format sets one.
    if (const auto found = tree->get(query); found && found->has_value()) {
      const auto value = (*found)->value();
      if (format.fixed_value_size) require(value.size() == *format.fixed_value_size, "value width");
    }
  }
  (void)btree_last(*tree, *tree->root_page(), 0);

  // Two-ended iteration over everything, then over the range between the first two queries.
  {
    BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), root, memory,
                        ReadHint::Committed, format);
    // Every third step (2, 5, 8, ...) takes from the back, so both ends move toward each other.
    // The loop ends on exhaustion, on an error, or after kMaxSteps.
    for (size_t step = 0; step < kMaxSteps; ++step) {
      const auto entry = step % 3 == 2 ? iter.next_back() : iter.next();
      if (!entry || !entry->has_value()) break;
    }
  }
  // Queries are not sorted, so this range may be empty or inverted, and the iterator gets those
  // cases too. Here the steps alternate, starting from the back.
  if (queries.size() >= 2) {
    BtreeRangeIter iter(KeyBound::included(queries[0]), KeyBound::excluded(queries[1]), root,
                        memory, ReadHint::Committed, format);
    for (size_t step = 0; step < kMaxSteps; ++step) {
      const auto entry = step % 2 == 0 ? iter.next_back() : iter.next();
      if (!entry || !entry->has_value()) break;
    }
  }

  const UntypedBtree untyped{header, format.fixed_key_size(), format.fixed_value_size, memory,
                             ReadHint::Committed};
  {
    // The callback checks that each path is non-empty and no longer than MAX_CHECKED_PATH. After
    // kMaxSteps visits it returns an error to stop the walk, and that result is discarded.
    PagePath path{root};
    size_t visits = 0;
    (void)visit_pages_checked(
        untyped, path, [&](const PagePath& at) -> std::expected<void, StorageError> {
          require(!at.empty() && at.size() <= MAX_CHECKED_PATH, "checked walk path length");
          if (++visits > kMaxSteps) {
            return std::unexpected(StorageError::corrupted("enough"));
          }
          return {};
        });
  }
  {
    // The walk fetches pages through the same memory as the tree. get_node_page is called until it
    // yields nothing or an error, within the step cap.
    NodePageWalk walk([&](PageNumber page) { return memory->get_page(page, ReadHint::Committed); },
                      root);
    for (size_t step = 0; step < kMaxSteps; ++step) {
      const auto page = walk.get_node_page();
      if (!page || !page->has_value()) break;
    }
  }
  {
    PagePath path;
    // verify_tree_checksums gets the same step limit, as a budget passed by reference.
    uint64_t budget = kMaxSteps;
    (void)verify_tree_checksums(untyped, root, 0, path, budget);
  }
}

// Input layout: DB_HEADER_SIZE header bytes (zero-filled if short), one page-size selector byte,
// then a 64-bit file length.
void fuzz_header(std::span<const uint8_t> data) {
  Reader in(data);
  std::array<uint8_t, DB_HEADER_SIZE> bytes{};
  const auto head = in.take(DB_HEADER_SIZE);
  std::copy(head.begin(), head.end(), bytes.begin());
  const uint8_t page_size_selector = in.u8();
  const uint64_t file_len = in.u64();

  // Each commit slot on its own: whatever decodes encodes to bytes that decode to the same slot.
  for (const size_t at : {size_t{64}, size_t{192}}) {
    const std::span<const uint8_t, COMMIT_SLOT_SIZE> slot_bytes(bytes.data() + at,
                                                                COMMIT_SLOT_SIZE);
    if (const auto slot = decode_commit_slot(slot_bytes)) {
      const auto again = decode_commit_slot(encode_commit_slot(*slot));
      require(again.has_value() && *again == *slot, "commit slot round trip");
    }
  }

  // The page size the opener expects: mostly the stored one, so decoding goes past that check,
  // as long as it is one an opener can ask for (a power of two of at least the header's size).
  uint32_t expected_page_size = 4096;
  // Bytes 12 to 15 are read little-endian as the stored page size. The top byte is widened to
  // uint32_t before the 24-bit shift, so a byte of 128 or more cannot overflow a signed int.
  const uint32_t stored_page_size =
      static_cast<uint32_t>(bytes[12] | (bytes[13] << 8) | (bytes[14] << 16)) |
      (static_cast<uint32_t>(bytes[15]) << 24);
  // Three selector values of every four take the stored size when it is usable; otherwise 4096 is
  // kept. With selector 1, a stored 8192 is used, while a stored 3000 (not a power of two) falls
  // back to 4096.
  if (page_size_selector % 4 != 0 && std::has_single_bit(stored_page_size) &&
      stored_page_size >= DB_HEADER_SIZE) {
    expected_page_size = stored_page_size;
  }
  const auto header = decode_database_header(bytes, expected_page_size);
  if (!header) return;
  const auto encoded = encode_database_header(*header, true);
  const auto again = decode_database_header(encoded, expected_page_size);
  // Re-encoding a decoded header and decoding it again must give an equal header under the same
  // expected page size.
  require(again.has_value() && *again == *header, "header round trip");
  (void)header->layout();
  (void)recover_layout_from_file_len(*header, file_len);
  (void)validate_layout_against_file(*header, file_len);
  // Works on a copy so that slot choice does not alter the decoded header. A successful choice
  // must leave primary at 0 or 1.
  DatabaseHeader chosen = *header;
  if (choose_primary_slot(chosen)) require(chosen.primary <= 1, "primary slot index");
}

namespace {

// Round trip, then up to four times take the first free bit. It must be in range and clear, and it
// must read as set afterwards.
void exercise_bitmap(std::span<const uint8_t> bytes) {
  auto bitmap = BtreeBitmap::from_bytes(bytes);
  if (!bitmap) return;
  const auto again = BtreeBitmap::from_bytes(bitmap->to_vec());
  require(again.has_value() && *again == *bitmap, "bitmap round trip");
  for (int i = 0; i < 4; ++i) {
    const auto free = bitmap->first_free();
    if (!free) break;
    require(*free < bitmap->len() && !bitmap->get(*free), "bitmap first_free");
    bitmap->set(*free);
    require(bitmap->get(*free), "bitmap set");
  }
  // Clearing the last bit guarantees at least one free bit, whatever the earlier sets did.
  if (bitmap->len() > 0) {
    bitmap->clear(bitmap->len() - 1);
    require(bitmap->first_free().has_value(), "bitmap free after clear");
  }
}

// Round trip, then one allocation per order from 0 up to max_order, eight at most, each freed
// afterwards.
void exercise_buddy(std::span<const uint8_t> bytes) {
  auto buddy = BuddyAllocator::from_bytes(bytes);
  if (!buddy) return;
  const auto again = BuddyAllocator::from_bytes(buddy->to_vec());
  require(again.has_value() && *again == *buddy, "buddy allocator round trip");
  (void)buddy->trailing_free_pages();
  (void)buddy->highest_free_order();
  std::vector<std::pair<uint32_t, uint8_t>> taken;
  for (uint8_t order = 0; order <= buddy->max_order() && taken.size() < 8; ++order) {
    if (const auto index = buddy->alloc(order)) {
      // A block of order k at index i covers pages i·2^k up to (i+1)·2^k − 1. For example, order 2
      // at index 3 covers pages 12 to 15 and needs a length of at least 16.
      require((uint64_t{*index} + 1) << order <= buddy->len(), "buddy block inside the region");
      taken.emplace_back(*index, order);
    }
  }
  if (const auto index = buddy->alloc_lowest_address(0)) taken.emplace_back(*index, 0);
  for (const auto& [index, order] : taken) {
    // Each block handed out must be freeable at the same index and order.
    require(buddy->free(index, order).has_value(), "buddy frees its own block");
  }
  (void)buddy->record_alloc_inner(0, 0);
  // Grows by one page only when can_hold accepts the new length, then shrinks by one from whatever
  // length results.
  if (buddy->can_hold(buddy->len() + 1)) (void)buddy->resize(buddy->len() + 1);
  if (buddy->len() > 0) (void)buddy->resize(buddy->len() - 1);
}

// Round trip, then probe every order. Entry 0 is marked free up to the top order and then full,
// and the index grows by one while it is under 64 and has room.
void exercise_free_index(std::span<const uint8_t> bytes) {
  auto index = RegionFreeIndex::from_bytes(bytes);
  if (!index) return;
  const auto again = RegionFreeIndex::from_bytes(index->to_vec());
  require(again.has_value() && *again == *index, "free index round trip");
  for (uint8_t order = 0; order < index->num_orders(); ++order) {
    (void)index->first_candidate(order);
  }
  if (index->num_orders() > 0 && index->len() > 0) {
    index->mark_free_up_to(0, static_cast<uint8_t>(index->num_orders() - 1));
    index->mark_full(0);
  }
  if (index->len() < 64 && index->can_hold(index->len() + 1)) index->grow_to(index->len() + 1);
}

// Input layout: a 32-bit full-region page count, a byte giving 0 to 4 allocators, the free index
// as a 16-bit length and bytes, then each allocator the same way, then the layout fields.
void exercise_region_allocators(Reader& in) {
  const uint32_t full_region_pages = in.u32();
  const size_t count = in.u8() % 5;
  auto index = RegionFreeIndex::from_bytes(in.take(in.u16()));
  std::vector<BuddyAllocator> allocators;
  for (size_t i = 0; i < count; ++i) {
    auto buddy = BuddyAllocator::from_bytes(in.take(in.u16()));
    // Any allocator that fails to decode ends the case before the index result is looked at.
    if (!buddy) return;
    allocators.push_back(std::move(*buddy));
  }
  if (!index) return;
  auto regions =
      RegionAllocators::from_parts(std::move(*index), std::move(allocators), full_region_pages);
  if (!regions) return;
  AllocatorLayout layout;
  layout.full_region_pages = regions->full_region_pages();
  // Up to seven full regions. The trailing count falls in 0 through full_region_pages, and zero
  // means no trailing region: with 100 full pages, an input of 250 gives 250 % 101 = 48 trailing
  // pages.
  layout.num_full_regions = in.u8() % 8;
  if (const uint32_t trailing = in.u32() % (layout.full_region_pages + 1); trailing > 0) {
    layout.trailing_region_pages = trailing;
  }
  // Resizing is attempted only for a layout with at least one region.
  if (layout.num_regions() > 0) (void)regions->resize_to(layout);
  std::vector<std::pair<RegionPage, uint8_t>> taken;
  for (uint8_t order = 0; order <= regions->max_order() && taken.size() < 8; ++order) {
    // Odd orders pass true as the second argument and even orders false, so both paths of alloc
    // run. Any page handed out must lie in an existing region.
    if (const auto page = regions->alloc(order, order % 2 == 1)) {
      require(page->region < regions->num_regions(), "allocated region exists");
      taken.emplace_back(*page, order);
    }
  }
  for (const auto& [page, order] : taken) {
    // Each allocation must be freeable at the region, index and order it was given.
    require(regions->free(page.region, page.index, order).has_value(), "region frees its page");
  }
  (void)regions->record_alloc(0, 0, 0);
}

}  // namespace

// The first byte, modulo 4, picks the structure. The first three cases take the rest of the input
// as one encoded structure, and the region case reads its own fields.
void fuzz_allocator(std::span<const uint8_t> data) {
  Reader in(data);
  switch (in.u8() % 4) {
    case 0:
      exercise_bitmap(in.rest());
      break;
    case 1:
      exercise_buddy(in.rest());
      break;
    case 2:
      exercise_free_index(in.rest());
      break;
    case 3:
      exercise_region_allocators(in);
      break;
  }
}

// Input layout: a length byte, that many table-name bytes, and the rest as an encoded definition.
void fuzz_table_definition(std::span<const uint8_t> data) {
  Reader in(data);
  const auto key = in.take(in.u8());
  const auto record_bytes = in.rest();
  // An accepted name keeps every input byte, and the only refusal allowed is the UTF-8 error.
  if (const auto name = table_name_from_key(key)) {
    require(name->size() == key.size(), "table name keeps every byte");
  } else {
    require(name.error().corrupted_message() == "Table name is not valid UTF-8", "name error");
  }
  const auto record = definition_from_bytes(record_bytes);
  if (!record) {
    // Every refused definition must report under the shared message prefix.
    require(record.error().corrupted_message().starts_with("Malformed table definition: "),
            "definition error text");
    return;
  }
  const auto bytes = definition_to_bytes(*record);
  const auto again = definition_from_bytes(bytes);
  require(again.has_value() && *again == *record, "definition round trip");
  // Encoding a re-decoded record must reproduce the first encoding byte for byte.
  require(definition_to_bytes(*again) == bytes, "definition encoding is stable");
  // Three user shapes times two kinds. Any accepted combination must match the record in kind,
  // both types and both fixed widths.
  for (uint8_t shape = 0; shape < 3; ++shape) {
    const TableShape user = user_shape(shape);
    for (const TableKind kind : {TableKind::Normal, TableKind::Multimap}) {
      if (check_definition(*record, "fuzzed", kind, user)) {
        require(record->kind == kind && record->key_type == user.key_type &&
                    record->value_type == user.value_type &&
                    record->fixed_key_width == user.fixed_key_width &&
                    record->fixed_value_width == user.fixed_value_width,
                "an accepted definition has the requested shape");
      }
    }
  }
}

// Builds a layout from the input: 1 to 2^20 pages per full region, 0 to 3 full regions, and a
// trailing region of fewer pages than a full one (none when zero). Then come a 64-bit id and the
// rest as an encoded page list.
void fuzz_freed_pages(std::span<const uint8_t> data) {
  Reader in(data);
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout{in.u32() % (uint32_t{1} << 20) + 1, 0, 512};
  layout.num_full_regions = in.u8() % 4;
  if (const uint32_t trailing = in.u32() % layout.full_region_layout.num_pages; trailing > 0) {
    layout.trailing_region = RegionLayout{trailing, 0, 512};
  }
  const uint64_t id = in.u64();
  const auto value = in.rest();
  const auto pages = decode_page_list(value);
  // The list count is the first two bytes; a value shorter than two bytes counts as zero.
  const size_t count = value.size() >= 2 ? page_bytes::load_u16(value, 0) : 0;
  if (!pages) {
    require(pages.error().corrupted_message() == "Truncated free page list", "page list error");
    // Truncation is the only refusal allowed, and only when the value is shorter than the count
    // needs. A count of 3 needs 2 + 24 = 26 bytes.
    require(value.size() < 2 + 8 * count, "only a short list is refused");
    return;
  }
  // A decoded list holds exactly the count it declares.
  require(pages->size() == count, "page list count");
  for (const PageNumber page : *pages) {
    require(PageNumber::from_u64(page.to_u64()) == page, "packed page number round trip");
  }
  if (layout.num_regions() > 0) {
    // Pages whose index leaves 3 modulo 7 count as uncommitted, which gives the validator pages it
    // has to refuse.
    const auto uncommitted = [](PageNumber page) { return page.page_index % 7 == 3; };
    if (validate_listed_pages(layout, *pages, uncommitted)) {
      std::set<PageNumber> seen;
      for (const PageNumber page : *pages) {
        // In an accepted list, each page has an allowed order, names an existing region, fits
        // inside that region, is not uncommitted, and appears only once.
        require(page.page_order <= MAX_PAGE_ORDER && page.region < layout.num_regions() &&
                    (uint64_t{page.page_index} + 1) << page.page_order <=
                        layout.region_layout(page.region).num_pages &&
                    !uncommitted(page) && seen.insert(page).second,
                "an accepted list names each page of the layout once");
      }
    }
  }
  // Stored again, a commit's list splits into records that decode back to it.
  const auto records = page_list_records(id, *pages);
  std::vector<PageNumber> joined;
  // Records are joined from last to first, and the result must equal the list. An empty list gives
  // no records and an empty join.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    // Every record has exactly DATA_RECORD_BYTES, and it decodes to between one and
    // PAGES_PER_DATA_RECORD pages.
    require(record->value.size() == DATA_RECORD_BYTES, "record size");
    const auto decoded = decode_page_list(record->value);
    require(decoded.has_value() && !decoded->empty() && decoded->size() <= PAGES_PER_DATA_RECORD,
            "a stored record decodes");
    joined.insert(joined.end(), decoded->begin(), decoded->end());
  }
  require(joined == *pages, "records hold the list in order");
}

namespace {

// One page store for every input: loading replaces its allocators, or leaves them when the
// state is refused.
const std::shared_ptr<TransactionalMemory>& allocator_state_store() {
  // Built once on first call under the usual rules for function-local statics: a 512-byte page
  // size, a 1 MiB cache and an in-memory backend. If the store fails to open, the process aborts.
  static const std::shared_ptr<TransactionalMemory> store = [] {
    PageStoreOptions options;
    options.page_size = 512;
    options.cache_bytes = uint64_t{1} << 20;
    auto opened = open_page_store(std::make_unique<testing::MemoryBackend>(), options);
    require(opened.has_value(), "the fuzz store opens");
    return *opened;
  }();
  return store;
}

}  // namespace

void fuzz_allocator_state(std::span<const uint8_t> data) {
  Reader in(data);
  const KeyFormat format = KeyFormat::allocator_state_key();
  // The entries as a table holds them: valid keys, unique under the key order, sorted; keys
  // that no order accepts (a damaged leaf) follow in input order.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> stored;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> invalid;
  // A count byte modulo 16 gives 0 to 15 entries, and reading stops early when the input runs out.
  for (size_t count = in.u8() % 16, i = 0; i < count && !in.empty(); ++i) {
    // Keys are always 5 bytes: short input is zero-filled. The value is a 16-bit length and that
    // many bytes, clamped to what remains.
    const auto key_bytes = in.take(5);
    std::vector<uint8_t> key(key_bytes.begin(), key_bytes.end());
    key.resize(5, 0);
    const auto value = in.take(in.u16());
    (stored_key_is_valid(format, key) ? stored : invalid)
        .emplace_back(std::move(key), std::vector<uint8_t>(value.begin(), value.end()));
  }
  const auto less = [&](const auto& a, const auto& b) {
    return format.compare(a.first, b.first) < 0;
  };
  // A stable sort followed by unique keeps, for each run of equal keys, the entry that came first
  // in the input.
  std::stable_sort(stored.begin(), stored.end(), less);
  stored.erase(std::unique(stored.begin(), stored.end(),
                           [&](const auto& a, const auto& b) {
                             return format.compare(a.first, b.first) == 0;
                           }),
               stored.end());
  stored.insert(stored.end(), invalid.begin(), invalid.end());
  std::vector<SavedStateEntry> entries;
  size_t region_entries = 0;
  for (const auto& [key, value] : stored) {
    entries.push_back({key, value});
    // Keys whose first byte is 3 are counted; assembly must then yield exactly that many regions.
    if (key[0] == 3) ++region_entries;
  }
  const auto state = assemble_saved_state(entries);
  if (!state) return;
  // Assembly succeeding with any unknown-tag key present is a finding.
  require(invalid.empty(), "a key of an unknown tag is refused");
  require(state->regions.size() == region_entries, "every region entry is used");
  const auto& memory = allocator_state_store();
  // The views point into state->regions, so state must outlive them during the load.
  std::vector<std::span<const uint8_t>> views(state->regions.begin(), state->regions.end());
  // A refused load ends the run; the check below needs a state the store has taken.
  if (!memory->load_allocator_state_bytes(state->free_index, views)) return;
  // A loaded state saves and loads again to the same bytes.
  const auto [index, regions] = memory->allocator_state_bytes();
  std::vector<std::span<const uint8_t>> again(regions.begin(), regions.end());
  // Saving the loaded state, loading it again and saving once more must give identical index and
  // region bytes.
  require(memory->load_allocator_state_bytes(index, again).has_value(), "saved state reloads");
  require(memory->allocator_state_bytes() == std::pair(index, regions), "state round trip");
}

}  // namespace vost::fuzz
