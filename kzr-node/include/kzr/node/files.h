// The node's file layer: whole-file reads and writes, appends, renames and directory syncs on
// POSIX, for the node's own small files (the saved memory pool, the address book, keys).
//
// Every function returns a `FileError` instead of throwing; its text is the operating system's
// description of the failure followed by the error number, as in "No such file or directory
// (os error 2)". Functions are thread-safe as far as the file system is: callers serialise
// writers of one file themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kzr::node {

struct FileError {
  int os_error = 0;  // errno, or 0 for a failure the system did not report as such
  std::string text;

  [[nodiscard]] static FileError from_errno(int error);
  [[nodiscard]] bool not_found() const;

  friend bool operator==(const FileError&, const FileError&) = default;
};

[[nodiscard]] inline const std::string& file_error_fmt(const FileError& error) {
  return error.text;
}

// The whole file in one buffer, read straight into it (sized from the file's length, so that a
// regular file's bytes are never copied on the way: callers may wipe the buffer of a secret).
[[nodiscard]] std::expected<std::vector<uint8_t>, FileError> read_file(
    const std::filesystem::path& path);

// Creates or truncates `path`, writes `bytes` in full and syncs the file to stable storage.
[[nodiscard]] std::expected<void, FileError> write_file_synced(const std::filesystem::path& path,
                                                               std::span<const uint8_t> bytes);

// Appends `bytes` in full at the end of `path` (created when missing). After a failed or short
// write the file is cut back to its length before the append, so that a failure never leaves a
// partial record behind.
[[nodiscard]] std::expected<void, FileError> append_file(const std::filesystem::path& path,
                                                         std::span<const uint8_t> bytes);

// Replaces `path` so that a crash at any point leaves either the old file or the whole new one:
//   1. removes a stale `<path>.tmp` left by an earlier crash;
//   2. creates `<path>.tmp` exclusively and never through a link, with `mode` (less the umask),
//      writes `bytes` in full and syncs it;
//   3. renames it over `path`;
//   4. syncs the directory, without which the rename could be lost, or after a power cut reach
//      the disk before the data.
// A failure leaves `path` as it was (and possibly the temporary file).
[[nodiscard]] std::expected<void, FileError> replace_file_synced(const std::filesystem::path& path,
                                                                 std::span<const uint8_t> bytes,
                                                                 unsigned mode = 0644);

// Cuts `path` to `length` bytes.
[[nodiscard]] std::expected<void, FileError> truncate_file(const std::filesystem::path& path,
                                                           uint64_t length);

// Renames `from` to `to`, replacing `to`.
[[nodiscard]] std::expected<void, FileError> rename_file(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

[[nodiscard]] std::expected<void, FileError> remove_file(const std::filesystem::path& path);

// Syncs a directory, making the renames and removals inside it durable.
[[nodiscard]] std::expected<void, FileError> sync_directory(const std::filesystem::path& path);

}  // namespace kzr::node
