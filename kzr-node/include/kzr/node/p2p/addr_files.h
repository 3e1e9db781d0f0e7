// The address book on disk: `peers.json` (every `AddrInfo`) and `anchors.json` (the outbound
// peers connected at save time, dialled first after a restart), in the node's data directory.
//
// File texts, both pretty JSON with a two-space indent and no trailing newline; non-ASCII
// characters are written as UTF-8, not escaped; integers in full decimal:
//
//   peers.json    [                                an empty book is "[]"
//                   {
//                     "addr": "1.2.3.4:39330",     canonical socket-address text
//                     "source": "manual",
//                     "group": "v4:1.2",
//                     "added": 100,                u64 Unix seconds
//                     "last_try": 0,               u64 Unix seconds, 0 = never
//                     "last_success": 0,           u64 Unix seconds, 0 = never
//                     "failures": 0                u32
//                   }
//                 ]
//   anchors.json  [
//                   "127.0.0.1:39330"
//                 ]
//
// Both are read by the node's JSON reader (json_reader.h). A record is an object whose seven keys
// each appear exactly once (others are skipped), or an array of the seven values in that order;
// texts must be strings, numbers non-negative integers within their widths. The first fault fails
// the whole file: "invalid type: map, expected a sequence at line 1 column 1" for a top level that
// is no array, "... expected struct AddrInfo" for an element that is no record, "... expected a
// string" for an anchor that is no text.
//
// Saving writes `<name>.tmp`, syncs it, renames it over `<name>` and syncs the directory, so a
// crash leaves either the old or the new file whole. Saves are serialised by the peer table's
// file mutex; the table lock is held only to copy the book. Loading never fails: a missing or
// malformed file is an empty book or no anchors.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/node/json_reader.h"
#include "kzr/node/p2p/addrman.h"

namespace kzr::node::p2p {

class PeerTable;

inline constexpr std::string_view kPeersFile = "peers.json";
inline constexpr std::string_view kAnchorsFile = "anchors.json";
inline constexpr size_t kMaxAnchors = 4;

// The text of `peers.json` for these records, in the given order.
[[nodiscard]] std::string write_addr_infos(std::span<const AddrInfo> infos);
[[nodiscard]] std::expected<std::vector<AddrInfo>, JsonError> read_addr_infos(
    std::string_view text);

// The text of `anchors.json`.
[[nodiscard]] std::string write_address_texts(std::span<const std::string> texts);
[[nodiscard]] std::expected<std::vector<std::string>, JsonError> read_address_texts(
    std::string_view text);

// Offers `addr` to the book with source "manual" at the table's current time, under the table
// lock; a refusal is ignored.
void add_address_locked(PeerTable& table, std::string_view addr);

struct AddrBookLoaded {
  size_t entries = 0;  // entries in the book afterwards
  size_t anchors = 0;  // anchors kept

  friend bool operator==(const AddrBookLoaded&, const AddrBookLoaded&) = default;
};

// Reads both files (before taking the table lock), then stores the first 1000 records of
// `peers.json` under their canonical texts with recomputed groups, bypassing the book's limits
// (no more than 1000 entries in all), replaces the anchor list with the first four anchor texts
// that parse, and offers each anchor to the book as "manual".
AddrBookLoaded load_address_book(PeerTable& table, const std::filesystem::path& data_dir);

// Why a save failed: the operating system's description, as in "No such file or directory (os
// error 2)".
struct AddrBookSaveError {
  std::string text;

  friend bool operator==(const AddrBookSaveError&, const AddrBookSaveError&) = default;
};

// Writes `peers.json` (sorted by address) and, when an outbound peer is connected, `anchors.json`
// with up to four outbound peers' addresses; with none the old anchors file stays. The first
// failure ends the save and is returned (a failed `peers.json` leaves `anchors.json` alone).
[[nodiscard]] std::expected<void, AddrBookSaveError> save_address_book(
    PeerTable& table, const std::filesystem::path& data_dir);

}  // namespace kzr::node::p2p
