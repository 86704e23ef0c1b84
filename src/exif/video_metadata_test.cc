/*
 * Checks how tag records become video metadata, from hand-written JSON and from real files. Most
 * tests build a record from a JSON string, pass it to `read_video_metadata` with an optional start
 * time, and compare the result or the error with a table row. The start time is written by the
 * call, so each table row gets a new empty one. The last test creates small MP4 files and runs
 * ExifTool on them, so it needs the `exiftool` program.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/exif/exif_testing.h"
#include "src/exif/exiftool_processor.h"

namespace corvane::exif {
namespace {

using Kind = VideoMetadataError::Kind;
namespace fs = std::filesystem;

// `tags` must be a complete JSON object; `parse` throws on malformed text, which fails the test at
// once.
ImageMetadata Record(const std::string& tags) {
  return ImageMetadata{"/video.mp4", nlohmann::json::parse(tags)};
}

// Each row breaks one requirement and meets the ones checked before it, which pins the order of
// the checks: frame rate, width, height, then positive size.
TEST(VideoMetadataTest, Errors) {
  struct Case {
    std::string tags;
    Kind kind;
    std::string message;
    std::string params;
  };
  // The third row has a height but no width, and the fourth a width but no height, so each reaches
  // its own error. The last has both sides present and fails only on the sign of the width.
  const Case cases[] = {
      {R"({})", Kind::kMissingFrameRate,
       "Video is missing frame rate information (Track1:VideoFrameRate). Cannot process this "
       "video.",
       "{}"},
      {R"({"Track1:VideoFrameRate": 0})", Kind::kInvalidFrameRate,
       "Invalid frame rate: 0. Frame rate must be positive.", R"({"frameRate":0.0})"},
      {R"({"VideoFrameRate": 30, "ImageHeight": 4})", Kind::kMissingWidth,
       "Video is missing width information (Track1:ImageWidth). Cannot process this video.", "{}"},
      {R"({"Track1:VideoFrameRate": 30, "Track1:ImageWidth": 1920})", Kind::kMissingHeight,
       "Video is missing height information (Track1:ImageHeight). Cannot process this video.",
       "{}"},
      {R"({"Track1:VideoFrameRate": 30, "Track1:ImageWidth": -1, "Track1:ImageHeight": 1080})",
       Kind::kInvalidDimensions, "Invalid video dimensions: -1x1080. Dimensions must be positive.",
       R"({"width":-1.0,"height":1080.0})"},
  };
  for (const Case& c : cases) {
    std::optional<common::DateTime> start;
    auto video = read_video_metadata(Record(c.tags), start, false);
    ASSERT_FALSE(video.has_value()) << c.tags;
    EXPECT_EQ(video.error().kind, c.kind);
    EXPECT_EQ(video.error().message(), c.message);
    // Compares the serialised text, so key order and number form count too: the values are
    // doubles, hence 0.0 and -1.0, while the message prints 0 and -1.
    EXPECT_EQ(video.error().params().dump(), c.params);
  }
}

// Successful reads of an ordinary video. Each row varies the source of one property and leaves the
// others plain.
TEST(VideoMetadataTest, SizesTimesAndFocalLengths) {
  struct Case {
    std::string tags;
    double width, height;
    std::string created;  // empty: none
    std::optional<double> focal;
  };
  // Ends in a comma and a space because the row's tags follow it directly inside the braces.
  const std::string rate = R"("Track1:VideoFrameRate": 29.97, )";
  const std::string size = R"("Track1:ImageWidth": 3840, "Track1:ImageHeight": 2160)";
  // The focal rows work out as follows. 1000 pixels per centimetre is 100 per mm, so 8.8 mm gives
  // 880 px. For the DJI model a 13.2 mm wide sensor over 3840 px gives 8.8 / (13.2 / 3840) = 2560
  // px. The last row has the same 8.8 mm but nothing that tells the sensor size, so no focal
  // length comes out. The all-zero date and "yesterday" both count as no creation time.
  const Case cases[] = {
      {size + R"(, "QuickTime:CreateDate": "2023:06:01 12:00:00")", 3840, 2160,
       "2023-06-01T12:00:00Z", std::nullopt},
      {size + R"(, "QuickTime:CreateDate": "2023-06-01 12:00:00")", 3840, 2160,
       "2023-06-01T12:00:00Z", std::nullopt},
      {size + R"(, "CreateDate": "2023-06-01T12:00:00.5")", 3840, 2160,
       "2023-06-01T12:00:00.500Z", std::nullopt},
      {size + R"(, "QuickTime:CreateDate": "0000:00:00 00:00:00")", 3840, 2160, "", std::nullopt},
      {size + R"(, "QuickTime:CreateDate": "yesterday")", 3840, 2160, "", std::nullopt},
      {R"("Composite:ImageSize": "3840x2160")", 3840, 2160, "", std::nullopt},
      {R"("Composite:ImageSize": "3840 2160")", 3840, 2160, "", std::nullopt},
      {R"("Track1:SourceImageWidth": 640, "File:ImageHeight": 480)", 640, 480, "", std::nullopt},
      {size + R"(, "FocalLengthIn35mmFormat": 26)", 3840, 2160, "", 3840.0 * 26 / 36},
      {size + R"(, "QuickTime:FocalLength": 8.8, "FocalPlaneXResolution": 1000,
                  "FocalPlaneResolutionUnit": 3)", 3840, 2160, "", 880.0},
      {size + R"(, "Make": "DJI", "Model": "FC6310", "Track1:FocalLength": 8.8)", 3840, 2160, "",
       8.8 / (13.2 / 3840)},
      {size + R"(, "Track1:FocalLength": 8.8)", 3840, 2160, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Has to be empty for each row: a time left from the row before would count as manual and
    // break the `timestamp` check.
    std::optional<common::DateTime> start;
    auto video = read_video_metadata(Record("{" + rate + c.tags + "}"), start, false);
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a result that holds a value.
    ASSERT_TRUE(video.has_value()) << c.tags << ": " << video.error().message();
    EXPECT_EQ(video->frame_rate, 29.97);
    EXPECT_EQ(video->width, c.width) << c.tags;
    EXPECT_EQ(video->height, c.height) << c.tags;
    EXPECT_EQ(video->creation_time ? video->creation_time->ToRfc3339() : "", c.created) << c.tags;
    EXPECT_EQ(start, video->creation_time);  // the caller's start time is filled in
    EXPECT_EQ(video->timestamp, video->creation_time);
    if (c.focal) {
      ASSERT_TRUE(video->focal_length_px.has_value()) << c.tags;
      EXPECT_NEAR(*video->focal_length_px, *c.focal, 1e-9) << c.tags;
    } else {
      EXPECT_FALSE(video->focal_length_px.has_value()) << c.tags;
    }
    // Expected for every row, with or without a focal length.
    EXPECT_EQ(video->principal_point, (std::array<double, 2>{c.width / 2, c.height / 2}));
  }
}

// A time given by the caller becomes the timestamp and stays unchanged, while the tag's own date
// is still reported as the creation time.
TEST(VideoMetadataTest, AManualStartTimeWins) {
  const auto manual = common::DateTime::ParseRfc3339("2020-01-01T00:00:00Z").value();
  std::optional<common::DateTime> start = manual;
  // These tags have no group prefix, so the read depends on the plain names in the key lists.
  auto video = read_video_metadata(
      Record(R"({"VideoFrameRate": 25, "ImageWidth": 4, "ImageHeight": 2, "Keys:Make": " Pixel ",
                 "CreateDate": "2023:06:01 12:00:00"})"),
      start, false);
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(start, manual);
  EXPECT_EQ(video->timestamp, manual);
  EXPECT_EQ(video->creation_time->ToRfc3339(), "2023-06-01T12:00:00Z");
  EXPECT_EQ(video->make, "Pixel");
  // There is no model tag, so this also checks that no trailing space is left from joining the
  // two.
  EXPECT_EQ(video->make_model, "Pixel");
}

// Covers the flags and warnings for a video that the caller treats as spherical. None of these tag
// problems is an error: the read still succeeds.
TEST(VideoMetadataTest, SphericalTags) {
  struct Case {
    std::string tags;
    bool missing_or_false, projection_missing;
    std::optional<std::string> unexpected;
    int warnings;
  };
  // "True" and "Equirectangular" pass because case is ignored. "no" without a projection gives two
  // warnings, one per tag. The number 1 is not accepted as true and gives one.
  const Case cases[] = {
      {R"("XMP-GSpherical:Spherical": "True", "XMP-GSpherical:ProjectionType": "Equirectangular")",
       false, false, std::nullopt, 0},
      {R"("XMP-GSpherical:Spherical": true, "XMP-GSpherical:ProjectionType": "cubemap")", false,
       false, "cubemap", 1},
      {R"("XMP-GSpherical:Spherical": "no")", true, true, std::nullopt, 2},
      {R"("XMP-GSpherical:Spherical": 1, "XMP-GSpherical:ProjectionType": "equirectangular")",
       true, false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // A new capture for each row keeps the warnings of earlier rows out of the count.
    log::Capture capture;
    std::optional<common::DateTime> start;
    // The record carries a 35 mm focal length on purpose: an ordinary video would get a focal
    // length from it, so its absence below shows that the step was skipped.
    auto video = read_video_metadata(
        Record(R"({"VideoFrameRate": 25, "ImageWidth": 4, "ImageHeight": 2, "FocalLengthIn35mmFormat": 26, )" +
               c.tags + "}"),
        start, true);
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->spherical_tag_missing_or_false, c.missing_or_false) << c.tags;
    EXPECT_EQ(video->projection_type_missing, c.projection_missing) << c.tags;
    EXPECT_EQ(video->unexpected_projection, c.unexpected) << c.tags;
    EXPECT_EQ(capture.Messages(log::Level::kWarn).size(), static_cast<std::size_t>(c.warnings))
        << c.tags;
    EXPECT_FALSE(video->focal_length_px.has_value());  // spherical videos skip it
    EXPECT_EQ(video->principal_point, (std::array<double, 2>{0, 0}));
  }
}

// Runs the whole path on real files: write an MP4, tag it, read it back through an ExifTool
// process and interpret the record.
TEST(VideoMetadataTest, ATaggedMp4ThroughExifTool) {
  testutil::ScratchDir dir("exif");
  const fs::path video = dir.Path("clip.mp4");
  ASSERT_TRUE(testing::WriteMp4(video, 64, 48, 25));
  // Only the date and the spherical flag are written, which is why the projection type is expected
  // to be missing below.
  ASSERT_EQ(testing::RunExifTool({"-q", "-overwrite_original",
                                  "-QuickTime:CreateDate=2023:06:01 12:00:00",
                                  "-XMP-GSpherical:Spherical=true", video.string()}),
            0);
  auto tool = ExifTool::start({"exiftool", {}}, dir.Path("cache"));
  ASSERT_TRUE(tool.has_value()) << tool.error().text();
  auto record = tool->process_single(video);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  std::optional<common::DateTime> start;
  auto metadata = read_video_metadata(*record, start, true);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(metadata->frame_rate, 25);
  EXPECT_EQ(metadata->width, 64);
  EXPECT_EQ(metadata->height, 48);
  EXPECT_EQ(metadata->creation_time->ToRfc3339(), "2023-06-01T12:00:00Z");
  EXPECT_TRUE(metadata->spherical);
  EXPECT_TRUE(metadata->projection_type_missing);

  // Untagged, the unset date is no creation time.
  const fs::path plain = dir.Path("plain.mp4");
  ASSERT_TRUE(testing::WriteMp4(plain, 32, 16, 30));
  auto untagged = tool->process_single(plain);
  ASSERT_TRUE(untagged.has_value()) << untagged.error().text();
  // The first read filled `start` with the 2023 date. The assignment clears it and yields the same
  // variable, which can then bind to the reference parameter.
  auto plain_metadata = read_video_metadata(*untagged, start = std::nullopt, false);
  ASSERT_TRUE(plain_metadata.has_value()) << plain_metadata.error().message();
  EXPECT_EQ(plain_metadata->width, 32);
  EXPECT_FALSE(plain_metadata->creation_time.has_value());
  // Shutting down consumes the tool, so it has to come after the last read.
  EXPECT_TRUE(std::move(*tool).shutdown().has_value());
}

}  // namespace
}  // namespace corvane::exif
