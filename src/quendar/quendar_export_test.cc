/*
 * Checks the values and file work of the export step that need no engine run: the filter settings,
 * the read-back of cameras and poses, the swap of the filtered model and the statistics of a
 * folder without a model. The file tests each build their input in a scratch folder of their own,
 * and later checks in a test reuse the files that earlier ones left there, so their order matters.
 */
#include "src/quendar/quendar_export.h"

#include <gtest/gtest.h>

#include "src/common/model_files_testing.h"
#include "src/common/testing.h"
#include "src/quendar/quendar_command.h"

namespace corvane::quendar {
namespace {

namespace fs = std::filesystem;
using testutil::CamerasFile;
using testutil::ImagesFile;
using testutil::TestCamera;
using testutil::TestImage;

TEST(ExportTest, FilterValuesPerDeviceType) {
  struct Case {
    common::DeviceType device;
    std::string max_error;
  };
  const std::vector<Case> cases = {{common::DeviceType::kRgbDrone, "1.75"},
                                   {common::DeviceType::kRgbCamera, "1.5"},
                                   {common::DeviceType::kRgbSphere, "1.5"},
                                   {common::DeviceType::kRgbFisheye, "1.5"}};
  for (const Case& c : cases) {
    EXPECT_EQ(shortest_decimal(max_reprojection_error(c.device)), c.max_error);
  }
  // As a 32-bit number 0.99 lies slightly above 0.99, so 1 - p falls just under 0.01 and prints as
  // 0.00999999. Subtracting in 64 bits would change this text.
  EXPECT_EQ(crop_bounds_text(kBoundingBoxPercentile), "0.00999999,0.99");
  EXPECT_EQ(kMinTrackLength, 3u);
}

TEST(ExportTest, ReadBackKeepsTheQuaternionAndRefusesAnUnknownCamera) {
  testutil::ScratchDir dir("read_back");
  TestCamera camera;
  camera.params = {100, 50, 50};
  testutil::WriteFile(dir.Path("cameras.bin"), CamerasFile({camera}));
  TestImage scaled;
  scaled.pose = {2, 0, 0, 0, 1, 2, 3};  // length 2: the identity once normalised
  scaled.name = "a.jpg";
  TestImage zero;
  zero.id = 2;
  // A zero quaternion has no length to divide by. It has to act as the identity, so the centre is
  // still the negated translation, (-1, -2, -3).
  zero.pose = {0, 0, 0, 0, 1, 2, 3};
  zero.name = "b.jpg";
  testutil::WriteFile(dir.Path("images.bin"), ImagesFile({scaled, zero}));
  const auto read = read_camera_poses(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->poses.size(), 2u);
  EXPECT_EQ(read->cameras.size(), 1u);
  // The quaternion comes back as stored, with length 2; normalising it serves only the computation
  // of the centre.
  EXPECT_EQ(read->poses[0].quaternion, (std::array<double, 4>{2, 0, 0, 0}));
  EXPECT_EQ(read->poses[0].camera_center, (std::array<double, 3>{-1, -2, -3}));
  EXPECT_EQ(read->poses[1].camera_center, (std::array<double, 3>{-1, -2, -3}));
  EXPECT_EQ(read->poses[1].image_name, "b.jpg");

  TestImage stranger = zero;
  stranger.camera_id = 7;
  stranger.name = "c.jpg";
  // The valid first image does not save the read: one unknown camera fails it all.
  testutil::WriteFile(dir.Path("images.bin"), ImagesFile({scaled, stranger}));
  EXPECT_EQ(read_camera_poses(dir.path()).error(), "Camera ID 7 not found for image c.jpg");
  // cameras.bin is still there, so one missing file of the pair is enough for this error.
  fs::remove(dir.Path("images.bin"));
  EXPECT_EQ(read_camera_poses(dir.path()).error(), "Sparse reconstruction binary files not found");
}

TEST(ExportTest, FinalizeSwapsTheWholeModel) {
  testutil::ScratchDir dir("finalize");
  fs::create_directories(dir.Path("sparse"));
  fs::create_directories(dir.Path("filter"));
  fs::create_directories(dir.Path("crop"));
  dir.WriteText("sparse/points3D.bin", "unfiltered points");
  // Only the model has this entry, so it survives only if it is copied into the filter folder
  // before the swap.
  dir.WriteText("sparse/project.ini", "kept");
  dir.WriteText("filter/points3D.bin", "filtered points");
  ASSERT_TRUE(finalize_filtered_model(dir.Path("sparse"), dir.Path("crop"), dir.Path("filter"))
                  .has_value());
  EXPECT_EQ(dir.ReadText("sparse/points3D.bin"), "filtered points");
  EXPECT_EQ(dir.ReadText("sparse/project.ini"), "kept");
  EXPECT_FALSE(fs::exists(dir.Path("filter")));
  EXPECT_FALSE(fs::exists(dir.Path("crop")));
  EXPECT_FALSE(fs::exists(dir.Path("sparse.unfiltered")));

  // A filter folder that cannot be listed leaves the model as it was.
  EXPECT_FALSE(finalize_filtered_model(dir.Path("sparse"), dir.Path("crop"), dir.Path("missing"))
                   .has_value());
  // The text is still the one the first call put there, so the failed call moved nothing.
  EXPECT_EQ(dir.ReadText("sparse/points3D.bin"), "filtered points");
}

TEST(ExportTest, StatisticsFailureGivesZero) {
  testutil::ScratchDir dir("statistics");
  EXPECT_EQ(log_reconstruction_statistics(dir.path()), common::ReconstructionStatistics{});
}

}  // namespace
}  // namespace corvane::quendar
