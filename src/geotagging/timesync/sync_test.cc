/*
 * Tests the two stages that line a camera's clock up with a GPS log: mask_trajectory_outliers,
 * which pairs images with poses and masks stray ones, and estimate_time_offset, which searches for
 * the shift between the clocks. Drive builds images and poses for the first stage alone.
 * MakeSyncScene renders one motion both as a parsed NMEA log and as a scaled, turned camera path
 * with a chosen clock error, so the second stage has a known answer. It runs the first stage on
 * the way, because the search takes the masked track and not raw poses.
 */
#include "src/geotagging/timesync/sync.h"

#include <cmath>
#include <numbers>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/geotagging/timesync/nmea.h"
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
  // The fixed seed gives the same jitter on each call. noisy() draws even when `noise` is 0, and a
  // braced list evaluates its elements left to right, so the draws go to x, y and z in a set
  // order.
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
    // Rounding to whole milliseconds before the split keeps seconds and fraction consistent: image
    // 3 at 0.5 s steps is 1500 ms, hence kStart + 1 and 500,000,000 ns. The plain remainder needs
    // a time that is not negative; MakeSyncScene has the form for times before kStart.
    const std::int64_t ms = std::llround(t * 1000.0);
    image.timestamp = common::DateTime{kStart + ms / 1000,
                                       static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    scene.images.push_back(image);
    const motion::Vec3 p = drive(t).position;
    const double x = std::cos(yaw) * p[0] - std::sin(yaw) * p[1];
    const double y = std::sin(yaw) * p[0] + std::cos(yaw) * p[1];
    const double z = p[2];
    // The tilt turns the yawed point about the x axis, so x stays as it is while height mixes into
    // the other two: 10 m of height adds about -1.74 m to y2 and 9.85 m to z2.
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
  // Read before the shift, as the reference for the last position check. It still holds its own
  // jitter with a standard deviation of 0.15 units, so the tolerance of 0.3 is two of those.
  const double undisplaced = scene.poses[30].position[0];
  scene.poses[30].position[0] += 2.0;  // 20 m at the scale of 0.1
  log::Capture capture;
  const auto track = mask_trajectory_outliers(scene.images, scene.poses, 2.5, SyncOptions{});
  ASSERT_TRUE(track.has_value()) << track.error().text();
  EXPECT_EQ(track->masked, 1u);
  // The masked pose keeps its slot and only its flag drops to 0, in the track and in the profile
  // alike. Indices therefore still match the input images, and times[30] below can be used to
  // sample the profile where the pose was left out.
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
         // The edits spoil three different images: image 1 loses its time, image 2 finds no pose
         // under its name and image 3 has a centre that is not finite. Ten less three leaves
         // seven, one short of the minimum.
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
         // Images 3 and 4 now share the time 1.5 s. After the reversal img_004 precedes img_003
         // and is the one kept, so nine entries remain and it lands at index 3 once they are
         // sorted by time.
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
         // This fraction would round to .124 but truncates to .123, so the check can tell the two
         // apart. It also stays below the 0.5 s of image 1, which keeps the image at index 0.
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
    // An empty std::function converts to false and sends the case to the error comparison. The
    // `continue` is needed because there is then no track to dereference.
    if (!c.check) {
      ASSERT_FALSE(track.has_value());
      EXPECT_EQ(track.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(track.has_value()) << track.error().text();
    // An ASSERT that fails inside a check returns from that lambda only, so the remaining cases
    // still run. One that fails directly in this loop ends the whole test.
    c.check(*track);
  }
}

TEST(CameraTrackTest, TheMaximumWindowIsTwelveIntervalsOrTheBaseWindow) {
  // Images 2 s apart make the interval rule 12 × 2.0 = 24 s. A base window of 2.5 s is smaller and
  // gives way, 30 s is larger and wins, and a NaN base must leave the 24 s standing instead of
  // spreading into the profile.
  const Scene scene = Drive(12, 2.0);
  EXPECT_EQ(mask_trajectory_outliers(scene.images, scene.poses, 2.5, SyncOptions{})->profile.max_window, 24.0);
  EXPECT_EQ(mask_trajectory_outliers(scene.images, scene.poses, 30.0, SyncOptions{})->profile.max_window, 30.0);
  EXPECT_EQ(mask_trajectory_outliers(scene.images, scene.poses, NAN, SyncOptions{})->profile.max_window, 24.0);
}


// ---- Time-offset search ----

// A GPS log of `duration` seconds at 10 Hz along `drive` from 10:00:00 UTC,
// and a camera that sees the same drive every `interval` seconds from 5 s
// into the log until 5 s before its end, its clock reading GPS time +
// `camera_ahead` + `drift` × (time since the first image). The poses are
// the drive scaled by 0.1 and rotated 30° about the vertical.
struct SyncScene {
  gps_track::GpsTrack track;
  CameraTrack camera;
};

SyncScene MakeSyncScene(const testing::Trajectory& drive, double duration, double camera_ahead,
                        double interval = 0.5, double drift = 0.0,
                        const SyncOptions& options = SyncOptions{},
                        const testing::Trajectory& seen = nullptr) {
  testing::GeneratorOptions generator;
  generator.rate_hz = 10.0;
  generator.duration_s = duration;
  generator.trajectory = drive;
  const auto log = nmea::parse_nmea_text(testing::GenerateNmeaLog(generator).text);
  // The ASSERT macros return without a value and so compile only in void functions. This helper
  // returns a scene and has to use EXPECT.
  EXPECT_TRUE(log.has_value());
  auto track = gps_track::build_track(log->fixes, options);
  EXPECT_TRUE(track.has_value());
  std::vector<ImageExtractedInformation> images;
  std::vector<CameraPose> poses;
  const double yaw = 30.0 * std::numbers::pi / 180.0;
  for (std::size_t i = 0;; ++i) {
    const double since = static_cast<double>(i) * interval;
    // The images run from 5 s to `duration` - 5 s inclusive: a 160 s log at 0.5 s steps gives 5 to
    // 155 s, which is 301 images. The loop has no bound of its own, so the break is its only
    // normal exit and `interval` must be positive.
    const double t = 5.0 + since;
    if (t > duration - 5.0) break;
    ImageExtractedInformation image;
    image.image_name = fmt::format("img_{:04d}.jpg", i);
    // Drift scales with the time since the first image, so image 0 carries `camera_ahead` alone.
    // At 250 ppm the camera reads 0.1 s more after 400 s.
    const std::int64_t ms = std::llround((t + camera_ahead + drift * since) * 1000.0);
    // Division and remainder truncate toward zero, so times before kStart need a borrow. With the
    // camera 18000.8 s behind, the first image is at -17995800 ms: the quotient is -17995 and the
    // remainder -800, which become -17996 s plus 200 ms.
    image.timestamp = common::DateTime{kStart + ms / 1000 - (ms % 1000 < 0 ? 1 : 0),
                                       static_cast<std::uint32_t>((ms % 1000 + 1000) % 1000) *
                                           1'000'000u};
    images.push_back(image);
    // An empty `seen` means that camera and receiver follow the same motion. Passing a different
    // one keeps the clock error but takes away the common movement that the search correlates.
    const motion::Vec3 p = (seen ? seen : drive)(t).position;
    poses.push_back({image.image_name,
                     {1, 0, 0, 0},
                     {0.1 * (std::cos(yaw) * p[0] - std::sin(yaw) * p[1]) + 5.0,
                      0.1 * (std::sin(yaw) * p[0] + std::cos(yaw) * p[1]) - 3.0, 0.1 * p[2]}});
  }
  // The base window is derived from the track's median interval just as tag_images does it, so the
  // search meets a camera profile smoothed under the same rule as in use.
  auto camera = mask_trajectory_outliers(images, poses,
                                         options.profile_window_factor * track->median_interval_s,
                                         options);
  EXPECT_TRUE(camera.has_value());
  return {std::move(*track), std::move(*camera)};
}

// A drone holding position in gusts: a wander of a few metres whose
// periods differ between what the receiver and what the camera's
// reconstruction see, so nothing in the motion marks time.
testing::Trajectory Hover(double period) {
  // `period` divides the time inside the sine, so a full swing lasts 2π times as long: about 18.8
  // s for 3.0 and 13.2 s for 2.1. Only the first component depends on it. The velocity is the
  // exact derivative of the position and has to be changed along with it.
  return [period](double t) {
    testing::TrajectoryPoint point;
    point.position = {3.0 * std::sin(t / period), 3.0 * std::cos(t / 4.5), 0.0};
    point.velocity = {3.0 / period * std::cos(t / period), -3.0 / 4.5 * std::sin(t / 4.5), 0.0};
    return point;
  };
}

// Compares only the start of a note, for warnings whose later text holds measured figures that a
// test cannot spell out. HasNote wants the whole text.
bool HasNoteStarting(const TimeOffsetEstimate& estimate, std::string_view start) {
  return std::any_of(estimate.notes.begin(), estimate.notes.end(),
                     [&](const std::string& note) { return note.starts_with(start); });
}

bool HasNote(const TimeOffsetEstimate& estimate, const std::string& note) {
  return std::find(estimate.notes.begin(), estimate.notes.end(), note) != estimate.notes.end();
}

TEST(TimeOffsetTest, TheOffsetOfAWindingDriveIsFoundOnAnyNumberOfWorkers) {
  log::SetThreshold(log::Level::kWarn);
  struct Case {
    double camera_ahead;
    double coarse;
    double residual;
  };
  // The estimate is GPS time minus camera time, so its sign is opposite to `camera_ahead`. A
  // camera 7199.65 s ahead needs a shift of -7199.65 s, split into the coarse step -7200 and the
  // residual +0.35. The three cases cover a negative, a positive and a zero coarse step.
  for (const Case& c : {Case{7200.0 - 0.35, -7200.0, 0.35}, Case{-18000.0 - 0.8, 18000.0, 0.8},
                        Case{0.2, 0.0, -0.2}}) {
    SCOPED_TRACE(c.camera_ahead);
    SyncOptions options;
    options.coarse_min_offset_h = -6.0;  // both offsets inside, fewer candidates
    options.coarse_max_offset_h = 6.0;
    const SyncScene scene = MakeSyncScene(testing::WindingTrajectory(), 160.0, c.camera_ahead);
    const auto many = estimate_time_offset(scene.track, scene.camera, true, options);
    ASSERT_TRUE(many.has_value()) << many.error().text();
    EXPECT_EQ(many->coarse_offset_s, c.coarse);
    EXPECT_NEAR(many->residual_s, c.residual, std::max(many->sigma_t_s, 0.05));
    EXPECT_NEAR(many->shift_s, c.coarse + c.residual, std::max(many->sigma_t_s, 0.05));
    EXPECT_EQ(many->quality, OffsetQuality::kConfident) << fmt::format("{}", many->notes);
    EXPECT_FALSE(many->has_runner_up);  // only one quarter hour overlaps
    EXPECT_EQ(many->block_estimates_s.size(), 5u);
    EXPECT_FALSE(many->rate_applied);
    // The last argument limits the search to one worker. The comparisons below are exact, not
    // within a tolerance, so the way partial results are combined must not depend on how many
    // workers share the candidates or which one finishes first.
    const auto one = estimate_time_offset(scene.track, scene.camera, true, options, 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->shift_s, many->shift_s);
    EXPECT_EQ(one->peak, many->peak);
    EXPECT_EQ(one->notes, many->notes);
  }
}

TEST(TimeOffsetTest, FailuresOfTheSearch) {
  log::SetThreshold(log::Level::kWarn);
  const SyncScene scene = MakeSyncScene(testing::WindingTrajectory(), 60.0, 0.0);
  // A separate copy, so that cutting its profile times leaves `scene` whole for the step cases.
  // The cases hold pointers to both scenes, which must outlive the loop.
  SyncScene short_camera = scene;
  // Poses 0.5 s apart over 0.5 s: 11 grid points.
  short_camera.camera.profile.times.resize(2);
  struct Case {
    const char* name;
    double grid_step;
    const SyncScene* scene;
    std::string text;
  };
  // 900 / 0.07 is about 12857.14 and not a whole number of grid steps, while 900 / 0.05 = 18000
  // is. The last case thus passes the step check and fails on its span: 0.5 / 0.05 + 1 = 11
  // points.
  const std::vector<Case> cases = {
      {"0.07 s does not divide 900 s", 0.07, &scene, "StepNotMultiple"},
      {"a zero step", 0.0, &scene, "StepNotMultiple"},
      {"under 16 grid points", 0.05, &short_camera, "SpanTooShort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncOptions options;
    options.grid_step_s = c.grid_step;
    const auto estimate = estimate_time_offset(c.scene->track, c.scene->camera, true, options);
    ASSERT_FALSE(estimate.has_value());
    const auto& reason = estimate.error().reason;
    // `text` only selects which alternative of the error is expected. The step error must also
    // hand back both steps unchanged, so that its message can name them.
    if (c.text == "StepNotMultiple") {
      ASSERT_TRUE(std::holds_alternative<TimeSyncError::StepNotMultiple>(reason));
      EXPECT_EQ(std::get<TimeSyncError::StepNotMultiple>(reason).coarse_step, 900.0);
      EXPECT_EQ(std::get<TimeSyncError::StepNotMultiple>(reason).grid_step, c.grid_step);
    } else {
      EXPECT_TRUE(std::holds_alternative<TimeSyncError::SpanTooShort>(reason));
    }
  }
}

// A drive that repeats itself every minute correlates equally well at
// offsets a minute apart: with one-minute coarse steps no offset is chosen.
TEST(TimeOffsetTest, RepeatingMotionIsAmbiguous) {
  log::SetThreshold(log::Level::kWarn);
  const testing::Trajectory winding = testing::WindingTrajectory();
  // The path is walked for 30 s and then back again: the positions at 15, 45 and 75 s are all
  // winding(15). Folding the time this way avoids a jump in position at the end of each minute.
  const testing::Trajectory repeating = [winding](double t) {
    return winding(std::fmod(t, 60.0) < 30.0 ? std::fmod(t, 60.0) : 60.0 - std::fmod(t, 60.0));
  };
  SyncOptions options;
  // One sixtieth of an hour is 60 s, so the coarse candidates are about -60, 0 and +60 s. The
  // scene lasts 400 s, so each of them still overlaps the log for minutes and the motion itself
  // has to decide.
  options.coarse_step_s = 60.0;
  options.coarse_min_offset_h = -1.0 / 60.0;
  options.coarse_max_offset_h = 1.0 / 60.0;
  const SyncScene scene = MakeSyncScene(repeating, 400.0, 0.0, 0.5, 0.0, options);
  const auto estimate = estimate_time_offset(scene.track, scene.camera, true, options);
  ASSERT_FALSE(estimate.has_value());
  // get_if gives a null pointer when the error is of another kind, so the ASSERT can print the
  // actual error before the fields are read.
  const auto* ambiguous = std::get_if<TimeSyncError::AmbiguousOffset>(&estimate.error().reason);
  ASSERT_NE(ambiguous, nullptr) << estimate.error().text();
  EXPECT_LT(ambiguous->margin, 0.2);
  EXPECT_EQ(ambiguous->required_margin, 0.2);
  EXPECT_NE(ambiguous->best_hours, ambiguous->runner_up_hours);
}

TEST(TimeOffsetTest, DoubtfulResidualsArePinnedToTheCoarseOffset) {
  log::SetThreshold(log::Level::kWarn);
  struct Case {
    const char* name;
    testing::Trajectory drive;
    testing::Trajectory seen;  // none: the drive
    double camera_ahead;
    double coarse;
    std::string note;  // the start of one warning
  };
  // The first case has nothing to correlate, since the two sides see different swings. The second
  // has a clear peak, but its true offset of 29.5 s lies so close to the 30 s limit that the real
  // peak could be outside the window.
  const std::vector<Case> cases = {
      {"a hover", Hover(3.0), Hover(2.1), 7200.0, -7200.0, "correlation peak"},
      {"a 29.5 s residual", testing::WindingTrajectory(), nullptr, -29.5, 0.0,
       "residual estimate 29.50s is pinned to the edge of the +/-30.0s search window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncScene scene =
        MakeSyncScene(c.drive, 160.0, c.camera_ahead, 0.5, 0.0, SyncOptions{}, c.seen);
    const auto estimate = estimate_time_offset(scene.track, scene.camera, true, SyncOptions{});
    ASSERT_TRUE(estimate.has_value()) << estimate.error().text();
    EXPECT_EQ(estimate->quality, OffsetQuality::kRejected);
    // Rejection concerns the residual alone. The coarse step is still found and applied, the
    // residual is set to exactly 0, and the uncertainty widens to 3 s, which tag_with_offset turns
    // into larger position sigmas.
    EXPECT_EQ(estimate->coarse_offset_s, c.coarse);
    EXPECT_EQ(estimate->shift_s, c.coarse);
    EXPECT_EQ(estimate->residual_s, 0.0);
    EXPECT_EQ(estimate->sigma_t_s, 3.0);
    EXPECT_TRUE(HasNoteStarting(*estimate, c.note)) << fmt::format("{}", estimate->notes);
    // The sign is always printed: a coarse offset of -7200 s appears as -2.00h and one of 0 as
    // +0.00h. HasNote compares the full text, so this wording must change together with the note.
    const std::string pinned = fmt::format(
        "residual offset pinned to 0.000s, so only the coarse {:+.2f}h offset is applied: an "
        "unsupported sub-minute shift could only make the interpolation worse",
        c.coarse / 3600.0);
    EXPECT_TRUE(HasNote(*estimate, pinned)) << fmt::format("{}", estimate->notes);
  }
}

// With the prior as wide as the measurement sigma the shrink factor is 0.5.
TEST(TimeOffsetTest, APriorAsWideAsTheMeasurementHalvesTheResidual) {
  log::SetThreshold(log::Level::kWarn);
  const SyncScene scene = MakeSyncScene(testing::WindingTrajectory(), 160.0, -0.4);
  const auto first = estimate_time_offset(scene.track, scene.camera, true, SyncOptions{});
  ASSERT_TRUE(first.has_value());
  // A rejected estimate would make the next step meaningless: it reports a sigma of 3.0, which
  // equals `p`, and the root below would be zero.
  ASSERT_NE(first->quality, OffsetQuality::kRejected);
  // σ from sigma_t = σP / √(σ² + P²).
  const double p = 3.0;
  // This inverts the formula above to recover the bare measurement sigma from the shrunk one. With
  // σ = 4 and P = 3 the estimate reports 12 / 5 = 2.4, and 2.4 × 3 / √(9 - 5.76) gives 4 again.
  const double s = first->sigma_t_s * p / std::sqrt(p * p - first->sigma_t_s * first->sigma_t_s);
  SyncOptions options;
  options.residual_prior_sigma_s = s;
  const auto halved = estimate_time_offset(scene.track, scene.camera, true, options);
  // Only the prior differs from the first run, so the measurement sigma should come out as `s`
  // again. Equal widths then give s × s / √(2s²) = s / √2, and a raw residual near 0.4 s ends near
  // 0.2 s.
  ASSERT_TRUE(halved.has_value());
  EXPECT_NEAR(halved->residual_s, halved->raw_residual_s / 2.0, 1e-9);
  EXPECT_NEAR(halved->sigma_t_s, s / std::sqrt(2.0), 1e-9);
  EXPECT_EQ(halved->quality, OffsetQuality::kMarginal);
  EXPECT_TRUE(HasNote(*halved,
            fmt::format("shrinkage pulled the residual from {:.3f}s to {:.3f}s (measurement sigma "
                        "{:.3f}s against a {:.1f}s prior)",
                        halved->raw_residual_s, halved->residual_s, s, s)))
      << fmt::format("{}", halved->notes);
}

TEST(TimeOffsetTest, ClockDriftIsReportedNotApplied) {
  log::SetThreshold(log::Level::kWarn);
  struct Case {
    double ppm;
    bool detected;
  };
  // Over the 390 s of images the first case drifts by about 0.1 s and the second by 2.34 s. The
  // larger rate must still be measured to within a tenth, but it is not reported as a detected
  // drift.
  for (const Case& c : {Case{250.0, true}, Case{6000.0, false}}) {
    SCOPED_TRACE(c.ppm);
    const SyncScene scene =
        MakeSyncScene(testing::WindingTrajectory(), 400.0, 0.0, 0.5, c.ppm * 1e-6);
    const auto estimate = estimate_time_offset(scene.track, scene.camera, true, SyncOptions{});
    ASSERT_TRUE(estimate.has_value());
    EXPECT_EQ(estimate->drift_detected, c.detected) << estimate->drift_ppm;
    // The camera clock runs fast, so the offset (GPS minus camera) falls.
    EXPECT_NEAR(estimate->drift_ppm, -c.ppm, c.ppm * 0.1);
    EXPECT_EQ(estimate->rate, 0.0);
    EXPECT_FALSE(estimate->rate_applied);
    EXPECT_EQ(HasNoteStarting(*estimate, "frame-clock drift of"), c.detected);
    if (c.detected) {
      // The drift note has to be the last one added. At 250 ppm it announces 250 × 600e-6 = 0.15 s
      // of skew over ten minutes.
      EXPECT_EQ(estimate->notes.back(),
                fmt::format("frame-clock drift of {:.0f} ppm detected but not applied "
                            "(estimate_rate is off); expect up to {:.2f}s of residual skew across "
                            "a 10-minute sequence",
                            estimate->drift_ppm, std::abs(estimate->drift_ppm) * 600e-6));
    }
  }
}

}  // namespace
}  // namespace corvane::geotagging::timesync::sync
