/*
 * Drives camera_positions_section with an images.bin written to a scratch directory and a chunk
 * built in memory. One test covers a model shown in its own units, one the offsets between
 * georeferenced poses and GPS positions, and one the failures. Images are called img1, img2 and so
 * on in both the file and the chunk, and this name is what joins them.
 */
#include "src/export/report/model/camera_positions.h"

#include <gtest/gtest.h>

#include "src/common/model_files_testing.h"
#include "src/common/testing.h"

namespace corvane::exports::report::model {
namespace {

using testutil::TestImage;

// The pose is the quaternion in the order w, x, y, z, then the translation, camera from world.
TestImage Image(std::uint32_t id, std::array<double, 7> pose) {
  TestImage image;
  image.id = id;
  image.name = "img" + std::to_string(id);
  image.pose = pose;
  return image;
}

common::ImageExtractedInformation Info(const std::string& name) {
  common::ImageExtractedInformation info;
  info.image_name = name;
  return info;
}

TEST(CameraPositionsSectionTest, ModelUnitsUnregisteredAndZeroQuaternion) {
  testutil::ScratchDir dir;
  std::vector<TestImage> images;
  // A half turn about z: the centre of t = (1, 2, 3) is (1, 2, -3).
  images.push_back(Image(1, {0, 0, 0, 1, 1, 2, 3}));
  images.push_back(Image(2, {0, 0, 0, 0, 1, 2, 3}));  // zero quaternion: -t
  // The identity pose with no translation puts these 98 images at the origin and brings the file
  // to a hundred.
  for (std::uint32_t id = 3; id <= 100; ++id) images.push_back(Image(id, {1, 0, 0, 0, 0, 0, 0}));
  dir.WriteText("images.bin", testutil::ImagesFile(images));
  common::ProjectChunk chunk;
  // The names img101 to img120 are not in the file, which gives the uncalibrated count of 20.
  for (int i = 1; i <= 120; ++i) {
    chunk.image_extracted_information_list.push_back(Info("img" + std::to_string(i)));
  }
  // Georeferenced without poses counts as model units.
  chunk.georeference_info.is_georeferenced = true;
  NoteList notes;
  const auto section = camera_positions_section(dir.path(), chunk, notes);
  ASSERT_TRUE(section) << section.error();
  ASSERT_EQ(section->computed.size(), 100u);
  EXPECT_NEAR(section->computed[0][0], 1.0, 1e-12);
  EXPECT_NEAR(section->computed[0][1], 2.0, 1e-12);
  EXPECT_NEAR(section->computed[0][2], -3.0, 1e-12);
  // An exact comparison works because the identity rotation only adds zeros to the negated
  // translation.
  EXPECT_EQ(section->computed[1], (PointTriple{-1, -2, -3}));
  EXPECT_TRUE(section->prior.empty());
  EXPECT_TRUE(section->offsets.empty());
  EXPECT_FALSE(section->mean_offset);
  EXPECT_EQ(section->registered_display, "100");
  EXPECT_EQ(section->total_display, "120");
  EXPECT_EQ(section->uncalibrated_count, 20u);
  EXPECT_FALSE(section->is_georeferenced);
  EXPECT_EQ(section->units_key, "positions.unitsModel");
  // The expected order is that in which the section appends its notes: the caution first, then the
  // units.
  EXPECT_EQ(notes, (NoteList{note_with_params("note.uncalibratedImages", NoteSeverity::kCaution,
                                              ReportScope::kPositions, {{"count", "20"}}),
                             note("note.modelUnits", NoteSeverity::kInfo,
                                  ReportScope::kPositions)}));
}

// Each GPS position is the ENU origin itself, so the height of a solved pose is also its distance
// from the GPS position.
TEST(CameraPositionsSectionTest, OffsetsFromGpsPositions) {
  testutil::ScratchDir dir;
  // The poses in the file play no part in this test: once the chunk has georeferenced poses, the
  // file supplies only the names and their order.
  dir.WriteText("images.bin", testutil::ImagesFile({Image(1, {1, 0, 0, 0, 0, 0, 0}),
                                                    Image(2, {1, 0, 0, 0, 0, 0, 0}),
                                                    Image(3, {1, 0, 0, 0, 0, 0, 0})}));
  common::ProjectChunk chunk;
  auto& geo = chunk.georeference_info;
  geo.is_georeferenced = true;
  geo.enu_geo_origin = {47.0, 8.0, 400.0};
  for (int i = 1; i <= 3; ++i) {
    auto info = Info("img" + std::to_string(i));
    info.has_geo_prior = true;
    info.prior_lat = 47.0;
    info.prior_lon = 8.0;
    info.prior_alt = 400.0;  // the origin: (0, 0, 0) in ENU
    chunk.image_extracted_information_list.push_back(info);
  }
  // img3 has no pose, so no solved position.
  for (const auto& [name, up] : {std::pair{"img1", 0.1499}, std::pair{"img2", 0.15}}) {
    common::GeoreferenceImagePose pose;
    pose.filename = name;
    pose.final_geo_position_enu = {0, 0, up};
    geo.georeferenced_image_pose_list.push_back(pose);
  }
  NoteList notes;
  const auto section = camera_positions_section(dir.path(), chunk, notes);
  ASSERT_TRUE(section) << section.error();
  EXPECT_EQ(section->computed.size(), 2u);
  ASSERT_EQ(section->prior.size(), 2u);
  EXPECT_NEAR(section->prior[0][2], 0.0, 1e-9);
  ASSERT_EQ(section->offsets.size(), 1u);  // 0.1499 m is not drawn, 0.15 m is
  EXPECT_EQ(section->offsets[0].to, (PointTriple{0, 0, 0.15}));
  // The mean is (0.1499 + 0.15) / 2 = 0.14995, which three decimals show as 0.150. The undrawn
  // pair is part of it.
  EXPECT_EQ(section->mean_offset, "0.150\u00a0m");
  EXPECT_EQ(section->max_offset, "0.150\u00a0m");
  EXPECT_TRUE(section->is_georeferenced);
  EXPECT_EQ(section->units_key, "positions.unitsMeters");
  // img3 has no solved position but is registered, so it does not count as uncalibrated and causes
  // no note.
  EXPECT_TRUE(notes.empty());
}

// The steps share one directory and one chunk, and each adds just enough to get past the failure
// before it: no file, a file without images, then an image without a matching pose.
TEST(CameraPositionsSectionTest, Failures) {
  testutil::ScratchDir dir;
  NoteList notes;
  common::ProjectChunk chunk;
  auto missing = camera_positions_section(dir.path(), chunk, notes);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read images.bin in ")) << missing.error();
  dir.WriteText("images.bin", testutil::ImagesFile({}));
  EXPECT_EQ(camera_positions_section(dir.path(), chunk, notes).error(),
            "the model contains no registered images");
  dir.WriteText("images.bin", testutil::ImagesFile({Image(1, {1, 0, 0, 0, 0, 0, 0})}));
  chunk.georeference_info.is_georeferenced = true;
  // One pose is needed to make the list non-empty; with none, the section would fall back to the
  // pose in the file and succeed.
  chunk.georeference_info.georeferenced_image_pose_list.resize(1);  // names no image
  EXPECT_EQ(camera_positions_section(dir.path(), chunk, notes).error(),
            "no solved camera positions could be resolved");
  // The same list went through all the failed calls, so a note appended too early would show up
  // here.
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace corvane::exports::report::model
