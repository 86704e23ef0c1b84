/*
 * Tests the dense workspace against a small scene that is written to disk afresh for each test
 * that uses the fixture. Two grey images pass through the undistorter, and constant-valued maps
 * are added, so a single value read back tells which image and which map type it came from. The
 * tests go from the model and the stamp rules to the preloading form, the scaling, the cached form
 * with its byte counts, and concurrent readers. The cache template is then tested on its own with
 * values whose sizes are chosen by key.
 */
#include "sfmkit/mvs/workspace.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/image/undistortion.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The byte counts in the tests follow from this size: a grey bitmap takes 40 * 30 = 1200 bytes and
// a depth map of floats 4800. Halving gives whole numbers, 20x15.
constexpr int kWidth = 40;
constexpr int kHeight = 30;
// The second name has a folder in it, so the tests also cover nested image and map paths.
const std::vector<std::string> kNames = {"a.png", "sub/b.png"};

// A sparse model of two PINHOLE views of a few points in front of both.
Reconstruction MakeTwoViewModel() {
  Reconstruction model;
  // With focal length 40 and the principal point at the centre, this is the calibration that
  // ModelOfTheWorkspace expects back: 40, 40, 20 and 15.
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 40, kWidth, kHeight));
  Rig rig;
  rig.SetRigId(1);
  // The camera is the rig's reference sensor, so the pose of a frame is also the pose of its
  // image.
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  const std::vector<Eigen::Vector3d> points = {
      {0, 0, 10}, {1, 0.5, 12}, {-1, -0.5, 8}, {0.5, -1, 11}};
  const std::vector<Eigen::Vector3d> positions = {{0, 0, 0}, {1, 0, 0}};
  for (size_t i = 0; i < 2; ++i) {
    // Ids start at 1 while the dense model counts from 0, so mixing up the two shows in the
    // expected tracks.
    const image_t image_id = static_cast<image_t>(i + 1);
    Frame frame;
    frame.SetFrameId(image_id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), image_id));
    // Without rotation the translation is the negated position; the second view at x = 1 gets -1,
    // which the model test looks for.
    frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), -positions[i]));
    model.AddFrame(frame);
    sfmkit::Image image;
    image.SetImageId(image_id);
    image.SetCameraId(1);
    image.SetFrameId(image_id);
    image.SetName(kNames[i]);
    std::vector<Eigen::Vector2d> points2D;
    for (const Eigen::Vector3d& point : points) {
      // With an identity rotation the difference is the point in camera coordinates. The
      // projection result is dereferenced unchecked, which needs points in front of both views:
      // (0, 0, 10) lands at (20, 15) in the first image and at (16, 15) in the second.
      points2D.push_back(*model.Camera(1).ImgFromCam(point - positions[i]));
    }
    image.SetPoints2D(points2D);
    model.AddImage(image);
  }
  for (size_t p = 0; p < points.size(); ++p) {
    Track track;
    // The observations were added in the order of the points, so one index serves both views.
    track.AddElement(1, static_cast<point2D_t>(p));
    track.AddElement(2, static_cast<point2D_t>(p));
    model.AddPoint3D(points[p], track, Eigen::Matrix<uint8_t, 3, 1>(1, 2, 3));
  }
  return model;
}

// Gives 50 for the first image and 150 for the second, far enough apart that one cannot pass for
// the other.
uint8_t FillValue(size_t image_idx) { return static_cast<uint8_t>(50 + 100 * image_idx); }

// A dense workspace written by the undistorter from two grey images (image
// k filled with FillValue(k)), with "geometric" and "photometric" maps (the
// depth of image k's maps is k + 1 and k + 11).
class WorkspaceTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    const fs::path source = dir_ / "source";
    // Creates the nested folder along with its parent, which the second image is written into.
    fs::create_directories(source / "sub");
    for (size_t k = 0; k < kNames.size(); ++k) {
      Bitmap bitmap(kWidth, kHeight, /*as_rgb=*/false);
      bitmap.Fill(BitmapColor<uint8_t>(FillValue(k)));
      ASSERT_TRUE(bitmap.Write((source / kNames[k]).string()));
    }
    workspace_ = dir_ / "dense";
    fs::create_directories(workspace_);
    model_ = MakeTwoViewModel();
    // The maps are written after this run, into the workspace it lays out.
    SFMKITUndistorter(UndistortCameraOptions(), model_, source.string(), workspace_.string(), 20,
                      CopyPolicy::COPY)
        .Run();
    for (size_t k = 0; k < kNames.size(); ++k) {
      // The depths 1, 2, 11 and 12 are all different, so a value identifies both image and type.
      WriteMaps(k, "geometric", static_cast<float>(k + 1), kWidth, kHeight);
      WriteMaps(k, "photometric", static_cast<float>(k + 11), kWidth, kHeight);
    }
  }

  void WriteMaps(size_t k, const std::string& type, float depth, size_t width, size_t height) {
    DepthMap depth_map(width, height, -1, -1);
    depth_map.Fill(depth);
    depth_map.WriteMapFile(StereoPath() / "depth_maps" / (kNames[k] + "." + type + ".bin"));
    NormalMap normal_map(width, height);
    // Each pixel has three floats in a row; setting the third gives the normal (0, 0, -1).
    for (size_t i = 0; i < width * height; ++i) normal_map.GetData()[3 * i + 2] = -1;
    normal_map.WriteMapFile(StereoPath() / "normal_maps" / (kNames[k] + "." + type + ".bin"));
  }

  fs::path StereoPath() const { return workspace_ / "stereo"; }

  Workspace::Options Options(const std::string& input_type = "geometric") const {
    Workspace::Options options;
    options.workspace_path = workspace_.string();
    options.input_type = input_type;
    // Grey bitmaps keep the count at one byte per pixel, which the cache budgets rely on.
    options.image_as_rgb = false;
    // A fixed number makes the log line of Load predictable on every machine.
    options.num_threads = 2;
    return options;
  }

  fs::path workspace_;
  Reconstruction model_;
};

TEST_F(WorkspaceTest, ModelOfTheWorkspace) {
  Model model;
  model.Read(workspace_.string(), "sparse", "images");
  ASSERT_EQ(model.images.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(model.GetImageName(static_cast<int>(k)), kNames[k]);
    EXPECT_EQ(model.GetImageIdx(kNames[k]), static_cast<int>(k));
    EXPECT_EQ(model.images[k].GetPath(), (workspace_ / "images" / kNames[k]).string());
    EXPECT_EQ(model.images[k].GetWidth(), static_cast<size_t>(kWidth));
    // Nine floats row by row: the focal lengths in places 0 and 4, the principal point in places 2
    // and 5.
    EXPECT_THAT(std::vector<float>(model.images[k].GetK(), model.images[k].GetK() + 9),
                ElementsAre(40, 0, 20, 0, 40, 15, 0, 0, 1));
  }
  EXPECT_FLOAT_EQ(model.images[1].GetT()[0], -1);
  ASSERT_EQ(model.points.size(), 4u);
  // Tracks hold image indices 0 and 1, not the ids 1 and 2 of the sparse model.
  for (const Model::Point& point : model.points) EXPECT_THAT(point.track, ElementsAre(0, 1));
  const auto ranges = model.ComputeDepthRanges();
  // The depths seen by the first view are 10, 12, 8 and 11. The range is widened by a quarter at
  // both ends: 0.75 * 8 = 6 and 1.25 * 12 = 15.
  EXPECT_FLOAT_EQ(ranges[0].first, 0.75f * 8);
  EXPECT_FLOAT_EQ(ranges[0].second, 1.25f * 12);
}

TEST_F(WorkspaceTest, StampStates) {
  struct Case {
    std::string stamp;  // "<none>": no file; "<dir>": a folder of that name.
    std::string mismatch;
  };
  const std::string unreadable = "has an unreadable format_version file";
  // The cases run from absent stamps over accepted spellings of 1 and malformed content to valid
  // numbers of other versions. 2147483648 is one above the 32-bit range and therefore unreadable,
  // while -2147483648 is the lowest number that still parses and counts as older.
  const std::vector<Case> cases = {
      {"<none>", "has no format_version file: it predates format versioning"},
      {"<dir>", "has no format_version file: it predates format versioning"},
      {"1\n", ""},
      {"1", ""},
      {"\n 1 \t\n\n", ""},
      {"\v\f1\r\n", ""},
      {"01\n", ""},
      {"", unreadable},
      {"1\n2\n", unreadable},
      {"+1\n", unreadable},
      {"1 2\n", unreadable},
      {"-\n", unreadable},
      {"2147483648\n", unreadable},
      {"0\n", "has format version 0, older than this build's 1"},
      {"-0\n", "has format version 0, older than this build's 1"},
      {"-2147483648\n", "has format version -2147483648, older than this build's 1"},
      {"7\n", "has format version 7, newer than this build's 1"},
  };
  const fs::path stamp = StereoPath() / "format_version";
  for (const Case& c : cases) {
    // Removes a file as well as a folder, since an earlier case may have left either.
    fs::remove_all(stamp);
    if (c.stamp == "<dir>") {
      fs::create_directories(stamp);
    } else if (c.stamp != "<none>") {
      testutil::WriteFile(stamp, c.stamp);
    }
    EXPECT_EQ(CheckStereoFormatVersion(StereoPath()), c.mismatch) << c.stamp;
  }
}

TEST_F(WorkspaceTest, EnsureAndVerifyWithAndWithoutMaps) {
  const fs::path stamp = StereoPath() / "format_version";
  // Maps written by the fixture make the folder "with maps"; without them,
  // only files that are not maps remain.
  const auto remove_maps = [&] {
    for (const char* folder : {"depth_maps", "normal_maps"}) {
      fs::remove_all(StereoPath() / folder);
      // The subfolder is needed for the nested map name, also when WriteMaps fills the folders
      // again in a later case.
      fs::create_directories(StereoPath() / folder / "sub");
    }
    // Three near misses that must not count as maps: a last extension other than ".bin", one in
    // capitals, and a proper map name one folder too deep.
    testutil::WriteFile(StereoPath() / "normal_maps" / "a.png.geometric.bin.tmp", "x");
    testutil::WriteFile(StereoPath() / "normal_maps" / "a.png.geometric.BIN", "x");
    testutil::WriteFile(StereoPath() / "depth_maps" / "sub" / "b.png.geometric.bin", "x");
  };
  struct Case {
    std::string stamp;  // "<none>": no stamp file.
    bool with_maps;
    bool ensure_fails;
  };
  // Each kind of stamp is paired with and without maps. Ensure is to fail just where the stamp
  // differs and maps are present.
  const std::vector<Case> cases = {
      {"<none>", false, false}, {"<none>", true, true}, {"x\n", false, false},
      {"x\n", true, true},      {"0\n", false, false},  {"0\n", true, true},
      {"7\n", false, false},    {"7\n", true, true},    {"1\n", true, false},
      {"1\n", false, false},
  };
  for (const Case& c : cases) {
    if (c.with_maps) {
      // The near misses of an earlier case may still lie beside these maps; they do not affect the
      // result.
      for (size_t k = 0; k < kNames.size(); ++k) WriteMaps(k, "geometric", 1, kWidth, kHeight);
    } else {
      remove_maps();
    }
    EXPECT_EQ(StereoFolderHasMaps(StereoPath()), c.with_maps);
    fs::remove_all(stamp);
    if (c.stamp != "<none>") testutil::WriteFile(stamp, c.stamp);
    const std::string mismatch = CheckStereoFormatVersion(StereoPath());

    // Verify runs before Ensure because Ensure may rewrite the stamp, after which there would be
    // no mismatch left to report.
    const std::string verify_error =
        testutil::ThrownMessage([&] { VerifyStereoFormatVersion(StereoPath()); });
    if (mismatch.empty()) {
      EXPECT_EQ(verify_error, "(nothing thrown)");
    } else {
      // The expected text begins with the condition as the check macro prints it, so renaming the
      // variable in VerifyStereoFormatVersion changes this message.
      EXPECT_THAT(verify_error, HasSubstr("Check failed: mismatch.empty() Stereo folder \"" +
                                          StereoPath().string() + "\" " + mismatch +
                                          ". Rerun patch-match stereo and every step after it "
                                          "on this workspace with this build."));
    }

    const std::string ensure_error =
        testutil::ThrownMessage([&] { EnsureStereoFormatVersion(StereoPath()); });
    if (c.ensure_fails) {
      EXPECT_THAT(ensure_error,
                  HasSubstr("Check failed: !has_maps Stereo folder \"" + StereoPath().string() +
                            "\" " + mismatch + ", so its depth/normal maps cannot be resumed"));
      // Nothing changes.
      EXPECT_EQ(fs::exists(stamp) ? testutil::ReadFile(stamp) : "<none>", c.stamp);
    } else {
      EXPECT_EQ(ensure_error, "(nothing thrown)") << c.stamp;
      // Whatever stood there before, a successful call leaves exactly "1" and a line break.
      EXPECT_EQ(testutil::ReadFile(stamp), c.stamp == "1\n" ? c.stamp : "1\n");
      EXPECT_EQ(CheckStereoFormatVersion(StereoPath()), "");
      // The temporary file has been renamed, not copied, so none is left under this name.
      EXPECT_FALSE(fs::exists(StereoPath() / "format_version.tmp"));
    }
  }
  // A consistency graph counts as a map too; a missing map folder does not
  // fail.
  remove_maps();
  // One map folder is gone altogether and the others hold no maps, so the search has to step over
  // the missing one and still answer false.
  fs::remove_all(StereoPath() / "depth_maps");
  EXPECT_FALSE(StereoFolderHasMaps(StereoPath()));
  testutil::WriteFile(StereoPath() / "consistency_graphs" / "a.png.geometric.bin", "x");
  EXPECT_TRUE(StereoFolderHasMaps(StereoPath()));
  // A workspace without its stereo folder is named as such, not as an old one.
  const fs::path missing = StereoPath().parent_path() / "no_such_stereo";
  EXPECT_THAT(testutil::ThrownMessage([&] { VerifyStereoFormatVersion(missing); }),
              HasSubstr("Stereo folder \"" + missing.string() + "\" does not exist"));
}

TEST_F(WorkspaceTest, PlainFormLoadsAndRefuses) {
  testutil::LogCapture log;
  // The capital letter shows that the constructor lower-cases the default type, whereas the
  // explicit "Photometric" below is kept.
  Workspace workspace(Options("Geometric"));
  EXPECT_EQ(workspace.GetOptions().input_type, "geometric");
  EXPECT_EQ(workspace.GetDepthMapPath(1),
            StereoPath() / "depth_maps" / "sub" / "b.png.geometric.bin");
  EXPECT_EQ(workspace.GetNormalMapPath(0, "Photometric"),
            StereoPath() / "normal_maps" / "a.png.Photometric.bin");

  // Loading no names still sizes the slots, so the getter meets a null slot and fails the not-null
  // check, not the range check of at().
  workspace.Load({});
  EXPECT_TRUE(log.Contains("Loading workspace data with 2 threads..."));
  EXPECT_THAT(testutil::ThrownMessage([&] { workspace.GetBitmap(0); }),
              HasSubstr("'bitmaps_.at(image_idx)' Must be non NULL"));

  // Only the depth map of the second image goes; its bitmap and normal map are still there, yet
  // the whole image is skipped and its normal map is null as well.
  fs::remove(StereoPath() / "depth_maps" / "sub" / "b.png.geometric.bin");
  workspace.Load(kNames);
  EXPECT_TRUE(log.Contains("Ignoring image sub/b.png, because input does not exist."));
  EXPECT_EQ(workspace.GetBitmap(0)->RowMajorData().front(), FillValue(0));
  // The value 1 shows that the geometric map was read; the photometric one would give 11.
  EXPECT_EQ(workspace.GetDepthMap(0)->Get(3, 4), 1);
  EXPECT_EQ(workspace.GetNormalMap(0)->Get(3, 4, 2), -1);
  EXPECT_THAT(testutil::ThrownMessage([&] { workspace.GetDepthMap(1); }),
              HasSubstr("'depth_maps_.at(image_idx)' Must be non NULL"));
  EXPECT_THAT(testutil::ThrownMessage([&] { workspace.GetNormalMap(1); }),
              HasSubstr("'normal_maps_.at(image_idx)' Must be non NULL"));
  // An unknown name is an error, in contrast to a known image whose files are missing.
  EXPECT_THAT(testutil::ThrownMessage([&] { workspace.Load({"c.png"}); }),
              HasSubstr("Image with name `c.png` does not exist"));

  // An unreadable bitmap ends Load with the read's failure.
  testutil::WriteFile(workspace_ / "images" / "a.png", "not an image");
  // Constructed outside the checked call: the constructor must get by without opening the image,
  // so that the failure belongs to Load.
  Workspace broken(Options());
  EXPECT_THAT(testutil::ThrownMessage([&] { broken.Load(kNames); }),
              HasSubstr("Failed to read bitmap: \"" + (workspace_ / "images" / "a.png").string() +
                        "\""));
}

TEST_F(WorkspaceTest, MaxImageSizeScalesImagesAndItems) {
  struct Case {
    int max_image_size;
    size_t width, height;
  };
  // Maps stored at twice the image size are downsized to it in both forms.
  for (size_t k = 0; k < 2; ++k) WriteMaps(k, "geometric", 1, 2 * kWidth, 2 * kHeight);
  // A limit of 20 halves the image, -1 sets no limit, and 100 exceeds both sides and must not
  // enlarge it. The maps on disk are 80x60, so they need shrinking to reach any of these sizes.
  for (const Case& c : std::vector<Case>{{20, 20, 15}, {-1, 40, 30}, {100, 40, 30}}) {
    Workspace::Options options = Options();
    options.max_image_size = c.max_image_size;
    Workspace plain(options);
    plain.Load(kNames);
    auto cached = CachedWorkspace::Create(options);
    // Both forms are called through the base class, so the same expectations run against the
    // virtual getters of each.
    for (Workspace* workspace : std::vector<Workspace*>{&plain, cached.get()}) {
      const Image& image = workspace->GetModel().images[1];
      EXPECT_EQ(image.GetWidth(), c.width);
      EXPECT_EQ(image.GetHeight(), c.height);
      EXPECT_EQ(workspace->GetBitmap(1)->Width(), static_cast<int>(c.width));
      // The preloading form shrinks maps in every case, the cached one only under a limit. With a
      // limit of 100 the image keeps its size, but the maps still go from 80x60 to 40x30.
      if (c.max_image_size > 0 || workspace == &plain) {
        EXPECT_EQ(workspace->GetDepthMap(1)->GetWidth(), c.width);
        EXPECT_EQ(workspace->GetNormalMap(1)->GetHeight(), c.height);
      } else {
        // The cached form keeps maps at their stored size without a limit.
        EXPECT_EQ(workspace->GetDepthMap(1)->GetWidth(), 2 * c.width);
      }
    }
  }
}

TEST_F(WorkspaceTest, CachedFormAgreesCountsAndEvicts) {
  Workspace plain(Options());
  plain.Load(kNames);
  const size_t bitmap_bytes = kWidth * kHeight;
  const size_t depth_bytes = 4 * kWidth * kHeight;
  Workspace::Options options = Options();
  // Dividing by a power of two is exact here, so multiplying by it again gives a budget of
  // precisely 1200 bytes.
  options.cache_size = static_cast<double>(bitmap_bytes) / 1073741824.0;
  auto cached = CachedWorkspace::Create(options);
  // The budget is far below what one image needs with its maps, so this comparison also covers an
  // entry that stays although it is over budget.
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(cached->GetBitmap(k)->RowMajorData(), plain.GetBitmap(k)->RowMajorData());
    EXPECT_EQ(cached->GetDepthMap(k)->GetData(), plain.GetDepthMap(k)->GetData());
    EXPECT_EQ(cached->GetNormalMap(k)->GetData(), plain.GetNormalMap(k)->GetData());
  }

  // A budget of one bitmap: B's bitmap evicts A; a handle to A's bitmap
  // stays valid; asking for A again reads it again.
  auto fresh = CachedWorkspace::Create(options);
  const std::shared_ptr<const Bitmap> a = fresh->GetBitmap(0);
  EXPECT_EQ(fresh->CachedNumBytes(), bitmap_bytes);
  // The new entry comes in with 0 bytes, so both images fit at first. Once its bitmap is counted,
  // the total of 2400 exceeds 1200 and the first image is dropped.
  const std::shared_ptr<const Bitmap> b = fresh->GetBitmap(1);
  EXPECT_EQ(fresh->CachedNumImages(), 1u);
  EXPECT_EQ(fresh->CachedNumBytes(), bitmap_bytes);
  EXPECT_EQ(a->RowMajorData().back(), FillValue(0));
  // The old handle still keeps its bitmap alive, so the address cannot have been reused; a
  // different pointer proves a second read.
  EXPECT_NE(fresh->GetBitmap(0), a);
  EXPECT_EQ(fresh->GetBitmap(0)->RowMajorData().back(), FillValue(0));

  // Another map type replaces the cached map and its count.
  options.cache_size = 1;
  // A budget of 1 GiB rules out evictions, so the changes in the count below come from reading and
  // replacing alone.
  auto typed = CachedWorkspace::Create(options);
  const auto geometric = typed->GetDepthMap(0);
  EXPECT_EQ(typed->CachedNumBytes(), depth_bytes);
  const auto photometric = typed->GetDepthMap(0, "photometric");
  EXPECT_EQ(photometric->Get(0, 0), 11);
  // The replaced map is still readable through the handle taken before.
  EXPECT_EQ(geometric->Get(0, 0), 1);
  // The count went down by 4800 and up by 4800; forgetting the old map would show here as 9600.
  EXPECT_EQ(typed->CachedNumBytes(), depth_bytes);
  typed->GetBitmap(0);
  EXPECT_EQ(typed->CachedNumBytes(), depth_bytes + bitmap_bytes);
  // The same pointer as before shows that the map came from the cache and that adding the bitmap
  // did not disturb it.
  EXPECT_EQ(typed->GetDepthMap(0, "photometric"), photometric);

  // A failed read leaves nothing cached; the next request reads again.
  const fs::path depth_path = StereoPath() / "depth_maps" / "a.png.iter_1_geometric.bin";
  // The file does not exist yet. The photometric map has already been dropped when this read
  // fails, so the entry is left without a depth map.
  EXPECT_THAT(testutil::ThrownMessage([&] { typed->GetDepthMap(0, "iter_1_geometric"); }),
              HasSubstr("Could not open"));
  // A size of 4x3 differs from that of the other maps, so the width below shows that this file was
  // read.
  DepthMap(4, 3, -1, -1).WriteMapFile(depth_path);
  EXPECT_EQ(typed->GetDepthMap(0, "iter_1_geometric")->GetWidth(), 4u);

  // 1e-10 GiB is a fraction of a byte and is cut to 0, and a negative size counts as 0, so all
  // three reach the cache as an empty budget.
  for (const double size : {0.0, 1e-10, -1.0}) {
    options.cache_size = size;
    EXPECT_THAT(testutil::ThrownMessage([&] { CachedWorkspace::Create(options); }),
                HasSubstr("max_num_bytes > 0"));
  }
}

// Threads reading through a budget of one image: every read evicts the
// other image, so a getter that handed out a reference into an evicted
// entry would read freed memory here.
TEST_F(WorkspaceTest, ConcurrentReadersThroughOneImageBudget) {
  Workspace::Options options = Options();
  options.cache_size = static_cast<double>(kWidth * kHeight) / 1073741824.0;
  auto workspace = CachedWorkspace::Create(options);
  // Mismatches are counted across the threads and compared once after the join, hence the atomic.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Threads with neighbouring numbers want different images at the same step and so keep
        // pushing each other's entry out.
        const int k = (i + t) % 2;
        const std::shared_ptr<const Bitmap> bitmap = workspace->GetBitmap(k);
        // Every third step asks for the other type, so maps are also replaced inside an entry that
        // other threads may be using.
        const std::shared_ptr<const DepthMap> depth_map =
            workspace->GetDepthMap(k, i % 3 == 0 ? "photometric" : "geometric");
        // Let the other threads evict while this one reads.
        std::this_thread::yield();
        for (const uint8_t value : bitmap->RowMajorData()) {
          if (value != FillValue(static_cast<size_t>(k))) ++wrong;
        }
        // Either depth of this image is accepted, 1 or 11 for the first and 2 or 12 for the
        // second; a value of the other image is counted as wrong.
        const float expected = depth_map->Get(0, 0);
        if (expected != static_cast<float>(k + 1) && expected != static_cast<float>(k + 11)) {
          ++wrong;
        }
        // All pixels have to equal the first, which would expose a map that changed while it was
        // being read.
        for (const float depth : depth_map->GetData()) {
          if (depth != expected) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // A single depth map is already four times the budget, so two images with counted maps cannot
  // stay together.
  EXPECT_EQ(workspace->CachedNumImages(), 1u);
}

TEST(LRUCache, BudgetEvictionAndRecount) {
  struct Value {
    size_t bytes = 0;
    size_t NumBytes() const { return bytes; }
  };
  std::vector<int> loaded;
  // A value weighs as many bytes as its key, and each load is recorded, so hits and reloads can be
  // told apart.
  LRUCache<int, Value> cache(10, [&](const int& key) {
    loaded.push_back(key);
    return std::make_shared<Value>(Value{static_cast<size_t>(key)});
  });
  cache.Get(4);
  cache.Get(5);
  EXPECT_EQ(cache.NumBytes(), 9u);
  cache.Get(4);  // 4 is now the most recent.
  cache.Get(3);  // 12 > 10: 5 goes.
  EXPECT_FALSE(cache.Exists(5));
  EXPECT_EQ(cache.NumBytes(), 7u);
  // The handle points to the cached value itself, so this changes its size behind the cache's
  // back; the total stays at 7 until the recount.
  cache.Get(3)->bytes = 20;
  // The recount gives 7 - 3 + 20 = 24, which is above 10, so key 4 is evicted and 20 bytes remain.
  cache.UpdateNumBytes(3);  // The only entry left stays however large.
  EXPECT_EQ(cache.NumElems(), 1u);
  EXPECT_EQ(cache.NumBytes(), 20u);
  // Three loads for six requests: the repeated ones for 4 and 3 were hits, and 5 was not asked for
  // again after its eviction.
  EXPECT_THAT(loaded, ElementsAre(4, 5, 3));
  EXPECT_EQ(testutil::ThrownMessage<std::out_of_range>([&] { cache.UpdateNumBytes(9); }),
            "invalid unordered_map<K, T> key");
  cache.Pop();
  // The cache is empty by now. This call must do nothing, as subtracting once more would wrap the
  // unsigned total.
  cache.Pop();
  EXPECT_EQ(cache.NumBytes(), 0u);

  EXPECT_THAT(testutil::ThrownMessage([] { LRUCache<int, Value>(10, nullptr); }),
              HasSubstr("'load_fn_' Must be non NULL"));
  // The loader is valid here, so the failure can only come from the budget of 0.
  EXPECT_THAT(testutil::ThrownMessage([] {
                LRUCache<int, Value>(0, [](const int&) { return std::make_shared<Value>(); });
              }),
              HasSubstr("max_num_bytes > 0"));
}

}  // namespace
}  // namespace sfmkit::mvs
