#include "src/geotagging/timesync/motion.h"

#include <cmath>
#include <functional>
#include <numbers>

#include <gtest/gtest.h>

#include "src/geotagging/timesync/testing/nmea_generator.h"

namespace corvane::geotagging::timesync::motion {
namespace {

// A profile of σ 1 samples every `step` seconds from 0 to `end`, all windows
// `window`, the maximum window `max_window`.
MotionProfile Profile(double step, double end, const std::function<Vec3(double)>& at,
                      double window, double max_window) {
  std::vector<double> times;
  std::vector<Vec3> positions;
  for (int i = 0; i * step <= end + 1e-9; ++i) {
    times.push_back(i * step);
    positions.push_back(at(i * step));
  }
  const std::vector<double> ones(times.size(), 1.0);
  return build_motion_profile(times, positions, ones, ones,
                              std::vector<std::uint8_t>(times.size(), 1), window, 1.0,
                              max_window);
}

TEST(MotionTest, WindowsAndWeightsFollowTheSigmas) {
  const MotionProfile profile = build_motion_profile(
      {0.0, 1.0, 2.0}, {Vec3{}, Vec3{}, Vec3{}}, {0.02, 0.08, 100.0}, {0.01, 0.5, 0.02},
      {1, 1, 1}, 2.0, 0.02, 10.0);
  EXPECT_EQ(profile.windows_h, (std::vector<double>{2.0, 4.0, 10.0}));  // factor 1, 2, capped
  EXPECT_NEAR(profile.windows_v[1], 10.0, 1e-12);  // 8 × 2 capped at 10
  EXPECT_EQ(profile.windows_v[0], 2.0);             // clamped up to 1 × 2
  EXPECT_NEAR(profile.weights_h[1], 1.0 / (0.08 * 0.08), 1e-9);
  EXPECT_EQ(profile.sigmas_h, (std::vector<double>{0.02, 0.08, 100.0}));
  const MotionProfile uncapped = build_motion_profile({0.0}, {Vec3{}}, {100.0}, {1.0}, {1}, 2.0,
                                                      0.02, std::nan(""));
  EXPECT_EQ(uncapped.windows_h[0], 16.0);
}

TEST(MotionTest, ConstantVelocityGivesItAndNoTurn) {
  const Vec3 v = {3.0, -4.0, 0.5};
  const MotionProfile profile =
      Profile(1.0, 20.0, [&](double t) { return Vec3{v[0] * t, v[1] * t, 10.0 + v[2] * t}; }, 2.5, 12.0);
  const std::optional<ProfileSample> sample = sample_profile(profile, 7.3);
  ASSERT_TRUE(sample);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(sample->velocity[a], v[a], 1e-9);
  EXPECT_NEAR(sample->position[0], 3.0 * 7.3, 1e-9);

  const MotionSignals signals = build_motion_signals(profile, {0.0, 0.05, 401}, {});
  for (std::size_t j = 0; j < signals.valid.size(); ++j) {
    ASSERT_EQ(signals.valid[j], 1) << j;
    EXPECT_NEAR(signals.speed[j], std::sqrt(25.25), 1e-9);
    EXPECT_NEAR(signals.turn_rate[j], 0.0, 1e-6);
    EXPECT_GT(signals.speed_weight[j], 0.0);
  }
  EXPECT_EQ(signals.turn_weight.back(), 0.0);  // the last sample never has a turn rate
  EXPECT_EQ(signals.turn_rate.back(), 0.0);
}

TEST(MotionTest, ACircleGivesItsSpeedAndTurnRate) {
  const double radius = 40.0;
  const double speed = 8.0;
  const testing::Trajectory circle = testing::CircleTrajectory(radius, speed);
  const MotionProfile profile =
      Profile(0.1, 60.0, [&](double t) { return circle(t).position; }, 0.25, 1.2);
  const MotionSignals signals = build_motion_signals(profile, {0.0, 0.05, 1201}, {});
  int checked = 0;
  for (std::size_t j = 40; j + 40 < signals.valid.size(); ++j) {
    ASSERT_EQ(signals.valid[j], 1);
    EXPECT_NEAR(signals.speed[j], speed, 0.01 * speed) << j;
    EXPECT_NEAR(signals.turn_rate[j], speed / radius, 0.01 * speed / radius) << j;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

TEST(MotionTest, KernelNeighbourhoods) {
  const MotionProfile profile =
      Profile(1.0, 10.0, [](double t) { return Vec3{t, 0.0, 0.0}; }, 1.0, 8.0);
  struct Case {
    const char* name;
    double t, half_width, max_window;
    std::size_t leave_out;
    std::optional<double> used_half_width;
    std::vector<std::size_t> indices;
  };
  for (const Case& c : std::vector<Case>{
           // Samples at |u| = 1 weigh 0: 1 kept at b 1, 3 at b 2, 7 at b 4.
           {"widens twice", 5.0, 1.0, 8.0, kNoLeaveOut, 4.0, {2, 3, 4, 5, 6, 7, 8}},
           {"four inside the first window", 5.0, 2.5, 8.0, kNoLeaveOut, 2.5, {3, 4, 5, 6, 7}},
           {"two suffice at the maximum window", 5.0, 1.0, 1.5, kNoLeaveOut, 1.5, {4, 5, 6}},
           {"leave one out", 5.0, 1.0, 2.0, 5, 2.0, {4, 6}},
           {"one is not enough at the cap", 5.0, 1.0, 1.0, kNoLeaveOut, std::nullopt, {}},
           {"never reaching the cap", 5.0, 0.01, 100.0, kNoLeaveOut, std::nullopt, {}},
       }) {
    SCOPED_TRACE(c.name);
    MotionProfile capped = profile;
    capped.max_window = c.max_window;
    const std::optional<KernelNeighbourhood> kept =
        kernel_neighbourhood(capped, c.t, c.half_width, c.leave_out, Axis::kHorizontal);
    ASSERT_EQ(kept.has_value(), c.used_half_width.has_value());
    if (kept) {
      EXPECT_EQ(kept->half_width, *c.used_half_width);
      EXPECT_EQ(kept->indices, c.indices);
    }
  }
}

TEST(MotionTest, SamplingEdgeCases) {
  // One sample: nothing anywhere.
  EXPECT_FALSE(sample_profile(Profile(1.0, 0.0, [](double) { return Vec3{}; }, 1.0, 4.0), 0.0));
  EXPECT_FALSE(sample_profile(MotionProfile{}, 0.0));

  // Two samples at the cap: the line through them.
  const MotionProfile two =
      Profile(1.0, 1.0, [](double t) { return Vec3{2.0 * t, 0.0, 0.0}; }, 2.0, 2.0);
  const std::optional<ProfileSample> line = sample_profile(two, 0.5);
  ASSERT_TRUE(line);
  EXPECT_NEAR(line->position[0], 1.0, 1e-12);
  EXPECT_NEAR(line->velocity[0], 2.0, 1e-12);

  // An outlier: left out it does not count; kept it is smoothed, not raw.
  const MotionProfile bumped = Profile(
      1.0, 10.0, [](double t) { return Vec3{t == 5.0 ? 5.0 + 3.0 : t, 0.0, 0.0}; }, 2.5, 12.0);
  EXPECT_NEAR(sample_profile(bumped, 5.0, 5)->position[0], 5.0, 1e-9);
  const double smoothed = sample_profile(bumped, 5.0)->position[0];
  EXPECT_GT(smoothed, 5.0);
  EXPECT_LT(smoothed, 8.0);

  // All u equal: the weighted mean and no slope.
  const std::optional<LocalFit> constant =
      fit_local_quadratic({0.5, 0.5, 0.5}, {1.0, 2.0, 3.0}, {1.0, 1.0, 2.0});
  ASSERT_TRUE(constant);
  EXPECT_DOUBLE_EQ(constant->c0, 2.25);
  EXPECT_EQ(constant->c1, 0.0);
  EXPECT_FALSE(fit_local_quadratic({0.0}, {NAN}, {1.0}));
  EXPECT_FALSE(fit_local_quadratic({0.0}, {1.0}, {0.0}));
}

TEST(MotionTest, SignalEdgeCases) {
  // x = −(t − 2)²: the velocity reverses at t = 2, exactly opposite at 1.95
  // and 2.05.
  const MotionProfile turn = Profile(
      0.1, 4.0, [](double t) { return Vec3{-(t - 2.0) * (t - 2.0), 0.0, 0.0}; }, 0.5, 2.0);
  const MotionSignals reversed = build_motion_signals(turn, {1.95, 0.1, 2}, {});
  ASSERT_EQ(reversed.valid, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_DOUBLE_EQ(reversed.turn_rate[0], std::numbers::pi / 0.1);

  // Grid times 0.5 apart from −0.5 to 4.5 with the exclusion [1, 2): before
  // the first and after the last sample, and at the exclusion's start or
  // inside it, nothing; at its end and at the profile's ends, a sample. A
  // sample before an invalid one has no turn rate.
  const MotionSignals signals = build_motion_signals(turn, {-0.5, 0.5, 11}, {{1.0, 2.0}});
  EXPECT_EQ(signals.valid, (std::vector<std::uint8_t>{0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(signals.turn_weight[2], 0.0);
  EXPECT_GT(signals.turn_weight[5], 0.0);
  EXPECT_EQ(signals.speed[3], 0.0);
  EXPECT_EQ(signals.turn_weight[9], 0.0);  // the last valid sample

  const MotionSignals empty = build_motion_signals(MotionProfile{}, {0.0, 1.0, 3}, {});
  EXPECT_EQ(empty.valid, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace corvane::geotagging::timesync::motion
