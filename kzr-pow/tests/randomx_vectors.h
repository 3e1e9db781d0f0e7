// Reads the RandomX known answers from the project's testdata folder at test time.
// Each line: key | input | hash, ASCII key and input unless the input starts with "hex:".
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/crypto/hex.h"

namespace kzr::pow::testing {

struct RandomXVector {
  std::vector<uint8_t> key;
  std::vector<uint8_t> input;
  std::string hash_hex;
};

// Only spaces are stripped. An empty or all-space field gives an empty string.
inline std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string_view::npos ? std::string{}
                                         : std::string(text.substr(first, last - first + 1));
}

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// `KZR_TESTVECTORS_DIR` must be defined when this header is compiled.
inline std::string testvectors_dir() { return KZR_TESTVECTORS_DIR; }

inline std::vector<RandomXVector> load_randomx_vectors() {
  const std::string path = testvectors_dir() + "/randomx.txt";
  std::ifstream file(path);
  // `EXPECT` rather than `ASSERT`: a missing file yields an empty list, and the callers' size
  // assertions then fail.
  EXPECT_TRUE(file.is_open()) << path << " not found";
  std::vector<RandomXVector> vectors;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto bar1 = line.find('|');
    // If there is no first bar, `bar1 + 1` wraps to 0 and no second bar is found either, so the
    // line is reported and skipped.
    const auto bar2 = line.find('|', bar1 + 1);
    EXPECT_NE(bar2, std::string::npos) << line;
    if (bar2 == std::string::npos) continue;
    const std::string key = trim(std::string_view(line).substr(0, bar1));
    const std::string input = trim(std::string_view(line).substr(bar1 + 1, bar2 - bar1 - 1));
    RandomXVector vector{bytes_of(key), {}, trim(std::string_view(line).substr(bar2 + 1))};
    // A `hex:` input that fails to decode is reported, but the vector is still kept with an empty
    // input.
    if (input.starts_with("hex:")) {
      const auto decoded = crypto::from_hex(std::string_view(input).substr(4));
      EXPECT_TRUE(decoded) << line;
      if (decoded) vector.input = *decoded;
    } else {
      vector.input = bytes_of(input);
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

}  // namespace kzr::pow::testing
