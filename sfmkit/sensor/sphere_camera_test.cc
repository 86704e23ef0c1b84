/*
 * Checks the sphere geometry against hand-worked directions and the face rendering against small
 * synthetic panoramas. The pictures have colours that follow simple formulas of column and row, so
 * an expected face pixel can be computed from the direction it looks in. The fixture shares a 64 x
 * 32 sphere camera and a 9 x 9 face camera, and its scratch folder receives the written faces. The
 * later tests cover file names, repeated ids, failed writes and checks that must stop the work
 * before a file appears.
 */
#include "sfmkit/sensor/sphere_camera.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/sensor/models.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

Camera SphereCamera(int width, int height) {
  Camera camera;
  camera.camera_id = 1;
  camera.model_id = CameraModelId::kSphereCamera;
  camera.width = width;
  camera.height = height;
  camera.params = CameraModelInitializeParams(camera.model_id, 1, width, height);
  return camera;
}

// A square SIMPLE_PINHOLE face camera with a 90 degree field of view.
Camera FaceCamera(int side) {
  Camera camera;
  camera.camera_id = 0;
  camera.model_id = CameraModelId::kSimplePinhole;
  camera.width = side;
  camera.height = side;
  // Half the side divided by a focal of half the side is 1, the tangent of 45 degrees, so the view
  // spans 45 degrees to either side of the axis.
  camera.params = CameraModelInitializeParams(camera.model_id, side / 2.0, side, side);
  return camera;
}

Bitmap Panorama(int width, int height, bool rgb,
                const std::function<BitmapColor<uint8_t>(int, int)>& color) {
  Bitmap bitmap(width, height, rgb);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) bitmap.SetPixel(x, y, color(x, y));
  }
  return bitmap;
}

BitmapColor<uint8_t> Pixel(const Bitmap& bitmap, int x, int y) {
  BitmapColor<uint8_t> color;
  // A position outside the bitmap fails the test here instead of passing on a default colour
  // unnoticed.
  EXPECT_TRUE(bitmap.GetPixel(x, y, &color));
  return color;
}

using testutil::ThrownMessage;

void ExpectNear(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected) {
  EXPECT_NEAR((actual - expected).norm(), 0, 1e-12) << actual.transpose();
}

TEST(SphereCamera, TangentBasis) {
  Eigen::Vector3d t1, t2;
  double n = -1;
  SphereTangentBasis(Eigen::Vector3d(0, 0, 1), &t1, &t2, &n);
  ExpectNear(t1, Eigen::Vector3d(1, 0, 0));
  // (1, 0, 0) x (0, 0, 1) is (0, -1, 0), so at the panorama centre the second tangent points up.
  ExpectNear(t2, Eigen::Vector3d(0, -1, 0));
  EXPECT_DOUBLE_EQ(n, 1);
  // Straight up takes the axis (1, 0, 0).
  SphereTangentBasis(Eigen::Vector3d(0, -1, 0), &t1, &t2, &n);
  // The axis crossed with the bearing, (1, 0, 0) x (0, -1, 0), is (0, 0, -1); crossing that with
  // the bearing again gives (-1, 0, 0).
  ExpectNear(t1, Eigen::Vector3d(0, 0, -1));
  ExpectNear(t2, Eigen::Vector3d(-1, 0, 0));
  EXPECT_EQ(n, 0);

  // Everywhere an orthonormal frame with a horizontal first tangent.
  for (double u = -0.5; u <= 0.5; u += 0.1) {
    // The grid starts on the seam and on the pole, v = -0.25, so the fallback for vertical
    // bearings is covered as well.
    for (double v = -0.25; v <= 0.25; v += 0.05) {
      const Eigen::Vector3d b = SphereBearing(u, v);
      SphereTangentBasis(b, &t1, &t2, &n);
      EXPECT_NEAR(t1.norm(), 1, 1e-12);
      EXPECT_NEAR(t2.norm(), 1, 1e-9);
      EXPECT_NEAR(t1.dot(b), 0, 1e-12);
      EXPECT_NEAR(t2.dot(b), 0, 1e-12);
      // Below this limit the basis comes from the fixed axis, whose cross product has -bz as its y
      // part. That is tiny but can exceed 1e-12.
      if (n >= 1e-6) {
        EXPECT_NEAR(t1.y(), 0, 1e-12);
        EXPECT_NEAR(n, std::cos(2 * M_PI * v), 1e-12);
      }
    }
  }
}

TEST(SphereCamera, ObservationScales) {
  const double focal = 100;
  struct Case {
    const char* what;
    Eigen::Vector3d bearing;
    int mode;
    double scale1;
    double scale2;
  };
  // The cosine of 60 degrees is 0.5, so the pixel model gives 100 / 0.5 = 200 along the first
  // tangent. At the pole n is 0 and the floor gives 100 / 0.05 = 2000. The equator case has length
  // 5 on purpose: without normalisation its scale would come out as 20.
  const double lat = 60 * M_PI / 180;
  const std::vector<Case> cases = {
      {"equator, pixel", Eigen::Vector3d(0, 0, 5), kSpherePixelNoiseModel, focal, focal},
      {"60 degrees, pixel", Eigen::Vector3d(0, std::sin(lat), std::cos(lat)),
       kSpherePixelNoiseModel, 2 * focal, focal},
      {"pole, pixel", Eigen::Vector3d(0, 1, 0), kSpherePixelNoiseModel, 20 * focal, focal},
      {"60 degrees, angular", Eigen::Vector3d(0, std::sin(lat), std::cos(lat)),
       kSphereAngularNoiseModel, focal, focal},
      {"other mode", Eigen::Vector3d(1, 0, 0), 7, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SphereObservation obs = MakeSphereObservation(c.bearing, focal, c.mode);
    EXPECT_NEAR(obs.bearing.norm(), 1, 1e-12);
    EXPECT_NEAR(obs.scale1, c.scale1, 1e-9);
    EXPECT_NEAR(obs.scale2, c.scale2, 1e-9);
  }
  // A zero bearing is left as given.
  EXPECT_EQ(MakeSphereObservation(Eigen::Vector3d::Zero(), focal, 0).bearing,
            Eigen::Vector3d::Zero());
  const SphereObservation defaults;
  EXPECT_EQ(defaults.bearing, Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(defaults.scale1, 1);
}

TEST(SphereCamera, BearingFromImagePoint) {
  const Camera camera = SphereCamera(4000, 2000);
  const SphereObservation right =
      SphereBearingFromImagePoint(camera, Eigen::Vector2d(3000, 1000), kSpherePixelNoiseModel);
  ExpectNear(right.bearing, Eigen::Vector3d(1, 0, 0));
  // On the equator n is 1, so the pixel model adds no stretch to the focal.
  EXPECT_NEAR(right.scale1, 4000 / (2 * M_PI), 1e-9);
  // The middle of the bottom edge is 1000 rows below the centre; 1000 / 4000 is a quarter turn
  // down, hence +Y.
  const SphereObservation down =
      SphereBearingFromImagePoint(camera, Eigen::Vector2d(2000, 2000), kSphereAngularNoiseModel);
  ExpectNear(down.bearing, Eigen::Vector3d(0, 1, 0));
  EXPECT_NEAR(down.scale2, 4000 / (2 * M_PI), 1e-9);
}

TEST(SphereCamera, FaceRotations) {
  const auto rotations = SphereFaceRotations();
  ASSERT_EQ(rotations.size(), 6u);
  const std::vector<Eigen::Vector3d> directions = {
      {0, 0, 1}, {1, 0, 0}, {0, 0, -1}, {-1, 0, 0}, {0, -1, 0}, {0, 1, 0}};
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    const Eigen::Matrix3d& r = rotations.at(face);
    // Together with the determinant of 1 below, this shows a proper rotation; a determinant of -1
    // would mean a mirrored face.
    EXPECT_NEAR((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 0, 1e-12);
    EXPECT_NEAR(r.determinant(), 1, 1e-12);
    ExpectNear(r * Eigen::Vector3d(0, 0, 1), directions[face]);
  }
  // Roll turns about the viewing axis.
  ExpectNear(FaceRotationFromAngles(0, 0, 90) * Eigen::Vector3d(1, 0, 0),
             Eigen::Vector3d(0, 1, 0));
}

class SphereFacesTest : public testutil::ScratchDirTest {
 protected:
  // 64 x 32 panorama: red rises with the column, green with the row (both
  // linear, which the bicubic sampler reproduces exactly), blue is 255 on
  // the two top rows only.
  static Bitmap Ramps(bool rgb) {
    return Panorama(64, 32, rgb, [](int x, int y) {
      // The largest values, 4 * 63 = 252 and 8 * 31 = 248, still fit into 8 bits, so neither ramp
      // wraps around.
      return BitmapColor<uint8_t>{static_cast<uint8_t>(4 * x), static_cast<uint8_t>(8 * y),
                                  static_cast<uint8_t>(y < 2 ? 255 : 0)};
    });
  }

  Camera sphere_ = SphereCamera(64, 32);
  // An odd side puts the centre of pixel (4, 4) exactly on the viewing axis, which gives the tests
  // one pixel with a known direction.
  Camera face_ = FaceCamera(9);
};

TEST_F(SphereFacesTest, FacesLookWhereTheirRotationsPoint) {
  const Bitmap pano = Ramps(true);
  const auto rotations = SphereFaceRotations();

  // Face 0: the principal point sees the panorama centre (32, 16), sampled
  // at (31.5, 15.5).
  const Bitmap front = RenderPerspectiveFace(sphere_, pano, rotations.at(0), face_);
  EXPECT_EQ(front.Width(), 9);
  EXPECT_EQ(front.Height(), 9);
  EXPECT_FALSE(front.IsGrey());
  // Red is 4 * 31.5 = 126 and green 8 * 15.5 = 124.
  EXPECT_EQ(Pixel(front, 4, 4), (BitmapColor<uint8_t>{126, 124, 0}));
  // Left of the centre is further left in the panorama, above is higher up.
  EXPECT_LT(Pixel(front, 0, 4).r, Pixel(front, 8, 4).r);
  EXPECT_LT(Pixel(front, 4, 0).g, Pixel(front, 4, 8).g);

  // Face 1 looks a quarter turn right: column 48.
  const Bitmap right = RenderPerspectiveFace(sphere_, pano, rotations.at(1), face_);
  // Column 48 is sampled at 47.5, so red is 4 * 47.5 = 190; the row, and with it green, is that of
  // face 0.
  EXPECT_EQ(Pixel(right, 4, 4), (BitmapColor<uint8_t>{190, 124, 0}));

  // Face 4 looks straight up into the top rows, face 5 down into the bottom.
  const Bitmap up = RenderPerspectiveFace(sphere_, pano, rotations.at(4), face_);
  // Straight up is v = -0.25, or 16 - 0.25 * 64 = 0 in image rows, sampled at -0.5, just above the
  // first pixel centre.
  EXPECT_EQ(Pixel(up, 4, 4).b, 255);
  const Bitmap down = RenderPerspectiveFace(sphere_, pano, rotations.at(5), face_);
  EXPECT_EQ(Pixel(down, 4, 4).b, 0);
  // The lowest row holds 8 * 31 = 248.
  EXPECT_GT(Pixel(down, 4, 4).g, 240);
}

TEST_F(SphereFacesTest, BackFaceJoinsTheEdgesWithoutSeam) {
  // Red is periodic in longitude: 128 + 100 cos(longitude), brightest at the
  // seam between the last and the first column.
  const Bitmap pano = Panorama(64, 32, false, [](int x, int) {
    const double angle = 2 * M_PI * (x + 0.5) / 64;
    return BitmapColor<uint8_t>{static_cast<uint8_t>(std::lround(128 + 100 * std::cos(angle))),
                                0, 0};
  });
  const Bitmap back = RenderPerspectiveFace(sphere_, pano, SphereFaceRotations().at(2), face_);
  EXPECT_TRUE(back.IsGrey());
  // Next to the seam the cosine is almost 1, which gives 128 + 100 = 228; the tolerance allows for
  // interpolation and rounding.
  EXPECT_NEAR(Pixel(back, 4, 4).r, 228, 2);
  // Columns at equal distance from the middle see longitudes mirrored about the seam, so they must
  // agree, and brightness may only fall outwards. A sampler that did not wrap around would break
  // one of the two.
  for (int d = 1; d <= 4; ++d) {
    EXPECT_NEAR(Pixel(back, 4 - d, 4).r, Pixel(back, 4 + d, 4).r, 1) << d;
    EXPECT_LE(Pixel(back, 4 + d, 4).r, Pixel(back, 4 + d - 1, 4).r) << d;
  }
}

TEST_F(SphereFacesTest, PanoramasNotTwiceAsWideAsHighStayInside) {
  // The top face of a 64 x 20 panorama samples rows above the image.
  const Camera wide = SphereCamera(64, 20);
  Bitmap uniform(64, 20, true);
  // With one colour everywhere, a value taken from outside the image would stand out. Straight up
  // falls on row 10 - 0.25 * 64 = -6, well above the first row.
  uniform.Fill({30, 60, 90});
  const Bitmap up = RenderPerspectiveFace(wide, uniform, SphereFaceRotations().at(4), face_);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) EXPECT_EQ(Pixel(up, x, y), (BitmapColor<uint8_t>{30, 60, 90}));
  }
}

TEST_F(SphereFacesTest, WritesRequestedFacesWithTheirNames) {
  const Bitmap pano = Ramps(true);
  // Only the stem and extension of this path are used; the pixels come from the bitmap, so no such
  // file has to exist.
  const std::string pano_path = (dir_ / "images" / "pano.jpg").string();
  const std::vector<std::string> paths = RenderSphereFaces(
      sphere_, pano, pano_path, face_, dir_.string(), {3, 0, 3}, SphereFaceRotations());
  // The largest id is 3, so there are slots for 0 to 3. The repeated 3 adds nothing, and 1 and 2
  // stay empty.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], (dir_ / "pano_perspective_00000000.jpg").string());
  EXPECT_EQ(paths[1], "");
  EXPECT_EQ(paths[2], "");
  EXPECT_EQ(paths[3], (dir_ / "pano_perspective_00000003.jpg").string());
  Bitmap face;
  ASSERT_TRUE(face.Read(paths[3], true));
  EXPECT_EQ(face.Width(), 9);
  const Bitmap expected = RenderPerspectiveFace(sphere_, pano, SphereFaceRotations().at(3), face_);
  // JPEG is lossy, so the file is compared with a direct rendering only within a few grey levels.
  EXPECT_NEAR(Pixel(face, 4, 4).r, Pixel(expected, 4, 4).r, 3);
  // Only the two faces were written.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  const std::vector<std::string> single = RenderSphereFaces(
      sphere_, pano, pano_path, face_, dir_.string(), {5}, SphereFaceRotations());
  ASSERT_EQ(single.size(), 6u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(single[k], "") << k;
  EXPECT_TRUE(fs::exists(single[5]));

  // No ids means no slots at all, not a single empty path.
  EXPECT_TRUE(
      RenderSphereFaces(sphere_, pano, pano_path, face_, dir_.string(), {}, SphereFaceRotations())
          .empty());
}

TEST_F(SphereFacesTest, GreyPanoramasGiveGreyFaceFiles) {
  const std::vector<std::string> paths =
      RenderSphereFaces(sphere_, Ramps(false), (dir_ / "grey.png").string(), face_,
                        dir_.string(), {1}, SphereFaceRotations());
  ASSERT_EQ(paths.size(), 2u);
  // Opens the file itself to see the channel count that was stored, independent of how Bitmap
  // would load it.
  auto input = OIIO::ImageInput::open(paths[1]);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->spec().nchannels, 1);
}

TEST_F(SphereFacesTest, FailedWritesAreReportedAndNotReturned) {
  const std::vector<std::string> paths =
      RenderSphereFaces(sphere_, Ramps(true), "pano.jpg", face_, (dir_ / "missing").string(),
                        {0, 2}, SphereFaceRotations());
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_THAT(paths, testing::Each(""));
}

TEST_F(SphereFacesTest, ChecksComeBeforeAnyImage) {
  const Bitmap pano = Ramps(true);
  const auto run = [&](const std::vector<int>& ids) {
    return ThrownMessage([&] {
      RenderSphereFaces(sphere_, pano, "pano.jpg", face_, dir_.string(), ids,
                        SphereFaceRotations());
    });
  };
  // Face 0 is valid and comes first, yet must not be rendered: the whole list is checked before
  // any task starts.
  EXPECT_EQ(run({0, 7}), "Check failed: rotations.count(image_id) > 0 No rotation for face 7");
  EXPECT_EQ(run({-1}), "Check failed: image_id >= 0 (-1 vs. 0) ");
  // Six distinct ids, but seven entries; the size check comes first and counts the repeat.
  EXPECT_THAT(run({0, 1, 2, 3, 4, 5, 0}),
              testing::HasSubstr("image_ids.size() <= rotations.size() (7 vs. 6)"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace sfmkit
