// Small helpers shared by the monitor's tests: temporary folders, files, the JSON fixtures under
// testdata/guardian, SHA-256 of known answers and libcurl's one-time set-up.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "json_text.h"

namespace kzr::guardian::testing {

// How long a test waits for something that must happen (a reply, a request, a child's exit)
// before it calls the wait a hang. It does not measure speed: every wait ends as soon as its
// condition holds, so a loaded machine or the sanitizer build never trips it. A test that expects
// a time limit to pass (a client giving up on a silent server) keeps its own short value.
inline constexpr std::chrono::seconds kIoWait{120};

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

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    constexpr char digits[] = "0123456789abcdef";
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xF];
  }
  return hex;
}

// libcurl's global set-up, once per test process (the program's `main` does it once).
inline void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace kzr::guardian::testing
