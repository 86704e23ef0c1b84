/*
 * Checks the chunk record lookups against tables of cases: parameter values by key, the key list
 * of each model, frame times and the log text of a Scaramuzza shape. A table row holds the few
 * record members its lookup needs and the expected result, with an empty optional where nothing
 * should be found. The rows do not depend on each other, so a new case needs no change to the
 * loops.
 */
#include "src/common/chunk_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace corvane::common {
namespace {

// 0, 1, 2, ... so that a found value names its position.
std::vector<double> Positions(std::size_t count) {
  // With a count of 3 the list is 0, 1, 2, so an expected value of 8 in the cases below stands for
  // the ninth parameter.
  std::vector<double> params(count);
  std::iota(params.begin(), params.end(), 0.0);
  return params;
}

// Covers the focal alias in both directions: on kSimplePinhole "param.fy" falls back to the single
// focal length 1000, and on kFullOpencv "param.f" gives position 0, the place of "param.fx". A
// list too short for its model gives none: "param.k1" of kSimpleRadial is at position 3, but
// Positions(3) ends at position 2. Keys match exactly, so "param.F" and a trailing space find
// nothing.
TEST(CameraParameterTest, LooksUpByKey) {
  const struct {
    CameraModel model;
    std::vector<double> params;
    std::string_view key;
    std::optional<double> value;
  } cases[] = {
      {CameraModel::kSimplePinhole, {1000, 640, 360}, "param.fy", 1000},
      {CameraModel::kSimplePinhole, {1000, 640, 360}, "param.fx", 1000},
      {CameraModel::kSimplePinhole, {1000, 640, 360}, "param.cy", 360},
      {CameraModel::kSimplePinhole, {1000, 640, 360}, "param.k1", std::nullopt},
      {CameraModel::kFullOpencv, Positions(12), "param.f", 0},
      {CameraModel::kFullOpencv, Positions(12), "param.fy", 1},
      {CameraModel::kFullOpencv, Positions(12), "param.k3", 8},
      {CameraModel::kFullOpencv, Positions(12), "param.k5", 10},
      {CameraModel::kFullOpencv, Positions(12), "param.k6", 11},
      {CameraModel::kFrameBrownFull, Positions(9), "param.k4", 8},
      {CameraModel::kFrameBrownFull, Positions(9), "param.p1", 6},
      {CameraModel::kFrameBrown, Positions(8), "param.k4", std::nullopt},
      {CameraModel::kSimpleRadial, Positions(3), "param.k1", std::nullopt},
      {CameraModel::kSimpleRadial, {5, 1, 2}, "param.f", 5},
      {CameraModel::kRadialExtended, Positions(6), "param.k3", 5},
      {CameraModel::kSphereCamera, Positions(3), "param.fx", 0},
      {CameraModel::kScaramuzza, Positions(9), "param.e", 8},
      {CameraModel::kScaramuzza, Positions(9), "param.a2", 3},
      {CameraModel::kRadial, {}, "param.f", std::nullopt},
      {CameraModel::kRadial, Positions(5), "param.F", std::nullopt},
      {CameraModel::kRadial, Positions(5), "param.f ", std::nullopt},
      {CameraModel::kRadial, Positions(5), "", std::nullopt},
  };
  for (const auto& c : cases) {
    CameraIntrinsics camera;
    camera.model = c.model;
    camera.params = c.params;
    // Exact comparison works because the expected values are small whole numbers, which a double
    // holds without rounding.
    EXPECT_EQ(camera_model_has_parameter(camera, c.key), c.value)
        << enum_name(c.model) << " " << c.key;
  }
}

TEST(CameraParameterTest, EveryModelHasItsKeyList) {
  const struct {
    CameraModel model;
    std::size_t count;
    std::string_view first, last;
  } cases[] = {
      {CameraModel::kSimplePinhole, 3, "param.f", "param.cy"},
      {CameraModel::kSimpleRadial, 4, "param.f", "param.k1"},
      {CameraModel::kRadial, 5, "param.f", "param.k2"},
      {CameraModel::kRadialExtended, 6, "param.f", "param.k3"},
      {CameraModel::kFrameBrown, 8, "param.f", "param.p2"},
      {CameraModel::kFrameBrownFull, 9, "param.f", "param.k4"},
      {CameraModel::kFullOpencv, 12, "param.fx", "param.k6"},
      {CameraModel::kSphereCamera, 3, "param.f", "param.cy"},
      {CameraModel::kScaramuzza, 9, "param.f", "param.e"},
  };
  for (const auto& c : cases) {
    const auto keys = camera_parameter_keys(c.model);
    // The size must hold before the ends are read, because front() and back() of an empty span are
    // undefined; ASSERT_EQ leaves the test here instead.
    ASSERT_EQ(keys.size(), c.count) << enum_name(c.model);
    EXPECT_EQ(keys.front(), c.first);
    EXPECT_EQ(keys.back(), c.last);
  }
}

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 texts.
DateTime Time(std::string_view text) { return *DateTime::ParseRfc3339(text); }

// Frame 30 at 29.97 frames per second lies 1.001001 s after the start, cut to 1001 ms. Frame 1 at
// 25 lies 40 ms after it, which carries 12:00:00.999 over to 12:00:01.039. The year limit is tried
// from both sides: one second after 23:59:58 on the last day of 9999 still has a result, one
// second after 23:59:59 has none.
TEST(FrameTimeTest, StartPlusTruncatedMilliseconds) {
  const DateTime video = Time("2024-05-01T10:00:00Z");
  const DateTime manual = Time("2024-05-01T12:00:00.999Z");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::optional<DateTime> creation, manual;
    std::optional<double> rate;
    std::uint64_t frame;
    std::optional<std::string> time;
  } cases[] = {
      {video, std::nullopt, 29.97, 0, "2024-05-01T10:00:00Z"},
      {video, std::nullopt, 29.97, 30, "2024-05-01T10:00:01.001Z"},
      {video, std::nullopt, 29.97, 2997, "2024-05-01T10:01:40Z"},
      {video, manual, 29.97, 30, "2024-05-01T12:00:02Z"},
      {std::nullopt, manual, 25.0, 1, "2024-05-01T12:00:01.039Z"},
      {std::nullopt, std::nullopt, 29.97, 30, std::nullopt},
      {video, std::nullopt, std::nullopt, 0, std::nullopt},
      {video, std::nullopt, 0.0, 0, std::nullopt},
      {video, std::nullopt, -30.0, 30, std::nullopt},
      {video, std::nullopt, nan, 30, std::nullopt},
      // Times after the year 9999, also from an offset beyond 2^63
      // milliseconds, have no text.
      {video, std::nullopt, 1e-300, 1, std::nullopt},
      {Time("9999-12-31T23:59:59Z"), std::nullopt, 1.0, 1, std::nullopt},
      {Time("9999-12-31T23:59:58Z"), std::nullopt, 1.0, 1, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    ChunkCamera camera;
    camera.video_creation_timestamp = c.creation;
    camera.manual_timestamp_override = c.manual;
    camera.video_frame_rate = c.rate;
    const std::optional<DateTime> time = add_milliseconds(camera, c.frame);
    // Leaves the test on a mismatch, so that c.time can be dereferenced below whenever a time was
    // returned. A missing rate is printed as -1.
    ASSERT_EQ(time.has_value(), c.time.has_value()) << c.frame << " " << c.rate.value_or(-1);
    if (time) {
      EXPECT_EQ(time->ToRfc3339(), *c.time);
    }
  }
}

TEST(ScaramuzzaShapeTest, TextForm) {
  // Whole values keep their decimal point and the small one its exponent.
  EXPECT_EQ(debug_text(ScaramuzzaShape{{}, 1.5, 0.0, -2e-7, 1.0, 0.25, -3.0}),
            "ScaramuzzaShape { a2: 1.5, a3: 0.0, a4: -2e-7, c: 1.0, d: 0.25, e: -3.0 }");
  ScaramuzzaShape odd;
  // NaN and infinity have no JSON number form, so their spelling is pinned here; the members left
  // unset must print as 0.0.
  odd.a2 = std::numeric_limits<double>::quiet_NaN();
  odd.e = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(debug_text(odd),
            "ScaramuzzaShape { a2: NaN, a3: 0.0, a4: 0.0, c: 0.0, d: 0.0, e: -inf }");
}

}  // namespace
}  // namespace corvane::common
