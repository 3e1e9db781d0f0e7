// Feeds every committed corpus file of the input readers' fuzz harness through it: the default
// suite replays what the fuzz runs found interesting, so a change that breaks one of those inputs
// fails here without the fuzzing compiler. A crash or broken invariant ends this test binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

TEST(HttpInputFuzzCorpus, EveryFileRunsCleanly) {
  const fs::path dir = fs::path(KZR_NODE_FUZZ_CORPUS_DIR) / "http_input";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // Seeds for every type plus what the fuzz runs kept: a corpus this small is a mistake.
  ASSERT_GE(files.size(), 9u) << dir;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    kzr::node::fuzz::fuzz_http_input(bytes);
  }
}

}  // namespace
