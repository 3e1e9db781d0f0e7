#include "line_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "test_support.h"

namespace kzr::guardian {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AppendLine, CreatesTheFileAndAppends) {
  const TempDir dir;
  const auto path = dir.path() / "findings.jsonl";
  append_line(path, "{\"a\":1}\n");
  append_line(path, "{\"b\":2}\n");
  EXPECT_EQ(read_file(path), "{\"a\":1}\n{\"b\":2}\n");

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

TEST(AppendLine, TornLastLineIsKeptAndEndedFirst) {
  const TempDir dir;
  const auto path = dir.path() / "findings.jsonl";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "{\"new\":1}\n"},
      {"{\"a\":1}\n", "{\"a\":1}\n{\"new\":1}\n"},
      {"{\"a\":1}\n{\"torn\":", "{\"a\":1}\n{\"torn\":\n{\"new\":1}\n"},
      {"x", "x\n{\"new\":1}\n"},
  };
  for (const auto& [before, after] : cases) {
    write_file(path, before);
    append_line(path, "{\"new\":1}\n");
    EXPECT_EQ(read_file(path), after) << before;
  }
}

TEST(AppendLine, UnusablePathsChangeNothing) {
  const TempDir dir;
  append_line(dir.path() / "missing" / "findings.jsonl", "x\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  append_line(dir.path(), "x\n");  // a directory
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Runs in a death-test child: appends with the file size limit at `limit` bytes.
[[noreturn]] void append_with_size_limit(const std::filesystem::path& path, const std::string& line,
                                         rlim_t limit) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit size_limit{};
  size_limit.rlim_cur = limit;
  size_limit.rlim_max = limit;
  if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(2);
  append_line(path, line);
  ::_exit(0);
}

// A file size limit stops the write part-way (or at once); the file is then cut back to what it
// was, including the line feed that would have ended a torn line.
TEST(AppendLine, AppendCutShortLeavesTheFileAsItWas) {
  const TempDir dir;
  const auto path = dir.path() / "findings.jsonl";
  const std::string before = "{\"a\":1}\n{\"torn\":";
  const std::string line = "{\"findings\":[],\"overall\":\"warning\",\"time\":1}\n";
  for (const rlim_t room : {rlim_t{0}, rlim_t{1}, rlim_t{5}}) {
    write_file(path, before);
    EXPECT_EXIT(append_with_size_limit(path, line, before.size() + room),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(path), before) << "room for " << room << " bytes";
  }
  // Without the limit the same append goes through.
  append_line(path, line);
  EXPECT_EQ(read_file(path), before + "\n" + line);
}

}  // namespace
}  // namespace kzr::guardian
