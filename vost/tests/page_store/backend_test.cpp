// The StorageBackend contract, run against the file backend (two backends on one path behave
// like two processes under open-file-description locks) and the in-memory backends (two
// backends on one MemoryFile or SimulatedDisk).
#include "vost/backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "vost/file_backend.h"
#include "vost/testing/fault_backend.h"
#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

namespace fs = std::filesystem;

// The lock tests place their bytes at offsets built on BASE (2^62). The cases below show that BASE
// + 0x380 is reserved by the backend, while ranges ending at BASE + 0x380 or starting at BASE +
// 0x400 are not.
constexpr uint64_t BASE = uint64_t{1} << 62;

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so the buffer itself becomes the path. The test cannot
  // run without the directory, so failure aborts.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vost-backend-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // The whole tree is removed, including the files the backends created.
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Backend = std::unique_ptr<StorageBackend>;

// Opens backends on one shared file.
struct Opener {
  std::string name;
  // Called once per test with that test's directory. It returns a factory, and every call to that
  // factory opens another backend on the same file, memory file or simulated disk.
  std::function<std::function<Backend()>(const fs::path& dir)> make;
};

// Lets gtest print the opener's name instead of its raw bytes.
void PrintTo(const Opener& opener, std::ostream* out) { *out << opener.name; }

const Opener OPENERS[] = {
    {"File",
     [](const fs::path& dir) {
       // Every backend opens the same path with create set, so the first call creates the file and
       // later calls share it.
       return std::function<Backend()>([path = dir / "db.vost"] {
         auto backend = FileBackend::open(path, true);
         if (!backend) std::abort();
         return Backend(std::move(*backend));
       });
     }},
    {"Memory",
     [](const fs::path&) {
       // All backends from this factory share one MemoryFile, so they behave like two openers of
       // one file.
       auto file = std::make_shared<testing::MemoryFile>();
       return std::function<Backend()>(
           [file] { return Backend(std::make_unique<testing::MemoryBackend>(file)); });
     }},
    {"Fault",
     [](const fs::path&) {
       auto disk = std::make_shared<testing::SimulatedDisk>();
       return std::function<Backend()>(
           [disk] { return Backend(std::make_unique<testing::FaultInjectingBackend>(disk)); });
     }},
};

class BackendContractTest : public ::testing::TestWithParam<Opener> {
 protected:
  // The factory is built anew for each test, so every test starts from an empty file or disk.
  void SetUp() override { open_ = GetParam().make(dir_.path()); }
  Backend open() { return open_(); }

  TempDir dir_;
  std::function<Backend()> open_;
};

// The generator names each instance after its opener, for example .../File.
INSTANTIATE_TEST_SUITE_P(Backends, BackendContractTest, ::testing::ValuesIn(OPENERS),
                         [](const auto& param_info) { return param_info.param.name; });

// span is half-open: span(10, 20) covers bytes 10..19.
LockRange span(uint64_t first, uint64_t end) { return LockRange::half_open(first, end); }

// Empty reads and writes succeed, and an empty write at 100 does not extend the file.
TEST_P(BackendContractTest, ReadsAndWritesWholeBuffers) {
  Backend a = open();
  EXPECT_EQ(a->len().value(), 0u);
  EXPECT_TRUE(a->read(0, {}).has_value());
  EXPECT_TRUE(a->write(100, {}).has_value());
  EXPECT_EQ(a->len().value(), 0u);

  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  // Writing 5 bytes at 10 grows the file to 15, and the unwritten gap 0..9 reads as zeros.
  ASSERT_TRUE(a->write(10, data).has_value());
  EXPECT_EQ(a->len().value(), 15u);
  std::vector<uint8_t> back(5);
  ASSERT_TRUE(a->read(10, back).has_value());
  EXPECT_EQ(back, data);
  std::vector<uint8_t> gap(10, 0xFF);
  ASSERT_TRUE(a->read(0, gap).has_value());
  EXPECT_EQ(gap, std::vector<uint8_t>(10, 0));

  // Reading 5 bytes at 12 needs bytes 12..16, but the file is 15 bytes long. A partial read is an
  // UnexpectedEof error, never a short read.
  const auto past_end = a->read(12, back);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error(), BackendError(IoError::custom(IoErrorKind::UnexpectedEof,
                                                           "failed to fill whole buffer")));
  EXPECT_FALSE(a->read(15, back).has_value());

  // set_len both shrinks the file (to 12) and grows it (to 4096).
  ASSERT_TRUE(a->set_len(12).has_value());
  EXPECT_EQ(a->len().value(), 12u);
  ASSERT_TRUE(a->set_len(4096).has_value());
  EXPECT_EQ(a->len().value(), 4096u);
  ASSERT_TRUE(a->sync_data().has_value());

  // A second backend on the same file sees the bytes.
  Backend b = open();
  std::vector<uint8_t> seen(2);
  ASSERT_TRUE(b->read(10, seen).has_value());
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2}));
}

TEST_P(BackendContractTest, GatheredWriteEqualsOneWriteOfTheConcatenation) {
  Backend a = open();
  // More parts than one system call takes (IOV_MAX is 1024), of several lengths, some empty.
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> whole;
  // Parts have lengths i % 7, so every seventh part is empty, and 1500 parts exceed one system
  // call.
  for (size_t i = 0; i < 1500; ++i) {
    std::vector<uint8_t> part(i % 7, static_cast<uint8_t>(i));
    whole.insert(whole.end(), part.begin(), part.end());
    parts.push_back(std::move(part));
  }
  const std::vector<std::span<const uint8_t>> views(parts.begin(), parts.end());
  ASSERT_TRUE(a->write_gathered(3, views).has_value());
  EXPECT_EQ(a->len().value(), 3 + whole.size());
  std::vector<uint8_t> back(whole.size());
  ASSERT_TRUE(a->read(3, back).has_value());
  EXPECT_EQ(back, whole);
  // An empty gathered write changes nothing, not even the length.
  EXPECT_TRUE(a->write_gathered(0, {}).has_value());
  EXPECT_EQ(a->len().value(), 3 + whole.size());
}

TEST_P(BackendContractTest, ExclusiveRefusesExclusiveAndShared) {
  Backend a = open();
  Backend b = open();
  ASSERT_TRUE(a->try_lock_exclusive(span(10, 20)).value());
  // a holds bytes 10..19, so b's shared range 19..29 is refused because of byte 19, while 20..29
  // is free.
  EXPECT_FALSE(b->try_lock_exclusive(span(10, 20)).value());
  EXPECT_FALSE(b->try_lock_shared(span(19, 30)).value());
  EXPECT_TRUE(b->try_lock_exclusive(span(20, 30)).value());
  // From b's side, a's lock on byte 10 is found by a probe of 0..10.
  EXPECT_TRUE(b->probe_lock(span(0, 11)).value());
  EXPECT_FALSE(a->probe_lock(span(0, 11)).value());  // own locks are not "held elsewhere"
}

TEST_P(BackendContractTest, SharedAdmitsShared) {
  Backend a = open();
  Backend b = open();
  ASSERT_TRUE(a->try_lock_shared(span(BASE + 5, BASE + 6)).value());
  EXPECT_TRUE(b->try_lock_shared(span(BASE + 5, BASE + 6)).value());
  EXPECT_FALSE(b->try_lock_exclusive(span(BASE + 5, BASE + 6)).value());
  // A probe reports a lock held elsewhere even when that lock is only shared.
  EXPECT_TRUE(b->probe_lock(span(BASE + 5, BASE + 6)).value());
}

TEST_P(BackendContractTest, UnlockFrees) {
  Backend a = open();
  Backend b = open();
  ASSERT_TRUE(a->lock_exclusive(span(0, 320)).has_value());
  EXPECT_FALSE(b->try_lock_shared(span(0, 320)).value());
  ASSERT_TRUE(a->unlock(span(0, 320)).has_value());
  EXPECT_FALSE(b->probe_lock(span(0, 320)).value());
  EXPECT_TRUE(b->try_lock_exclusive(span(0, 320)).value());
  // Unlocking what is not locked is an error, not a silent success.
  EXPECT_FALSE(a->unlock(span(0, 320)).has_value());
}

// close releases every lock a holds, its shared and unbounded ranges included.
TEST_P(BackendContractTest, CloseAndDropFree) {
  Backend a = open();
  Backend b = open();
  ASSERT_TRUE(a->try_lock_exclusive(span(BASE + 1, BASE + 0x380)).value());
  ASSERT_TRUE(a->try_lock_exclusive({Bound::included(BASE + 0x400), Bound::unbounded()}).value());
  ASSERT_TRUE(a->try_lock_shared(span(0, BASE + 1)).value());
  EXPECT_FALSE(b->try_lock_exclusive(span(7, 8)).value());
  ASSERT_TRUE(a->close().has_value());
  EXPECT_TRUE(b->try_lock_exclusive(span(7, 8)).value());
  EXPECT_TRUE(b->try_lock_exclusive(span(BASE + 0x300, BASE + 0x301)).value());
  // UINT64_MAX / 2 lies inside the unbounded range a had locked from BASE + 0x400.
  EXPECT_TRUE(b->try_lock_exclusive(LockRange::byte(UINT64_MAX / 2)).value());
  ASSERT_TRUE(b->close().has_value());

  Backend c = open();
  ASSERT_TRUE(c->try_lock_exclusive(span(1, 2)).value());
  // Destroying the backend without close also releases its locks.
  c.reset();
  EXPECT_TRUE(a->try_lock_exclusive(span(1, 2)).value());
}

// Holds are counted per byte. Two shared holds by a on one byte, once as byte and once as a
// half-open span, need two unlocks.
TEST_P(BackendContractTest, LocksStackPerByteRange) {
  Backend a = open();
  Backend b = open();
  const uint64_t reader = BASE + 0x400 + 42;
  ASSERT_TRUE(a->try_lock_shared(LockRange::byte(reader)).value());
  ASSERT_TRUE(a->try_lock_shared(span(reader, reader + 1)).value());  // same bytes, other bounds
  ASSERT_TRUE(a->unlock(LockRange::byte(reader)).has_value());
  EXPECT_FALSE(b->try_lock_exclusive(LockRange::byte(reader)).value());  // one hold is left
  ASSERT_TRUE(a->unlock(LockRange::byte(reader)).has_value());
  EXPECT_TRUE(b->try_lock_exclusive(LockRange::byte(reader)).value());
}

// Taking exclusive over its own shared hold works. One unlock then drops only the exclusive hold,
// so b may share the byte but not take it exclusively.
TEST_P(BackendContractTest, ExclusiveOverOwnSharedFallsBackToShared) {
  Backend a = open();
  Backend b = open();
  ASSERT_TRUE(a->try_lock_shared(span(5, 6)).value());
  ASSERT_TRUE(a->try_lock_exclusive(span(5, 6)).value());
  EXPECT_FALSE(b->try_lock_shared(span(5, 6)).value());
  ASSERT_TRUE(a->unlock(span(5, 6)).has_value());  // drops the exclusive hold
  EXPECT_TRUE(b->try_lock_shared(span(5, 6)).value());
  EXPECT_FALSE(b->try_lock_exclusive(span(5, 6)).value());
}

TEST_P(BackendContractTest, BlockingLockWaitsForRelease) {
  Backend a = open();
  Backend b = open();
  ASSERT_TRUE(a->lock_exclusive(LockRange::byte(BASE)).has_value());
  std::atomic<bool> acquired{false};
  // The waiter blocks in lock_exclusive until a unlocks, then holds the byte. That is why a cannot
  // take even a shared lock afterwards.
  std::thread waiter([&] {
    ASSERT_TRUE(b->lock_exclusive(LockRange::byte(BASE)).has_value());
    acquired.store(true);
  });
  // While `a` holds the byte, the waiter cannot have it.
  EXPECT_FALSE(acquired.load());
  ASSERT_TRUE(a->unlock(LockRange::byte(BASE)).has_value());
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(a->try_lock_shared(LockRange::byte(BASE)).value());
}

TEST_P(BackendContractTest, WholeFileAndReservedRanges) {
  Backend a = open();
  Backend b = open();
  // A whole-file shared lock is allowed although it covers the reserved bytes. Starting at
  // included 0 counts as the whole file too.
  const LockRange whole{Bound::unbounded(), Bound::unbounded()};
  ASSERT_TRUE(a->try_lock_shared(whole).value());
  EXPECT_TRUE(b->try_lock_shared({Bound::included(0), Bound::unbounded()}).value());
  EXPECT_FALSE(b->try_lock_exclusive(span(100, 200)).value());
  // A probe of the whole range does not get that allowance and is refused as overlapping reserved
  // bytes.
  const auto probe_whole = b->probe_lock(whole);
  ASSERT_FALSE(probe_whole.has_value());
  EXPECT_EQ(probe_whole.error(),
            BackendError(IoError::custom(IoErrorKind::InvalidInput,
                                         "lock range overlaps backend-reserved bytes")));
  const auto reserved = a->try_lock_exclusive(LockRange::byte(BASE + 0x380));
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().io().message, "lock range overlaps backend-reserved bytes");
  // A range that ends before it starts is refused.
  const auto empty = a->try_lock_exclusive({Bound::included(5), Bound::included(4)});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().io().message, "empty or unrepresentable lock range");
}

// lock_range_bytes turns bounds into a start and a length. Included 5..9 gives (5, 5), excluded
// 5..9 gives (6, 3), and an unbounded end from 7 gives length MAX − 7.
TEST(LockRangeTest, ConversionTable) {
  constexpr uint64_t MAX = UINT64_MAX;
  struct Case {
    LockRange range;
    std::optional<ByteSpan> bytes;  // empty: refused
  };
  // Refused ranges either hold no bytes (5..4, excluded 7..8, starting at or past MAX) or would
  // need length MAX + 1, as [0, MAX] does.
  const Case cases[] = {
      {{Bound::included(5), Bound::included(9)}, ByteSpan{5, 5}},
      {{Bound::excluded(5), Bound::excluded(9)}, ByteSpan{6, 3}},
      {{Bound::unbounded(), Bound::excluded(320)}, ByteSpan{0, 320}},
      {{Bound::included(7), Bound::unbounded()}, ByteSpan{7, MAX - 7}},
      {{Bound::included(5), Bound::included(4)}, std::nullopt},
      {{Bound::excluded(7), Bound::excluded(8)}, std::nullopt},
      {{Bound::excluded(MAX), Bound::unbounded()}, std::nullopt},
      {{Bound::excluded(MAX), Bound::included(MAX)}, std::nullopt},
      {{Bound::included(0), Bound::included(MAX)}, std::nullopt},
      {{Bound::included(MAX), Bound::unbounded()}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes = lock_range_bytes(c.range);
    EXPECT_EQ(bytes.has_value(), c.bytes.has_value());
    if (bytes && c.bytes) {
      EXPECT_EQ(*bytes, *c.bytes);
    }
    if (!bytes) {
      EXPECT_EQ(bytes.error().message, "empty or unrepresentable lock range");
      EXPECT_EQ(bytes.error().kind, IoErrorKind::InvalidInput);
    }
  }
}

TEST(LockRangeTest, ReservedOverlapTable) {
  // The reserved bytes run from START up to END, excluded.
  const uint64_t start = BACKEND_RESERVED_LOCK_START;
  const uint64_t end = BACKEND_RESERVED_LOCK_END;
  EXPECT_TRUE(overlaps_backend_reserved(LockRange::byte(start)));
  EXPECT_TRUE(overlaps_backend_reserved(LockRange::byte(end - 1)));
  EXPECT_FALSE(overlaps_backend_reserved({Bound::included(0), Bound::excluded(start)}));
  EXPECT_FALSE(overlaps_backend_reserved({Bound::included(end), Bound::unbounded()}));
  EXPECT_TRUE(overlaps_backend_reserved({Bound::included(0), Bound::unbounded()}));
  // Excluded MAX with no end holds no bytes, so it overlaps nothing.
  EXPECT_FALSE(overlaps_backend_reserved({Bound::excluded(UINT64_MAX), Bound::unbounded()}));
  EXPECT_TRUE(is_whole_file_range({Bound::unbounded(), Bound::unbounded()}));
  EXPECT_TRUE(is_whole_file_range({Bound::included(0), Bound::unbounded()}));
  // Only an unbounded start or included 0 counts as the whole file.
  EXPECT_FALSE(is_whole_file_range({Bound::excluded(0), Bound::unbounded()}));
  // The whole file may be locked although it covers the reserved bytes; nothing else may.
  EXPECT_TRUE(checked_lock_range({Bound::unbounded(), Bound::unbounded()}, true).has_value());
  // [1, unbounded) covers the reserved bytes without being the whole file, so it is refused.
  EXPECT_FALSE(checked_lock_range({Bound::included(1), Bound::unbounded()}, true).has_value());
}

// Opening without create on a missing path fails with NotFound and ENOENT and leaves no file
// behind. Opening with create makes the file.
TEST(FileBackendTest, OpenCreatesOnlyWhenAsked) {
  TempDir dir;
  const fs::path path = dir.path() / "chain.vost";
  const auto missing = FileBackend::open(path, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(FileBackend::open(path, true).has_value());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(FileBackend::open(path, false).has_value());
}

// 0x7FFFFFFFFFFFFFFF is the largest signed 64-bit offset. One byte beyond it is refused as
// unrepresentable.
TEST(FileBackendTest, LockOffsetsBeyondTheSignedRange) {
  TempDir dir;
  auto a = std::move(*FileBackend::open(dir.path() / "db", true));
  auto b = std::move(*FileBackend::open(dir.path() / "db", true));
  // The highest reader byte is the last byte the operating system can lock.
  const uint64_t last = uint64_t{0x7FFFFFFFFFFFFFFF};
  ASSERT_TRUE(a->try_lock_shared(LockRange::byte(last)).value());
  EXPECT_FALSE(b->try_lock_exclusive(LockRange::byte(last)).value());
  const auto beyond = a->try_lock_shared(LockRange::byte(last + 1));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().io().message, "empty or unrepresentable lock range");
  // Only the lock actually taken is counted, and close brings the count back to 0.
  EXPECT_EQ(a->locked_range_count(), 1u);
  ASSERT_TRUE(a->close().has_value());
  EXPECT_EQ(a->locked_range_count(), 0u);
  EXPECT_TRUE(b->try_lock_exclusive(LockRange::byte(last)).value());
}

// A probe of a free range takes no lock (the count stays 0), so b can then lock that range
// exclusively.
TEST(FileBackendTest, ProbeTakesNothing) {
  TempDir dir;
  auto a = std::move(*FileBackend::open(dir.path() / "db", true));
  auto b = std::move(*FileBackend::open(dir.path() / "db", true));
  EXPECT_FALSE(a->probe_lock(span(BASE + 6, BASE + 0x46)).value());
  EXPECT_EQ(a->locked_range_count(), 0u);
  EXPECT_TRUE(b->try_lock_exclusive(span(BASE + 6, BASE + 0x46)).value());
  // BASE + 0x40 lies inside b's span from BASE + 6 to BASE + 0x45.
  EXPECT_TRUE(a->probe_lock(span(BASE + 0x40, BASE + 0x41)).value());
}

}  // namespace
}  // namespace vost
