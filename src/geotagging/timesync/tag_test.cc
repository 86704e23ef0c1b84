/*
 * Tests per-image tagging, the similarity fit and the whole tagging driver against generated data
 * whose true answer is known. The small helpers at the top turn seconds since the log's start into
 * images, a track and an offset. The tagging tests hand these straight to tag_with_offset, so no
 * offset search takes part and a chosen shift or quality can be tied to its effect. The fit tests
 * need no log: they move made-up camera centres by a known similarity and try to recover it. The
 * last test goes through tag_images, from parsed text to positions compared with the drive in
 * metres.
 */
#include "src/geotagging/timesync/tag.h"

#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/geotagging/timesync/testing/nmea_generator.h"

namespace corvane::geotagging::timesync::tag {
namespace {

using common::DateTime;
using common::ImageExtractedInformation;
using common::VisualOdometryImagePose;

constexpr std::int64_t kStart = 1'718'186'400;  // 2024-06-12 10:00:00, the generator's start

// Seconds after kStart as an instant, rounded once to whole nanoseconds and then split, so
// At(7209.65) is 7209 s and 650,000,000 ns past the start. Needs t ≥ 0: the remainder of a
// negative time would be negative and wrap in the unsigned cast.
DateTime At(double t) {
  const std::int64_t ns = std::llround(t * 1e9);
  return DateTime{kStart + ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

ImageExtractedInformation Image(std::string name, double t) {
  ImageExtractedInformation image;
  image.image_name = std::move(name);
  image.timestamp = At(t);
  return image;
}

const testing::GeneratedLog& Log() {
  static const testing::GeneratedLog log = [] {
    testing::GeneratorOptions options;
    options.rate_hz = 10.0;
    options.duration_s = 60.0;
    return testing::GenerateNmeaLog(options);
  }();
  return log;
}

// Parses and builds afresh on every call, so a test may change its track without touching
// another's.
gps_track::GpsTrack Track() {
  const auto log = nmea::parse_nmea_text(Log().text);
  auto track = gps_track::build_track(log->fixes, SyncOptions{});
  return std::move(*track);
}

// An estimate made by hand, with the whole shift counted as coarse offset. The shift is what gets
// added to camera time to reach GPS time.
sync::TimeOffsetEstimate Offset(double shift, OffsetQuality quality) {
  sync::TimeOffsetEstimate offset;
  offset.shift_s = shift;
  offset.coarse_offset_s = shift;
  offset.sigma_t_s = 0.01;
  offset.quality = quality;
  return offset;
}

TEST(TagImagesTest, PerImageTagging) {
  log::SetThreshold(log::Level::kWarn);
  const gps_track::GpsTrack base = Track();
  const double last = base.times.back() - static_cast<double>(kStart);  // 59.9
  // Index 100 is 10 s because epochs are 0.1 s apart and the log starts at 0; another rate in
  // Log() would move it.
  const testing::TruthFix& fix = Log().fixes[100];                     // 10 s in
  // One row of the table: the inputs that vary, and a check that receives the resulting records.
  // Rows are filled by position, so a new field has to be added to every row in the same place.
  struct Case {
    const char* name;
    std::vector<ImageExtractedInformation> images;
    OffsetQuality quality = OffsetQuality::kConfident;
    std::vector<TimeSpan> float_stretches = {};
    std::function<void(const std::vector<TaggedImage>&)> check;
  };
  // The checks capture base, last and fix by reference, which holds because they run in the loop
  // below while those locals still exist.
  const std::vector<Case> cases = {
      {"at a fix without a pose",
       {Image("a.jpg", 10.0)},
       OffsetQuality::kConfident,
       {},
       [&](const std::vector<TaggedImage>& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_TRUE(r[0].tagged);
         EXPECT_EQ(r[0].confidence, 1.0);
         // A capture exactly on a fix does not count as interpolated, although its position is
         // still taken from the track.
         EXPECT_FALSE(r[0].gps_interpolated);
         EXPECT_FALSE(r[0].quaternion);
         // 1e-7° of latitude is about 1 cm on the ground.
         EXPECT_NEAR(*r[0].latitude_deg, fix.latitude, 1e-7);
         EXPECT_NEAR(*r[0].longitude_deg, fix.longitude, 1e-7);
         // Ellipsoidal: the log's height above the geoid plus its separation.
         EXPECT_NEAR(*r[0].altitude_m, fix.altitude + *fix.geoid_separation, 0.01);
         EXPECT_EQ(r[0].gps_quality, 4);
         EXPECT_LT(r[0].sigma_east_m, 0.2);
         EXPECT_FALSE(r[0].sync_rejected);
       }},
      {"half a second after the last fix, and one and a half",
       {Image("late.jpg", last + 0.5), Image("later.jpg", last + 1.5)},
       OffsetQuality::kConfident,
       {},
       [&](const std::vector<TaggedImage>& r) {
         ASSERT_EQ(r.size(), 2u);
         EXPECT_TRUE(r[0].tagged);
         // Between 0.5 s and 1.5 s past the last fix lies the limit for tagging. Inside it the
         // image is tagged but marked as interpolated.
         EXPECT_TRUE(r[0].gps_interpolated);
         const auto at_last = motion::sample_profile(base.narrow_profile, base.times.back());
         const auto geodetic = gps_track::to_geodetic(base, at_last->position);
         // The position is held at the last fix, not carried on along the velocity: 1e-12° is
         // about a tenth of a micrometre, so even a slight extrapolation would fail here.
         EXPECT_NEAR(*r[0].latitude_deg, geodetic.latitude_deg, 1e-12);
         EXPECT_FALSE(r[1].tagged);
         EXPECT_EQ(r[1].failure_reason, std::string(kOutsideTimeRange));
         // An untagged image keeps the largest sigma, zero confidence and no coordinates, so a
         // consumer cannot mistake it for a rough position.
         EXPECT_EQ(r[1].sigma_north_m, kMaxSigmaM);
         EXPECT_EQ(r[1].confidence, 0.0);
         EXPECT_FALSE(r[1].latitude_deg);
       }},
      {"a rejected offset",
       {Image("a.jpg", 10.0), Image("b.jpg", 100.0)},
       OffsetQuality::kRejected,
       {},
       [&](const std::vector<TaggedImage>& r) {
         ASSERT_EQ(r.size(), 2u);
         // A rejected offset caps the confidence at 0.25 even at a perfect fix.
         EXPECT_EQ(r[0].confidence, 0.25);
         EXPECT_TRUE(r[0].sync_rejected);
         // The flag describes the camera's offset and not the image, so it is also set on b.jpg,
         // which at 100 s lies past the track's end and stays untagged.
         EXPECT_TRUE(r[1].sync_rejected);
         EXPECT_FALSE(r[1].tagged);
       }},
      {"float stretch boundaries",
       {Image("start.jpg", 20.0), Image("inside.jpg", 21.0), Image("end.jpg", 22.0)},
       OffsetQuality::kMarginal,
       {{static_cast<double>(kStart) + 20.0, static_cast<double>(kStart) + 22.0}},
       [&](const std::vector<TaggedImage>& r) {
         ASSERT_EQ(r.size(), 3u);
         // The stretch is open at both ends: captures at exactly 20 s and 22 s are tagged, and the
         // one at 21 s is not.
         EXPECT_TRUE(r[0].tagged);
         // The 0.6 comes from the marginal offset, not from touching the stretch; a confident
         // offset gives 1.0 at a fix.
         EXPECT_EQ(r[0].confidence, 0.6);
         EXPECT_FALSE(r[1].tagged);
         EXPECT_TRUE(r[1].in_float_stretch);
         EXPECT_EQ(r[1].failure_reason, std::string(kInFloatStretch));
         EXPECT_TRUE(r[2].tagged);
       }},
      {"equal capture times keep their order, untimed images get no record",
       [] {
         // Both 12 s images must come out as b, a: input order decides a tie, not the name. The
         // input also starts with the latest image, so the records have to be sorted by time.
         std::vector<ImageExtractedInformation> images = {Image("c.jpg", 30.0),
                                                          Image("b.jpg", 12.0),
                                                          Image("a.jpg", 12.0), Image("x", 1.0)};
         // With its time of 1 s, x would have come first; without one it is dropped, leaving three
         // records.
         images[3].timestamp.reset();
         return images;
       }(),
       OffsetQuality::kConfident,
       {},
       [&](const std::vector<TaggedImage>& r) {
         ASSERT_EQ(r.size(), 3u);
         EXPECT_EQ(r[0].image_name, "b.jpg");
         EXPECT_EQ(r[1].image_name, "a.jpg");
         EXPECT_EQ(r[2].image_name, "c.jpg");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's float stretches out of the next. They are set
    // directly, so the test does not depend on how build_track finds them.
    gps_track::GpsTrack track = base;
    track.float_stretches = c.float_stretches;
    c.check(tag_with_offset(track, Offset(0.0, c.quality), std::nullopt, c.images, {},
                            SyncOptions{}));
  }
}

TEST(TagImagesTest, OffsetsTimestampsLongitudesAndTheSimilarityCheck) {
  log::SetThreshold(log::Level::kWarn);
  gps_track::GpsTrack track = Track();
  // The camera clock 2 h − 0.35 s ahead: GPS time = camera time − 7199.65 s.
  const std::vector<ImageExtractedInformation> images = {Image("a.jpg", 7199.65 + 10.0)};
  const auto records = tag_with_offset(track, Offset(-7199.65, OffsetQuality::kConfident),
                                       std::nullopt, images, {}, SyncOptions{});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].tagged);
  // Compared to the nanosecond: 7209.65 s − 7199.65 s has to land on 10 s exactly, with no trace
  // of floating-point error left.
  EXPECT_EQ(records[0].adjusted_timestamp, At(10.0));
  EXPECT_EQ(records[0].time_offset_s, -7199.65);
  // The carry and the borrow across a second: 0.9 + 0.35 gives 1.25, one second up, and 0.1 − 0.35
  // gives −0.25, which becomes 0.75 of the second before.
  EXPECT_EQ(add_seconds(DateTime{10, 900'000'000}, 0.35), (DateTime{11, 250'000'000}));
  EXPECT_EQ(add_seconds(DateTime{10, 100'000'000}, -0.35), (DateTime{9, 750'000'000}));
  // Exactly half a nanosecond rounds away from zero, to 1.
  EXPECT_EQ(add_seconds(DateTime{10, 0}, 0.5e-9), (DateTime{10, 1}));

  // Longitudes come back into (−180, 180]: a vanishing east scale leaves
  // the origin's longitude.
  for (const auto& [origin, expected] :
       std::vector<std::pair<double, double>>{{-180.0, 180.0}, {190.0, -170.0}, {180.0, 180.0}}) {
    gps_track::GpsTrack wrapped = track;
    // −180 is the excluded end of the range and comes back as 180, 190 loses a full turn to become
    // −170, and 180 is left alone.
    wrapped.origin_lon_deg = origin;
    wrapped.metres_per_degree_east = 1e300;
    const auto r = tag_with_offset(wrapped, Offset(0.0, OffsetQuality::kConfident), std::nullopt,
                                   {Image("a.jpg", 10.0)}, {}, SyncOptions{});
    EXPECT_EQ(*r[0].longitude_deg, expected) << origin;
  }

  // A similarity far off lowers the confidence of a posed image; a pose
  // without a finite centre keeps its quaternion but skips the check.
  SimilarityFit far;
  // Scale and rotation stay at identity, so this fit puts a camera centre 1 km from where it
  // belongs.
  far.translation = {1000.0, 0.0, 0.0};
  VisualOdometryImagePose posed;
  posed.image_name = "posed.jpg";
  posed.quaternion = {0.5, 0.5, 0.5, 0.5};
  // The centre is the track's own position at 10 s. Under the identity fit it then agrees with the
  // GPS exactly, and the 1000 m shift above is the whole disagreement.
  const auto centre = motion::sample_profile(track.narrow_profile, track.times[100]);
  posed.camera_center = {centre->position[0], centre->position[1], centre->position[2]};
  VisualOdometryImagePose unplaced = posed;
  unplaced.image_name = "unplaced.jpg";
  // One non-finite coordinate is enough to skip the check, hence full confidence below despite the
  // same bad fit.
  unplaced.camera_center[1] = NAN;
  const auto checked = tag_with_offset(
      track, Offset(0.0, OffsetQuality::kConfident), far,
      {Image("posed.jpg", 10.0), Image("unplaced.jpg", 10.0)}, {posed, unplaced}, SyncOptions{});
  EXPECT_LT(checked[0].confidence, 1e-6);
  EXPECT_EQ(checked[1].confidence, 1.0);
  EXPECT_EQ(checked[1].quaternion, posed.quaternion);
  SimilarityFit identity;
  EXPECT_EQ(tag_with_offset(track, Offset(0.0, OffsetQuality::kConfident), identity,
                            {Image("posed.jpg", 10.0)}, {posed}, SyncOptions{})[0]
                .confidence,
            1.0);
}

// Camera centres and a rotation of 40° about an oblique axis.
std::array<double, 9> Rotation() {
  const double a = 40.0 * std::numbers::pi / 180.0;
  // Axis-angle form with the axis (1, 1, 1)/√3. Its three components are equal, so one x serves
  // for all and the diagonal is the same throughout, about 0.844.
  const double x = 1.0 / std::sqrt(3.0), c = std::cos(a), s = std::sin(a), t = 1.0 - c;
  return {t * x * x + c, t * x * x - s * x, t * x * x + s * x,
          t * x * x + s * x, t * x * x + c, t * x * x - s * x,
          t * x * x - s * x, t * x * x + s * x, t * x * x + c};
}

// Points on a curve that bends in all three axes, so that they are neither coincident nor
// collinear and the fit is determined.
std::vector<motion::Vec3> Centres(std::size_t n) {
  std::vector<motion::Vec3> points;
  for (std::size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    points.push_back({std::cos(k) * 5.0 + k, std::sin(1.7 * k) * 3.0, 0.3 * k * k - 2.0});
  }
  return points;
}

// Applies scale · r · p + t, the same convention as SimilarityFit, so a fit from points to the
// output should return these very arguments.
std::vector<motion::Vec3> Transformed(const std::vector<motion::Vec3>& points, double scale,
                                      const std::array<double, 9>& r, const motion::Vec3& t) {
  std::vector<motion::Vec3> out;
  for (const motion::Vec3& p : points) {
    motion::Vec3 q{};
    for (std::size_t i = 0; i < 3; ++i) {
      q[i] = scale * (r[3 * i] * p[0] + r[3 * i + 1] * p[1] + r[3 * i + 2] * p[2]) + t[i];
    }
    out.push_back(q);
  }
  return out;
}

TEST(SimilarityFitTest, ExactCollinearMirroredAndTooFew) {
  const auto camera = Centres(12);
  const auto gps = Transformed(camera, 2.0, Rotation(), {10.0, 20.0, 30.0});
  const RobustSimilarity exact = fit_similarity_robust(camera, gps);
  ASSERT_TRUE(exact.fit && exact.summary);
  EXPECT_NEAR(exact.fit->scale, 2.0, 1e-9);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(exact.fit->rotation[i], Rotation()[i], 1e-9);
  EXPECT_NEAR(exact.fit->translation[2], 30.0, 1e-8);
  EXPECT_EQ(exact.summary->pair_count, 12u);
  // Residuals here are mere rounding noise, and the refits must not drop pairs over it.
  EXPECT_EQ(exact.summary->inlier_count, 12u);
  EXPECT_LT(exact.summary->p90_residual_m, 1e-8);

  std::vector<motion::Vec3> line;
  // Multiples of (1, 2, −1): any turn about that line fits equally well, so there is no single
  // answer to return.
  for (int i = 0; i < 10; ++i) line.push_back({1.0 * i, 2.0 * i, -1.0 * i});
  EXPECT_FALSE(fit_similarity_robust(line, Transformed(line, 2.0, Rotation(), {})).fit);

  // The GPS points mirrored through a plane: still a proper rotation.
  std::vector<motion::Vec3> mirrored = gps;
  // The best orthogonal match is now a reflection with determinant −1. The fit has to return a
  // rotation with determinant +1 instead and accept the residuals that remain.
  for (motion::Vec3& p : mirrored) p[0] = -p[0];
  const RobustSimilarity proper = fit_similarity_robust(camera, mirrored);
  ASSERT_TRUE(proper.fit);
  EXPECT_NEAR(det3(proper.fit->rotation), 1.0, 1e-9);
  EXPECT_GT(proper.summary->median_residual_m, 0.1);

  const auto seven = Centres(7);
  const RobustSimilarity few =
      fit_similarity_robust(seven, Transformed(seven, 2.0, Rotation(), {}));
  EXPECT_FALSE(few.fit);
  EXPECT_FALSE(few.summary);
  // Three points off a line would fix a similarity, but the function asks for more than three
  // indices.
  const std::vector<std::size_t> three = {0, 1, 2};
  EXPECT_FALSE(fit_similarity(camera, gps, three));
}

TEST(SimilarityFitTest, NinetiethPercentile) {
  std::vector<double> ten, twenty;
  // Filled in descending order, so the sort matters. For ten values the index is min(9, 9), the
  // largest; for twenty it is 18, which holds 19.
  for (int i = 10; i >= 1; --i) ten.push_back(i);
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  EXPECT_EQ(p90_residual(ten), 10.0);
  EXPECT_EQ(p90_residual(twenty), 19.0);
  EXPECT_EQ(p90_residual({}), 0.0);
}

// The whole driver on a winding drive seen by a camera whose clock runs
// 2 h − 0.35 s ahead of GPS time.
TEST(TagImagesTest, AWindingDriveIsTaggedWithinHalfAMetre) {
  log::SetThreshold(log::Level::kWarn);
  testing::GeneratorOptions generator;
  generator.rate_hz = 10.0;
  generator.duration_s = 160.0;
  const testing::GeneratedLog generated = testing::GenerateNmeaLog(generator);
  const auto log = nmea::parse_nmea_text(generated.text);
  const testing::Trajectory drive = testing::WindingTrajectory();
  std::vector<ImageExtractedInformation> images;
  std::vector<VisualOdometryImagePose> poses;
  std::vector<double> truth_times;
  // One image a second from 5 s to 154 s, inside the log's 160 s, so each has fixes on both sides.
  for (int i = 0; i < 150; ++i) {
    const double t = 5.0 + i;
    images.push_back(Image(fmt::format("img_{:03d}.jpg", i), t + 7199.65));
    VisualOdometryImagePose pose;
    pose.image_name = images.back().image_name;
    const motion::Vec3 p = drive(t).position;
    // The drive at a tenth of its size, turned by −90° about the vertical and shifted. The fit
    // from camera to GPS must undo this, hence the scale of 10 expected below.
    pose.camera_center = {0.1 * p[1] + 3.0, -0.1 * p[0], 0.1 * p[2]};
    poses.push_back(pose);
    truth_times.push_back(t);
  }
  log::Capture capture;
  const auto result = tag_images(*log, images, poses, SyncOptions{});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The search splits −7199.65 s into a coarse −7200 s and a residual of +0.35 s.
  EXPECT_EQ(result->offset.coarse_offset_s, -7200.0);
  EXPECT_NEAR(result->offset.residual_s, 0.35, std::max(result->offset.sigma_t_s, 0.05));
  ASSERT_TRUE(result->similarity);
  EXPECT_NEAR(result->similarity->scale, 10.0, 0.2);
  EXPECT_EQ(result->trajectory_pose_count, 150u);
  EXPECT_EQ(result->fixes_parsed, 1600u);
  ASSERT_EQ(result->images.size(), 150u);
  // Capture times were created in ascending order, so record i belongs to truth_times[i].
  for (std::size_t i = 0; i < result->images.size(); ++i) {
    const TaggedImage& r = result->images[i];
    ASSERT_TRUE(r.tagged) << r.image_name;
    const motion::Vec3 p = drive(truth_times[i]).position;
    double latitude = 0.0, longitude = 0.0;
    testing::OffsetToGeodetic(generator.origin_latitude_deg, generator.origin_longitude_deg, p[0],
                              p[1], latitude, longitude);
    // Degree differences become metres through the scale at this latitude. At the drive's top
    // speed of 14 m/s half a metre is about 36 ms, so this holds the offset tighter than the 50 ms
    // allowed above.
    const auto scale = gps_track::frame_scale(latitude);
    EXPECT_LT(std::hypot((*r.latitude_deg - latitude) * scale.north,
                         (*r.longitude_deg - longitude) * scale.east),
              0.5)
        << r.image_name;
  }
  // Compares the complete list, so a second info message under this target fails the test too.
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kLogTarget),
            std::vector<std::string>{
                "timesync/tag: 150/150 images tagged (0 fall inside a GPS dropout, 0 sit near a "
                "position snap, 0 left untagged inside an excluded float stretch)"});
}

}  // namespace
}  // namespace corvane::geotagging::timesync::tag
