/*
 * Checks the geolocation grades, the section built from whole chunks and the filter for time
 * offsets. Two small builders make poses and chunks that pass the entry conditions by default, so
 * a test states just what it varies. The tests go from single rows through refused chunks and a
 * one-image chunk to seven images that mix qualities, interpolation, offsets and equal errors.
 */
#include "src/export/report/model/geolocation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/export/report/model/time_offsets.h"

namespace corvane::exports::report::model {
namespace {

using common::GeoInformationOrigin;
using common::GeoreferenceImagePose;
using common::QualityClass;

// The unit suffix of the expected texts, with a no-break space before the m.
const std::string kM = "\u00a0m";

// The default accuracies are zeros, which count as absent, so such a pose is graded on its error
// in metres.
GeoreferenceImagePose Pose(std::string name, std::array<double, 3> error,
                           std::array<double, 3> accuracy = {0, 0, 0}) {
  GeoreferenceImagePose pose;
  pose.filename = std::move(name);
  pose.final_geo_position_enu_error = error;
  pose.tagged_geo_accuracy_meters = accuracy;
  return pose;
}

// Meets the conditions for a section as long as the pose list is not empty; tests then break one
// condition at a time.
common::ProjectChunk Chunk(std::vector<GeoreferenceImagePose> poses,
                           GeoInformationOrigin origin = GeoInformationOrigin::kImageAnchorExif) {
  common::ProjectChunk chunk;
  chunk.georeference_info.is_georeferenced = true;
  chunk.georeference_info.geo_information_origin = origin;
  chunk.georeference_info.georeferenced_image_pose_list = std::move(poses);
  return chunk;
}

TEST(RateGeolocationRowsTest, Ratings) {
  // Several cases sit exactly on a limit, which belongs to the better grade: 0.05 / 0.05 = 1 is
  // excellent, 0.1 / 0.05 = 2 is good, and 2.0 m without a usable accuracy is marginal. An
  // infinite accuracy is ignored, while a NaN error is unrated even when an accuracy is given.
  const struct {
    std::array<double, 3> error;
    std::array<double, 3> accuracy;
    QualityClass rating;
    std::optional<std::string> expected;
  } cases[] = {
      // Against the expected accuracy: 0.12 / 0.05 = 2.4.
      {{0.12, 0, 0}, {0.05, 0.05, 0}, QualityClass::kMarginal, "0.050" + kM},
      {{0.05, 0, 0}, {0.05, -1, NAN}, QualityClass::kExcellent, "0.050" + kM},
      {{0.1, 0, 0}, {0.05, 0, 0}, QualityClass::kGood, "0.050" + kM},
      {{0.4, 0, 0}, {0.1, 0, 0}, QualityClass::kPoor, "0.100" + kM},
      // On the error itself.
      {{0.1, 0, 0}, {0, 0, 0}, QualityClass::kExcellent, std::nullopt},
      {{0.3, 0.4, 0}, {0, 0, 0}, QualityClass::kGood, std::nullopt},
      {{2.0, 0, 0}, {INFINITY, 0, 0}, QualityClass::kMarginal, std::nullopt},
      {{2.5, 0, 0}, {0, 0, 0}, QualityClass::kPoor, std::nullopt},
      {{NAN, 0, 0}, {0, 0, 0}, QualityClass::kUnrated, std::nullopt},
      {{NAN, 0, 0}, {1, 0, 0}, QualityClass::kUnrated, "1.00" + kM},
  };
  for (const auto& c : cases) {
    const auto rows = rate_geolocation_rows({Pose("a.jpg", c.error, c.accuracy)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].quality_class, c.rating) << c.error[0];
    EXPECT_EQ(rows[0].reported_accuracy, c.expected) << c.error[0];
  }
  // 0.09 + 0.16 + 1.44 = 1.69, whose root is 1.3. The north text must keep its minus sign, and the
  // number of decimals drops from three to two for the larger values.
  const auto row = rate_geolocation_rows({Pose("b.jpg", {0.3, -0.4, 1.2})})[0];
  EXPECT_EQ(row.image_name, "b.jpg");
  EXPECT_EQ(row.east, "0.300" + kM);
  EXPECT_EQ(row.north, "-0.400" + kM);
  EXPECT_EQ(row.up, "1.20" + kM);
  EXPECT_EQ(row.total, "1.30" + kM);
  EXPECT_DOUBLE_EQ(row.total_meters, 1.3);
}

TEST(GeolocationSectionTest, OnlyForGpsOrigins) {
  NoteList notes;
  const auto pose = Pose("a", {0.1, 0, 0});
  EXPECT_FALSE(geolocation_section(Chunk({pose}, GeoInformationOrigin::kGcpFile), false, notes));
  EXPECT_FALSE(geolocation_section(Chunk({pose}, GeoInformationOrigin::kGcpAndExif), false, notes));
  EXPECT_FALSE(geolocation_section(Chunk({}), false, notes));
  // The origin and the pose are acceptable here, so the missing georeference flag alone must cause
  // the refusal.
  auto chunk = Chunk({pose});
  chunk.georeference_info.is_georeferenced = false;
  EXPECT_FALSE(geolocation_section(chunk, false, notes));
  // All refused calls shared this list, so none of them may have added a note.
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(geolocation_section(Chunk({pose}, GeoInformationOrigin::kNmea), false, notes));
}

TEST(GeolocationSectionTest, OnePose) {
  NoteList notes;
  const auto section = geolocation_section(Chunk({Pose("a", {-0.3, 0.4, 1.2})}), false, notes);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->images_with_priors_display, "1");
  // The RMS of a single value is its magnitude, so the sign of -0.3 is lost here but kept in the
  // box plot below.
  EXPECT_EQ(section->rmse_east, "0.300" + kM);
  EXPECT_EQ(section->rmse_north, "0.400" + kM);
  EXPECT_EQ(section->rmse_up, "1.20" + kM);
  EXPECT_EQ(section->rmse_3d, "1.30" + kM);
  // No accuracy was given, so 1.3 m is graded directly and falls between 0.5 and 2.
  EXPECT_EQ(section->quality_class, QualityClass::kMarginal);
  EXPECT_FALSE(section->reported_accuracy_mean);
  EXPECT_FALSE(section->rtk_fix_share);
  EXPECT_FALSE(section->interpolated_share);
  EXPECT_FALSE(section->time_offset_applied);
  ASSERT_EQ(section->axes.size(), 3u);
  EXPECT_EQ(section->axes[0].label, "geo.axis.east");
  // With one value, all five figures of the box plot coincide.
  EXPECT_EQ(section->axes[0].box_plot, (BoxPlot{{}, -0.3, -0.3, -0.3, -0.3, -0.3}));
  EXPECT_EQ(section->total_histogram.counts[0], 1u);
  EXPECT_EQ(section->worst_images.size(), 1u);
  // The full table was not asked for, while the worst list is filled either way.
  EXPECT_TRUE(section->all_images.empty());
  EXPECT_TRUE(notes.empty());
}

TEST(GeolocationSectionTest, SharesOffsetsAndOrder) {
  std::vector<GeoreferenceImagePose> poses;
  for (int i = 0; i < 7; ++i) {
    // East errors repeat as 0, 0.01, 0.02, 0.03, 0, 0.01, 0.02, which creates ties for the order
    // check.
    poses.push_back(Pose("img" + std::to_string(i), {0.01 * (i % 4), 0, 0}, {0.05, 0.05, 0.1}));
  }
  // The last three poses keep no quality, so the share must be 3 of 4 and not 3 of 7.
  for (int i = 0; i < 4; ++i) poses[i].gps_quality = i == 0 ? 1 : 4;  // 3 of 4 fixed
  poses[5].gps_interpolated = true;
  poses[6].gps_interpolated = true;
  poses[1].time_offset_applied = 1.5;
  poses[2].time_offset_applied = 2.0;
  poses[3].time_offset_applied = 1e-17;  // counts as none
  poses[4].time_offset_applied = NAN;
  NoteList notes;
  const auto section = geolocation_section(Chunk(poses), true, notes);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->rtk_fix_share, "75%");
  EXPECT_EQ(section->interpolated_share, "29%");
  // Each pose has the same entries, so the pooled mean is (0.05 + 0.05 + 0.1) / 3 = 0.067.
  EXPECT_EQ(section->reported_accuracy_mean, "0.067" + kM);
  // Of the four offsets set, the tiny one and the NaN drop out, leaving (1.5 + 2.0) / 2.
  EXPECT_EQ(section->time_offset_applied, "1.75");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], note_with_params("note.interpolatedPriors", NoteSeverity::kInfo,
                                       ReportScope::kGeolocation, {{"count", "2"}}));
  // Largest error first, equal errors in list order; five worst.
  std::vector<std::string> names;
  for (const auto& row : section->all_images) names.push_back(row.image_name);
  EXPECT_EQ(names, (std::vector<std::string>{"img3", "img2", "img6", "img1", "img5", "img0",
                                             "img4"}));
  EXPECT_EQ(section->worst_images.size(), 5u);
  // The cut falls after the second image with an error of 0.01; the two without error are left
  // out.
  EXPECT_EQ(section->worst_images[4].image_name, "img5");
}

// The limit is the machine epsilon of double, itself excluded: 2.22e-16 is dropped and 3e-16 kept.
// It applies to the magnitude, since -4.0 stays, and the kept values stay in pose order.
TEST(AppliedTimeOffsetsTest, KeepsOnlyRealOffsets) {
  std::vector<GeoreferenceImagePose> poses(6);
  const double values[] = {0.0, -0.0, 2.220446049250313e-16, 3e-16, NAN, -4.0};
  for (std::size_t i = 0; i < 6; ++i) poses[i].time_offset_applied = values[i];
  EXPECT_EQ(applied_time_offsets(poses), (std::vector<double>{3e-16, -4.0}));
}

}  // namespace
}  // namespace corvane::exports::report::model
