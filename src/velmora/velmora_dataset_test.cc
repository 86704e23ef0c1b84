/*
 * Checks staging of a sparse model, the two count readers and the choice of training source.
 * StagingTest builds a small model folder in a scratch directory, and its tests stage that folder,
 * compare names and bytes, and then damage files to reach the error paths. The PrepareDatasetTest
 * case fills in the chunk's paths without creating a folder at them.
 */
#include "src/velmora/velmora_dataset.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/common/testing.h"
#include "src/velmora/testing/folder_testing.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;
using testing::Names;

// A cameras.bin of one SIMPLE_PINHOLE camera.
std::string CameraBytes() {
  // Fields are appended in their in-memory form, without padding: count, camera id, model id,
  // width, height, then focal length and the two centre coordinates.
  std::string bytes;
  const auto put = [&bytes](const auto& value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  put(std::uint64_t{1});
  put(std::uint32_t{1});
  put(std::int32_t{0});
  put(std::uint64_t{320});
  put(std::uint64_t{240});
  for (const double param : {260.0, 160.0, 120.0}) put(param);
  return bytes;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the model folder as well, since the nested one lies inside it.
    fs::create_directories(model_ / "sub");
    testutil::WriteFile(model_ / "cameras.bin", CameraBytes());
    // The explicit length of 8 keeps the zero bytes, which would end a plain C string. Read as a
    // little-endian 64-bit number they give 2, the count that FailuresAndCounts expects.
    testutil::WriteFile(model_ / "images.bin", std::string("\x02\0\0\0\0\0\0\0", 8) + "rest");
    testutil::WriteFile(model_ / "points3D.bin", std::string("\x05\0\0\0\0\0\0\0", 8));
    testutil::WriteFile(model_ / "notes.txt", "text");
    testutil::WriteFile(model_ / "sub" / "extra.bin", "nested");
  }

  // Has to be declared before the two paths, because their initialisers call it and members are
  // built in declaration order.
  testutil::ScratchDir scratch_{"staging"};
  fs::path model_ = scratch_.Path("model");
  fs::path staged_ = scratch_.Path("out/training_model");
};

TEST_F(StagingTest, OnlyTheBinFilesCamerasRewrittenUnlessSpherical) {
  {
    auto staged = stage_training_model({"/images", model_, true}, staged_);
    ASSERT_TRUE(staged.has_value()) << staged.error().DebugText();
    EXPECT_EQ(Names(staged_),
              (std::vector<std::string>{"cameras.bin", "images.bin", "points3D.bin"}));
    // The camera was written with another model, so a rewrite must change the bytes.
    EXPECT_NE(Read(staged_ / "cameras.bin"), CameraBytes());
    EXPECT_EQ(Read(staged_ / "images.bin"), Read(model_ / "images.bin"));
  }
  // The guard removed the folder.
  EXPECT_FALSE(fs::exists(staged_));

  // Spherical: copied byte for byte; a stem in other letter case is copied
  // too; a stale file of the first staging does not survive the second.
  fs::rename(model_ / "cameras.bin", model_ / "Cameras.bin");
  auto first = copy_model_files(model_, staged_, true);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Even with the rewrite on, the bytes are unchanged: the capitalised name is not taken for
  // "cameras.bin".
  EXPECT_EQ(Read(staged_ / "Cameras.bin"), CameraBytes());
  testutil::WriteFile(staged_ / "stale.bin", "old");
  fs::rename(model_ / "Cameras.bin", model_ / "cameras.bin");
  auto second = copy_model_files(model_, staged_, false);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(Names(staged_),
            (std::vector<std::string>{"cameras.bin", "images.bin", "points3D.bin"}));
  EXPECT_EQ(Read(staged_ / "cameras.bin"), CameraBytes());
}

TEST_F(StagingTest, FailuresAndCounts) {
  // An unreadable camera file fails the staging, and nothing is left.
  testutil::WriteFile(model_ / "cameras.bin", "bad");
  auto refused = stage_training_model({"/images", model_, true}, staged_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "151RD");
  EXPECT_FALSE(fs::exists(staged_));
  // A missing source folder must be reported as an error.
  EXPECT_FALSE(stage_training_model({"/images", scratch_.Path("missing"), true}, staged_));

  EXPECT_EQ(read_images_bin_count(model_), 2u);
  EXPECT_EQ(read_points3d_bin_count(model_), 5u);
  // Seven bytes are one short of the 64-bit count, so even the header cannot be read.
  testutil::WriteFile(model_ / "images.bin", std::string(7, '\0'));
  EXPECT_FALSE(read_images_bin_count(model_).has_value());
  EXPECT_FALSE(read_points3d_bin_count(scratch_.Path("missing")).has_value());
}

TEST(PrepareDatasetTest, SourcesByChunkKind) {
  common::ProjectChunk chunk;
  chunk.image_origin_path = "/c/images";
  chunk.reconstruction_info.sparse_dir_path = "/c/recon/sparse";
  chunk.georeference_info.sparse_enu_dir_path = "/c/geo/sparse";
  chunk.reconstruction_info.cube_image_projection_export_dir_path = "/c/cube";
  auto plain = prepare_dataset(chunk, false, "/missing/quendar");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->images, "/c/images");
  EXPECT_EQ(plain->model, "/c/recon/sparse");
  EXPECT_TRUE(plain->rewrite_camera_models);
  // The georeferenced flag switches the model folder.
  EXPECT_EQ(prepare_dataset(chunk, true, "/missing/quendar")->model, "/c/geo/sparse");
  // A spherical chunk needs the engine's cube export.
  chunk.image_origin_device_type = common::DeviceType::kRgbSphere;
  // No engine exists at this path, so the export fails.
  auto sphere = prepare_dataset(chunk, false, "/missing/quendar");
  ASSERT_FALSE(sphere.has_value());
  EXPECT_EQ(sphere.error().code, "107RD");
  EXPECT_TRUE(sphere.error().params.empty());
}

}  // namespace
}  // namespace corvane::velmora
