// Encoded sizes computed from the field lengths, used to reserve buffers before encoding.
// `tx_size` stays the length of an actual encoding; tests hold the two equal.
#pragma once

#include <cstddef>

#include "kzr/core/tx.h"

namespace kzr::core {

[[nodiscard]] size_t witness_encoded_size(const Witness& witness);
[[nodiscard]] size_t tx_encoded_size(const Transaction& tx);

}  // namespace kzr::core
