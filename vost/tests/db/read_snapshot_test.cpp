// The page memory of a read snapshot: branch pages it has read are kept and handed out again
// without the page cache, each under its own number, up to a bound; other pages are not kept.
#include "db/read_snapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "fatal.h"

namespace vost {
namespace {

// Pages numbered by index; even indexes are branches, odd ones leaves; byte 1 names the index.
class FakePages final : public TreeMemory {
 public:
  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint) override {
    ++reads;
    auto bytes = std::make_shared<std::vector<uint8_t>>(64, 0);
    (*bytes)[0] = page.page_index % 2 == 0 ? BRANCH : LEAF;
    (*bytes)[1] = static_cast<uint8_t>(page.page_index);
    return PageImpl(std::move(bytes), page);
  }
  bool uncommitted(PageNumber) override { return false; }
  std::expected<PageMut, StorageError> get_page_writable(PageNumber) override {
    fatal("readers never write");
  }
  int reads = 0;
};

PageNumber page_at(uint32_t index) { return PageNumber{0, index, 0}; }

TEST(SnapshotMemory, KeepsBranchPagesItReadUnderTheirOwnNumbers) {
  auto pages = std::make_shared<FakePages>();
  SnapshotMemory memory(pages);
  // Branches at indexes 1024 apart (they all hash to one slot), far more than are kept,
  // between leaves.
  std::vector<uint32_t> indexes;
  for (uint32_t k = 0; k < 1024; ++k) {
    indexes.push_back(k * 1024);
    indexes.push_back(2 * k + 1);
  }
  for (const uint32_t index : indexes) {
    EXPECT_EQ(memory.kept_page(page_at(index)), nullptr) << "nothing is kept before it is read";
    ASSERT_TRUE(memory.get_page(page_at(index), ReadHint::Committed).has_value());
  }
  size_t kept = 0;
  for (const uint32_t index : indexes) {
    const PageImpl* page = memory.kept_page(page_at(index));
    if (page == nullptr) continue;
    ++kept;
    EXPECT_EQ(page->page_number(), page_at(index));
    EXPECT_EQ(page->bytes()[0], BRANCH) << "only branch pages are kept";
    EXPECT_EQ(page->bytes()[1], static_cast<uint8_t>(index));
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, indexes.size() / 2) << "the kept pages are bounded";
  // Kept pages stay where they are: reading a page again neither moves nor duplicates it.
  const PageImpl* first = memory.kept_page(page_at(0));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(memory.get_page(page_at(0), ReadHint::Committed).has_value());
  EXPECT_EQ(memory.kept_page(page_at(0)), first);
}

}  // namespace
}  // namespace vost
