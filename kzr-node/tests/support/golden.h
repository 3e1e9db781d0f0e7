// Golden answers: expected bytes kept in files under `kzr-node/tests/golden/`, one file per
// request, compared byte for byte.
//
//   EXPECT_TRUE(matches_golden("status.json", reply.body));
//
// Values that differ from run to run (the wall clock) are named in `variable`: each occurrence of
// the actual text in the answer is replaced by its placeholder before the comparison, so the
// golden file holds the placeholder ("{node_time}") and the test states the value it expects.
//
// With KZR_UPDATE_GOLDEN=1 in the environment the comparison writes `actual` as the new golden
// file and passes; every rewritten file must then be reviewed by hand before it is committed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kzr::node::testing {

[[nodiscard]] std::filesystem::path golden_dir();

// (actual text, placeholder) pairs.
using GoldenVariables = std::vector<std::pair<std::string, std::string>>;

// Success when `actual`, with its variables replaced, equals the golden file `name`; otherwise
// where the two first differ.
[[nodiscard]] ::testing::AssertionResult matches_golden(std::string_view name,
                                                        std::string_view actual,
                                                        const GoldenVariables& variable = {});

}  // namespace kzr::node::testing
