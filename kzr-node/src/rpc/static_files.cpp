/*
 * Maps a request path below an application's prefix to a file under its dist folder, and builds
 * the HTTP response. serve_static opens dist and walks each folder segment with openat, relative
 * to the previous folder's descriptor. It then opens the last segment with open_entry. UniqueFd
 * owns each descriptor, so every early return closes what was opened. Misses go through not_found,
 * which tries dist's own index.html; a found regular file leaves through file_response, which
 * hands its descriptor to the response body.
 */
#include "static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

// Owns one descriptor, with -1 meaning none. Declaring the move constructor suppresses the
// implicit copies, so no two objects close the same descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; file_response uses this to pass the descriptor to
  // FileBody.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Folders are opened with O_DIRECTORY and O_NOFOLLOW, so a segment naming a plain file or a
// symbolic link fails to open and the request answers as not found.
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK so that a FIFO planted in `dist` cannot hold the thread in open().
constexpr int kOpenEntry = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A decoded segment that names an entry of its folder: not ".", "..", empty, nor holding NUL or a
// separator of either platform.
std::optional<std::string> entry_name(std::string_view raw) {
  // NUL is refused because the name is passed on through c_str(), where a NUL would cut it short.
  // A separator would let one decoded segment reach past its folder; for example "a%2Fb" decodes
  // to "a/b" and is refused.
  std::string name = percent_decode(raw);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) return std::nullopt;
  return name;
}

struct OpenedFile {
  UniqueFd fd;
  uint64_t size = 0;
};

enum class EntryKind : uint8_t { File, Folder, Missing };

struct Entry {
  EntryKind kind = EntryKind::Missing;
  OpenedFile file;
};

// A regular file keeps its open descriptor and size. A folder's descriptor is closed at once and
// only its kind is returned. A failed open or fstat, a symbolic link refused by O_NOFOLLOW, or any
// other file type all answer Missing.
Entry open_entry(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), kOpenEntry));
  if (!fd.valid()) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  if (S_ISREG(info.st_mode)) {
    return {EntryKind::File, {std::move(fd), static_cast<uint64_t>(info.st_size)}};
  }
  if (S_ISDIR(info.st_mode)) return {EntryKind::Folder, {}};
  return {};
}

// The media type comes from the name the client asked for. The body takes over the descriptor, so
// the file is read after this returns.
HttpResponse file_response(unsigned status, OpenedFile file, std::string_view name) {
  HttpResponse response;
  response.status = status;
  response.headers.add("content-type", std::string(media_type_for(name)));
  response.body = FileBody(file.fd.release(), file.size);
  return response;
}

// 307 to the same path with a final "/", query kept.
HttpResponse redirect_to_folder(const TargetParts& target) {
  // For example, path "/app/docs" with query "x=1" gives location "/app/docs/?x=1".
  std::string location = std::string(target.path) + "/";
  if (target.query) location += "?" + std::string(*target.query);
  HttpResponse response = empty_response(307);
  response.headers.add("location", std::move(location));
  return response;
}

// Serves dist's own index.html with status 404 however deep the request went, so a route such as
// "/app/users/7" still loads the application. With no such file the 404 has an empty body.
HttpResponse not_found(int dist_fd) {
  if (dist_fd >= 0) {
    Entry index = open_entry(dist_fd, "index.html");
    if (index.kind == EntryKind::File) {
      return file_response(404, std::move(index.file), "index.html");
    }
  }
  return empty_response(404);
}

// Always yields at least one segment: "a/b/" gives "a", "b" and an empty last segment, and ""
// gives one empty segment.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    segments.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace

// The extension is everything after the last dot, lowered in ASCII and matched by linear search;
// for example "App.JS" gives "js" and text/javascript. A name with no dot, or ending in a dot,
// gets application/octet-stream.
std::string_view media_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes = {{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},        {"csv", "text/csv"},
      {"xml", "text/xml"},          {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"avif", "image/avif"},
      {"ico", "image/x-icon"},      {"bmp", "image/bmp"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
  }};
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(file_name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto it = std::find_if(kTypes.begin(), kTypes.end(),
                               [&](const auto& entry) { return entry.first == extension; });
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

HttpResponse serve_static(const StaticApp& app, const HttpRequest& request) {
  // Any method other than GET and HEAD gets 405, with an allow header naming the two.
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse response = empty_response(405);
    response.headers.add("allow", "GET,HEAD");
    return response;
  }
  const TargetParts target = split_target(request.target);
  // Depends on the caller's guarantee that the path begins with the prefix, so what is left is
  // empty or starts with "/".
  const std::string_view rest = target.path.substr(app.prefix.size());
  // The bare prefix, e.g. "/app", redirects to "/app/", which then serves the root index.html.
  if (rest.empty()) return redirect_to_folder(target);

  // dist is reopened on each request, so a replaced folder on disk is seen by the next request. If
  // it cannot be opened the answer is a plain 404 without the index fallback.
  const UniqueFd dist(::open(app.dist.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dist.valid()) return empty_response(404);

  // rest = "/" segment ("/" segment)*; a final empty segment asks for the folder's index.html.
  const std::vector<std::string_view> segments = split_segments(rest.substr(1));
  // For "/css/app.css" the segments are "css" and "app.css": one folder to walk and a file to
  // open. For "/docs/" they are "docs" and "", so folder_path is set and the index.html of docs is
  // served.
  const bool folder_path = segments.back().empty();
  const size_t folders = segments.size() - 1;

  UniqueFd current;
  // Until the first folder is opened, the walk starts from dist itself.
  const auto dir_fd = [&] { return current.valid() ? current.get() : dist.get(); };
  for (size_t i = 0; i < folders; ++i) {
    const auto name = entry_name(segments[i]);
    if (!name) return not_found(dist.get());
    UniqueFd next(::openat(dir_fd(), name->c_str(), kOpenDir));
    if (!next.valid()) return not_found(dist.get());
    // Moving in the next folder closes the previous one, so at most two folder descriptors besides
    // dist are open at once.
    current = std::move(next);
  }

  if (folder_path) {
    Entry index = open_entry(dir_fd(), "index.html");
    if (index.kind != EntryKind::File) return not_found(dist.get());
    return file_response(200, std::move(index.file), "index.html");
  }
  const auto name = entry_name(segments.back());
  if (!name) return not_found(dist.get());
  Entry entry = open_entry(dir_fd(), *name);
  switch (entry.kind) {
    case EntryKind::File:
      return file_response(200, std::move(entry.file), *name);
    case EntryKind::Folder:
      // A folder named without the final "/" is redirected rather than served; for example
      // "/app/docs" goes to "/app/docs/".
      return redirect_to_folder(target);
    case EntryKind::Missing:
      break;
  }
  return not_found(dist.get());
}

}  // namespace kzr::node::rpc
