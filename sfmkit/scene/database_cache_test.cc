/*
 * Loads a DatabaseCache from an on-disk database and checks which rigs, frames, images, pose
 * priors and correspondences come through. Tests write their rows through the fixture's open
 * Database and then call Load, so writing has to be finished before the cache is built. A pair
 * counts when it has enough inliers and passes the watermark and name filters, and a frame stays
 * when one of its images is in such a pair. Captured log text confirms some of the counts, and one
 * test goes on to fill a Reconstruction from the cache.
 */
#include "sfmkit/scene/database_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "sfmkit/geometry/gps.h"
#include "sfmkit/scene/database_test_utils.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using testutil::LogCapture;

// Holds one open database per test. Its life lies strictly inside that of the scratch directory:
// opened after the base set-up, closed before the base tear-down.
class DatabaseCacheTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Path names a file in the scratch directory, so this has to follow the base set-up.
    database_.emplace(Path("database.db"));
  }
  void TearDown() override {
    // Destroying the Database closes its connection while the directory is still there.
    database_.reset();
    ScratchDirTest::TearDown();
  }

  camera_t AddCamera() {
    // The invalid id leaves the choice of id to the database, and WriteCamera returns the one it
    // gave.
    return database_->WriteCamera(
        Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kSimpleRadial, 100, 64, 48));
  }

  // An image with `num_keypoints` keypoints at (i, image id).
  image_t AddImage(const std::string& name, camera_t camera_id, int num_keypoints = 30) {
    Image image;
    image.SetName(name);
    image.SetCameraId(camera_id);
    const image_t image_id = database_->WriteImage(image);
    FeatureKeypoints keypoints;
    for (int i = 0; i < num_keypoints; ++i) {
      // The y value carries the image id, so a loaded point shows which image it came from:
      // keypoint 7 of image 2 reads back as (7, 2).
      keypoints.emplace_back(static_cast<float>(i), static_cast<float>(image_id));
    }
    database_->WriteKeypoints(image_id, keypoints);
    return image_id;
  }

  // A verified pair with `num_inliers` matches (i, i).
  void AddPair(image_t image_id1, image_t image_id2, int num_inliers,
               int32_t config = TwoViewGeometry::CALIBRATED) {
    TwoViewGeometry geometry;
    geometry.config = config;
    for (int i = 0; i < num_inliers; ++i) {
      // Match i joins keypoint i of both images, so the indices exist only while num_inliers is no
      // larger than either keypoint count, as with 20 inliers between images of 30 and 25
      // keypoints.
      geometry.inlier_matches.emplace_back(i, i);
    }
    database_->WriteTwoViewGeometry(image_id1, image_id2, geometry);
  }

  // With the defaults a pair needs 15 inliers, watermark pairs count like others, and the empty
  // name set selects every image.
  std::shared_ptr<DatabaseCache> Load(size_t min_num_matches = 15, bool ignore_watermarks = false,
                                      const std::unordered_set<std::string>& names = {}) {
    return DatabaseCache::Create(*database_, min_num_matches, ignore_watermarks, names);
  }

  // Optional because the path is known only in SetUp, after the fixture has been constructed.
  std::optional<Database> database_;
};

// No rig or frame is written, so the cache has to make them: one rig per camera under the camera's
// id, and one frame per image under the image's id.
TEST_F(DatabaseCacheTest, SynthesisesRigsAndFramesForAPlainDatabase) {
  const camera_t camera1 = AddCamera();
  const camera_t camera2 = AddCamera();
  const image_t image1 = AddImage("a", camera1, 30);
  const image_t image2 = AddImage("b", camera2, 25);
  const image_t image3 = AddImage("c", camera1);
  // Given with the larger id first, while the graph is asked for (image1, image2) below; the count
  // of 20 must not depend on the order.
  AddPair(image2, image1, 20);
  // Five inliers are below the minimum of 15. This is the only pair of image3, so image3 ends up
  // unconnected and is dropped.
  AddPair(image2, image3, 5);
  database_->WritePosePrior(image1, PosePrior(Eigen::Vector3d(1, 2, 3), PosePrior::CARTESIAN));
  database_->WritePosePrior(image3, PosePrior(Eigen::Vector3d(1, 2, 3), PosePrior::CARTESIAN));

  // The capture has to exist before Load runs, or the messages would be missed.
  LogCapture log;
  const std::shared_ptr<DatabaseCache> cache = Load();
  EXPECT_TRUE(log.Contains("Loading rigs..."));
  // The database holds no rigs or frames but three images. Two of the images are connected, and
  // one of the two pairs is ignored.
  EXPECT_TRUE(log.Contains(" 0 in "));
  EXPECT_TRUE(log.Contains(" 3 in "));
  EXPECT_TRUE(log.Contains("(connected 2)"));
  EXPECT_TRUE(log.Contains("(ignored 1)"));

  ASSERT_EQ(cache->NumRigs(), 2u);
  for (const camera_t camera_id : {camera1, camera2}) {
    EXPECT_EQ(cache->Rig(camera_id).RefSensorId(), sensor_t(SensorType::CAMERA, camera_id));
    EXPECT_EQ(cache->Rig(camera_id).NumSensors(), 1u);
  }
  EXPECT_EQ(cache->NumCameras(), 2u);
  ASSERT_EQ(cache->NumFrames(), 2u);
  // The frame is looked up by image id and the rig compared with a camera id, which works only
  // because the made-up frames and rigs borrow those ids.
  EXPECT_EQ(cache->Frame(image2).RigId(), camera2);
  EXPECT_EQ(cache->Frame(image2).DataIds(),
            std::set<data_t>{data_t(sensor_t(SensorType::CAMERA, camera2), image2)});
  EXPECT_FALSE(cache->ExistsFrame(image3));

  ASSERT_EQ(cache->NumImages(), 2u);
  EXPECT_FALSE(cache->ExistsImage(image3));
  EXPECT_EQ(cache->Image(image1).FrameId(), image1);
  EXPECT_EQ(cache->Image(image2).NumPoints2D(), 25u);
  EXPECT_EQ(cache->Image(image2).Point2D(7).xy, Eigen::Vector2d(7, image2));
  EXPECT_THROW(cache->Image(image3), std::out_of_range);

  // Two priors were written, but the one of image3 goes with its image.
  EXPECT_EQ(cache->NumPosePriors(), 1u);
  EXPECT_TRUE(cache->ExistsPosePrior(image1));

  const auto& graph = cache->CorrespondenceGraph();
  // Fatal on failure, since the next lines dereference the pointer.
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->NumImages(), 2u);
  EXPECT_EQ(graph->NumCorrespondencesBetweenImages(image1, image2), 20u);

  Reconstruction reconstruction;
  LoadReconstructionFromDatabaseCache(*cache, &reconstruction);
  EXPECT_EQ(reconstruction.NumRigs(), 2u);
  EXPECT_EQ(reconstruction.NumCameras(), 2u);
  EXPECT_EQ(reconstruction.NumFrames(), 2u);
  EXPECT_EQ(reconstruction.NumImages(), 2u);
  EXPECT_EQ(reconstruction.Image(image1).NumPoints2D(), 30u);
  // Loading again keeps what is there.
  LoadReconstructionFromDatabaseCache(*cache, &reconstruction);
  // The second load meets ids that are already present and must neither fail nor duplicate them.
  EXPECT_EQ(reconstruction.NumImages(), 2u);
}

// Writes one pair between the same two images under different inlier counts and configurations,
// and checks whether it connects them.
TEST_F(DatabaseCacheTest, FiltersPairsByInliersAndWatermarks) {
  struct Case {
    int num_inliers;
    int32_t config;
    bool ignore_watermarks;
    bool used;
  };
  // The minimum is inclusive: 15 inliers pass and 14 do not. A watermark pair is dropped only when
  // ignore_watermarks is set, however many inliers it has, and that flag leaves a planar pair
  // alone.
  const Case cases[] = {
      {15, TwoViewGeometry::CALIBRATED, false, true},
      {14, TwoViewGeometry::CALIBRATED, false, false},
      {100, TwoViewGeometry::WATERMARK, true, false},
      {100, TwoViewGeometry::WATERMARK, false, true},
      {100, TwoViewGeometry::PLANAR, true, true},
  };
  const camera_t camera_id = AddCamera();
  const image_t image1 = AddImage("a", camera_id, 100);
  const image_t image2 = AddImage("b", camera_id, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.num_inliers << " " << c.config);
    // Every case writes the same image pair, so the row of the case before has to go first.
    database_->ClearTwoViewGeometries();
    AddPair(image1, image2, c.num_inliers, c.config);
    LogCapture log;
    const auto cache = Load(15, c.ignore_watermarks);
    // There is no other pair, so a refused one leaves both images unconnected and the cache
    // without images or frames.
    EXPECT_EQ(cache->NumImages(), c.used ? 2u : 0u);
    EXPECT_EQ(cache->NumFrames(), c.used ? 2u : 0u);
    EXPECT_TRUE(log.Contains(c.used ? "(ignored 0)" : "(ignored 1)"));
    EXPECT_EQ(cache->CorrespondenceGraph()->NumImagePairs(), c.used ? 1u : 0u);
    // Rigs and cameras are never filtered.
    EXPECT_EQ(cache->NumRigs(), 1u);
    EXPECT_EQ(cache->NumCameras(), 1u);
  }
}

// Shows that connection is decided per frame: one matched image keeps the other images of its
// frame as well.
TEST_F(DatabaseCacheTest, KeepsWholeConnectedFramesOfRigs) {
  const camera_t camera1 = AddCamera();
  const camera_t camera2 = AddCamera();
  Rig rig;
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera1));
  rig.AddSensor(sensor_t(SensorType::CAMERA, camera2));
  const rig_t rig_id = database_->WriteRig(rig);
  std::vector<image_t> image_ids;
  std::vector<frame_t> frame_ids;
  for (int f = 0; f < 3; ++f) {
    Frame frame;
    frame.SetRigId(rig_id);
    for (const camera_t camera_id : {camera1, camera2}) {
      const image_t image_id =
          AddImage("f" + std::to_string(f) + "_c" + std::to_string(camera_id), camera_id);
      // Frames are filled in order with two images each, so image_ids[2 * f] is the camera1 image
      // of frame f and image_ids[2 * f + 1] its camera2 image.
      image_ids.push_back(image_id);
      frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera_id), image_id));
    }
    frame_ids.push_back(database_->WriteFrame(frame));
  }
  // Only the first image of frames 0 and 1 are matched.
  AddPair(image_ids[0], image_ids[2], 20);

  const auto cache = Load();
  EXPECT_EQ(cache->NumRigs(), 1u);
  EXPECT_EQ(cache->NumFrames(), 2u);
  EXPECT_TRUE(cache->ExistsFrame(frame_ids[0]));
  EXPECT_TRUE(cache->ExistsFrame(frame_ids[1]));
  EXPECT_FALSE(cache->ExistsFrame(frame_ids[2]));
  // Two frames of two images. image_ids[1] has no match itself and stays because image_ids[0] of
  // the same frame has one, while frame 2 loses both images.
  EXPECT_EQ(cache->NumImages(), 4u);
  EXPECT_TRUE(cache->ExistsImage(image_ids[1]));
  EXPECT_EQ(cache->Image(image_ids[1]).FrameId(), frame_ids[0]);
  EXPECT_FALSE(cache->ExistsImage(image_ids[4]));
  // The graph holds the two unmatched images too, not just the matched ones.
  EXPECT_EQ(cache->CorrespondenceGraph()->NumImages(), 4u);
  EXPECT_EQ(
      cache->CorrespondenceGraph()->NumCorrespondencesBetweenImages(image_ids[2], image_ids[0]),
      20u);
}

// With a stored rig and frame the cache makes up no frames, so image "b", which no frame names,
// has nowhere to go and the load fails.
TEST_F(DatabaseCacheTest, LoadFailsForAnImageOutsideEveryFrame) {
  const camera_t camera_id = AddCamera();
  Rig rig;
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera_id));
  const rig_t rig_id = database_->WriteRig(rig);
  const image_t image1 = AddImage("a", camera_id);
  AddImage("b", camera_id);
  Frame frame;
  frame.SetRigId(rig_id);
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera_id), image1));
  database_->WriteFrame(frame);
  EXPECT_THROW(Load(), std::out_of_range);
  // Loads again just to read the message. If nothing were thrown this block would pass silently,
  // which is why the EXPECT_THROW above is needed as well.
  try {
    Load();
  } catch (const std::out_of_range& e) {
    EXPECT_THAT(e.what(), HasSubstr("(\"b\") of the database belongs to no frame"));
  }
}

// Pair rows are stored without a check that their images exist, so a pair with image 99 can be
// written and is noticed only by the load.
TEST_F(DatabaseCacheTest, LoadFailsForAPairOfAnUnknownImage) {
  const camera_t camera_id = AddCamera();
  const image_t image1 = AddImage("a", camera_id);
  AddPair(image1, 99, 20);
  EXPECT_THROW(Load(), std::out_of_range);
  try {
    Load();
  } catch (const std::out_of_range& e) {
    EXPECT_THAT(e.what(), HasSubstr("names image 99, which the database does not hold"));
  }
}

// The images form a chain a-b-c, so choosing names can also cut the pairs that connect the chosen
// images.
TEST_F(DatabaseCacheTest, SelectsFramesByImageName) {
  const camera_t camera_id = AddCamera();
  const image_t a = AddImage("a", camera_id);
  const image_t b = AddImage("b", camera_id);
  const image_t c = AddImage("c", camera_id);
  AddPair(a, b, 20);
  AddPair(b, c, 20);
  struct Case {
    std::unordered_set<std::string> names;
    std::vector<image_t> cached;
  };
  // Both images of a pair have to be selected. With "a" and "c" neither a-b nor b-c qualifies, so
  // nothing is left although both names exist. The unknown name "x" is ignored.
  const Case cases[] = {
      {{}, {a, b, c}},
      {{"a", "b"}, {a, b}},
      {{"a", "c"}, {}},
      {{"c", "b", "x"}, {b, c}},
  };
  for (const Case& c_ : cases) {
    const auto cache = Load(15, false, c_.names);
    std::vector<image_t> cached;
    for (const auto& [image_id, image] : cache->Images()) cached.push_back(image_id);
    // Compared without order, since the images are gathered by walking a container whose order
    // does not matter here.
    EXPECT_THAT(cached, ::testing::UnorderedElementsAreArray(c_.cached));
    EXPECT_EQ(cache->NumFrames(), c_.cached.size());
  }
}

// SetupPosePriors turns GPS priors into a local metric frame, leaves Cartesian ones alone, and
// refuses a mixture without changing it.
TEST_F(DatabaseCacheTest, SetsUpPosePriors) {
  const camera_t camera_id = AddCamera();
  const image_t a = AddImage("a", camera_id);
  const image_t b = AddImage("b", camera_id);
  const image_t c = AddImage("c", camera_id);
  AddPair(a, b, 20);
  AddPair(b, c, 20);
  // Latitude and longitude in degrees, then altitude in metres.
  const Eigen::Vector3d lla_b(47.0, 8.0, 400.0);
  const Eigen::Vector3d lla_c(47.001, 8.002, 410.0);
  const Eigen::Vector3d xyz(1, 2, 3);

  struct Case {
    const char* name;
    std::vector<std::pair<image_t, PosePrior>> priors;
    bool result;
    const char* log;
  };
  // The GPS case lists c before b, so an origin taken from the first prior written would be the
  // wrong one.
  const Case cases[] = {
      {"none", {}, false, "No pose priors in database..."},
      {"cartesian",
       {{b, PosePrior(xyz, PosePrior::CARTESIAN)}, {c, PosePrior(xyz, PosePrior::CARTESIAN)}},
       true,
       "Elapsed time: "},
      {"mixed",
       {{b, PosePrior(lla_b, PosePrior::WGS84)}, {c, PosePrior(xyz, PosePrior::CARTESIAN)}},
       false,
       "Database is mixing GPS & non-GPS prior positions... Aborting"},
      {"gps",
       {{c, PosePrior(lla_c, PosePrior::WGS84)}, {b, PosePrior(lla_b, PosePrior::WGS84)}},
       true,
       "Elapsed time: "},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    database_->ClearPosePriors();
    for (const auto& [image_id, prior] : test_case.priors) {
      database_->WritePosePrior(image_id, prior);
    }
    const auto cache = Load();
    // A copy, because SetupPosePriors rewrites the cache's priors in place.
    std::unordered_map<image_t, PosePrior> before = cache->PosePriors();
    // Starts after Load, so that its messages cannot satisfy the check on those of
    // SetupPosePriors.
    LogCapture log;
    EXPECT_EQ(cache->SetupPosePriors(), test_case.result);
    EXPECT_TRUE(log.Contains(test_case.log));
    // The GPS case is the only one in which positions may change; the others must match the copy
    // exactly.
    if (std::string(test_case.name) != "gps") {
      for (const auto& [image_id, prior] : cache->PosePriors()) {
        EXPECT_EQ(prior.position, before.at(image_id).position);
        EXPECT_EQ(prior.coordinate_system, before.at(image_id).coordinate_system);
      }
      continue;
    }
    // The prior of the smallest image id is the origin.
    EXPECT_EQ(cache->PosePrior(b).position, Eigen::Vector3d::Zero());
    EXPECT_EQ(cache->PosePrior(b).coordinate_system, PosePrior::CARTESIAN);
    EXPECT_EQ(cache->PosePrior(c).coordinate_system, PosePrior::CARTESIAN);
    const GPSTransform gps(GPSTransform::WGS84);
    // Point b comes first and supplies the reference latitude and longitude, so expected[1] is the
    // position of c as seen from b.
    const auto expected = gps.ECEFToENU(gps.EllipsoidToECEF({lla_b, lla_c}), lla_b.x(), lla_b.y());
    EXPECT_TRUE(cache->PosePrior(c).position.isApprox(expected[1], 1e-9));
    // From b to c it is 0.001 degrees north, about 111 m, and 0.002 degrees east, about 152 m at
    // this latitude, so a converted position lies well over 100 m out.
    EXPECT_GT(cache->PosePrior(c).position.norm(), 100);
  }
}

}  // namespace
}  // namespace sfmkit
