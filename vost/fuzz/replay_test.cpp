// Feeds every committed corpus file through its fuzz harness: the default suite replays what the
// fuzz runs found interesting, so a change that breaks one of those inputs fails here without
// the fuzzing compiler. A crash or broken invariant ends this test binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "harnesses.h"

namespace {

namespace fs = std::filesystem;

struct Harness {
  const char* name;
  std::function<void(std::span<const uint8_t>)> run;
};

void PrintTo(const Harness& harness, std::ostream* out) { *out << harness.name; }

class CorpusReplay : public ::testing::TestWithParam<Harness> {};

TEST_P(CorpusReplay, EveryFileRunsCleanly) {
  const fs::path dir = fs::path(VOST_FUZZ_CORPUS_DIR) / GetParam().name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // Seeds from the store's own encoders plus damaged copies: a corpus this small is a mistake.
  ASSERT_GE(files.size(), 5u) << dir;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    GetParam().run(bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Harnesses, CorpusReplay,
    ::testing::Values(Harness{"node_page", vost::fuzz::fuzz_node_page},
                      Harness{"tree", vost::fuzz::fuzz_tree},
                      Harness{"header", vost::fuzz::fuzz_header},
                      Harness{"allocator", vost::fuzz::fuzz_allocator},
                      Harness{"table_definition", vost::fuzz::fuzz_table_definition},
                      Harness{"freed_pages", vost::fuzz::fuzz_freed_pages},
                      Harness{"allocator_state", vost::fuzz::fuzz_allocator_state}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
