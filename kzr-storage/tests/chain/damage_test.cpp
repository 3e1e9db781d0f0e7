// What damaged records and a machine that cannot compute proof of work do to block acceptance,
// switching, recovery at open and verification: errors, never a loop, a crash or a block blamed
// for the machine's fault.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "acceptance.h"
#include "chain_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// Allocations the address sanitizer cannot satisfy fail as they would without it, so that a child
// process under an address-space limit sees the allocation fail instead of ending.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace kzr::storage::test {
namespace {

constexpr uint64_t kTrillion = 1'000'000'000'000;

void put_record(const ChainStore& store, const Hash256& hash, const HeaderRecord& record) {
  write_rows(store, [&](vost::WriteTransaction& txn) {
    put<vost::BytesKey>(txn, tables::headers, hash.span(), encode_header_record(record));
  });
}

TEST(Damage, AWorkSumPastTheRangeIsCorrupt) {
  const auto store = testing::open_memory_test_store();
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const core::Block a1 = b.extend();
  HeaderRecord record = *must(header_by_hash(*store, hash_of(a1)));
  record.work = ~core::U256(0);
  put_record(*store, hash_of(a1), record);
  const core::Block a2 = b.build(hash_of(a1));
  EXPECT_EQ(b.submit(a2), std::unexpected(StoreError::corrupt("work")));
  EXPECT_FALSE(must(has_header(*store, hash_of(a2))));
}

TEST(Damage, BranchWalksCannotLoop) {
  auto file = std::make_shared<vost::testing::MemoryFile>();
  auto store = testing::open_memory_test_store(file);
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  b.extend();
  const core::Block a2 = b.extend();

  // Two records naming each other as parent, at heights 5 and 4, with more work than the tip.
  const Hash256 p = numbered_hash(50);
  const Hash256 q = numbered_hash(40);
  HeaderRecord rp{.header = a2.header, .work = 1000, .status = HeaderStatus::Stored};
  rp.header.height = 5;
  rp.header.prev_hash = q;
  HeaderRecord rq = rp;
  rq.header.height = 4;
  rq.header.prev_hash = p;
  put_record(*store, p, rp);
  put_record(*store, q, rq);

  // The branch walk of a switch.
  {
    const GuardedLock lock(detail::StoreAccess::store_lock(*store));
    EXPECT_EQ(activate_chain(*store, p), std::unexpected(StoreError::corrupt("branch header")));
  }
  // The same at open, from the marker: the open succeeds, the marker stays for the next one.
  write_rows(*store, [&](vost::WriteTransaction& txn) {
    put<vost::TextKey>(txn, tables::meta, meta_keys::pending_best, p.span());
  });
  store.reset();
  store = testing::open_memory_test_store(file);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(pending_best(*store), hash_bytes(p));
  EXPECT_EQ(tip_hash(*store), hash_of(a2));

  // The seed walk of a new block whose parent is the looping record.
  ChainBuilder again(*store);
  core::Block block = a2;
  block.header.prev_hash = p;
  block.header.height = 6;
  block.txs[0].height = 6;
  block.header.merkle_root = core::merkle_root(block.txs);
  block.header.time = rp.header.time + 10;
  auto txn = database(*store).begin_write();
  ASSERT_TRUE(txn.has_value());
  auto headers = txn->open_table<vost::BytesKey>(tables::headers);
  auto main_chain = txn->open_table<vost::U64Key>(tables::main_chain);
  ASSERT_TRUE(headers && main_chain);
  EXPECT_EQ(ancestor_at(*headers, *main_chain, block.header, 0),
            std::unexpected(StoreError::corrupt("ancestor_at")));
}

TEST(Damage, UndoNamingAPositionPastTheBlock) {
  const auto store = testing::open_memory_test_store();
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const auto key = testing::test_key(13);
  const core::Lock lock = testing::key_lock(key);
  const core::Transaction fund = testing::spend_treasury({pay(kTrillion, lock)});
  const core::Block a1 = b.extend({fund}, BuildOptions::paying_fees(4 * kTrillion));
  const auto rows = testing::dump_tables(*store);
  UndoRecord undo =
      must(decode_undo(rows.at(std::string(tables::undo)).at(hash_bytes(hash_of(a1)))));
  ASSERT_EQ(undo.spend_locks.size(), 1U);
  undo.spend_locks[0].position = 2;
  write_rows(*store, [&](vost::WriteTransaction& txn) {
    put<vost::BytesKey>(txn, tables::undo, hash_of(a1).span(), encode_undo(undo));
  });
  const auto before = chain_state(*store);
  const core::Block b1 = b.build(store->genesis_hash());
  EXPECT_EQ(b.submit(b1), outcome_of(AcceptOutcome::Kind::SideChain));
  const core::Block b2 = b.build(hash_of(b1));
  EXPECT_EQ(b.submit(b2), std::unexpected(StoreError::corrupt("undo")));
  EXPECT_EQ(chain_state(*store), before);
}

// The address space this process maps now.
[[maybe_unused]] uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A machine that cannot make the 256 MiB RandomX cache: a failure of the store, not of the
// block, which is neither stored nor marked; verification reports the same failure.
TEST(Damage, ProofOfWorkThisMachineCannotComputeIsNotTheBlocksFault) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's address-space reservations defeat the limit";
#else
  auto file = std::make_shared<vost::testing::MemoryFile>();
  core::Block a2;
  {
    const auto store = testing::open_memory_test_store(file);
    ASSERT_NE(store, nullptr);
    ChainBuilder b(*store);
    b.extend();
    a2 = b.build(tip_hash(*store));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A store over the same file with a cache of its own, still empty.
    auto opened = open_chain_store_on(std::make_unique<vost::testing::MemoryBackend>(file),
                                      "memory", core::Network::Localnet, pow::make_randomx_cache());
    if (!opened) ::_exit(2);
    ChainStore& store = **opened;
    const rlimit limit{.rlim_cur = mapped_bytes() + (uint64_t{64} << 20),
                       .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    std::string report;
    const auto submitted = submit_block(store, a2, testing::kNow);
    report += submitted ? debug_accept_outcome(*submitted) : store_error_fmt(submitted.error());
    report += "\n";
    report += must(has_header(store, hash_of(a2))) ? "stored" : "not stored";
    report += "\n";
    const auto verified = verify_chain(store);
    report += verified ? "verified" : store_error_fmt(verified.error());
    if (::write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string unavailable =
      "database: proof of work unavailable: Problem creating the RandomX object: Could not "
      "allocate cache";
  EXPECT_EQ(report, unavailable + "\nnot stored\n" + unavailable);
#endif
}

}  // namespace
}  // namespace kzr::storage::test
