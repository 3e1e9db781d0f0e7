// Small helpers shared by the monitor's tests: temporary folders, files and the JSON fixtures
// under testdata/guardian.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "json_text.h"

namespace kzr::guardian::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kzr-guardian-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  ASSERT_TRUE(file.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path testdata_path(const std::string& name) {
  return std::filesystem::path(KZR_GUARDIAN_TESTDATA) / name;
}

// The compact text of a fixture file, as a server would send it.
inline std::string fixture_text(const std::string& name) {
  const std::string text = read_file(testdata_path(name));
  EXPECT_FALSE(text.empty()) << name;
  return to_json_text(json::parse(text));
}

inline json fixture(const std::string& name) { return json::parse(fixture_text(name)); }

}  // namespace kzr::guardian::testing
