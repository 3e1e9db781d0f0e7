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

using nlohmann::json;
using nlohmann::ordered_json;

// --- Reading -----------------------------------------------------------------------------
//
// nlohmann's document model keeps the last of repeated keys without a word, so the files are
// read from the parser's event stream instead: a repeated key, a missing key, a fraction or a
// negative number each fail the whole file.

// One value as the event stream delivers it, kept for checks and error texts.
struct Value {
  enum class Kind { Null, Boolean, Signed, Unsigned, Float, String, Map, Sequence };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t signed_number = 0;
  uint64_t unsigned_number = 0;
  std::string text{};  // a string's value, or a float's token
};

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::Signed:
      return fmt::format("integer `{}`", value.signed_number);
    case Value::Kind::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_number);
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", value.text);
    case Value::Kind::String:
      return fmt::format("string {}", json(value.text).dump());
    case Value::Kind::Map:
      return "map";
    case Value::Kind::Sequence:
      return "sequence";
  }
  return "value";
}

AddrFileError invalid_type(const Value& found, std::string expected) {
  return {AddrFileError::Kind::InvalidType, describe(found), std::move(expected)};
}

// The shared walk over the event stream: what to do with each complete value at record level
// is the subclass's business; values under keys the record does not know are skipped whole.
class FileReader : public nlohmann::json_sax<json> {
 public:
  [[nodiscard]] const std::optional<AddrFileError>& error() const { return error_; }

  bool null() override { return scalar(Value{}); }
  bool boolean(bool b) override { return scalar({.kind = Value::Kind::Boolean, .boolean = b}); }
  bool number_integer(number_integer_t n) override {
    if (n >= 0) return number_unsigned(static_cast<uint64_t>(n));
    return scalar({.kind = Value::Kind::Signed, .signed_number = n});
  }
  bool number_unsigned(number_unsigned_t n) override {
    return scalar({.kind = Value::Kind::Unsigned, .unsigned_number = n});
  }
  bool number_float(number_float_t, const string_t& token) override {
    return scalar({.kind = Value::Kind::Float, .text = token});
  }
  bool string(string_t& s) override {
    return scalar({.kind = Value::Kind::String, .text = std::move(s)});
  }
  bool binary(binary_t&) override {
    return fail({AddrFileError::Kind::Syntax, "binary value", ""});
  }
  bool start_object(std::size_t) override {
    if (enter_skipped()) return true;
    return open({.kind = Value::Kind::Map});
  }
  bool start_array(std::size_t) override {
    if (enter_skipped()) return true;
    return open({.kind = Value::Kind::Sequence});
  }
  bool end_object() override { return skip_depth_ > 0 ? (--skip_depth_, true) : close(); }
  bool end_array() override { return skip_depth_ > 0 ? (--skip_depth_, true) : close(); }
  bool key(string_t& name) override { return skip_depth_ > 0 || on_key(name); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const size_t tag_end = text.find("] "); text.starts_with("[") && tag_end != text.npos) {
      text.erase(0, tag_end + 2);
    }
    return fail({AddrFileError::Kind::Syntax, std::move(text), ""});
  }

 protected:
  bool fail(AddrFileError error) {
    if (!error_) error_ = std::move(error);
    return false;
  }
  // The next value (scalar or container) is walked over without a look.
  void skip_next_value() { skip_next_ = true; }

  virtual bool on_value(Value value) = 0;  // a scalar at a place the reader cares about
  virtual bool open(Value container) = 0;  // a container starts there
  virtual bool close() = 0;                // the innermost container it opened ends
  virtual bool on_key(const std::string& name) = 0;

 private:
  bool scalar(Value value) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return on_value(std::move(value));
  }
  bool enter_skipped() {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    return false;
  }

  std::optional<AddrFileError> error_;
  bool skip_next_ = false;
  size_t skip_depth_ = 0;
};

constexpr std::array<std::string_view, 7> kFieldNames = {
    "addr", "source", "group", "added", "last_try", "last_success", "failures"};
constexpr std::string_view kRecordName = "struct AddrInfo";
constexpr std::string_view kRecordLength = "struct AddrInfo with 7 elements";

class AddrInfoReader final : public FileReader {
 public:
  std::vector<AddrInfo> records;

 private:
  enum class Where { Top, List, Object, Array, Done };

  bool open(Value container) override {
    switch (where_) {
      case Where::Top:
        if (container.kind != Value::Kind::Sequence) {
          return fail(invalid_type(container, "a sequence"));
        }
        where_ = Where::List;
        return true;
      case Where::List:
        current_ = {};
        seen_ = 0;
        field_ = 0;
        where_ = container.kind == Value::Kind::Map ? Where::Object : Where::Array;
        return true;
      case Where::Object:
      case Where::Array:
        return on_value(std::move(container));
      case Where::Done:
        break;
    }
    return fail({AddrFileError::Kind::Syntax, "unexpected value", ""});
  }

  bool close() override {
    switch (where_) {
      case Where::List:
        where_ = Where::Done;
        return true;
      case Where::Object:
        for (size_t i = 0; i < kFieldNames.size(); ++i) {
          if ((seen_ & (1u << i)) == 0) {
            return fail({AddrFileError::Kind::MissingField, std::string(kFieldNames[i]), ""});
          }
        }
        break;
      case Where::Array:
        if (field_ != kFieldNames.size()) {
          return fail({AddrFileError::Kind::InvalidLength, std::to_string(field_),
                       std::string(kRecordLength)});
        }
        break;
      case Where::Top:
      case Where::Done:
        return fail({AddrFileError::Kind::Syntax, "unexpected end", ""});
    }
    records.push_back(std::move(current_));
    where_ = Where::List;
    return true;
  }

  bool on_key(const std::string& name) override {
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      if (name != kFieldNames[i]) continue;
      if ((seen_ & (1u << i)) != 0) {
        return fail({AddrFileError::Kind::DuplicateField, name, ""});
      }
      seen_ |= 1u << i;
      field_ = i;
      return true;
    }
    skip_next_value();
    return true;
  }

  bool on_value(Value value) override {
    switch (where_) {
      case Where::Top:
        return fail(invalid_type(value, "a sequence"));
      case Where::List:
        return fail(invalid_type(value, std::string(kRecordName)));
      case Where::Object:
        return set_field(field_, std::move(value));
      case Where::Array:
        if (field_ >= kFieldNames.size()) {
          return fail({AddrFileError::Kind::InvalidLength, std::to_string(field_ + 1),
                       std::string(kRecordLength)});
        }
        return set_field(field_++, std::move(value));
      case Where::Done:
        break;
    }
    return fail({AddrFileError::Kind::Syntax, "unexpected value", ""});
  }

  bool set_field(size_t index, Value value) {
    if (index < 3) {
      if (value.kind != Value::Kind::String) return fail(invalid_type(value, "a string"));
      std::string* texts[] = {&current_.addr, &current_.source, &current_.group};
      *texts[index] = std::move(value.text);
      return true;
    }
    const std::string width = index == 6 ? "u32" : "u64";
    if (value.kind == Value::Kind::Signed) {
      return fail({AddrFileError::Kind::InvalidValue, describe(value), width});
    }
    if (value.kind != Value::Kind::Unsigned) return fail(invalid_type(value, width));
    const uint64_t n = value.unsigned_number;
    switch (index) {
      case 3:
        current_.added = n;
        return true;
      case 4:
        current_.last_try = n;
        return true;
      case 5:
        current_.last_success = n;
        return true;
      default:
        if (n > std::numeric_limits<uint32_t>::max()) {
          return fail({AddrFileError::Kind::InvalidValue, describe(value), width});
        }
        current_.failures = static_cast<uint32_t>(n);
        return true;
    }
  }

  Where where_ = Where::Top;
  AddrInfo current_;
  unsigned seen_ = 0;
  size_t field_ = 0;
};

class AddressTextsReader final : public FileReader {
 public:
  std::vector<std::string> texts;

 private:
  bool open(Value container) override {
    if (!in_list_ && !done_ && container.kind == Value::Kind::Sequence) {
      in_list_ = true;
      return true;
    }
    return fail(invalid_type(container, in_list_ ? "a string" : "a sequence"));
  }
  bool close() override {
    in_list_ = false;
    done_ = true;
    return true;
  }
  bool on_key(const std::string&) override { return true; }
  bool on_value(Value value) override {
    if (!in_list_) return fail(invalid_type(value, "a sequence"));
    if (value.kind != Value::Kind::String) return fail(invalid_type(value, "a string"));
    texts.push_back(std::move(value.text));
    return true;
  }

  bool in_list_ = false;
  bool done_ = false;
};

template <typename Reader>
std::optional<AddrFileError> run_reader(std::string_view text, Reader& reader) {
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const json::exception& ex) {
    return AddrFileError{AddrFileError::Kind::Syntax, ex.what(), ""};
  }
  if (reader.error()) return reader.error();
  if (!ok) return AddrFileError{AddrFileError::Kind::Syntax, "malformed JSON", ""};
  return std::nullopt;
}

std::string pretty(const ordered_json& value) {
  // Texts that are not UTF-8 cannot come from the parser or the book; replacing them keeps the
  // writer total.
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// --- Files -------------------------------------------------------------------------------

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Replaces `dir/name` with `text` through a synced temporary file (files.h).
std::expected<void, AddrBookSaveError> replace_file(const std::filesystem::path& dir,
                                                    std::string_view name, std::string_view text) {
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto replaced = replace_file_synced(dir / name, bytes); !replaced) {
    return std::unexpected(AddrBookSaveError{std::move(replaced.error().text)});
  }
  return {};
}

}  // namespace

std::string addr_file_error_fmt(const AddrFileError& error) {
  switch (error.kind) {
    case AddrFileError::Kind::Syntax:
      return error.found;
    case AddrFileError::Kind::InvalidType:
      return fmt::format("invalid type: {}, expected {}", error.found, error.expected);
    case AddrFileError::Kind::InvalidValue:
      return fmt::format("invalid value: {}, expected {}", error.found, error.expected);
    case AddrFileError::Kind::InvalidLength:
      return fmt::format("invalid length {}, expected {}", error.found, error.expected);
    case AddrFileError::Kind::MissingField:
      return fmt::format("missing field `{}`", error.found);
    case AddrFileError::Kind::DuplicateField:
      return fmt::format("duplicate field `{}`", error.found);
  }
  return error.found;
}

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

std::expected<std::vector<AddrInfo>, AddrFileError> read_addr_infos(std::string_view text) {
  AddrInfoReader reader;
  if (auto error = run_reader(text, reader)) return std::unexpected(std::move(*error));
  return std::move(reader.records);
}

std::string write_address_texts(std::span<const std::string> texts) {
  ordered_json list = ordered_json::array();
  for (const std::string& text : texts) list.push_back(text);
  return pretty(list);
}

std::expected<std::vector<std::string>, AddrFileError> read_address_texts(std::string_view text) {
  AddressTextsReader reader;
  if (auto error = run_reader(text, reader)) return std::unexpected(std::move(*error));
  return std::move(reader.texts);
}

void add_address_locked(PeerTable& table, std::string_view addr) {
  const uint64_t now = table.now();
  table.lock()->addrman.add(addr, kManualSource, now);
}

AddrBookLoaded load_address_book(PeerTable& table, const std::filesystem::path& data_dir) {
  // Both files are read and parsed before the table is locked. A file that cannot be read or
  // parsed counts as empty: one bad record discards its whole file.
  std::vector<AddrInfo> records;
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
  records.resize(std::min(records.size(), kAddrManCapacity));
  for (AddrInfo& record : records) {
    const auto addr = network::parse_socket_addr(record.addr);
    if (!addr || book.size() >= kAddrManCapacity) continue;
    record.addr = network::format_socket_addr(*addr);
    record.group = network::net_group(*addr);
    book.put(std::move(record));
  }
  std::vector<std::string> anchors;
  for (std::string& text : anchor_texts) {
    if (anchors.size() == kMaxAnchors) break;
    if (network::parse_socket_addr(text)) anchors.push_back(std::move(text));
  }
  locked->anchors = anchors;
  for (const std::string& anchor : anchors) book.add(anchor, kManualSource, now);
  return {.entries = book.size(), .anchors = anchors.size()};
}

std::expected<void, AddrBookSaveError> save_address_book(PeerTable& table,
                                                         const std::filesystem::path& data_dir) {
  // The periodic save and the shutdown save may overlap; both write the same temporary files.
  const auto files = table.lock_files();
  std::vector<std::string> anchors;
  std::vector<AddrInfo> infos;
  {
    auto locked = table.lock();
    for (const auto& [_, peer] : locked->peers) {
      if (anchors.size() == kMaxAnchors) break;
      if (!peer.inbound) anchors.push_back(network::format_socket_addr(peer.addr));
    }
    infos.reserve(locked->addrman.size());
    for (const auto& [_, info] : locked->addrman.entries()) infos.push_back(info);
  }
  std::sort(infos.begin(), infos.end(),
            [](const AddrInfo& a, const AddrInfo& b) { return a.addr < b.addr; });

  if (auto saved = replace_file(data_dir, kPeersFile, write_addr_infos(infos)); !saved) {
    return saved;
  }
  if (anchors.empty()) return {};
  return replace_file(data_dir, kAnchorsFile, write_address_texts(anchors));
}

}  // namespace kzr::node::p2p
