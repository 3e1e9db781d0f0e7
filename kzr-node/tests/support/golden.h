// Golden answers: expected bytes kept in files under `kzr-node/tests/golden/`, one file per
// request, compared byte for byte.
//
//   EXPECT_TRUE(matches_golden("status.json", reply.body));
//
// With KZR_UPDATE_GOLDEN=1 in the environment the comparison writes `actual` as the new golden
// file and passes; every rewritten file must then be reviewed by hand before it is committed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

namespace kzr::node::testing {

[[nodiscard]] std::filesystem::path golden_dir();

// Success when `actual` equals the golden file `name`; otherwise where the two first differ.
[[nodiscard]] ::testing::AssertionResult matches_golden(std::string_view name,
                                                        std::string_view actual);

}  // namespace kzr::node::testing
