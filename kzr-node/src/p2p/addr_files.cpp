/*
 * Converts the peer address book and its anchor list to and from pretty-printed JSON arrays, and
 * moves them between the PeerTable and two files in the data directory. Records are parsed field
 * by field by JsonReader against a seven-field table, and addr_info_of then moves the values out
 * in table order. load_address_book parses both files before taking the table lock and then fills
 * the AddrMan and anchor list under it. save_address_book copies peers and entries under the lock,
 * then writes the sorted records and the anchors by synced replacement.
 */
#include "kzr/node/p2p/addr_files.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "kzr/network/socket_addr.h"
#include "kzr/node/files.h"
#include "kzr/node/p2p/peer_table.h"

namespace kzr::node::p2p {
namespace {

using nlohmann::ordered_json;

// --- Reading -----------------------------------------------------------------------------

constexpr std::array<FieldRow, 7> kAddrInfoFields = {{{"addr", FieldKind::Text, true},
                                                      {"source", FieldKind::Text, true},
                                                      {"group", FieldKind::Text, true},
                                                      {"added", FieldKind::U64, true},
                                                      {"last_try", FieldKind::U64, true},
                                                      {"last_success", FieldKind::U64, true},
                                                      {"failures", FieldKind::U32, true}}};
constexpr FieldTable kAddrInfoTable{"struct AddrInfo", "struct AddrInfo with 7 elements",
                                    kAddrInfoFields};

// Indexes follow kAddrInfoFields. The U32 `failures` field arrives stored as uint64_t and is
// narrowed here.
AddrInfo addr_info_of(std::array<FieldValue, 7>& fields) {
  return {.addr = std::move(std::get<std::string>(fields[0])),
          .source = std::move(std::get<std::string>(fields[1])),
          .group = std::move(std::get<std::string>(fields[2])),
          .added = std::get<uint64_t>(fields[3]),
          .last_try = std::get<uint64_t>(fields[4]),
          .last_success = std::get<uint64_t>(fields[5]),
          .failures = static_cast<uint32_t>(std::get<uint64_t>(fields[6]))};
}

std::string pretty(const ordered_json& value) {
  // Texts that are not UTF-8 cannot come from the parser or the book; replacing them keeps the
  // writer total.
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// --- Files -------------------------------------------------------------------------------

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // A read failure and an empty file are different: only the first one yields nullopt.
  const auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Replaces `dir/name` with `text` through a synced temporary file (files.h).
std::expected<void, AddrBookSaveError> replace_file(const std::filesystem::path& dir,
                                                    std::string_view name, std::string_view text) {
  // The span views the text's bytes without copying them, so it must not outlive `text`.
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Only the error's text is carried over into AddrBookSaveError.
  if (auto replaced = replace_file_synced(dir / name, bytes); !replaced) {
    return std::unexpected(AddrBookSaveError{std::move(replaced.error().text)});
  }
  return {};
}

}  // namespace

// Writes the same seven keys that kAddrInfoTable reads, so the output of this function loads back
// through read_addr_infos.
std::string write_addr_infos(std::span<const AddrInfo> infos) {
  ordered_json list = ordered_json::array();
  for (const AddrInfo& info : infos) {
    ordered_json record = ordered_json::object();
    record["addr"] = info.addr;
    record["source"] = info.source;
    record["group"] = info.group;
    record["added"] = info.added;
    record["last_try"] = info.last_try;
    record["last_success"] = info.last_success;
    record["failures"] = info.failures;
    list.push_back(std::move(record));
  }
  return pretty(list);
}

// All or nothing: any error, even in the last record or in finish, discards every record parsed so
// far.
std::expected<std::vector<AddrInfo>, JsonError> read_addr_infos(std::string_view text) {
  JsonReader reader(text);
  if (auto ok = reader.begin_list("a sequence"); !ok) return std::unexpected(ok.error());
  std::vector<AddrInfo> records;
  for (;;) {
    // An error here ends the parse; false means the list has ended; true means another element
    // follows.
    const auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::array<FieldValue, 7> fields;
    if (auto ok = reader.read_record(kAddrInfoTable, fields); !ok) {
      return std::unexpected(ok.error());
    }
    records.push_back(addr_info_of(fields));
  }
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return records;
}

std::string write_address_texts(std::span<const std::string> texts) {
  ordered_json list = ordered_json::array();
  for (const std::string& text : texts) list.push_back(text);
  return pretty(list);
}

// Follows the same element loop as read_addr_infos, except that each element must be a JSON
// string.
std::expected<std::vector<std::string>, JsonError> read_address_texts(std::string_view text) {
  JsonReader reader(text);
  if (auto ok = reader.begin_list("a sequence"); !ok) return std::unexpected(ok.error());
  std::vector<std::string> texts;
  for (;;) {
    const auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto text_value = reader.read_string("a string");
    if (!text_value) return std::unexpected(std::move(text_value.error()));
    texts.push_back(std::move(*text_value));
  }
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return texts;
}

// Uses kManualSource, so AddrMan::add skips its per-source and per-group untried caps, and the
// entry's backoff is capped at 60 seconds. The time is read before the table is locked.
void add_address_locked(PeerTable& table, std::string_view addr) {
  const uint64_t now = table.now();
  table.lock()->addrman.add(addr, kManualSource, now);
}

AddrBookLoaded load_address_book(PeerTable& table, const std::filesystem::path& data_dir) {
  // Both files are read and parsed before the table is locked. A file that cannot be read or
  // parsed counts as empty: one bad record discards its whole file.
  std::vector<AddrInfo> records;
  // A missing or unreadable file leaves `records` empty.
  if (const auto text = read_text_file(data_dir / kPeersFile)) {
    records = read_addr_infos(*text).value_or(std::vector<AddrInfo>{});
  }
  std::vector<std::string> anchor_texts;
  if (const auto text = read_text_file(data_dir / kAnchorsFile)) {
    anchor_texts = read_address_texts(*text).value_or(std::vector<std::string>{});
  }
  const uint64_t now = table.now();

  auto locked = table.lock();
  AddrMan& book = locked->addrman;
  // Cuts the list before the loop. The size check inside the loop is still needed, because the
  // book may already hold entries.
  records.resize(std::min(records.size(), kAddrManCapacity));
  for (AddrInfo& record : records) {
    const auto addr = network::parse_socket_addr(record.addr);
    // Records whose text does not parse are skipped. Records for the same address end up as one
    // entry, because put overwrites and the later record wins.
    if (!addr || book.size() >= kAddrManCapacity) continue;
    // The stored address text and group are rebuilt from the parsed address, so whatever the file
    // held for them is not kept.
    record.addr = network::format_socket_addr(*addr);
    record.group = network::net_group(*addr);
    book.put(std::move(record));
  }
  std::vector<std::string> anchors;
  for (std::string& text : anchor_texts) {
    // Keeps at most kMaxAnchors valid anchors, in file order. Invalid ones do not use up a slot.
    if (anchors.size() == kMaxAnchors) break;
    if (network::parse_socket_addr(text)) anchors.push_back(std::move(text));
  }
  locked->anchors = anchors;
  // add refuses addresses already in the book, so an anchor that was loaded from the peers file
  // keeps its loaded history.
  for (const std::string& anchor : anchors) book.add(anchor, kManualSource, now);
  return {.entries = book.size(), .anchors = anchors.size()};
}

std::expected<void, AddrBookSaveError> save_address_book(PeerTable& table,
                                                         const std::filesystem::path& data_dir) {
  // The periodic save and the shutdown save may overlap; both write the same temporary files.
  const auto files = table.lock_files();
  // `files` lives until the function returns, so whatever lock_files holds covers both file
  // writes.
  std::vector<std::string> anchors;
  std::vector<AddrInfo> infos;
  {
    auto locked = table.lock();
    // Anchors are the first kMaxAnchors outbound peers in the peer map's iteration order. Inbound
    // peers never become anchors.
    for (const auto& [_, peer] : locked->peers) {
      if (anchors.size() == kMaxAnchors) break;
      if (!peer.inbound) anchors.push_back(network::format_socket_addr(peer.addr));
    }
    infos.reserve(locked->addrman.size());
    // Entries are copied so that sorting and the disk writes happen after the table lock is
    // released.
    for (const auto& [_, info] : locked->addrman.entries()) infos.push_back(info);
  }
  // Sorting by address keeps the file's content the same for the same book, whatever the map
  // order.
  std::sort(infos.begin(), infos.end(),
            [](const AddrInfo& a, const AddrInfo& b) { return a.addr < b.addr; });

  // A failed peers file stops the save before the anchors file is touched.
  if (auto saved = replace_file(data_dir, kPeersFile, write_addr_infos(infos)); !saved) {
    return saved;
  }
  // With no outbound peers, the previous anchors file is left in place, not emptied.
  if (anchors.empty()) return {};
  return replace_file(data_dir, kAnchorsFile, write_address_texts(anchors));
}

}  // namespace kzr::node::p2p
