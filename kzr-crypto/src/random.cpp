#include "kzr/crypto/random.h"

#include <sys/random.h>

#include <cerrno>

namespace kzr::crypto {

std::expected<void, CryptoError> os_random(std::span<uint8_t> out) {
  // getrandom returns at most 33554431 bytes per call and may be interrupted by a signal; both
  // show up as short reads, so loop until the buffer is full.
  size_t done = 0;
  for (int attempts = 0; done < out.size(); ++attempts) {
    if (attempts > 1000) return std::unexpected(CryptoError{CryptoError::Kind::RngFailed});
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CryptoError{CryptoError::Kind::RngFailed});
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace kzr::crypto
