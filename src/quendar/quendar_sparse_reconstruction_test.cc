/*
 * Checks the pose prior text handed to the mapper: which images get a line, how its numbers are
 * written, how the coverage is counted, and what ends up in the file and the log. The line test
 * works on strings alone, while the file test writes into a scratch folder and reads the result
 * back.
 */
#include "src/quendar/quendar_sparse_reconstruction.h"

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::quendar {
namespace {

// Leaves the accuracy at its defaults, so these images are expected with 10, 10 and 15 metres.
common::ImageExtractedInformation Gps(std::string name, double lat, double lon, double alt) {
  common::ImageExtractedInformation image;
  image.image_name = std::move(name);
  image.has_geo_prior = true;
  image.prior_lat = lat;
  image.prior_lon = lon;
  image.prior_alt = alt;
  return image;
}

TEST(PosePriorTest, Lines) {
  common::ImageExtractedInformation accurate = Gps("b.jpg", 1, 2, 3);
  accurate.has_geo_prior_accuracy = true;
  accurate.accuracy_horizontal_meters = 0.5;
  accurate.accuracy_vertical_meters = 1.2;
  common::ImageExtractedInformation unflagged = Gps("c.jpg", 1, 2, 3);
  unflagged.has_geo_prior = false;
  struct Case {
    common::ImageExtractedInformation image;
    std::optional<std::string> line;
  };
  // One non-zero coordinate is enough for a line, as "equator.jpg" shows. Good coordinates do not
  // help when the flag is off, nor when the name holds a space, a tab or a line feed.
  const std::vector<Case> cases = {
      {Gps("IMG_0001.JPG", 47.5, 8.25, 420.5),
       "IMG_0001.JPG 47.500000000 8.250000000 420.500000000 10.00000 10.00000 15.00000"},
      {accurate, "b.jpg 1.000000000 2.000000000 3.000000000 0.50000 0.50000 1.20000"},
      {Gps("equator.jpg", 0, 0, 5),
       "equator.jpg 0.000000000 0.000000000 5.000000000 10.00000 10.00000 15.00000"},
      {Gps("zero.jpg", 0, 0, 0), std::nullopt},
      {unflagged, std::nullopt},
      {Gps("my photo.jpg", 1, 2, 3), std::nullopt},
      {Gps("tab\there.jpg", 1, 2, 3), std::nullopt},
      {Gps("line\nbreak.jpg", 1, 2, 3), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pose_prior_line(c.image), c.line) << c.image.image_name;
}

TEST(PosePriorTest, CoverageAndFile) {
  struct Case {
    std::size_t images, usable;
    double coverage;
  };
  // 90 of 100 is just the share at which run_mapper turns to priors, and 89 falls short. No images
  // must give 0 and not NaN.
  const std::vector<Case> cases = {{100, 90, 0.9}, {100, 89, 0.89}, {0, 0, 0.0}};
  for (const Case& c : cases) {
    std::vector<common::ImageExtractedInformation> images(c.images);
    for (std::size_t i = 0; i < c.usable; ++i) images[i] = Gps("i.jpg", 1, 1, 1);
    EXPECT_DOUBLE_EQ(usable_gps_coverage(images), c.coverage);
  }

  testutil::ScratchDir dir("pose_prior");
  // One image for each outcome: a written line, a name of two words, and no position.
  const std::vector<common::ImageExtractedInformation> images = {
      Gps("a.jpg", 1, 2, 3), Gps("two words.jpg", 1, 2, 3), Gps("none.jpg", 0, 0, 0)};
  log::Capture capture;
  ASSERT_TRUE(write_pose_prior_file(images, dir.Path("prior.txt")).has_value());
  EXPECT_EQ(dir.ReadText("prior.txt"),
            "# Pose prior file for quendar dorvik_mapper\n"
            "# Format: IMAGE_NAME X Y Z DX DY DZ\n"
            "# Coordinates in WGS84 (lat, lon, alt) with 1-sigma std in meters\n"
            "#\n"
            "a.jpg 1.000000000 2.000000000 3.000000000 10.00000 10.00000 15.00000\n");
  // Only the name of two words warns, yet the info line counts both images as skipped.
  EXPECT_EQ(capture.Messages(log::Level::kWarn, kSparseReconstructionTarget).size(), 1u);
  EXPECT_TRUE(capture.Contains(log::Level::kInfo,
                               "Pose prior file: skipped 2 images without GPS, wrote 1 images"));
  // The writer does not create the missing folder, so opening fails. rfind with position 0 checks
  // only how the message starts, since the system's text follows.
  EXPECT_EQ(write_pose_prior_file(images, dir.Path("missing/prior.txt")).error().rfind(
                "Failed to create pose prior file: ", 0),
            0u);
}

}  // namespace
}  // namespace corvane::quendar
