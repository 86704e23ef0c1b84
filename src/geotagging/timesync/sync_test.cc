#include "src/geotagging/timesync/sync.h"

#include <cmath>
#include <numbers>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/geotagging/timesync/testing/nmea_generator.h"

namespace corvane::geotagging::timesync::sync {
namespace {

using common::ImageExtractedInformation;

constexpr std::int64_t kStart = 1'718'186'400;  // 2024-06-12 10:00:00

struct Scene {
  std::vector<ImageExtractedInformation> images;
  std::vector<CameraPose> poses;
};

// `count` images every `interval` seconds along the generator's drive; the
// poses are the drive as a similarity: scale 0.1, rotated 30° about the
// vertical and tilted 10°, shifted, with seeded noise of `noise` units.
Scene Drive(std::size_t count, double interval = 0.5, double noise = 0.0) {
  std::mt19937 random(17);
  std::normal_distribution<double> jitter(0.0, 1.0);
  const auto noisy = [&] { return noise * jitter(random); };
  const testing::Trajectory drive = testing::WindingTrajectory();
  const double yaw = 30.0 * std::numbers::pi / 180.0;
  const double tilt = 10.0 * std::numbers::pi / 180.0;
  Scene scene;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) * interval;
    ImageExtractedInformation image;
    image.image_name = fmt::format("img_{:03d}.jpg", i);
    const std::int64_t ms = std::llround(t * 1000.0);
    image.timestamp = common::DateTime{kStart + ms / 1000,
                                       static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    scene.images.push_back(image);
    const motion::Vec3 p = drive(t).position;
    const double x = std::cos(yaw) * p[0] - std::sin(yaw) * p[1];
    const double y = std::sin(yaw) * p[0] + std::cos(yaw) * p[1];
    const double z = p[2];
    const double y2 = std::cos(tilt) * y - std::sin(tilt) * z;
    const double z2 = std::sin(tilt) * y + std::cos(tilt) * z;
    scene.poses.push_back({image.image_name, {1, 0, 0, 0}, {0.1 * x + 5.0 + noisy(), 0.1 * y2 - 3.0 + noisy(), 0.1 * z2 + 1.0 + noisy()}});
  }
  return scene;
}

// The poses scatter like a visual odometry's (1.5 m at the scale of 0.1), so
// the residuals have a spread. (On a noiseless path the displaced pose's
// neighbours, whose leave-one-out fits include it, are masked as well.)
TEST(CameraTrackTest, AFarDisplacedPoseIsMaskedAndLogged) {
  Scene scene = Drive(60, 0.5, 0.15);
  const double undisplaced = scene.poses[30].position[0];
  scene.poses[30].position[0] += 2.0;  // 20 m at the scale of 0.1
  log::Capture capture;
  const auto track = mask_trajectory_outliers(scene.images, scene.poses, 2.5, SyncOptions{});
  ASSERT_TRUE(track.has_value()) << track.error().text();
  EXPECT_EQ(track->masked, 1u);
  EXPECT_EQ(track->used[30], 0);
  EXPECT_EQ(track->profile.used[30], 0);
  EXPECT_EQ(std::count(track->used.begin(), track->used.end(), 1), 59);
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kLogTarget),
            std::vector<std::string>{"timesync/vo: masked 1/60 poses as trajectory outliers"});
  // The final profile follows the path, not the displaced pose.
  const auto sample = motion::sample_profile(track->profile, track->times[30]);
  ASSERT_TRUE(sample);
  EXPECT_NEAR(sample->position[0], undisplaced, 0.3);
  EXPECT_EQ(track->profile.max_window, 6.0);  // 12 × the 0.5 s interval
}

TEST(CameraTrackTest, PairingOrderingAndTheFewestPoses) {
  struct Case {
    const char* name;
    std::function<Scene()> scene;
    std::function<void(const CameraTrack&)> check;  // none: the build fails
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"eight poses", [] { return Drive(8); },
       [](const CameraTrack& track) {
         EXPECT_EQ(track.times.size(), 8u);
         EXPECT_EQ(track.masked, 0u);
       }},
      {"seven poses", [] { return Drive(7); }, nullptr,
       "only 7 images have a usable VO pose (need at least 8)"},
      {"unusable images are skipped",
       [] {
         Scene scene = Drive(10);
         scene.images[1].timestamp.reset();
         scene.poses[2].image_name = "other.jpg";
         scene.poses[3].position[1] = NAN;
         return scene;
       },
       nullptr, "only 7 images have a usable VO pose (need at least 8)"},
      {"equal capture times keep the first, input order does not matter",
       [] {
         Scene scene = Drive(10);
         scene.images[4].timestamp = scene.images[3].timestamp;
         std::reverse(scene.images.begin(), scene.images.end());
         return scene;
       },
       [](const CameraTrack& track) {
         ASSERT_EQ(track.names.size(), 9u);
         EXPECT_EQ(track.names[3], "img_004.jpg");  // first of the two in input order
         EXPECT_TRUE(std::is_sorted(track.times.begin(), track.times.end()));
       }},
      {"sub-millisecond parts are truncated and the later pose of a name wins",
       [] {
         Scene scene = Drive(9);
         scene.images[0].timestamp->nanoseconds = 123'999'999;
         scene.poses.push_back(scene.poses[8]);
         scene.poses.back().position = {1.0, 2.0, 3.0};
         return scene;
       },
       [](const CameraTrack& track) {
         EXPECT_EQ(track.times[0], static_cast<double>(kStart * 1000 + 123) / 1000.0);
         EXPECT_EQ(track.positions[8], (motion::Vec3{1.0, 2.0, 3.0}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene = c.scene();
    const auto track = mask_trajectory_outliers(scene.images, scene.poses, 2.5, SyncOptions{});
    if (!c.check) {
      ASSERT_FALSE(track.has_value());
      EXPECT_EQ(track.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(track.has_value()) << track.error().text();
    c.check(*track);
  }
}

TEST(CameraTrackTest, TheMaximumWindowIsTwelveIntervalsOrTheBaseWindow) {
  const Scene scene = Drive(12, 2.0);
  EXPECT_EQ(mask_trajectory_outliers(scene.images, scene.poses, 2.5, SyncOptions{})->profile.max_window, 24.0);
  EXPECT_EQ(mask_trajectory_outliers(scene.images, scene.poses, 30.0, SyncOptions{})->profile.max_window, 30.0);
  EXPECT_EQ(mask_trajectory_outliers(scene.images, scene.poses, NAN, SyncOptions{})->profile.max_window, 24.0);
}

}  // namespace
}  // namespace corvane::geotagging::timesync::sync
