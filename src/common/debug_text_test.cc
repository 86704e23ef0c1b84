/*
 * Checks the text of each form, including None for absent values.
 */
#include "src/common/debug_text.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(DebugTextTest, Forms) {
  EXPECT_EQ(DebugPath("/out/dsm.tif"), "\"/out/dsm.tif\"");
  // Without the C++ escapes, the path is a\b"c and the result is "a\\b\"c".
  EXPECT_EQ(DebugPath("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(DebugOptionalPath(std::nullopt), "None");
  EXPECT_EQ(DebugOptionalPath(std::filesystem::path("/x.prj")), "Some(\"/x.prj\")");
  EXPECT_EQ(DebugOptionalText(std::string("nan")), "Some(\"nan\")");
  EXPECT_EQ(DebugOptionalText(std::nullopt), "None");
  EXPECT_EQ(DebugExitCode(1), "Some(1)");
}

}  // namespace
}  // namespace corvane::common
