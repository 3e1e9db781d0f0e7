// Observation points of the lazily built network values, for tests.
#pragma once

#include <cstddef>

#include "kzr/core/params.h"

namespace kzr::core::internal {

// How many times the parameters of a network have been built in this process (at most 1).
[[nodiscard]] size_t network_params_build_count(Network network);

}  // namespace kzr::core::internal
