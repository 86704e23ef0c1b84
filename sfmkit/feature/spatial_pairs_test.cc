// Spatial pairing seen from the database: the same layout of images given as
// cartesian priors and as GPS priors must give the same pairs, except where a
// prior is an exact zero, which marks an unset position.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/feature/pair_generators.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Pairs of layout indices (0-based), one list per Next.
using IndexBlocks = std::vector<std::vector<std::pair<int, int>>>;

class SpatialPairsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("sfmkit_spatial_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fresh database with one image per layout position (metres east, north,
  // up). Cartesian priors take the positions plus `shift`; GPS priors place
  // them around latitude 47, longitude 8, altitude 400 m. Runs the generator
  // to the end and returns its blocks as layout indices.
  IndexBlocks Run(const std::vector<Eigen::Vector3d>& layout, PosePrior::CoordinateSystem system,
                  const Eigen::Vector3d& shift, const SpatialMatchingOptions& options,
                  const std::string& db_name) {
    auto database = std::make_shared<Database>(dir_ / db_name);
    const camera_t camera_id = database->WriteCamera(
        Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kSimpleRadial, 100, 640, 480));
    std::vector<Eigen::Vector3d> positions = layout;
    if (system == PosePrior::WGS84) {
      positions = GPSTransform(GPSTransform::GRS80).ENUToEllipsoid(layout, 47, 8, 400);
    } else {
      for (Eigen::Vector3d& p : positions) p += shift;
    }
    std::vector<image_t> ids;
    for (size_t i = 0; i < positions.size(); ++i) {
      Image image;
      image.SetName(FormatString("img%03zu.jpg", i));
      image.SetCameraId(camera_id);
      ids.push_back(database->WriteImage(image));
      database->WritePosePrior(ids.back(), PosePrior(positions[i], system));
    }

    SpatialPairGenerator generator(options, std::make_shared<FeatureMatcherCache>(100, database));
    const auto index_of = [&](image_t id) {
      return static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    };
    IndexBlocks blocks;
    while (!generator.HasFinished()) {
      blocks.emplace_back();
      for (const ImagePair& pair : generator.Next()) {
        blocks.back().emplace_back(index_of(pair.first), index_of(pair.second));
      }
    }
    return blocks;
  }

  std::filesystem::path dir_;
};

TEST_F(SpatialPairsTest, GpsAndCartesianPriorsGiveTheSamePairs) {
  // 0 and 1 are 10 m apart east-west, 2 lies 14 m north of 0, 4 is 11 m above
  // 3. With max_distance 12 m a swap of latitude and longitude (or degrees
  // taken as metres) would change which of these pairs exist.
  const std::vector<Eigen::Vector3d> layout = {
      {100, 200, 0}, {110, 200, 0}, {100, 214, 0}, {3100, 200, 0}, {3110, 200, 11}};
  SpatialMatchingOptions options;
  options.max_distance = 12;

  struct Case {
    bool ignore_z;
    IndexBlocks blocks;
  };
  for (const Case& c : std::vector<Case>{
           {true, {{{0, 1}}, {{1, 0}}, {}, {{3, 4}}, {{4, 3}}}},
           // In three dimensions 3 and 4 are 14.9 m apart.
           {false, {{{0, 1}}, {{1, 0}}, {}, {}, {}}},
       }) {
    options.ignore_z = c.ignore_z;
    const Eigen::Vector3d no_shift = Eigen::Vector3d::Zero();
    EXPECT_EQ(Run(layout, PosePrior::CARTESIAN, no_shift, options,
                  FormatString("cartesian_%d.db", c.ignore_z)),
              c.blocks)
        << "ignore_z " << c.ignore_z;
    EXPECT_EQ(Run(layout, PosePrior::WGS84, no_shift, options,
                  FormatString("gps_%d.db", c.ignore_z)),
              c.blocks)
        << "ignore_z " << c.ignore_z;
  }
}

TEST_F(SpatialPairsTest, CartesianPriorAtTheOriginIsNotLocated) {
  // Image 0 sits exactly at the cartesian origin: an all-zero prior marks an
  // unset position, so that image takes no part. The same layout as GPS
  // priors, or shifted off the origin, locates all five images; the shift
  // itself changes nothing else because positions are median-centred.
  const std::vector<Eigen::Vector3d> layout = {
      {0, 0, 0}, {10, 0, 0}, {0, 12, 0}, {5000, 0, 0}, {5010, 0, 0}};
  const IndexBlocks all_located = {
      {{0, 1}, {0, 2}}, {{1, 0}, {1, 2}}, {{2, 0}, {2, 1}}, {{3, 4}}, {{4, 3}}};
  const IndexBlocks origin_unlocated = {{{1, 2}}, {{2, 1}}, {{3, 4}}, {{4, 3}}};
  const SpatialMatchingOptions options;  // max_distance 1000 keeps the groups apart

  EXPECT_EQ(Run(layout, PosePrior::CARTESIAN, Eigen::Vector3d::Zero(), options, "origin.db"),
            origin_unlocated);
  EXPECT_EQ(Run(layout, PosePrior::CARTESIAN, Eigen::Vector3d(1, 1, 0), options, "shifted.db"),
            all_located);
  EXPECT_EQ(Run(layout, PosePrior::WGS84, Eigen::Vector3d::Zero(), options, "gps.db"),
            all_located);
}

}  // namespace
}  // namespace sfmkit
