#include "kzr/node/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "kzr/crypto/hex.h"
#include "kzr/crypto/random.h"

namespace kzr::node {
namespace {

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> read_whole(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      OPENSSL_cleanse(chunk.data(), chunk.size());
      return std::nullopt;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > bytes.capacity()) {
      // Grow by hand so that no unwiped copy of the secret is left in a freed buffer.
      std::vector<uint8_t> larger;
      larger.reserve(2 * (bytes.size() + static_cast<size_t>(n)));
      larger.assign(bytes.begin(), bytes.end());
      OPENSSL_cleanse(bytes.data(), bytes.size());
      bytes.swap(larger);
    }
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return bytes;
}

// Writes `bytes` as the new content of `dir/name` (see the header for the steps).
std::expected<void, std::string> write_secret_file(const std::filesystem::path& dir,
                                                   std::string_view name,
                                                   std::span<const uint8_t> bytes) {
  const std::filesystem::path target = dir / name;
  const std::filesystem::path temporary = dir / (std::string(name) + ".tmp");
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error_text(errno));
  }
  {
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   S_IRUSR | S_IWUSR));
    if (file.get() < 0) return std::unexpected(os_error_text(errno));
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(os_error_text(n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
    while (::fsync(file.get()) != 0) {
      if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
    if (::close(file.release()) != 0) return std::unexpected(os_error_text(errno));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  const Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return std::unexpected(os_error_text(errno));
  while (::fsync(directory.get()) != 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return {};
}

// Decodes one UTF-8 character at `i`: its length, or 0 when the bytes there are not UTF-8.
size_t decode_utf8(std::string_view text, size_t i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

void wipe_string(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::optional<std::string_view> trim_unicode_space(std::string_view text) {
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = decode_utf8(text, i, c);
    if (length == 0) return std::nullopt;
    if (!is_white_space(c)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + length;
    }
    i += length;
  }
  if (begin == std::string_view::npos) return std::string_view();
  return text.substr(begin, end - begin);
}

std::expected<crypto::SigningKey, std::string> load_or_create_identity(
    const std::filesystem::path& data_dir) {
  if (auto bytes = read_whole(data_dir / kIdentityFile)) {
    const bool is_seed = bytes->size() == crypto::kSeedSize;
    crypto::Seed seed{};
    if (is_seed) std::copy(bytes->begin(), bytes->end(), seed.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (is_seed) {
      crypto::SigningKey key = crypto::signing_key_from_seed(seed);
      OPENSSL_cleanse(seed.data(), seed.size());
      return key;
    }
  }
  auto key = crypto::generate_signing_key();
  if (!key) return std::unexpected(std::string(kRandomFailedText));
  if (auto written = write_secret_file(data_dir, kIdentityFile, key->seed()); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*key);
}

std::expected<std::string, std::string> load_or_create_admin_token(
    const std::filesystem::path& data_dir) {
  if (auto bytes = read_whole(data_dir / kAdminTokenFile)) {
    std::optional<std::string> token;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (const auto trimmed = trim_unicode_space(text);
        trimmed && trimmed->size() >= kMinAdminTokenBytes) {
      token.emplace(*trimmed);
    }
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (token) return std::move(*token);
  }
  std::array<uint8_t, kAdminTokenRandomBytes> random{};
  if (!crypto::os_random(random)) return std::unexpected(std::string(kRandomFailedText));
  std::string hex = crypto::to_hex(random);
  OPENSSL_cleanse(random.data(), random.size());
  const auto written =
      write_secret_file(data_dir, kAdminTokenFile,
                        std::span(reinterpret_cast<const uint8_t*>(hex.data()), hex.size()));
  if (!written) {
    wipe_string(hex);
    return std::unexpected(written.error());
  }
  return hex;
}

}  // namespace kzr::node
