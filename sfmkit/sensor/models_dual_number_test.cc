// The generic projection of every camera model evaluated on dual numbers:
// its derivative parts against central differences of the plain projection,
// per model and per branch, and its value parts against the plain result.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/sensor/models.h"

namespace sfmkit {
namespace {

// Wide enough for the 3 point coordinates and the 12 parameters of the
// largest model.
using Jet = ceres::Jet<double, 15>;

// Runs the model with plain doubles, as the reference for the dual-number run. The model writes
// through two pointers into the vector, so the result is meaningful only when the return value is
// true.
template <typename Model>
bool Project(const std::vector<double>& params, const Eigen::Vector3d& point,
             Eigen::Vector2d* image_point) {
  return Model::ImgFromCam(params.data(), point(0), point(1), point(2), &(*image_point)(0),
                           &(*image_point)(1));
}

// Projects on dual numbers seeded with the point (components 0..2) and the
// parameters (3..); checks the values and every derivative part.
template <typename Model>
void ExpectDualProjectionMatchesDifferences(const std::vector<double>& params,
                                            const Eigen::Vector3d& point, double tolerance) {
  // The model reads the parameters through a bare pointer, so the count has to match before
  // anything is projected. A failed ASSERT leaves only this helper; the calling test goes on with
  // its next block.
  ASSERT_EQ(params.size(), Model::num_params);
  std::vector<Jet> jet_params;
  // Each parameter gets derivative 1 in its own slot, after the three slots of the point. With 12
  // parameters the last one lands in slot 14, the end of the 15-wide Jet.
  for (size_t i = 0; i < params.size(); ++i) jet_params.emplace_back(params[i], 3 + i);
  Jet x;
  Jet y;
  ASSERT_TRUE(Model::ImgFromCam(jet_params.data(), Jet(point(0), 0), Jet(point(1), 1),
                                Jet(point(2), 2), &x, &y));
  Eigen::Vector2d plain;
  ASSERT_TRUE(Project<Model>(params, point, &plain));
  // Equal to rounding: the dual quotient multiplies by the reciprocal.
  EXPECT_NEAR(x.a, plain(0), 1e-13 * std::abs(plain(0)));
  EXPECT_NEAR(y.a, plain(1), 1e-13 * std::abs(plain(1)));

  // Compares one column of the Jacobian, meaning x and y differentiated by a single input. The
  // tolerance is absolute for derivatives up to 1 and relative above: for a pinhole with f = 800
  // and z = 1.3, dx/dX is about 615, so 1e-5 allows about 6e-3.
  const auto check = [&](int component, const Eigen::Vector2d& numeric) {
    EXPECT_NEAR(x.v(component), numeric(0), tolerance * std::max(1.0, std::abs(numeric(0))))
        << "component " << component;
    EXPECT_NEAR(y.v(component), numeric(1), tolerance * std::max(1.0, std::abs(numeric(1))))
        << "component " << component;
  };
  for (int k = 0; k < 3; ++k) {
    // The step grows with the coordinate but never drops below 1e-6, so a zero coordinate still
    // moves. Pixel values near 1000 round at about 1e-13, which over a step of 2e-6 disturbs the
    // quotient by only about 5e-8, well under the tolerance of 1e-5.
    const double h = 1e-6 * std::max(1.0, std::abs(point(k)));
    Eigen::Vector3d plus = point;
    Eigen::Vector3d minus = point;
    plus(k) += h;
    minus(k) -= h;
    Eigen::Vector2d image_plus;
    Eigen::Vector2d image_minus;
    // Both neighbours have to project too. They should also fall in the same branch of the model
    // as the point itself, or the difference would mix two formulas.
    ASSERT_TRUE(Project<Model>(params, plus, &image_plus));
    ASSERT_TRUE(Project<Model>(params, minus, &image_minus));
    check(k, (image_plus - image_minus) / (2 * h));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // Same rule for parameters, which differ widely in scale: a focal length of 800 moves by 8e-4,
    // a coefficient of -0.08 by 1e-6.
    const double h = 1e-6 * std::max(1.0, std::abs(params[i]));
    std::vector<double> plus = params;
    std::vector<double> minus = params;
    plus[i] += h;
    minus[i] -= h;
    Eigen::Vector2d image_plus;
    Eigen::Vector2d image_minus;
    ASSERT_TRUE(Project<Model>(plus, point, &image_plus));
    ASSERT_TRUE(Project<Model>(minus, point, &image_minus));
    // The offset of 3 must agree with the seeding of jet_params above.
    check(static_cast<int>(3 + i), (image_plus - image_minus) / (2 * h));
  }
}

// Starts from the library's initial parameters and overrides entries 4 to 8, leaving 0 to 3 as
// initialized. The values of d and e differ in size and sign, so swapping them would change the
// result.
std::vector<double> ScaramuzzaParams() {
  std::vector<double> params =
      CameraModelInitializeParams(CameraModelId::kScaramuzza, 800, 1600, 1200);
  params[4] = 0.01;   // a3
  params[5] = -0.02;  // a4
  params[6] = 1.02;   // c
  params[7] = 0.01;   // d
  params[8] = -0.015; // e
  return params;
}

TEST(DualNumberProjection, DerivativesMatchCentralDifferencesPerModelAndBranch) {
  // No coordinate is zero and x and y differ, so terms in either one contribute. The normalized
  // point is about (0.238, -0.169), a radius of about 0.29.
  const Eigen::Vector3d point(0.31, -0.22, 1.3);
  const double tol = 1e-5;
  {
    SCOPED_TRACE("SIMPLE_PINHOLE");
    ExpectDualProjectionMatchesDifferences<SimplePinholeCameraModel>({800, 640, 480}, point, tol);
  }
  {
    SCOPED_TRACE("PINHOLE");
    ExpectDualProjectionMatchesDifferences<PinholeCameraModel>({800, 820, 640, 480}, point, tol);
  }
  {
    SCOPED_TRACE("SIMPLE_RADIAL");
    ExpectDualProjectionMatchesDifferences<SimpleRadialCameraModel>({800, 640, 480, -0.08},
                                                                    point, tol);
  }
  {
    SCOPED_TRACE("RADIAL");
    ExpectDualProjectionMatchesDifferences<RadialCameraModel>({800, 640, 480, -0.08, 0.02},
                                                              point, tol);
  }
  {
    SCOPED_TRACE("OPENCV");
    ExpectDualProjectionMatchesDifferences<OpenCVCameraModel>(
        {800, 820, 640, 480, -0.08, 0.02, 0.003, -0.002}, point, tol);
  }
  {
    SCOPED_TRACE("FULL_OPENCV");
    // Twelve parameters, which together with the point use every slot of Jet.
    ExpectDualProjectionMatchesDifferences<FullOpenCVCameraModel>(
        {800, 820, 640, 480, -0.08, 0.02, 0.003, -0.002, 0.01, 0.05, -0.02, 0.01}, point, tol);
  }
  {
    SCOPED_TRACE("OPENCV_DRONE");
    ExpectDualProjectionMatchesDifferences<OpenCVDroneCameraModel>(
        {800, 820, 640, 480, -0.08, 0.02, 0.003, -0.002, 0.01}, point, tol);
  }
  {
    SCOPED_TRACE("OPENCV_FRAME");
    ExpectDualProjectionMatchesDifferences<OpenCVFrameCameraModel>(
        {800, 820, 640, 480, -0.08, 0.02, 0.003, -0.002, 0.01, -0.004}, point, tol);
  }
  {
    SCOPED_TRACE("RADIAL_EXTENDED");
    ExpectDualProjectionMatchesDifferences<RadialExtendedCameraModel>(
        {800, 640, 480, -0.08, 0.02, 0.01}, point, tol);
  }
  {
    SCOPED_TRACE("FRAME_BROWN");
    ExpectDualProjectionMatchesDifferences<FrameBrownCameraModel>(
        {800, 640, 480, -0.08, 0.02, 0.01, 0.003, -0.002}, point, tol);
  }
  {
    SCOPED_TRACE("FRAME_BROWN_FULL");
    ExpectDualProjectionMatchesDifferences<FrameBrownFullCameraModel>(
        {800, 640, 480, -0.08, 0.02, 0.01, 0.003, -0.002, -0.004}, point, tol);
  }
  // FOV: the three forms of the distortion factor.
  {
    SCOPED_TRACE("FOV, small omega series");
    ExpectDualProjectionMatchesDifferences<FOVCameraModel>({800, 820, 640, 480, 0.005}, point,
                                                           tol);
  }
  {
    SCOPED_TRACE("FOV, small radius series");
    // Omega is large here, but the normalized radius is only about 0.0033, so the radius alone
    // selects the series.
    ExpectDualProjectionMatchesDifferences<FOVCameraModel>(
        {800, 820, 640, 480, 0.9}, Eigen::Vector3d(0.003, -0.002, 1.1), tol);
  }
  {
    SCOPED_TRACE("FOV, closed form");
    // The same omega as before with the radius back at about 0.29, so neither quantity is small.
    ExpectDualProjectionMatchesDifferences<FOVCameraModel>({800, 820, 640, 480, 0.9}, point,
                                                           tol);
  }
  // SCARAMUZZA: off the axis (one Newton step carries the root's
  // derivatives), beside and behind the image plane, and next to the axis.
  {
    SCOPED_TRACE("SCARAMUZZA, off axis");
    ExpectDualProjectionMatchesDifferences<ScaramuzzaCameraModel>(ScaramuzzaParams(), point,
                                                                  tol);
  }
  {
    SCOPED_TRACE("SCARAMUZZA, 100 degrees off axis");
    // The cosine is about -0.17, so the point has negative depth and must still project. The y of
    // 0.1 keeps both image coordinates in play.
    const double angle = 100 * M_PI / 180;
    ExpectDualProjectionMatchesDifferences<ScaramuzzaCameraModel>(
        ScaramuzzaParams(), Eigen::Vector3d(std::sin(angle), 0.1, std::cos(angle)), tol);
  }
}

TEST(DualNumberProjection, ScaramuzzaOnTheAxisUsesThePerspectiveForm) {
  const std::vector<double> params = ScaramuzzaParams();
  std::vector<Jet> jet_params;
  for (size_t i = 0; i < params.size(); ++i) jet_params.emplace_back(params[i], 3 + i);
  Jet x;
  Jet y;
  // The radius is exactly zero here, where differentiating a square root would divide by zero. The
  // expectations below therefore need a form that avoids it.
  ASSERT_TRUE(ScaramuzzaCameraModel::ImgFromCam(jet_params.data(), Jet(0.0, 0), Jet(0.0, 1),
                                                Jet(2.0, 2), &x, &y));
  EXPECT_EQ(x.a, params[1]);
  EXPECT_EQ(y.a, params[2]);
  // u' = f x / z: d/dx = f / z, stretched by (c, e) into x and y.
  EXPECT_DOUBLE_EQ(x.v(0), params[6] * params[0] / 2);
  // With f = 800 and z = 2, the x row gives 1.02 * 400 = 408 and this one -0.015 * 400 = -6.
  EXPECT_DOUBLE_EQ(y.v(0), params[8] * params[0] / 2);
  EXPECT_DOUBLE_EQ(y.v(1), params[0] / 2);
  EXPECT_EQ(x.v(3 + 1), 1.0);  // cx
  EXPECT_EQ(y.v(3 + 2), 1.0);  // cy
}

// Points the models cannot project: false, and the outputs stay untouched.
TEST(DualNumberProjection, FailuresWriteNothing) {
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  // The model argument is passed only so that its type can be deduced. The result is true only if
  // the projection returned false and both outputs kept their values and derivatives.
  const auto fails = [](auto model, const std::vector<double>& params,
                        const Eigen::Vector3d& point) {
    using Model = decltype(model);
    std::vector<Jet> jet_params(params.begin(), params.end());
    // Sentinels with distinct values and distinct derivative slots, so that a write to either part
    // shows.
    Jet x(-7.0, 0);
    Jet y(-9.0, 1);
    const bool ok = Model::ImgFromCam(jet_params.data(), Jet(point(0)), Jet(point(1)),
                                      Jet(point(2)), &x, &y);
    // Comparing Jets with == looks at the value part only, hence the separate comparison of v.
    return !ok && x == Jet(-7.0, 0) && y == Jet(-9.0, 1) && x.v == Jet(-7.0, 0).v &&
           y.v == Jet(-9.0, 1).v;
  };
  const std::vector<double> pinhole{800, 640, 480};
  const std::vector<double> radial{800, 640, 480, -0.08, 0.02};
  const std::vector<double> fov{800, 820, 640, 480, 0.9};
  // Zero, negative, and two positive depths below 2^-52, the second being half of it.
  for (const double depth : {0.0, -1.0, 1e-17, 0.5 * kEps}) {
    const Eigen::Vector3d point(0.1, 0.2, depth);
    EXPECT_TRUE(fails(SimplePinholeCameraModel{}, pinhole, point)) << depth;
    EXPECT_TRUE(fails(RadialCameraModel{}, radial, point)) << depth;
    EXPECT_TRUE(fails(FOVCameraModel{}, fov, point)) << depth;
  }
  // A depth of exactly 2^-52 projects.
  EXPECT_FALSE(fails(SimplePinholeCameraModel{}, pinhole, Eigen::Vector3d(0, 0, kEps)));
  EXPECT_FALSE(fails(RadialCameraModel{}, radial, Eigen::Vector3d(0, 0, kEps)));

  const std::vector<double> scaramuzza = ScaramuzzaParams();
  const double angle = 115 * M_PI / 180;
  EXPECT_TRUE(fails(ScaramuzzaCameraModel{}, scaramuzza, Eigen::Vector3d(0, 0, 0)));
  EXPECT_TRUE(fails(ScaramuzzaCameraModel{}, scaramuzza, Eigen::Vector3d(0, 0, -1)));
  // At 115 degrees off the axis the projection fails, although the derivative test projects a
  // point at about 100 degrees with the same parameters.
  EXPECT_TRUE(fails(ScaramuzzaCameraModel{}, scaramuzza,
                    Eigen::Vector3d(std::sin(angle), 0, std::cos(angle))));
  // Depth zero, 90 degrees off the axis: rejected by the perspective models above, accepted here.
  EXPECT_FALSE(fails(ScaramuzzaCameraModel{}, scaramuzza, Eigen::Vector3d(1, 0, 0)));
}

// The sphere camera's image step: W = max(2 cx, 2 cy) taken whole with its
// derivative part (cx on a tie), f never read.
TEST(DualNumberProjection, SphereImageStep) {
  using Jet3 = ceres::Jet<double, 3>;
  struct Case {
    double f, cx, cy, u, v;
    Eigen::Vector2d expected;
    // Rows x and y; columns f, cx, cy.
    Eigen::Matrix<double, 2, 3> jacobian;
  };
  // Arguments fill the matrix row by row: the first three are the derivatives of x, the last three
  // those of y.
  const auto rows = [](double a, double b, double c, double d, double e, double f) {
    Eigen::Matrix<double, 2, 3> m;
    m << a, b, c, d, e, f;
    return m;
  };
  // First case: W = 2000 comes from cx, so x = 2000 * 0.25 + 1000 = 1500 and y = 2000 * -0.1 + 500
  // = 300. As W moves with cx, dx/dcx is 1.5 and dy/dcx is -0.2. In the second case W comes from
  // cy and the extra terms move to that column.
  const std::vector<Case> cases = {
      {500, 1000, 500, 0.25, -0.1, {1500, 300}, rows(0, 1 + 2 * 0.25, 0, 0, 2 * -0.1, 1)},
      {500, 500, 1000, 0.25, -0.1, {1000, 800}, rows(0, 1, 2 * 0.25, 0, 0, 1 + 2 * -0.1)},
      {500, 700, 700, 0.1, 0.2, {700 + 1400 * 0.1, 700 + 1400 * 0.2},
       rows(0, 1 + 2 * 0.1, 0, 0, 2 * 0.2, 1)},
  };
  for (const Case& c : cases) {
    const Jet3 params[3] = {Jet3(c.f, 0), Jet3(c.cx, 1), Jet3(c.cy, 2)};
    Jet3 x;
    Jet3 y;
    // The point carries no derivatives, so only the parameters contribute. The third coordinate is
    // -3, yet the call must succeed, and the expected pixels do not depend on it.
    ASSERT_TRUE(SphereCameraModel::ImgFromCam(params, Jet3(c.u), Jet3(c.v), Jet3(-3.0), &x, &y));
    EXPECT_DOUBLE_EQ(x.a, c.expected(0));
    EXPECT_DOUBLE_EQ(y.a, c.expected(1));
    for (int k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(x.v(k), c.jacobian(0, k)) << c.cx << " " << c.cy << " " << k;
      EXPECT_DOUBLE_EQ(y.v(k), c.jacobian(1, k)) << c.cx << " " << c.cy << " " << k;
    }
  }
}

}  // namespace
}  // namespace sfmkit
