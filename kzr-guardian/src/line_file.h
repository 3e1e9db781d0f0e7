// Appending one line to a log file that must stay readable line by line (`findings.jsonl`).
//
// An append either adds the whole line or leaves the file as it was: the file is opened for
// appending (created with mode 0644 when missing), a line torn by an earlier crash first gets
// the line feed it lacks, the bytes are written in a loop, and any failure cuts the file back to
// the size it had before this append; then the data is flushed to disk. The caller keeps going
// whatever happens, so failures are not reported. One writer at a time per file; the POSIX
// calls live here and nowhere else in the monitor.
#pragma once

#include <filesystem>
#include <string_view>

namespace kzr::guardian {

// `line` must end with a line feed.
void append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace kzr::guardian
