// One store file that several backends open, as several processes would: an in-memory file
// (each backend is its own lock owner in the file's lock table) or a real file (each backend is
// its own open file description, whose byte-range locks conflict as those of two processes do).
// Tests of the multi-process modes run over both, through `SHARED_FILE_MAKERS`.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vost/file_backend.h"
#include "vost/testing/memory_backend.h"

namespace vost::test {

class SharedFile {
 public:
  virtual ~SharedFile() = default;
  // A new backend on the file: a new "process".
  [[nodiscard]] virtual std::unique_ptr<StorageBackend> backend() = 0;

  // The file's bytes as they are now, as a crash of every opener would leave them.
  [[nodiscard]] std::vector<uint8_t> bytes() {
    auto source = backend();
    std::vector<uint8_t> bytes(*source->len());
    EXPECT_TRUE(source->read(0, bytes).has_value());
    return bytes;
  }
  void set_bytes(const std::vector<uint8_t>& bytes) {
    auto target = backend();
    EXPECT_TRUE(target->set_len(bytes.size()).has_value());
    EXPECT_TRUE(target->write(0, bytes).has_value());
  }
};

class MemorySharedFile final : public SharedFile {
 public:
  std::unique_ptr<StorageBackend> backend() override {
    return std::make_unique<testing::MemoryBackend>(file_);
  }

 private:
  std::shared_ptr<testing::MemoryFile> file_ = std::make_shared<testing::MemoryFile>();
};

class RealSharedFile final : public SharedFile {
 public:
  RealSharedFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vost-shared-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~RealSharedFile() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<StorageBackend> backend() override {
    auto opened = FileBackend::open(dir_ / "shared.vost", true);
    if (!opened) std::abort();
    return std::move(*opened);
  }

 private:
  std::filesystem::path dir_;
};

using FileMaker = std::unique_ptr<SharedFile> (*)();

// The parameter values of a suite over both kinds of file, and their names.
#define SHARED_FILE_MAKERS                                                          \
  ::testing::Values(                                                                \
      +[]() -> std::unique_ptr<::vost::test::SharedFile> {                          \
        return std::make_unique<::vost::test::MemorySharedFile>();                  \
      },                                                                            \
      +[]() -> std::unique_ptr<::vost::test::SharedFile> {                          \
        return std::make_unique<::vost::test::RealSharedFile>();                    \
      }),                                                                           \
      [](const ::testing::TestParamInfo<::vost::test::FileMaker>& param_info) {     \
        return param_info.index == 0 ? std::string("Memory") : std::string("File"); \
      }

}  // namespace vost::test
