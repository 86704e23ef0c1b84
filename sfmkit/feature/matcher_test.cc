/*
 * Exercises the cache against a real database file that the fixture and the cache share. The tests
 * write through the fixture's own handle behind the cache's back, then check which answers come
 * from memory and which from the file. Object identity is tested by comparing shared pointers, and
 * stale or fresh contents by the constant value that fills each descriptor block.
 */
#include "sfmkit/feature/matcher.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using testutil::AnyThrownMessage;

// Gives every element the same value, so that looking at element (0, 0) is enough to tell which
// write a result came from.
FeatureDescriptors MakeDescriptors(int num_rows, uint8_t value) {
  FeatureDescriptors descriptors(num_rows, 128);
  descriptors.setConstant(value);
  return descriptors;
}

// A fresh database file per test with one camera and `num_images` images
// "img00.jpg", "img01.jpg", ... (ids 1, 2, ...).
class FeatureMatcherCacheTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    database_ = std::make_shared<Database>(dir_ / "database.db");
    camera_id_ = database_->WriteCamera(
        Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kSimpleRadial, 100, 640, 480));
  }

  // Caches are locals of the test bodies and are gone by now, so this drops the last reference and
  // destroys the database object.
  void TearDown() override { database_.reset(); }

  image_t AddImage(const std::string& name) {
    Image image;
    image.SetName(name);
    image.SetCameraId(camera_id_);
    return database_->WriteImage(image);
  }

  void AddImages(int num_images) {
    // The number in the name starts at 100 and the ids start at 1, so the image with id 7 has i =
    // 6 and is named img106.jpg.
    for (int i = 0; i < num_images; ++i) AddImage("img" + std::to_string(100 + i) + ".jpg");
  }

  std::shared_ptr<Database> database_;
  camera_t camera_id_ = kInvalidCameraId;
};

TEST_F(FeatureMatcherCacheTest, ConstructionNeedsDatabaseAndCapacity) {
  // The null database is reported by the constructor's own check, while the zero capacity is
  // rejected by the LRU cache it builds.
  EXPECT_EQ(AnyThrownMessage([] { FeatureMatcherCache cache(10, nullptr); }),
            "'database' Must be non NULL");
  EXPECT_THAT(AnyThrownMessage([&] { FeatureMatcherCache cache(0, database_); }),
              HasSubstr("Check failed: max_num_elems > 0"));
}

TEST_F(FeatureMatcherCacheTest, TablesAreSnapshotsWithAscendingIds) {
  AddImages(40);
  FeatureMatcherCache cache(4, database_);
  std::vector<image_t> expected;
  for (image_t id = 1; id <= 40; ++id) expected.push_back(id);
  EXPECT_THAT(cache.GetImageIds(), ElementsAreArray(expected));
  EXPECT_EQ(cache.GetImage(7).Name(), "img106.jpg");
  EXPECT_EQ(cache.GetCamera(camera_id_).width, 640u);

  // Rows added after the first use are not seen by this cache.
  const image_t late = AddImage("late.jpg");
  EXPECT_EQ(cache.GetImageIds().size(), 40u);
  // A new cache loads its own table and finds the image, so the row does exist and only the first
  // cache's snapshot is older.
  EXPECT_EQ(FeatureMatcherCache(4, database_).GetImage(late).Name(), "late.jpg");

  // Each lookup must fail with the same type and text. The frame lookup runs on an empty table, as
  // this test writes no frame, and the other two on filled tables that lack the id.
  for (const auto& lookup : std::vector<std::function<void()>>{
           [&] { cache.GetImage(late); },
           [&] { cache.GetCamera(camera_id_ + 1); },
           [&] { cache.GetFrame(3); },
       }) {
    try {
      lookup();
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
  }
}

TEST_F(FeatureMatcherCacheTest, FramesAndPosePriors) {
  AddImages(3);
  Rig rig;
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera_id_));
  const rig_t rig_id = database_->WriteRig(rig);
  Frame frame;
  frame.SetRigId(rig_id);
  // Data id 2 is the image id, tied to the camera by its sensor id.
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera_id_), 2));
  const frame_t frame_id = database_->WriteFrame(frame);
  database_->WritePosePrior(3, PosePrior(Eigen::Vector3d(1, 2, 3), PosePrior::CARTESIAN));

  FeatureMatcherCache cache(4, database_);
  EXPECT_THAT(cache.GetFrameIds(), ElementsAre(frame_id));
  EXPECT_EQ(cache.GetFrame(frame_id).DataIds(), frame.DataIds());
  // A missing prior is an ordinary result here and gives null, not the exception of the other
  // lookups.
  EXPECT_EQ(cache.FindPosePrior(1), nullptr);
  const PosePrior* prior = cache.FindPosePrior(3);
  ASSERT_NE(prior, nullptr);
  EXPECT_EQ(prior->position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(prior->coordinate_system, PosePrior::CARTESIAN);
}

TEST_F(FeatureMatcherCacheTest, FeaturesAreSharedAndMissingRowsFailUntilWritten) {
  AddImages(2);
  const FeatureKeypoints keypoints = {FeatureKeypoint(1, 2), FeatureKeypoint(3, 4)};
  database_->WriteKeypoints(1, keypoints);
  database_->WriteDescriptors(1, MakeDescriptors(2, 9));

  FeatureMatcherCache cache(4, database_);
  EXPECT_EQ(cache.MaxNumKeypoints(), 2u);
  EXPECT_TRUE(cache.HasKeypoints(1));
  EXPECT_TRUE(cache.HasDescriptors(1));
  EXPECT_FALSE(cache.HasKeypoints(2));
  EXPECT_FALSE(cache.HasDescriptors(2));
  EXPECT_EQ(*cache.GetKeypoints(1), keypoints);
  // Compares pointers, not contents: both calls must return the one cached object.
  EXPECT_EQ(cache.GetKeypoints(1), cache.GetKeypoints(1));
  EXPECT_EQ(*cache.GetDescriptors(1), MakeDescriptors(2, 9));

  // A failed load is not cached: once the row exists, the next call reads it.
  EXPECT_THAT(AnyThrownMessage([&] { cache.GetKeypoints(2); }),
              HasSubstr("Keypoint format not supported"));
  database_->WriteKeypoints(2, {FeatureKeypoint(5, 6)});
  EXPECT_EQ(*cache.GetKeypoints(2), FeatureKeypoints{FeatureKeypoint(5, 6)});
}

TEST_F(FeatureMatcherCacheTest, EvictsLeastRecentlyUsedImages) {
  AddImages(3);
  for (image_t id = 1; id <= 3; ++id) database_->WriteDescriptors(id, MakeDescriptors(1, id));
  FeatureMatcherCache cache(2, database_);
  std::shared_ptr<const FeatureDescriptors> held[4];
  // The cache holds two entries. Images 1 and 2 fill it, the second request for 1 makes 2 the
  // older entry, and 3 therefore evicts 2.
  for (const image_t id : {1, 2, 1, 3}) held[id] = cache.GetDescriptors(id);

  // New contents show which images are read from the database again.
  database_->ClearDescriptors();
  for (image_t id = 1; id <= 3; ++id) database_->WriteDescriptors(id, MakeDescriptors(1, 50));
  // The rows now hold 50, so getting the held pointers back shows that 1 and 3 were served from
  // memory. Image 2 is requested last because loading it evicts another entry.
  EXPECT_EQ(cache.GetDescriptors(1), held[1]);
  EXPECT_EQ(cache.GetDescriptors(3), held[3]);
  // The evicted object survives through the held pointer and keeps the value it was read with.
  EXPECT_EQ((*held[2])(0, 0), 2);
  EXPECT_EQ((*cache.GetDescriptors(2))(0, 0), 50);
}

TEST_F(FeatureMatcherCacheTest, ConcurrentRequestsReceiveOneObject) {
  AddImages(1);
  database_->WriteDescriptors(1, MakeDescriptors(500, 3));
  FeatureMatcherCache cache(2, database_);
  // Sized before the threads start, so the references they capture stay valid. Each thread writes
  // only its own slot and the slots are read after the joins, so no lock is needed.
  std::vector<std::shared_ptr<const FeatureDescriptors>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&cache, &result] { result = cache.GetDescriptors(1); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
}

TEST_F(FeatureMatcherCacheTest, PairOperationsPassThrough) {
  AddImages(2);
  FeatureMatcherCache cache(2, database_);
  EXPECT_EQ(cache.MaxNumKeypoints(), 0u);
  EXPECT_FALSE(cache.HasMatches(1, 2));
  // Stored from image 2 to image 1 with indexes 4 and 7; read back from 1 to 2, the same match has
  // indexes 7 and 4.
  cache.WriteMatches(2, 1, {FeatureMatch(4, 7)});
  EXPECT_TRUE(cache.HasMatches(1, 2));
  const FeatureMatches matches = cache.GetMatches(1, 2);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].point2D_idx1, 7u);
  EXPECT_EQ(matches[0].point2D_idx2, 4u);

  TwoViewGeometry geometry;
  geometry.config = TwoViewGeometry::CALIBRATED;
  geometry.inlier_matches = {FeatureMatch(4, 7)};
  cache.WriteTwoViewGeometry(1, 2, geometry);
  // The geometry was written as (1, 2) and must be found with the ids swapped too.
  EXPECT_TRUE(cache.HasTwoViewGeometry(2, 1));
  size_t num_verified = 0;
  cache.WithDatabase(
      [&](Database& database) { num_verified = database.ReadTwoViewGeometryNumInliers().size(); });
  EXPECT_EQ(num_verified, 1u);

  cache.DeleteMatches(1, 2);
  cache.DeleteTwoViewGeometry(1, 2);
  EXPECT_FALSE(cache.HasMatches(1, 2));
  EXPECT_FALSE(cache.HasTwoViewGeometry(1, 2));
  // nullptr becomes an empty std::function, whose call throws.
  EXPECT_THROW(cache.WithDatabase(nullptr), std::bad_function_call);
}

}  // namespace
}  // namespace sfmkit
