/*
 * Pins the exact text and kind of each export error, and how a serialization error reads after it
 * becomes a general Error with context added.
 */
#include "crates/marrel-serde/splat_export_error.h"

#include <gtest/gtest.h>

namespace marrel::serde {
namespace {

TEST(SplatExportError, MessagesOfEveryKind) {
  EXPECT_EQ(SplatExportError::Fetch().Message(), "Failed to fetch splat data from GPU");
  EXPECT_EQ(SplatExportError::Conversion().Message(),
            "Failed to convert tensor data to f32 - data may be corrupted");
  const auto serialization =
      SplatExportError::Serialization("Error while serializing ply: bad row");
  EXPECT_EQ(SplatExportError::Fetch().kind(), SplatExportError::Kind::kFetch);
  EXPECT_EQ(SplatExportError::Conversion().kind(), SplatExportError::Kind::kConversion);
  EXPECT_EQ(serialization.kind(), SplatExportError::Kind::kSerialization);
  // The added context comes first and the export message moves under "Caused by", with the
  // writer's own text still whole at its end.
  EXPECT_EQ(serialization.ToError().Context("export failed").Report(),
            "export failed\n\nCaused by:\n"
            "    PLY serialization failed: Error while serializing ply: bad row");
}

}  // namespace
}  // namespace marrel::serde
