// The camera models' projections with hand-derived derivatives, checked
// against the generic projection (values, and its dual parts on ceres::Jet)
// and against central differences of the values they compute.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "sfmkit/sensor/models.h"

namespace sfmkit {
namespace {

// About 2.2e-16, the smallest depth these tests expect a model with perspective division to
// accept; the rejected depth 1e-17 lies below it.
constexpr double kEps = std::numeric_limits<double>::epsilon();
// Compared exactly, so a place that still holds this value counts as never written. A projection
// that really produced it would be misread as having left the place alone.
constexpr double kSentinel = -12345.678;
constexpr double kDegToRad = M_PI / 180.0;

// What one call wrote; every place starts as kSentinel.
struct Output {
  bool ok = false;
  double x = kSentinel;
  double y = kSentinel;
  // Row-major, 2 x num_params: the derivatives of x by each parameter come first, then those of y.
  // Empty until Project sizes it.
  std::vector<double> jacobian_params;
  // Row-major, 2 x 3, again x before y. It has no initialiser, so Project must fill it before the
  // call.
  std::array<double, 6> jacobian_point;
};

// Passes null for a Jacobian that is not wanted but still returns its sentinel-filled buffer, so
// the caller can compare both buffers whatever was asked for. The model gets a bare pointer to
// params, so their number must already be right.
template <typename Model>
Output Project(const std::vector<double>& params, const Eigen::Vector3d& point, bool want_params,
               bool want_point) {
  Output out;
  out.jacobian_params.assign(Model::num_params * 2, kSentinel);
  out.jacobian_point.fill(kSentinel);
  out.ok = Model::ImgFromCamWithJacobian(params.data(), point(0), point(1), point(2), &out.x,
                                         &out.y, want_params ? out.jacobian_params.data() : nullptr,
                                         want_point ? out.jacobian_point.data() : nullptr);
  return out;
}

// Checks the rule for failed projections: neither the pixel nor a Jacobian may be partly written.
bool AllSentinel(const Output& out) {
  auto is_sentinel = [](double value) { return value == kSentinel; };
  return out.x == kSentinel && out.y == kSentinel &&
         std::all_of(out.jacobian_params.begin(), out.jacobian_params.end(), is_sentinel) &&
         std::all_of(out.jacobian_point.begin(), out.jacobian_point.end(), is_sentinel);
}

// Acts as an absolute tolerance for values below 1 and as a relative one above: with 1e-12, an
// expected 0.001 or 0 allows 1e-12 and an expected 2500 allows 2.5e-9. Without the lower bound an
// expected 0 would demand exact equality.
double RelativeTolerance(double tolerance, double expected) {
  return tolerance * std::max(1.0, std::abs(expected));
}

struct Case {
  std::string what;
  // Points to an instance of Check, which fixes the model type, so that cases of different models
  // fit in one vector.
  void (*check)(const Case&);
  std::vector<double> params;
  Eigen::Vector3d point;
  // The return value expected from the generic projection and from all four calls with
  // derivatives.
  bool projects;
  // Whether the derivatives are compared (off for points where a small step
  // leaves the projection's domain).
  bool derivatives = true;
  // Relative agreement of the values and of the derivatives with the
  // generic projection on dual numbers.
  double value_tolerance = 1e-12;
  double jet_tolerance = 1e-10;
  // Central-difference step of the point coordinates, relative.
  double point_step = 1e-6;
};

// Runs one case in stages: return values, pixel values, the Jacobians against each other, against
// dual numbers, and against central differences. A case that does not project stops after the
// first stage, and one without derivatives stops before the dual numbers.
template <typename Model>
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  constexpr size_t n = Model::num_params;
  // The models read parameters through a pointer without a length, so a short list would be read
  // past its end. The assertion returns from this case alone; the loop over the cases goes on.
  ASSERT_EQ(c.params.size(), n);
  const Eigen::Vector3d& p = c.point;

  double generic_x = 0;
  double generic_y = 0;
  const bool generic_ok =
      Model::ImgFromCam(c.params.data(), p(0), p(1), p(2), &generic_x, &generic_y);
  // The four combinations of requested outputs. Asking for fewer derivatives must change neither
  // the return value nor the pixel.
  const Output both = Project<Model>(c.params, p, true, true);
  const Output params_only = Project<Model>(c.params, p, true, false);
  const Output point_only = Project<Model>(c.params, p, false, true);
  const Output neither = Project<Model>(c.params, p, false, false);
  EXPECT_EQ(both.ok, generic_ok);
  EXPECT_EQ(both.ok, c.projects);
  for (const Output* out : {&params_only, &point_only, &neither}) EXPECT_EQ(out->ok, both.ok);
  // A failed projection must leave its outputs as they were, and there is then nothing more to
  // compare.
  if (!both.ok) {
    for (const Output* out : {&both, &params_only, &point_only, &neither}) {
      EXPECT_TRUE(AllSentinel(*out));
    }
    return;
  }

  // For SIMPLE_PINHOLE at (0.31, -0.22, 1.3), x is 3000 * 0.31 / 1.3 + 2000, about 2715.4, so the
  // default tolerance allows about 2.7e-9 pixels.
  EXPECT_NEAR(both.x, generic_x, RelativeTolerance(c.value_tolerance, generic_x));
  EXPECT_NEAR(both.y, generic_y, RelativeTolerance(c.value_tolerance, generic_y));
  // A derivative that is zero has to be stored as zero; skipping it would leave the sentinel
  // behind.
  EXPECT_EQ(std::count(both.jacobian_params.begin(), both.jacobian_params.end(), kSentinel), 0);
  EXPECT_EQ(std::count(both.jacobian_point.begin(), both.jacobian_point.end(), kSentinel), 0);

  // One output alone: the same numbers, and the other place untouched.
  for (const Output* out : {&params_only, &point_only, &neither}) {
    // Exact equality on purpose: the pixel must not depend on which derivatives are computed
    // beside it.
    EXPECT_EQ(out->x, both.x);
    EXPECT_EQ(out->y, both.y);
  }
  EXPECT_EQ(params_only.jacobian_params, both.jacobian_params);
  EXPECT_EQ(point_only.jacobian_point, both.jacobian_point);
  // Serves as a reference with sentinel-filled Jacobians of the right sizes, since both pointers
  // are null in this call. The pixel is written, so it is set back afterwards.
  Output untouched = Project<Model>(c.params, p, false, false);
  untouched.x = untouched.y = kSentinel;
  EXPECT_EQ(params_only.jacobian_point, untouched.jacobian_point);
  EXPECT_EQ(point_only.jacobian_params, untouched.jacobian_params);
  EXPECT_EQ(neither.jacobian_params, untouched.jacobian_params);
  EXPECT_EQ(neither.jacobian_point, untouched.jacobian_point);

  // At depth kEps, for example, the step of 1e-6 would make Z negative and the shifted projection
  // would fail.
  if (!c.derivatives) return;

  // Dual parts of the generic projection: parameters first, then the point.
  using Jet = ceres::Jet<double, 15>;
  // FULL_OPENCV needs all 15 places, 12 parameters and 3 coordinates. In smaller models the places
  // after n + 2 stay unused. A model with more than 12 parameters needs a larger Jet here.
  static_assert(n + 3 <= 15);
  std::vector<Jet> jet_params(n);
  // The second argument puts a 1 in that dual part, so after the projection v(i) is the derivative
  // by parameter i and v(n + k) the one by coordinate k.
  for (size_t i = 0; i < n; ++i) jet_params[i] = Jet(c.params[i], static_cast<int>(i));
  Jet jet_x;
  Jet jet_y;
  ASSERT_TRUE(Model::ImgFromCam(jet_params.data(), Jet(p(0), static_cast<int>(n)),
                                Jet(p(1), static_cast<int>(n + 1)),
                                Jet(p(2), static_cast<int>(n + 2)), &jet_x, &jet_y));
  for (int row = 0; row < 2; ++row) {
    const Jet& jet = row == 0 ? jet_x : jet_y;
    for (size_t i = 0; i < n; ++i) {
      // Entry (row, i) is at row * n + i: with n = 3, the derivative of y by the second parameter
      // is at index 4.
      EXPECT_NEAR(both.jacobian_params[row * n + i], jet.v(i),
                  RelativeTolerance(c.jet_tolerance, jet.v(i)))
          << "row " << row << " parameter " << i;
    }
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(both.jacobian_point[row * 3 + k], jet.v(n + k),
                  RelativeTolerance(c.jet_tolerance, jet.v(n + k)))
          << "row " << row << " coordinate " << k;
    }
  }

  // Central differences of the values this projection computes.
  const auto difference =
      [&](const std::vector<double>& plus_params, const std::vector<double>& minus_params,
          const Eigen::Vector3d& plus_point, const Eigen::Vector3d& minus_point, double h) {
        const Output plus = Project<Model>(plus_params, plus_point, false, false);
        const Output minus = Project<Model>(minus_params, minus_point, false, false);
        // An EXPECT, because an ASSERT would need a function that returns void. If one side fails,
        // its sentinels enter the quotient and the comparison that follows is meaningless.
        EXPECT_TRUE(plus.ok && minus.ok);
        return Eigen::Vector2d((plus.x - minus.x) / (2 * h), (plus.y - minus.y) / (2 * h));
      };
  for (size_t i = 0; i < n; ++i) {
    // The step grows with the parameter, 3e-3 for a focal length of 3000 and 1e-6 for a
    // coefficient of -0.05, so that it is not lost in the rounding of a large value.
    const double h = 1e-6 * std::max(1.0, std::abs(c.params[i]));
    std::vector<double> plus = c.params;
    std::vector<double> minus = c.params;
    plus[i] += h;
    minus[i] -= h;
    const Eigen::Vector2d numeric = difference(plus, minus, p, p, h);
    for (int row = 0; row < 2; ++row) {
      // Much looser than the comparison with dual numbers, because a difference quotient carries
      // truncation and rounding errors of its own.
      EXPECT_NEAR(both.jacobian_params[row * n + i], numeric(row),
                  RelativeTolerance(1e-6, numeric(row)))
          << "row " << row << " parameter " << i;
    }
  }
  for (int k = 0; k < 3; ++k) {
    // With a point_step of 1e-10 and Z = 2, this gives 2e-10 for Z and 1e-10 for the two
    // coordinates that are zero.
    const double h = c.point_step * std::max(1.0, std::abs(p(k)));
    Eigen::Vector3d plus = p;
    Eigen::Vector3d minus = p;
    plus(k) += h;
    minus(k) -= h;
    const Eigen::Vector2d numeric = difference(c.params, c.params, plus, minus, h);
    for (int row = 0; row < 2; ++row) {
      EXPECT_NEAR(both.jacobian_point[row * 3 + k], numeric(row),
                  RelativeTolerance(1e-6, numeric(row)))
          << "row " << row << " coordinate " << k;
    }
  }
}

// One moderate, fully distorted parameter set per model with perspective
// division (all non-zero, so that every term takes part).
struct PerspectiveModel {
  const char* name;
  void (*check)(const Case&);
  std::vector<double> params;
};

// The order matters: the test of axis points picks its parameters from this list by position.
// Values follow each model's own storage order, so the same 0.004 comes last in OPENCV_DRONE but
// sixth in FRAME_BROWN.
std::vector<PerspectiveModel> PerspectiveModels() {
  return {
      {"SIMPLE_PINHOLE", &Check<SimplePinholeCameraModel>, {3000, 2000, 1500}},
      {"PINHOLE", &Check<PinholeCameraModel>, {3000, 3100, 2000, 1500}},
      {"SIMPLE_RADIAL", &Check<SimpleRadialCameraModel>, {3000, 2000, 1500, -0.05}},
      {"RADIAL", &Check<RadialCameraModel>, {3000, 2000, 1500, -0.05, 0.01}},
      {"OPENCV", &Check<OpenCVCameraModel>, {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003}},
      {"FULL_OPENCV",
       &Check<FullOpenCVCameraModel>,
       {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003, 0.004, 0.05, -0.02, 0.003}},
      {"FOV", &Check<FOVCameraModel>, {3000, 3100, 2000, 1500, 0.9}},
      {"OPENCV_DRONE",
       &Check<OpenCVDroneCameraModel>,
       {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003, 0.004}},
      {"OPENCV_FRAME",
       &Check<OpenCVFrameCameraModel>,
       {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003, 0.004, -0.0005}},
      {"RADIAL_EXTENDED", &Check<RadialExtendedCameraModel>, {3000, 2000, 1500, -0.1, 0.01, 0.004}},
      {"FRAME_BROWN",
       &Check<FrameBrownCameraModel>,
       {3000, 2000, 1500, -0.1, 0.01, 0.004, 0.002, -0.003}},
      {"FRAME_BROWN_FULL",
       &Check<FrameBrownFullCameraModel>,
       {3000, 2000, 1500, -0.1, 0.01, 0.004, 0.002, -0.003, -0.0005}},
  };
}

// Fills the order f, cx, cy, a2, a3, a4, c, d, e with a focal length of 1000. The 0.02 keeps a3
// from being zero, as it is in the default parameters, so its derivative is tested with the term
// in use.
std::vector<double> ScaramuzzaParams(double c, double d, double e, double cx = 2000,
                                     double cy = 1500) {
  return {1000, cx, cy, -1.0 / 3, 0.02, -1.0 / 45, c, d, e};
}

// Returns a unit vector whose angle is measured from +Z. Above 90 degrees Z is negative: 100
// degrees at azimuth 0 gives about (0.985, 0, -0.174). At 180 degrees the sine is not exactly zero
// in doubles, so that ray is close to the axis but not on it.
Eigen::Vector3d RayAtAngle(double degrees, double azimuth_degrees = 30) {
  const double a = degrees * kDegToRad;
  const double b = azimuth_degrees * kDegToRad;
  return Eigen::Vector3d(std::sin(a) * std::cos(b), std::sin(a) * std::sin(b), std::cos(a));
}

// Collects general positions first, then the places where a formula changes or stops being
// defined: the axis, the depth limit, the two FOV limits and the largest SCARAMUZZA angle.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const PerspectiveModel& m : PerspectiveModels()) {
    const std::string name = m.name;
    cases.push_back({name + " off the axis", m.check, m.params, {0.31, -0.22, 1.3}, true});
    cases.push_back({name + " wide off the axis", m.check, m.params, {-0.8, 0.5, 1.1}, true});
    // The radius is zero here, where a formula that divides by it would give 0 / 0.
    cases.push_back({name + " on the axis", m.check, m.params, {0, 0, 2}, true});
    cases.push_back(
        {name + " at the depth threshold", m.check, m.params, {0, 0, kEps}, true, false});
    // A depth below kEps, a division by zero, and a point behind the camera.
    for (const double depth : {1e-17, 0.0, -1.0}) {
      cases.push_back({name + " at depth " + std::to_string(depth),
                       m.check,
                       m.params,
                       {0.1, 0.2, depth},
                       false});
    }
  }

  const auto fov = &Check<FOVCameraModel>;
  const auto fov_params = [](double omega) {
    return std::vector<double>{3000, 3100, 2000, 1500, omega};
  };
  // About 0.00995 and 0.01005, whose squares lie on either side of 1e-4. They serve both as omega
  // and, with Z = 1, as the radius.
  const double small = std::sqrt(0.99e-4);
  const double large = std::sqrt(1.01e-4);
  cases.push_back({"FOV omega 0", fov, fov_params(0), {0.31, -0.22, 1.3}, true});
  cases.push_back(
      {"FOV omega^2 just below 1e-4", fov, fov_params(small), {0.31, -0.22, 1.3}, true});
  cases.push_back(
      {"FOV omega^2 just above 1e-4", fov, fov_params(large), {0.31, -0.22, 1.3}, true});
  // Here r^2 is 0.003^2 + 0.004^2 = 2.5e-5, below 1e-4 while omega^2 is above it, so the two
  // limits are passed in opposite directions.
  cases.push_back({"FOV omega^2 just above 1e-4, near the centre",
                   fov,
                   fov_params(large),
                   {0.003, 0.004, 1},
                   true});
  cases.push_back({"FOV r^2 just below 1e-4", fov, fov_params(0.9), {small, 0, 1}, true});
  cases.push_back({"FOV r^2 just above 1e-4", fov, fov_params(0.9), {0, large, 1}, true});
  // After division by Z, r^2 is about 2.9e-5, and both coordinates are non-zero, so the mixed
  // derivatives are tested near the centre too.
  cases.push_back(
      {"FOV near the centre, off both axes", fov, fov_params(1.4), {0.004, -0.007, 1.5}, true});

  // SCARAMUZZA: the root is used as found, so values and dual parts agree
  // with the generic projection (which polishes it) to the root tolerance.
  const auto scaramuzza = [&](const std::string& what, std::vector<double> params,
                              Eigen::Vector3d point, bool projects, double point_step = 1e-6) {
    // The members not listed keep their defaults, so derivatives stay on for the SCARAMUZZA cases
    // that project.
    Case c{"SCARAMUZZA " + what, &Check<ScaramuzzaCameraModel>, std::move(params), point, projects};
    c.value_tolerance = 1e-9;
    c.jet_tolerance = 1e-8;
    c.point_step = point_step;
    cases.push_back(c);
  };
  const std::vector<double> stretched = ScaramuzzaParams(1.05, 0.02, -0.01);
  // On the axis the pinhole limit holds within 1e-8 of the axis only: small
  // steps keep the differences there, and a zero principal point keeps the
  // values small enough for them.
  scaramuzza("on the axis", ScaramuzzaParams(1.05, 0.02, -0.01, 0, 0), {0, 0, 2}, true, 1e-10);
  // At 5e-9 from the axis, the point and its shifted neighbours stay within the 1e-8 where the
  // limit holds.
  scaramuzza("just off the axis", ScaramuzzaParams(1.05, 0.02, -0.01, 0, 0), {3e-9, -4e-9, 1}, true,
             1e-10);
  scaramuzza("off the axis", stretched, {0.3, -0.4, 1}, true);
  scaramuzza("at 60 degrees", stretched, RayAtAngle(60), true);
  // Z is negative at these angles, which the perspective models reject. Both 109 and the 111 below
  // keep far enough from 110 degrees that a step cannot cross it.
  for (const double angle : {95.0, 100.0, 109.0}) {
    scaramuzza("behind the image plane at " + std::to_string(angle) + " degrees", stretched,
               RayAtAngle(angle), true);
  }
  for (const double angle : {111.0, 150.0, 180.0}) {
    scaramuzza("beyond 110 degrees at " + std::to_string(angle), stretched, RayAtAngle(angle),
               false);
  }
  scaramuzza("on the axis behind the camera", stretched, {0, 0, -1}, false);
  scaramuzza("at the camera centre", stretched, {0, 0, 0}, false);
  return cases;
}

TEST(ImgFromCamWithJacobian, MatchesGenericProjectionAndCentralDifferences) {
  for (const Case& c : Cases()) c.check(c);
}

// By hand: x = 500 * 0.3 / 2 + 320 = 395 and y = 500 * -0.2 / 2 + 240 = 190. The derivatives by X
// and Y are f / Z = 250; those by Z are -f X / Z^2 = -37.5 and -f Y / Z^2 = 25.
TEST(ImgFromCamWithJacobian, SimplePinholeWorkedExample) {
  const std::vector<double> params = {500, 320, 240};
  const Output out = Project<SimplePinholeCameraModel>(params, {0.3, -0.2, 2}, true, true);
  ASSERT_TRUE(out.ok);
  EXPECT_DOUBLE_EQ(out.x, 395);
  EXPECT_DOUBLE_EQ(out.y, 190);
  const std::vector<double> expected_params = {0.15, 1, 0, -0.1, 0, 1};
  const std::array<double, 6> expected_point = {250, 0, -37.5, 0, 250, 25};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(out.jacobian_params[i], expected_params[i], 1e-15) << i;
    EXPECT_NEAR(out.jacobian_point[i], expected_point[i], 1e-12) << i;
  }
}

// A point on the axis lands on the principal point; the distortion
// coefficients have no effect there.
TEST(ImgFromCamWithJacobian, AxisPointOfTheRadialTangentialFamily) {
  // The model argument only carries its type; its value is not used.
  const auto check = [](auto model, const std::vector<double>& params) {
    using Model = decltype(model);
    SCOPED_TRACE(Model::model_name);
    constexpr size_t n = Model::num_params;
    const size_t num_focal = Model::focal_length_idxs.size();
    const double fx = params[0];
    // With one focal length this is params[0] again, so fx and fy are equal; with two it is
    // params[1].
    const double fy = params[num_focal - 1];
    const double z = 2.5;
    const Output out = Project<Model>(params, {0, 0, z}, true, true);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.x, params[Model::principal_point_idxs[0]]);
    EXPECT_EQ(out.y, params[Model::principal_point_idxs[1]]);
    const std::array<double, 6> expected_point = {fx / z, 0, 0, 0, fy / z, 0};
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(out.jacobian_point[i], expected_point[i], 1e-12);
    // Each coefficient is multiplied by a power of the radius or by a product of coordinates, all
    // zero here, so its derivative in both rows must be exactly zero.
    for (const size_t i : Model::extra_params_idxs) {
      EXPECT_EQ(out.jacobian_params[i], 0) << i;
      EXPECT_EQ(out.jacobian_params[n + i], 0) << i;
    }
  };
  const std::vector<PerspectiveModel> models = PerspectiveModels();
  // The positions must follow PerspectiveModels. Position 6, FOV, is left out because it does not
  // belong to this family.
  check(SimplePinholeCameraModel{}, models[0].params);
  check(PinholeCameraModel{}, models[1].params);
  check(SimpleRadialCameraModel{}, models[2].params);
  check(RadialCameraModel{}, models[3].params);
  check(OpenCVCameraModel{}, models[4].params);
  check(FullOpenCVCameraModel{}, models[5].params);
  check(OpenCVDroneCameraModel{}, models[7].params);
  check(OpenCVFrameCameraModel{}, models[8].params);
  check(RadialExtendedCameraModel{}, models[9].params);
  check(FrameBrownCameraModel{}, models[10].params);
  check(FrameBrownFullCameraModel{}, models[11].params);
}

TEST(ImgFromCamWithJacobian, FovWithZeroOmegaIsPinhole) {
  const std::vector<double> params = {800, 900, 320, 240, 0};
  const Eigen::Vector3d point(0.3, -0.2, 1.6);
  const Output out = Project<FOVCameraModel>(params, point, true, true);
  ASSERT_TRUE(out.ok);
  EXPECT_NEAR(out.x, 800 * 0.3 / 1.6 + 320, 1e-12);
  EXPECT_NEAR(out.y, 900 * -0.2 / 1.6 + 240, 1e-12);
  // Entries 4 and 9 are the derivatives of x and y by omega, the last of five parameters, and must
  // be exactly zero at omega 0.
  EXPECT_EQ(out.jacobian_params[4], 0);
  EXPECT_EQ(out.jacobian_params[9], 0);
}

TEST(ImgFromCamWithJacobian, ScaramuzzaWorkedExamples) {
  using Model = ScaramuzzaCameraModel;
  const std::vector<double> params = ScaramuzzaParams(1.05, 0.02, -0.01);
  EXPECT_FALSE(Project<Model>(params, {0, 0, 0}, true, true).ok);
  EXPECT_FALSE(Project<Model>(params, {0, 0, -1}, true, true).ok);
  const Output axis = Project<Model>(params, {0, 0, 1}, true, true);
  ASSERT_TRUE(axis.ok);
  EXPECT_EQ(axis.x, 2000);
  EXPECT_EQ(axis.y, 1500);

  // A flat polynomial is a pinhole: radius x / z.
  const std::vector<double> flat = {1000, 2000, 1500, 0, 0, 0, 1, 0, 0};
  const Output pinhole = Project<Model>(flat, {1, 0, 2}, true, true);
  ASSERT_TRUE(pinhole.ok);
  EXPECT_NEAR(pinhole.x, 2000 + 1000 / 2.0, 1e-9);
  EXPECT_NEAR(pinhole.y, 1500, 1e-9);

  std::vector<double> wide = {1000, 2000, 1500, -0.1, 0.01, -0.001, 1, 0, 0};
  EXPECT_TRUE(Project<Model>(wide, RayAtAngle(100, 0), true, true).ok);
  // The limit is on the angle, not on this polynomial: 110.5 degrees already fails, as do rays
  // close to the backward axis.
  for (const double angle : {110.5, 120.0, 179.0}) {
    EXPECT_FALSE(Project<Model>(wide, RayAtAngle(angle, 0), true, true).ok) << angle;
  }
}

}  // namespace
}  // namespace sfmkit
