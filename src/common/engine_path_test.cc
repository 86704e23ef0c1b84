/*
 * Resolves the engine's path twice with one recording handle: first with no folder set, which must
 * give the resolver's message behind the fixed prefix, then with /opt/corvane as the resource
 * folder.
 */
#include "src/common/engine_path.h"

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"

namespace corvane::common {
namespace {

TEST(EnginePathTest, ResolvesBelowTheResources) {
  RecordingAppHandle app;
  auto missing = resolve_engine_path(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to resolve quendar executable: unknown path");

  app.SetFolder(BaseFolder::kResource, "/opt/corvane");
  EXPECT_EQ(resolve_engine_path(app),
            std::filesystem::path("/opt/corvane/binaries/quendar-linux-x86_64/quendar"));
}

}  // namespace
}  // namespace corvane::common
