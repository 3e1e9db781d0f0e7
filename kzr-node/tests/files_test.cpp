/*
 * Tests the file helpers (whole-file write with sync, read, append, truncate, rename, directory
 * sync and remove) and the text of their errors, which is the system's message followed by the os
 * error number.
 */
#include "kzr/node/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "support/chain_fixture.h"

namespace kzr::node {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Files, WholeFileRoundTripsAndErrorsCarryTheSystemsText) {
  testing::TempDir dir;
  const auto path = dir.path() / "data";
  const Bytes bytes(100'000, 0x5c);
  ASSERT_TRUE(write_file_synced(path, bytes));
  EXPECT_EQ(read_file(path).value(), bytes);
  ASSERT_TRUE(append_file(path, Bytes{1, 2}));
  EXPECT_EQ(read_file(path)->size(), bytes.size() + 2);
  // Truncating to 10 bytes shortens the 100'002-byte file.
  ASSERT_TRUE(truncate_file(path, 10));
  EXPECT_EQ(read_file(path)->size(), 10u);
  ASSERT_TRUE(rename_file(path, dir.path() / "moved"));
  ASSERT_TRUE(sync_directory(dir.path()));

  // After the rename the old path is gone, so reading it reports not found.
  const auto missing = read_file(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(file_error_fmt(missing.error()), "No such file or directory (os error 2)");
  EXPECT_FALSE(remove_file(path).has_value());
  EXPECT_TRUE(remove_file(dir.path() / "moved").has_value());
}

// A write that fails part-way (here: beyond the process's file size limit) leaves the file as it
// was before the append.
TEST(Files, AFailedAppendIsCutBack) {
  testing::TempDir dir;
  const auto path = dir.path() / "journal";
  const Bytes first(1000, 0x11);
  ASSERT_TRUE(append_file(path, first));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of ending the
  // process.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // 1000 bytes are already in the file, so appending 2000 crosses the 1500-byte limit part-way.
  limited.rlim_cur = 1500;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto appended = append_file(path, Bytes(2000, 0x22));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(file_error_fmt(appended.error()), "File too large (os error 27)");
  // The file holds exactly the first 1000 bytes again.
  EXPECT_EQ(read_file(path).value(), first);
}

}  // namespace
}  // namespace kzr::node
