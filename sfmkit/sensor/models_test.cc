/*
 * Exercises the camera models mostly through the functions that take a model id and a parameter
 * vector, with a few direct calls to model classes. Parameter sets from RoundTripCases are sent
 * from pixel to camera and back, and the other way round, while smaller tests pin worked values,
 * storage orders and limits. Two kinds of failure are kept apart: an unknown id throws
 * std::domain_error, whereas a point or pixel without a counterpart gives an empty optional. Tests
 * therefore assert that an optional holds a value before they read it. The ScaramuzzaTest fixture
 * supplies default parameters for its model, and no state passes from one test to another.
 */
#include "sfmkit/sensor/models.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kDegToRad = M_PI / 180.0;

// Casts without a range check, which lets the tests hand over ids that no model has.
CameraModelId Id(int id) { return static_cast<CameraModelId>(id); }

// Requires both the exception type and its exact text. An exception of another type is not caught
// here and is left to the test framework to report.
template <typename Func>
void ExpectDomainError(Func&& func) {
  try {
    func();
    ADD_FAILURE() << "expected std::domain_error";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "Camera model does not exist");
  }
}

// Both lists are indexed by id, so position and id must agree: id 4 is OPENCV with 8 parameters.
// Names, ids and counts are thus pinned together, and a renumbered model would fail here.
TEST(CameraModelTable, NamesAndIdsMapBothWays) {
  const std::vector<std::string> names = {
      "SIMPLE_PINHOLE", "PINHOLE",      "SIMPLE_RADIAL",   "RADIAL",      "OPENCV",
      "FULL_OPENCV",    "FOV",          "SPHERE_CAMERA",   "OPENCV_DRONE", "OPENCV_FRAME",
      "RADIAL_EXTENDED", "FRAME_BROWN", "FRAME_BROWN_FULL", "SCARAMUZZA"};
  const std::vector<size_t> num_params = {3, 4, 4, 5, 8, 12, 5, 3, 9, 10, 6, 8, 9, 9};
  for (int id = 0; id < 14; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(CameraModelIdToName(id), names[id]);
    EXPECT_EQ(CameraModelNameToId(names[id]), Id(id));
    EXPECT_TRUE(ExistsCameraModelWithId(id));
    EXPECT_TRUE(ExistsCameraModelWithName(names[id]));
    EXPECT_EQ(CameraModelNumParams(id), num_params[id]);
    EXPECT_EQ(CameraModelInitializeParams(Id(id), 100, 20, 10).size(), num_params[id]);
  }
  EXPECT_EQ(CameraModelNameToId("OPENCV"), CameraModelId::kOpenCV);
  // Names are case-sensitive, and an unknown name gives kInvalid (-1) instead of throwing.
  EXPECT_EQ(CameraModelNameToId("opencv"), CameraModelId::kInvalid);
  EXPECT_EQ(static_cast<int>(CameraModelNameToId("NOPE")), -1);
  EXPECT_FALSE(ExistsCameraModelWithName("opencv"));
  // The lookup of a name by id does not throw either: 14, the first id past the table, and -1 both
  // give an empty string.
  EXPECT_EQ(CameraModelIdToName(14), "");
  EXPECT_EQ(CameraModelIdToName(-1), "");
  EXPECT_FALSE(ExistsCameraModelWithId(14));
  EXPECT_FALSE(ExistsCameraModelWithId(-1));
  EXPECT_EQ(CameraModelParamsInfo(CameraModelId::kScaramuzza), "f, cx, cy, a2, a3, a4, c, d, e");
  EXPECT_EQ(CameraModelParamsInfo(CameraModelId::kFullOpenCV),
            "fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6");
}

// The parameter lists are empty, so the id has to be rejected before a parameter is read. The ids
// are the first one past the end, the invalid id and one far outside.
TEST(CameraModelTable, UnknownIdsThrow) {
  for (const int id : {14, -1, 100}) {
    SCOPED_TRACE(id);
    ExpectDomainError([&] { CameraModelNumParams(id); });
    ExpectDomainError([&] { CameraModelParamsInfo(Id(id)); });
    ExpectDomainError([&] { CameraModelVerifyParams(Id(id), {}); });
    ExpectDomainError([&] { CameraModelInitializeParams(Id(id), 1, 1, 1); });
    ExpectDomainError([&] { CameraModelHasBogusParams(Id(id), {}, 1, 1, 0, 1, 1); });
    ExpectDomainError([&] { CameraModelFocalLengthIdxs(Id(id)); });
    ExpectDomainError([&] { CameraModelImgFromCam(Id(id), {}, Eigen::Vector3d(0, 0, 1)); });
    ExpectDomainError([&] { CameraModelCamFromImg(Id(id), {}, Eigen::Vector2d(0, 0)); });
  }
}

TEST(CameraModelTable, IndexLists) {
  EXPECT_THAT(CameraModelFocalLengthIdxs(CameraModelId::kPinhole), testing::ElementsAre(0, 1));
  EXPECT_THAT(CameraModelPrincipalPointIdxs(CameraModelId::kOpenCVFrame),
              testing::ElementsAre(2, 3));
  // One focal length and the principal point take places 0 to 2, so the extra parameters start at
  // 3. In OPENCV_FRAME above, with two focal lengths, the principal point itself starts at 2.
  EXPECT_THAT(CameraModelExtraParamsIdxs(CameraModelId::kFrameBrownFull),
              testing::ElementsAre(3, 4, 5, 6, 7, 8));
  EXPECT_TRUE(CameraModelExtraParamsIdxs(CameraModelId::kSphereCamera).empty());
}

TEST(CameraModelTable, InitializeAndVerifyParams) {
  // The sphere camera stores 1 in place of the focal length of 800 passed in. The principal point
  // is half the image size, as for the other models.
  EXPECT_THAT(CameraModelInitializeParams(CameraModelId::kSphereCamera, 800, 4000, 2000),
              testing::ElementsAre(1.0, 2000, 1000));
  // Half of an odd size is kept as it is, 4001 / 2 = 2000.5, without rounding to a whole pixel.
  EXPECT_THAT(CameraModelInitializeParams(CameraModelId::kSimplePinhole, 800, 4001, 3001),
              testing::ElementsAre(800, 2000.5, 1500.5));
  // Omega starts at 0.01 rather than 0, unlike the distortion coefficients of OPENCV_DRONE below.
  EXPECT_THAT(CameraModelInitializeParams(CameraModelId::kFOV, 800, 40, 30),
              testing::ElementsAre(800, 800, 20, 15, 0.01));
  // The last three values, 1, 0, 0, mean no stretch. The two fractions are -1/3 and -1/45 written
  // out as doubles, since ElementsAre compares exactly.
  EXPECT_THAT(CameraModelInitializeParams(CameraModelId::kScaramuzza, 800, 40, 30),
              testing::ElementsAre(800, 20, 15, -0.3333333333333333, 0,
                                   -0.022222222222222223, 1, 0, 0));
  EXPECT_THAT(CameraModelInitializeParams(CameraModelId::kOpenCVDrone, 800, 40, 30),
              testing::ElementsAre(800, 800, 20, 15, 0, 0, 0, 0, 0));
  // Verification looks at the number of parameters alone: nine zeros pass although they would make
  // a useless camera.
  EXPECT_TRUE(CameraModelVerifyParams(CameraModelId::kScaramuzza, std::vector<double>(9)));
  EXPECT_FALSE(CameraModelVerifyParams(CameraModelId::kScaramuzza, std::vector<double>(8)));
}

TEST(CameraModelTable, BogusParams) {
  struct Case {
    const char* what;
    CameraModelId model;
    std::vector<double> params;
    // Bounds on the focal length divided by the larger image side. For the 4000 x 2000 image used
    // below, 400 and 40000 give exactly 0.1 and 10, and both limits are inclusive.
    double min_ratio;
    double max_ratio;
    // Largest magnitude allowed for an extra parameter, inclusive: with a limit of 1, the value -1
    // passes and -1.5 does not.
    double max_extra;
    bool bogus;
  };
  using M = CameraModelId;
  // Where a case is meant to fail for one reason, the other limits are wide enough to stay out of
  // the way. In the singular stretch, c - d * e = 1 - 0.5 * 2 = 0 while a limit of 10 admits each
  // value; the zero stretch likewise uses a limit of 1e9. The first sphere case has a ratio of 1 /
  // 4000, far below 0.1, and still passes, whereas the same numbers fail as a pinhole.
  const std::vector<Case> cases = {
      {"sphere focal never tested", M::kSphereCamera, {1.0, 2000, 1000}, 0.1, 10, 1, false},
      {"sphere focal, narrow range", M::kSphereCamera, {1.0, 2000, 1000}, 5, 6, 1, false},
      {"same values as pinhole", M::kSimplePinhole, {1.0, 2000, 1000}, 0.1, 10, 1, true},
      {"principal point on the far border", M::kSimplePinhole, {4000, 4000, 2000}, 0.1, 10, 1,
       false},
      {"principal point just outside", M::kSimplePinhole, {4000, 4000.001, 2000}, 0.1, 10, 1,
       true},
      {"principal point negative", M::kSimplePinhole, {4000, 2000, -1}, 0.1, 10, 1, true},
      {"focal ratio exactly at the limits", M::kPinhole, {400, 40000, 2000, 1000}, 0.1, 10, 1,
       false},
      {"second focal too large", M::kPinhole, {4000, 40001, 2000, 1000}, 0.1, 10, 1, true},
      {"extra parameter too large", M::kOpenCV, {4000, 4000, 2000, 1000, 0, 0, 0, -1.5}, 0.1,
       10, 1, true},
      {"extra parameter at the limit", M::kOpenCV, {4000, 4000, 2000, 1000, 0, 0, 0, -1}, 0.1,
       10, 1, false},
      {"scaramuzza defaults", M::kScaramuzza,
       {4000, 2000, 1000, -1.0 / 3, 0, -1.0 / 45, 1, 0, 0}, 0.1, 10, 1, false},
      {"scaramuzza singular stretch", M::kScaramuzza,
       {4000, 2000, 1000, -1.0 / 3, 0, -1.0 / 45, 1, 0.5, 2}, 0.1, 10, 10, true},
      {"scaramuzza zero stretch", M::kScaramuzza, {4000, 2000, 1000, 0, 0, 0, 0, 0, 0}, 0.1,
       10, 1e9, true},
      {"scaramuzza stretch far from one", M::kScaramuzza, {4000, 2000, 1000, 0, 0, 0, 2.5, 0, 0},
       0.1, 10, 1, true},
      {"scaramuzza a4 too large", M::kScaramuzza, {4000, 2000, 1000, 0, 0, 2, 1, 0, 0}, 0.1, 10,
       1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CameraModelHasBogusParams(c.model, c.params, 4000, 2000, c.min_ratio, c.max_ratio,
                                        c.max_extra),
              c.bogus)
        << c.what;
  }
}

// Moderate parameters for every model on a 4000 x 3000 image.
struct ModelCase {
  CameraModelId model;
  std::vector<double> params;
};

// Covers the models apart from the sphere camera, whose camera coordinates are not X / Z and Y / Z
// and which has tests of its own.
std::vector<ModelCase> RoundTripCases() {
  using M = CameraModelId;
  // The distortion has to stay mild enough to be inverted over the whole image. For SCARAMUZZA the
  // focal length of 2000 matters: a corner is 2500 pixels from the centre, or about 1.25 rad. A
  // much shorter focal length would push the corners past 90 degrees, where a pixel has no camera
  // point.
  return {
      {M::kSimplePinhole, {3000, 2000, 1500}},
      {M::kPinhole, {3000, 3100, 2000, 1500}},
      {M::kSimpleRadial, {3000, 2000, 1500, -0.05}},
      {M::kRadial, {3000, 2000, 1500, -0.05, 0.01}},
      {M::kOpenCV, {3000, 3000, 2000, 1500, -0.1, 0.01, 0.001, 0.001}},
      {M::kFullOpenCV,
       {3000, 3100, 2000, 1500, -0.1, 0.01, 0.001, 0.001, 0.001, 0.01, 0.001, 0.0001}},
      {M::kFOV, {3000, 3100, 2000, 1500, 0.9}},
      {M::kOpenCVDrone, {3000, 3100, 2000, 1500, -0.1, 0.01, 0.001, 0.001, 0.001}},
      {M::kOpenCVFrame, {3000, 3100, 2000, 1500, -0.1, 0.01, 0.001, 0.001, 0.001, 0.0001}},
      {M::kRadialExtended, {3000, 2000, 1500, -0.1, 0.01, 0.001}},
      {M::kFrameBrown, {3000, 2000, 1500, -0.1, 0.01, 0.001, 0.001, 0.001}},
      {M::kFrameBrownFull, {3000, 2000, 1500, -0.1, 0.01, 0.001, 0.001, 0.001, 0.0001}},
      {M::kScaramuzza, CameraModelInitializeParams(M::kScaramuzza, 2000, 4000, 3000)},
  };
}

TEST(CameraModelProjection, PixelToCameraToPixelRoundTrips) {
  for (const ModelCase& c : RoundTripCases()) {
    SCOPED_TRACE(CameraModelIdToName(c.model));
    // Eleven columns and eleven rows, from 0.5 to 3995.5 and from 0.5 to 2995.5, so the borders,
    // where distortion is strongest, are included.
    for (double x = 0.5; x < 4000; x += 399.5) {
      for (double y = 0.5; y < 3000; y += 299.5) {
        const auto cam = CameraModelCamFromImg(c.model, c.params, Eigen::Vector2d(x, y));
        ASSERT_TRUE(cam.has_value()) << x << " " << y;
        // Appends a 1, which places the camera point at depth 1. The model projects 3D points, and
        // CameraModelCamFromImg returns two coordinates.
        const auto img = CameraModelImgFromCam(c.model, c.params, cam->homogeneous());
        ASSERT_TRUE(img.has_value()) << x << " " << y;
        EXPECT_NEAR((*img - Eigen::Vector2d(x, y)).norm(), 0, 1e-6) << x << " " << y;
      }
    }
  }
}

TEST(CameraModelProjection, PointToPixelToCameraRoundTrips) {
  for (const ModelCase& c : RoundTripCases()) {
    SCOPED_TRACE(CameraModelIdToName(c.model));
    // The steps of 0.1 and 0.09 are not exact in binary, so the last value may fall just inside or
    // outside the bound. Nothing here depends on the number of steps.
    for (double u = -0.6; u <= 0.6; u += 0.1) {
      for (double v = -0.45; v <= 0.45; v += 0.09) {
        // Scaling a point along its ray must not move its pixel, so both depths have to come back
        // as the same (u, v).
        for (const double depth : {0.5, 7.0}) {
          const Eigen::Vector3d point(u * depth, v * depth, depth);
          const auto img = CameraModelImgFromCam(c.model, c.params, point);
          ASSERT_TRUE(img.has_value());
          const auto cam = CameraModelCamFromImg(c.model, c.params, *img);
          ASSERT_TRUE(cam.has_value());
          // In normalised units; at a focal length of 3000, 1e-9 corresponds to about 3e-6 pixels.
          EXPECT_NEAR((*cam - Eigen::Vector2d(u, v)).norm(), 0, 1e-9) << u << " " << v;
        }
      }
    }
  }
}

TEST(CameraModelProjection, SphereCameraRoundTrips) {
  const std::vector<double> params = {123.0, 2000, 1000};
  for (double u = -0.5; u <= 0.5; u += 0.05) {
    for (double v = -0.25; v <= 0.25; v += 0.05) {
      // Z = -3 has no influence: (u, v) comes back undivided and with its sign kept. A perspective
      // model would reject this point.
      const auto img = CameraModelImgFromCam(CameraModelId::kSphereCamera, params,
                                             Eigen::Vector3d(u, v, -3));
      ASSERT_TRUE(img.has_value());
      const auto uv = CameraModelCamFromImg(CameraModelId::kSphereCamera, params, *img);
      ASSERT_TRUE(uv.has_value());
      EXPECT_NEAR((*uv - Eigen::Vector2d(u, v)).norm(), 0, 1e-12);
    }
  }
}

// By hand, x = 1000 * 1 / 10 + 500 and y = 1000 * 2 / 10 + 400, both 600. The loop then pins the
// depth limit for the models that divide by Z.
TEST(CameraModelProjection, DepthLimits) {
  const std::vector<double> simple = {1000, 500, 400};
  const auto p = CameraModelImgFromCam(CameraModelId::kSimplePinhole, simple,
                                       Eigen::Vector3d(1, 2, 10));
  ASSERT_TRUE(p.has_value());
  EXPECT_NEAR(p->x(), 600, 1e-12);
  EXPECT_NEAR(p->y(), 600, 1e-12);
  // Z exactly at machine epsilon still projects; below it nothing does.
  for (const ModelCase& c : RoundTripCases()) {
    // This model goes by the angle from the axis and accepts rays with zero or negative Z up to
    // 110 degrees, so the depth limit does not apply to it.
    if (c.model == CameraModelId::kScaramuzza) continue;
    SCOPED_TRACE(CameraModelIdToName(c.model));
    for (const double z : {0.0, 1e-17, -1.0}) {
      EXPECT_FALSE(CameraModelImgFromCam(c.model, c.params, Eigen::Vector3d(0.1, 0.2, z)));
    }
    // X and Y are zero so that the ratios stay zero; 0.1 / kEps would be about 4.5e14.
    EXPECT_TRUE(CameraModelImgFromCam(c.model, c.params, Eigen::Vector3d(0, 0, kEps)));
  }
}

TEST(CameraModelProjection, SphereCamera) {
  // Focal lengths of 1 and 500 must give the same pixels, which shows that projection ignores the
  // first parameter. With the principal point at (2000, 1000), one unit of u or v is 4000 pixels:
  // 2000 + 0.25 * 4000 = 3000.
  for (const double f : {1.0, 500.0}) {
    const std::vector<double> params = {f, 2000, 1000};
    const auto a = CameraModelImgFromCam(CameraModelId::kSphereCamera, params,
                                         Eigen::Vector3d(0.25, 0, 1));
    const auto b = CameraModelImgFromCam(CameraModelId::kSphereCamera, params,
                                         Eigen::Vector3d(0, 0.25, 1));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, Eigen::Vector2d(3000, 1000));
    EXPECT_EQ(*b, Eigen::Vector2d(2000, 2000));
    const auto uv = CameraModelCamFromImg(CameraModelId::kSphereCamera, params,
                                          Eigen::Vector2d(3000, 1000));
    ASSERT_TRUE(uv);
    EXPECT_EQ(*uv, Eigen::Vector2d(0.25, 0));
  }
}

// One unit of u is a full turn, so a quarter turns the ray from +Z to +X, and a quarter of v turns
// it to +Y. A small tolerance is needed because the cosine of a right angle is not exactly zero in
// doubles.
TEST(CameraModelProjection, SphereBearing) {
  EXPECT_NEAR((SphereBearing(0, 0) - Eigen::Vector3d(0, 0, 1)).norm(), 0, 1e-15);
  EXPECT_NEAR((SphereBearing(0.25, 0) - Eigen::Vector3d(1, 0, 0)).norm(), 0, 1e-15);
  EXPECT_NEAR((SphereBearing(0, 0.25) - Eigen::Vector3d(0, 1, 0)).norm(), 0, 1e-15);
}

TEST(CameraModelProjection, FovWithZeroOmegaEqualsPinhole) {
  const std::vector<double> fov = {800, 900, 320, 240, 0};
  const std::vector<double> pinhole = {800, 900, 320, 240};
  for (const Eigen::Vector3d& point :
       {Eigen::Vector3d(0.3, -0.2, 1), Eigen::Vector3d(2, 1, 1.5), Eigen::Vector3d(0, 0, 3)}) {
    const auto a = CameraModelImgFromCam(CameraModelId::kFOV, fov, point);
    const auto b = CameraModelImgFromCam(CameraModelId::kPinhole, pinhole, point);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR((*a - *b).norm(), 0, 1e-12);
    // Each model inverts its own pixel, so the inverse of the zero-omega case is compared as well
    // as the projection.
    const auto ua = CameraModelCamFromImg(CameraModelId::kFOV, fov, *a);
    const auto ub = CameraModelCamFromImg(CameraModelId::kPinhole, pinhole, *b);
    ASSERT_TRUE(ua && ub);
    EXPECT_NEAR((*ua - *ub).norm(), 0, 1e-12);
  }
  // Near the centre the series branch of a non-zero omega matches the
  // closed form just outside it.
  const std::vector<double> wide = {800, 800, 0, 0, 1.2};
  const auto inside = CameraModelImgFromCam(CameraModelId::kFOV, wide,
                                            Eigen::Vector3d(0.00999, 0, 1));
  const auto outside = CameraModelImgFromCam(CameraModelId::kFOV, wide,
                                             Eigen::Vector3d(0.01001, 0, 1));
  ASSERT_TRUE(inside && outside);
  // The tangent of half of omega, 1.2 / 2, as the closed form atan(2 r tan(omega / 2)) / omega
  // needs it.
  const double t = std::tan(0.6);
  EXPECT_NEAR(outside->x() - inside->x(),
              800 * (std::atan(2 * 0.01001 * t) - std::atan(2 * 0.00999 * t)) / 1.2, 1e-6);
}

// With zero coefficients, pixel (2600, 1810) is (600 / 3000, 310 / 3100) = (0.2, 0.1). The exact
// comparison requires that undistortion leaves the point unchanged to the last bit.
TEST(CameraModelDistortion, ZeroCoefficientsArePinhole) {
  const std::vector<double> opencv = {3000, 3100, 2000, 1500, 0, 0, 0, 0};
  const auto cam = CameraModelCamFromImg(CameraModelId::kOpenCV, opencv,
                                         Eigen::Vector2d(2600, 1810));
  ASSERT_TRUE(cam);
  EXPECT_EQ(*cam, Eigen::Vector2d(600.0 / 3000, 310.0 / 3100));
  const auto img = CameraModelImgFromCam(CameraModelId::kOpenCV, opencv,
                                         Eigen::Vector3d(0.2, 0.1, 1));
  ASSERT_TRUE(img);
  EXPECT_NEAR((*img - Eigen::Vector2d(2600, 1810)).norm(), 0, 1e-9);
}

TEST(CameraModelDistortion, UnreachablePointHasNoValue) {
  // k1 = -1 maps radii to at most about 0.385.
  const std::vector<double> radial = {1, 0, 0, -1, 0};
  EXPECT_FALSE(CameraModelCamFromImg(CameraModelId::kRadial, radial, Eigen::Vector2d(3, 0)));
  EXPECT_TRUE(CameraModelCamFromImg(CameraModelId::kRadial, radial, Eigen::Vector2d(0.3, 0)));
}

TEST(CameraModelDistortion, StorageOrdersOfBrownAndDrone) {
  const double k1 = -0.08, k2 = 0.02, k3 = 0.003, p1 = 0.002, p2 = -0.001;
  const std::vector<double> brown = {2500, 1000, 800, k1, k2, k3, p1, p2};
  // The drone model stores p1 and p2 before k3, while FRAME_BROWN stores k3 first. Reordered like
  // this, and with the focal length given twice, both describe the same camera.
  const std::vector<double> drone = {2500, 2500, 1000, 800, k1, k2, p1, p2, k3};
  // Keeps FRAME_BROWN's order, so the drone model reads 0.003 as p1, 0.002 as p2 and -0.001 as k3.
  // The lists have the same length, so a count check cannot notice, yet the pixel moves by more
  // than 0.1.
  const std::vector<double> drone_copied = {2500, 2500, 1000, 800, k1, k2, k3, p1, p2};
  const Eigen::Vector3d point(0.4, -0.3, 1.2);
  const auto a = CameraModelImgFromCam(CameraModelId::kFrameBrown, brown, point);
  const auto b = CameraModelImgFromCam(CameraModelId::kOpenCVDrone, drone, point);
  const auto c = CameraModelImgFromCam(CameraModelId::kOpenCVDrone, drone_copied, point);
  ASSERT_TRUE(a && b && c);
  EXPECT_NEAR((*a - *b).norm(), 0, 1e-9);
  EXPECT_GT((*a - *c).norm(), 0.1);
}

// At (1, 0, 1) the radius is 1, so with k4 = 0.5 the result is 1 / (1 + 0.5). The value 0.5 is at
// index 9, after the focal lengths, the principal point, k1, k2, p1, p2 and k3.
TEST(CameraModelDistortion, FullOpenCVRationalTerm) {
  // With only k4 the radial factor is 1 / (1 + k4 r^2).
  const std::vector<double> params = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0.5, 0, 0};
  const auto img = CameraModelImgFromCam(CameraModelId::kFullOpenCV, params,
                                         Eigen::Vector3d(1, 0, 1));
  ASSERT_TRUE(img);
  EXPECT_NEAR(img->x(), 1 / 1.5, 1e-15);
}

// The framework builds a new fixture for each test, so changes to params_ cannot leak into the
// next one.
class ScaramuzzaTest : public testing::Test {
 protected:
  // Projects a unit ray in the X-Z plane at the given angle from +Z; above 90 degrees its Z is
  // negative.
  std::optional<Eigen::Vector2d> Project(double angle_deg) const {
    const double a = angle_deg * kDegToRad;
    return CameraModelImgFromCam(CameraModelId::kScaramuzza, params_,
                                 Eigen::Vector3d(std::sin(a), 0, std::cos(a)));
  }
  std::vector<double> params_ =
      CameraModelInitializeParams(CameraModelId::kScaramuzza, 1000, 4000, 3000);
  // Must stay at half the 4000 x 3000 size given to params_ above.
  Eigen::Vector2d pp_{2000, 1500};
};

TEST_F(ScaramuzzaTest, AxisAndAngles) {
  const auto axis = CameraModelImgFromCam(CameraModelId::kScaramuzza, params_,
                                          Eigen::Vector3d(0, 0, 5));
  ASSERT_TRUE(axis);
  // Exactly the principal point, at any positive depth. Behind the camera and at its centre there
  // is no pixel at all.
  EXPECT_EQ(*axis, pp_);
  EXPECT_FALSE(CameraModelImgFromCam(CameraModelId::kScaramuzza, params_,
                                     Eigen::Vector3d(0, 0, -5)));
  EXPECT_FALSE(CameraModelImgFromCam(CameraModelId::kScaramuzza, params_,
                                     Eigen::Vector3d(0, 0, 0)));

  const auto ten = Project(10);
  ASSERT_TRUE(ten);
  // Under the default parameters the distance in pixels is close to f times the angle in radians:
  // 1000 * 10 * pi / 180 = 174.53.
  EXPECT_NEAR((*ten - pp_).norm(), 174.53, 0.01);

  // Projection reaches further than its inverse: these rays have a pixel, but (u, v) stands for
  // the ray (u, v, 1), which cannot point sideways or backwards, so the way back is empty. The
  // limit of 110 degrees is itself accepted.
  for (const double angle : {95.0, 100.0, 105.0, 110.0}) {
    SCOPED_TRACE(angle);
    const auto img = Project(angle);
    ASSERT_TRUE(img);
    EXPECT_FALSE(CameraModelCamFromImg(CameraModelId::kScaramuzza, params_, *img));
  }
  EXPECT_FALSE(Project(111));

  const auto centre = CameraModelCamFromImg(CameraModelId::kScaramuzza, params_, pp_);
  ASSERT_TRUE(centre);
  EXPECT_EQ(*centre, Eigen::Vector2d(0, 0));

  const auto diag = Project(45);
  ASSERT_TRUE(diag);
  const auto back = CameraModelCamFromImg(CameraModelId::kScaramuzza, params_, *diag);
  ASSERT_TRUE(back);
  // At 45 degrees in the X-Z plane, X / Z is 1 and Y / Z is 0.
  EXPECT_NEAR(back->x(), 1, 1e-14);
  EXPECT_NEAR(back->y(), 0, 1e-14);
}

// Places 6, 7 and 8 hold c, d and e. The round trip has to undo the stretch, whose determinant c -
// d * e is 1.05 + 0.0002 = 1.0502 here.
TEST_F(ScaramuzzaTest, StretchAndDegenerateParameters) {
  std::vector<double> stretched = params_;
  stretched[6] = 1.05;
  stretched[7] = 0.02;
  stretched[8] = -0.01;
  const Eigen::Vector3d point(0.3, -0.4, 1);
  const auto img = CameraModelImgFromCam(CameraModelId::kScaramuzza, stretched, point);
  ASSERT_TRUE(img);
  const auto cam = CameraModelCamFromImg(CameraModelId::kScaramuzza, stretched, *img);
  ASSERT_TRUE(cam);
  EXPECT_NEAR((*cam - Eigen::Vector2d(0.3, -0.4)).norm(), 0, 1e-12);

  // The determinant is 1 - 0.5 * 2 = 0, so the stretch has no inverse. The pixel from above is
  // reused because any ordinary pixel shows this.
  std::vector<double> singular = params_;
  singular[6] = 1;
  singular[7] = 0.5;
  singular[8] = 2;
  EXPECT_FALSE(CameraModelCamFromImg(CameraModelId::kScaramuzza, singular, *img));
  std::vector<double> zero_focal = params_;
  // Going back to the camera divides by the focal length, so zero has to give an empty result.
  zero_focal[0] = 0;
  EXPECT_FALSE(CameraModelCamFromImg(CameraModelId::kScaramuzza, zero_focal, *img));
}

// The angle is passed as its sine and cosine, and the radius is in units of the focal length, so
// 0.5 rad gives about 0.5. The derivative at the root is negative for these parameters. On the
// axis, with sine 0, there is no value, so a projection has to treat that case before it asks for
// a radius.
TEST_F(ScaramuzzaTest, AngleToRadius) {
  double derivative = 0;
  const auto rho = ScaramuzzaCameraModel::AngleToRadius(params_[3], params_[4], params_[5],
                                                        std::sin(0.5), std::cos(0.5),
                                                        &derivative);
  ASSERT_TRUE(rho);
  EXPECT_NEAR(*rho, 0.5, 1e-3);
  EXPECT_LT(derivative, 0);
  EXPECT_FALSE(ScaramuzzaCameraModel::AngleToRadius(params_[3], params_[4], params_[5], 0, 1));
}

// The generic projection runs on dual numbers; its derivatives agree with
// central differences, including through the Scaramuzza root finding.
TEST(CameraModelProjection, DualNumberDerivatives) {
  using Jet = ceres::Jet<double, 3>;
  for (const ModelCase& c : RoundTripCases()) {
    SCOPED_TRACE(CameraModelIdToName(c.model));
    const Eigen::Vector3d point(0.31, -0.22, 1.3);
    // Converted without an index, so their dual parts are zero and the parameters act as
    // constants. The three places of the Jet belong to X, Y and Z.
    std::vector<Jet> params(c.params.begin(), c.params.end());
    const Jet X(point(0), 0), Y(point(1), 1), Z(point(2), 2);
    Jet x, y;
    bool ok = false;
    // The classes are called directly because the function that takes an id works on plain doubles
    // in these tests. For the models not listed, continue moves on to the next case of the outer
    // loop.
    switch (c.model) {
      case CameraModelId::kScaramuzza:
        ok = ScaramuzzaCameraModel::ImgFromCam(params.data(), X, Y, Z, &x, &y);
        break;
      case CameraModelId::kOpenCV:
        ok = OpenCVCameraModel::ImgFromCam(params.data(), X, Y, Z, &x, &y);
        break;
      case CameraModelId::kFOV:
        ok = FOVCameraModel::ImgFromCam(params.data(), X, Y, Z, &x, &y);
        break;
      case CameraModelId::kFullOpenCV:
        ok = FullOpenCVCameraModel::ImgFromCam(params.data(), X, Y, Z, &x, &y);
        break;
      default:
        continue;
    }
    ASSERT_TRUE(ok);
    for (int k = 0; k < 3; ++k) {
      const double h = 1e-6;
      Eigen::Vector3d plus = point, minus = point;
      plus(k) += h;
      minus(k) -= h;
      // Read without a check, since the point is well in front of the camera and a step of 1e-6
      // cannot take it out of reach.
      const Eigen::Vector2d numeric = (*CameraModelImgFromCam(c.model, c.params, plus) -
                                       *CameraModelImgFromCam(c.model, c.params, minus)) /
                                      (2 * h);
      // Relative for large derivatives and absolute below 1: a derivative near 2300 may differ by
      // about 0.23, which leaves room for the error of the difference quotient.
      EXPECT_NEAR(x.v(k), numeric(0), 1e-4 * std::max(1.0, std::abs(numeric(0))));
      EXPECT_NEAR(y.v(k), numeric(1), 1e-4 * std::max(1.0, std::abs(numeric(1))));
    }
  }
}

// Divides a threshold in pixels by the mean focal length: (100 + 300) / 2 = 200 gives 4 / 200 =
// 0.02. For the sphere camera the stored first parameter is used here, 4 / 2 = 2, although its
// projection ignores that value.
TEST(CameraModelProjection, ThresholdInNormalisedUnits) {
  EXPECT_DOUBLE_EQ(
      CameraModelCamFromImgThreshold(CameraModelId::kPinhole, {100, 300, 0, 0}, 4), 4.0 / 200);
  EXPECT_DOUBLE_EQ(
      CameraModelCamFromImgThreshold(CameraModelId::kSphereCamera, {2, 10, 10}, 4), 2.0);
  ExpectDomainError([] { CameraModelCamFromImgThreshold(Id(14), {}, 1); });
}

}  // namespace
}  // namespace sfmkit
