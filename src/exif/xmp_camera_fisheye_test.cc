/*
 * Tests the three outcomes of `fit_fisheye`: fitted, seeded and unusable. Calibrations are built
 * by hand, mostly with F = 1000 and a 4000 x 3000 image centred at (2000, 1500), and the test then
 * asks the returned variant which type it holds. Where a seed is expected, the log is captured as
 * well, because the reason for the fallback appears only in the warning.
 */
#include "src/exif/xmp_camera_fisheye.h"

#include <cmath>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "src/common/log.h"

namespace corvane::exif {
namespace {

// The numbers after the polynomial go in as C, D, E, F, the order `fit_fisheye` reads them in.
XmpFisheyeCalibration Calibration(std::vector<double> polynomial, double c, double d, double e,
                                  double f) {
  XmpFisheyeCalibration calibration;
  calibration.polynomial = std::move(polynomial);
  calibration.affine[0] = c;
  calibration.affine[1] = d;
  calibration.affine[2] = e;
  calibration.affine[3] = f;
  return calibration;
}

TEST(FitFisheyeTest, AnIdealEquidistantLensIsFitted) {
  // Corners 2000 px from the centre lie beyond 90° (F · P(1) = 1000 px).
  const FisheyeFit fit = fit_fisheye(Calibration({0.0, 1.0}, 1000, 0, 0, 1000), 2000, 1500, 4000,
                                     3000);
  const auto* fitted = std::get_if<FisheyeFitted>(&fit);
  ASSERT_NE(fitted, nullptr);
  // F * p1 * 2 / pi with F = 1000 and p1 = 1.
  EXPECT_DOUBLE_EQ(fitted->f, 2000.0 / std::numbers::pi);
  EXPECT_LT(fitted->fit_error_px, 2.0);
  EXPECT_EQ(fitted->shape.c, 1.0);
  // D = 0 is negated on the way and gives -0.0, which compares equal to 0.0.
  EXPECT_EQ(fitted->shape.d, 0.0);
  EXPECT_EQ(fitted->shape.e, 0.0);
  // Near the equidistant lens's leading Taylor terms, but fitted.
  EXPECT_NEAR(fitted->shape.a2, -1.0 / 3.0, 0.1);
  // Together with the loose bound above, this tells a computed coefficient from the exact seed
  // value.
  EXPECT_NE(fitted->shape.a2, -1.0 / 3.0);
}

// A bad shape costs only the shape: the focal length and affine part must survive, and exactly one
// warning must give the reason.
TEST(FitFisheyeTest, SoftFailuresFallBackToTheEquidistantSeed) {
  struct Case {
    std::string name;
    std::vector<double> polynomial;
    std::string message;  // empty: fitted
  };
  // The first two rows lie on either side of the 1e-9 limit on p0. In the third, the slope at the
  // first scan point, t = 0.000999, is 1 - 1.998, so the usable range is empty.
  const Case cases[] = {
      {"p0 of 1e-8", {1e-8, 1.0},
       "p0 is 1e-08 rather than 0, so the optical axis would not land on the principal point"},
      {"p0 of 1e-10", {1e-10, 1.0}, ""},
      // P'(t) = 1 - 2000 t: negative from the first scan point on.
      {"slope negative at once", {0.0, 1.0, -1000.0},
       "the polynomial is not increasing near the optical axis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that the count of one warning covers this call alone.
    log::Capture capture;
    const FisheyeFit fit =
        fit_fisheye(Calibration(c.polynomial, 1000, 0, 0, 1000), 2000, 1500, 4000, 3000);
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<FisheyeFitted>(fit));
      continue;
    }
    const auto* seeded = std::get_if<FisheyeSeeded>(&fit);
    ASSERT_NE(seeded, nullptr);
    // The same focal length as for a fitted lens, since it depends on F and p1 and not on the
    // shape.
    EXPECT_DOUBLE_EQ(seeded->f, 2000.0 / std::numbers::pi);
    EXPECT_EQ(seeded->shape.a2, -1.0 / 3.0);
    EXPECT_EQ(seeded->shape.a3, 0.0);
    EXPECT_EQ(seeded->shape.a4, -1.0 / 45.0);
    EXPECT_EQ(seeded->shape.c, 1.0);
    EXPECT_EQ(capture.Count(log::Level::kWarn,
                            "Xmp.Camera.FisheyePolynomial not used (" + c.message +
                                "); the lens shape starts from the equidistant seed and is left "
                                "to the solver"),
              1);
  }
}

// One lens, two image sizes: the corners decide which angles are fitted, and with that whether the
// shape is accepted.
TEST(FitFisheyeTest, ASlopeTurningAt70DegreesLimitsTheField) {
  // P(t) = t - t^3 / (3 t0^2) has P'(t0) = 0 at t0 = 70/90.
  const double t0 = 70.0 / 90.0;
  // With t0 = 0.7778 the cubic coefficient is about -0.551.
  const std::vector<double> polynomial = {0.0, 1.0, 0.0, -1.0 / (3.0 * t0 * t0)};
  // Wide corners: the fit runs up to just under 70°, where the lens bends
  // too sharply for the quartic shape.
  log::Capture capture;
  const FisheyeFit wide = fit_fisheye(Calibration(polynomial, 1000, 0, 0, 1000), 2000, 1500, 4000,
                                      3000);
  EXPECT_TRUE(std::holds_alternative<FisheyeSeeded>(wide));
  EXPECT_TRUE(capture.Contains(log::Level::kWarn, "(the closest fit is still 3.83 px off (limit 2 px))"));
  // Corners inside that circle: the corner radius limits it further.
  const FisheyeFit narrow =
      fit_fisheye(Calibration(polynomial, 1000, 0, 0, 1000), 150, 200, 300, 400);
  // Over the narrow field (250 px of 518 px at 70°) the cubic is close to
  // the equidistant lens and fits well.
  const auto* fitted = std::get_if<FisheyeFitted>(&narrow);
  // The corners are at sqrt(150² + 200²) = 250 px, where P(t) = 0.25. That is t of about 0.26, so
  // only the first 23° or so are fitted.
  ASSERT_NE(fitted, nullptr);
  EXPECT_LE(fitted->fit_error_px, 2.0);
}

// Input that cannot describe a lens gives only a message, with no focal length or shape to fall
// back on.
TEST(FitFisheyeTest, UnusableCalibrations) {
  struct Case {
    XmpFisheyeCalibration calibration;
    std::string message;
  };
  // The NaN row expects the non-finite message although NaN is not a positive p1 either, which
  // pins the finiteness check as the earlier one. In the third row c = 1, d = -0.5 and e = -2, so
  // the determinant is 1 - 1 = 0.
  const Case cases[] = {
      {Calibration({0.0, 1.0}, 0, 0, 0, 1000),
       "the affine diagonal must be positive, got C = 0, F = 1000"},
      {Calibration({0.0, 1.0}, 1000, 0, 0, -1),
       "the affine diagonal must be positive, got C = 1000, F = -1"},
      {Calibration({0.0, 1.0}, 1000, 500, 2000, 1000),
       "the affine matrix is degenerate or mirrored (det 0 after normalising)"},
      {Calibration({0.0, std::nan("")}, 1000, 0, 0, 1000), "a non-finite value"},
      {Calibration({0.0, 1.0}, 1000, 0, INFINITY, 1000), "a non-finite value"},
      {Calibration({1.0}, 1000, 0, 0, 1000),
       "the polynomial needs at least p0 and p1, got 1 coefficient(s)"},
      {Calibration({0.0, -0.5}, 1000, 0, 0, 1000), "p1 must be positive, got -0.5"},
  };
  for (const Case& c : cases) {
    const FisheyeFit fit = fit_fisheye(c.calibration, 2000, 1500, 4000, 3000);
    const auto* unusable = std::get_if<FisheyeUnusable>(&fit);
    ASSERT_NE(unusable, nullptr) << c.message;
    EXPECT_EQ(unusable->message, c.message);
  }
}

}  // namespace
}  // namespace corvane::exif
