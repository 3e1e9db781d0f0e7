// Holding secret intermediates: a value wiped with OPENSSL_cleanse when it leaves scope.
#pragma once

#include <openssl/crypto.h>

namespace kzr::crypto::detail {

template <typename T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(&value, sizeof(value)); }
};

}  // namespace kzr::crypto::detail
