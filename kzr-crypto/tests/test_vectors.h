// Reading the published known-answer files: "name = value" lines, grouped into records.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kzr/crypto/hex.h"

namespace kzr::crypto::testing {

using Record = std::map<std::string, std::string>;

inline std::string vector_path(const std::string& relative) {
  return std::string(KZR_TESTVECTORS_DIR) + "/" + relative;
}

inline std::string read_file(const std::string& relative) {
  std::ifstream in(vector_path(relative), std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << vector_path(relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits the file into records; a line whose name is `first` (or the first line) starts one.
// A name repeated inside a record gets the suffixes "#2", "#3", ...
inline std::vector<Record> read_records(const std::string& relative, const std::string& first) {
  std::vector<Record> records;
  std::istringstream in(read_file(relative));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 3);
    if (records.empty() || name == first) records.emplace_back();
    Record& record = records.back();
    std::string key = name;
    for (int n = 2; record.contains(key); ++n) {
      key = name;
      key.append("#").append(std::to_string(n));
    }
    record[key] = value;
  }
  return records;
}

inline std::vector<uint8_t> hex_bytes(const std::string& text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex: " << text.substr(0, 40);
  return bytes.value_or(std::vector<uint8_t>{});
}

}  // namespace kzr::crypto::testing
