// The HTTP request and response as the node's API layers and handlers see them.
//
// The server (serve.h) turns each request it reads into an `HttpRequest` and writes the
// `HttpResponse` that the router produces; nothing above the server sees the wire library. A
// request arrives with its head only: the body, when one follows, stays on the connection until
// the router reads it for a route that takes a JSON body (`body_reader`), so that the checks
// before it (media type, size) can answer without reading it.
//
// Targets are never decoded or normalised before matching: `request_path` is the one place that
// says which part of a target is its path, and the host check, the request gate, the router and
// the static files all use it, so that no spelling of a path reaches a route that the gate did not
// see.
//
// Plain values; not shared between threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kzr::node::rpc {

namespace asio = boost::asio;

// Header fields in arrival order; names in lower case, repeated names kept.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name` (lower case).
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] size_t count(std::string_view name) const;
  // Appends a field; `name` is stored in lower case.
  void add(std::string_view name, std::string value);
  // Replaces every field of `name` by one.
  void set(std::string_view name, std::string value);

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// True when every byte is visible ASCII (32 to 126) or a tab: the only header values that the
// layers read as text.
[[nodiscard]] bool is_visible_ascii(std::string_view value);

// The parts of a request target. An origin-form target ("/path?query") has no authority; an
// absolute-form target ("http://host:port/path?query") has the text between "://" and the next
// "/", "?" or end as its authority, and the path "/" when nothing follows the authority.
struct TargetParts {
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;  // the text after the first "?", when there is one
};
[[nodiscard]] TargetParts split_target(std::string_view target);
[[nodiscard]] inline std::string_view request_path(std::string_view target) {
  return split_target(target).path;
}

// How reading a waiting request body failed.
struct BodyReadError {
  enum class Kind : uint8_t { TooLarge, Failed };
  Kind kind;
  std::string message;  // Failed: the connection's error text
};

// The unread body of a request on its connection. Implemented by the server.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The declared body length, when the request declares one.
  [[nodiscard]] virtual std::optional<uint64_t> content_length() const = 0;
  // Reads the whole body; more than `limit` bytes fail with TooLarge. Asks the client to go on
  // first when it waits for that ("expect: 100-continue"). Called at most once.
  virtual asio::awaitable<std::expected<std::string, BodyReadError>> read(size_t limit) = 0;
};

// One named segment of the matched route pattern, as it stood in the target (not decoded).
struct PathParam {
  std::string_view name;  // the pattern's name, alive as long as the router
  std::string raw;
};

struct HttpRequest {
  std::string method;  // as sent ("GET", "HEAD", "POST", ...)
  std::string target;  // as sent
  Headers headers;
  std::string body;  // empty until read, or when there is none
  // The unread body, when one follows the head on the connection; null otherwise.
  std::shared_ptr<BodyReader> body_reader;
  // The remote socket address of the connection; the server always sets it.
  std::optional<asio::ip::tcp::endpoint> client;
  // Set by the request gate on every request it limits.
  bool is_public = false;
  // Set by the router: the named segments of the matched route.
  std::vector<PathParam> path_params;
};

// An open file to send as a whole body; the descriptor is owned and closed.
class FileBody {
 public:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  FileBody(FileBody&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  FileBody& operator=(FileBody&& other) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  [[nodiscard]] uint64_t size() const { return size_; }
  // Hands the descriptor over; the body no longer closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  uint64_t size_;
};

// A body of unknown length written piece by piece as the source produces it (an event stream).
// The server asks for the next piece until the source ends it; when the server shuts down it
// stops asking (the pending `next` is cancelled, from the connection's strand) and ends the body.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next piece to send, or nothing to end the body. Cancellable.
  virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

struct HttpResponse {
  using Body = std::variant<std::string, FileBody, std::unique_ptr<StreamSource>>;

  unsigned status = 200;
  Headers headers;
  Body body;
  // End the connection after this answer (the request's body was left unread).
  bool close = false;
};

}  // namespace kzr::node::rpc
