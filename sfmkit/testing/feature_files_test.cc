/*
 * Checks the SIFT text writer by reading its output back with the library's own reader, and by
 * giving it sizes and a path it must refuse. Positions and descriptors have to survive exactly,
 * shapes only closely.
 */
#include "sfmkit/testing/feature_files.h"

#include <filesystem>
#include <numbers>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sfmkit/feature/sift_text.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

TEST(WriteSiftFeaturesTextFile, ReadsBackThroughTheReader) {
  const testutil::ScratchDir scratch("feature_files");
  const std::filesystem::path path = scratch.Path("feature_files_round_trip.txt");
  // The values cover a fraction with no exact binary form, a large and a negative coordinate, a
  // zero scale and a negative orientation.
  FeatureKeypoints keypoints = {FeatureKeypoint(0.1f, 1e6f, 2.5f, 0.3f),
                                FeatureKeypoint(-3.75f, 7, 0, 0),
                                FeatureKeypoint(12, 13, 1, -std::numbers::pi_v<float> / 2)};
  FeatureDescriptors descriptors(3, 128);
  for (int i = 0; i < 3; ++i) {
    // Row 0 holds 0 to 127 and row 1 holds 128 to 255, so every byte value is written at least
    // once.
    for (int j = 0; j < 128; ++j) descriptors(i, j) = static_cast<uint8_t>((i * 128 + j) % 256);
  }
  WriteSiftFeaturesTextFile(path, keypoints, descriptors);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  FeatureKeypoints read_keypoints;
  FeatureDescriptors read_descriptors;
  ReadSiftFeaturesText(path, &read_keypoints, &read_descriptors);
  ASSERT_EQ(read_keypoints.size(), 3u);
  EXPECT_EQ(read_descriptors, descriptors);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read_keypoints[i].x, keypoints[i].x);
    EXPECT_EQ(read_keypoints[i].y, keypoints[i].y);
    // The shape entries are rebuilt from the written scale and orientation, so they carry rounding
    // from the trigonometry, unlike the positions.
    EXPECT_NEAR(read_keypoints[i].a11, keypoints[i].a11, 1e-6);
    EXPECT_NEAR(read_keypoints[i].a12, keypoints[i].a12, 1e-6);
    EXPECT_NEAR(read_keypoints[i].a21, keypoints[i].a21, 1e-6);
    EXPECT_NEAR(read_keypoints[i].a22, keypoints[i].a22, 1e-6);
  }
}

TEST(WriteSiftFeaturesTextFile, RefusesMismatchedInputsAndUnwritablePaths) {
  const testutil::ScratchDir scratch("feature_files");
  const std::filesystem::path& dir = scratch.path();
  EXPECT_THROW(WriteSiftFeaturesTextFile(dir / "a.txt", FeatureKeypoints(2),
                                         FeatureDescriptors(1, 128)),
               std::invalid_argument);
  EXPECT_THROW(WriteSiftFeaturesTextFile(dir / "a.txt", FeatureKeypoints(1),
                                         FeatureDescriptors(1, 64)),
               std::invalid_argument);
  // Zero keypoints with zero rows of 128 pass both size checks, so the error comes from opening
  // the file.
  EXPECT_THROW(WriteSiftFeaturesTextFile(dir / "missing_dir" / "a.txt", FeatureKeypoints(),
                                         FeatureDescriptors(0, 128)),
               std::runtime_error);
}

}  // namespace
}  // namespace sfmkit
