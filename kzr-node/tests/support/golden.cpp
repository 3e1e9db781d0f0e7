/*
 * Compares a text answer with a named golden file after replacing each given variable text with
 * its placeholder. When KZR_UPDATE_GOLDEN is "1" it writes the substituted text to the file and
 * passes instead of comparing. On a mismatch it reports the first differing byte and shows a
 * window of both texts around it.
 */
#include "support/golden.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kzr::node::testing {

std::filesystem::path golden_dir() { return KZR_GOLDEN_DIR; }

::testing::AssertionResult matches_golden(std::string_view name, std::string_view answer,
                                          const GoldenVariables& variable) {
  std::string actual(answer);
  for (const auto& [text, placeholder] : variable) {
    // An empty text would match at every position, so it is skipped.
    if (text.empty()) continue;
    for (size_t at = actual.find(text); at != std::string::npos;
         at = actual.find(text, at + placeholder.size())) {
      actual.replace(at, text.size(), placeholder);
    }
  }
  const std::filesystem::path path = golden_dir() / name;
  const char* update = std::getenv("KZR_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
    if (!out) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "no golden file " << path;
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (expected == actual) return ::testing::AssertionSuccess();
  // If one text is a prefix of the other, the first difference is at the shorter text's length.
  const size_t at = static_cast<size_t>(
      std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first -
      expected.begin());
  // The window begins 60 bytes before the difference, or at byte 0, and shows up to 160 bytes.
  const size_t from = at < 60 ? 0 : at - 60;
  return ::testing::AssertionFailure()
         << name << " differs at byte " << at << " (golden " << expected.size() << " bytes, got "
         << actual.size() << ")\n  golden: ..." << expected.substr(from, 160) << "\n  got:    ..."
         << actual.substr(from, 160);
}

}  // namespace kzr::node::testing
