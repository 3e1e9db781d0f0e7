/*
 * Minimal HTTP pieces for the RPC server: a header list, a request-target splitter and a file body
 * that owns a descriptor. Headers lowercases names written through add or set, but get and count
 * compare names exactly, so lookups must pass lowercase names. split_target accepts both
 * origin-form targets and absolute ones that begin with a scheme, and yields an authority only for
 * the latter.
 */
#include "kzr/node/rpc/http.h"

#include <unistd.h>

#include <algorithm>

namespace kzr::node::rpc {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The length of "scheme://" at the start of `target`, or 0 when it does not start with one.
size_t scheme_prefix(std::string_view target) {
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  const char first = target[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return 0;
  if (!std::all_of(target.begin(), target.begin() + static_cast<ptrdiff_t>(sep), is_scheme_char))
    return 0;
  return sep + 3;
}

}  // namespace

// Returns the first field with that name; later duplicates show up only in count.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (field.name == name) return field.value;
  }
  return std::nullopt;
}

size_t Headers::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(fields_.begin(), fields_.end(),
                                           [&](const Field& f) { return f.name == name; }));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.push_back({lower_ascii(name), std::move(value)});
}

// Removes every field of that name and appends the new one at the end, unlike add, which keeps
// duplicates.
void Headers::set(std::string_view name, std::string value) {
  std::string lower = lower_ascii(name);
  std::erase_if(fields_, [&](const Field& f) { return f.name == lower; });
  fields_.push_back({std::move(lower), std::move(value)});
}

// Tab and bytes 32 to 126 pass; an empty value is accepted.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 32 && byte <= 126) || byte == '\t';
  });
}

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  std::string_view rest = target;
  if (const size_t prefix = scheme_prefix(target); prefix != 0) {
    rest = target.substr(prefix);
    const size_t end = rest.find_first_of("/?");
    parts.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  const size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  if (parts.authority && parts.path.empty()) parts.path = "/";
  return parts;
}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before taking over the other's, and the source is left
    // at -1 so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kzr::node::rpc
