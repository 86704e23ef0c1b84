/*
 * Checks the stages of the keyframe pipeline that can be judged by their return values: error
 * texts, engine arguments, frame numbers, frame records, prior rungs and the warnings about 360°
 * tags. Most tests walk a local table of cases and name the failing row through SCOPED_TRACE or a
 * streamed suffix. Log lines are read through a `log::Capture` that must exist before the call
 * under test. The frame extractor is never started here. The last test differs from the others: it
 * writes real videos and reads them back through ExifTool.
 */
#include "src/add_chunk/keyframe_extraction_pipeline.h"

#include <gtest/gtest.h>

#include "src/add_chunk/testing/test_video.h"
#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::add_chunk::keyframe_extraction_pipeline {
namespace {

namespace fs = std::filesystem;
using common::DateTime;
using common::ParamValue;
using Kind = KeyframeExtractionError::Kind;
using Params = std::vector<std::pair<std::string, ParamValue>>;

// Dereferences the parse result unchecked, so pass only literals that are valid RFC 3339; a bad
// one is undefined behaviour rather than a failed expectation.
DateTime Time(const char* text) { return *DateTime::ParseRfc3339(text); }

// The two `Failed` rows share one kind: with an exit code of 3 the result is 67KEP and a numeric
// "exitCode" parameter, without one it is 68KEP, another sentence and no such parameter.
TEST(KeyframeErrorTest, CodesMessagesAndParams) {
  exif::VideoMetadataError dimensions;
  dimensions.kind = exif::VideoMetadataError::Kind::kInvalidDimensions;
  dimensions.width = 0;
  dimensions.height = 48;
  // Left at its defaults on purpose: the default kind is the one that maps to 1762EP. Its row
  // builds the expected text from `missing_rate.message()`, so that row pins the "clip.mp4: "
  // prefix and not the wording behind it.
  exif::VideoMetadataError missing_rate;
  const struct Case {
    KeyframeExtractionError error;
    std::optional<std::string> code;
    std::string message;
    Params params;
  } cases[] = {
      {KeyframeExtractionError::Text(Kind::kIoError, "disk full"), "65KEP",
       "Failed to access clip.mp4 or the output directory: disk full",
       {{"video", "clip.mp4"}, {"detail", "disk full"}}},
      {KeyframeExtractionError::Text(Kind::kQuendarSpawnFailed, "no such file"), "66KEP",
       "Processing clip.mp4 failed: Failed to spawn quendar: no such file",
       {{"video", "clip.mp4"}, {"detail", "no such file"}}},
      {KeyframeExtractionError::Failed(3), "67KEP",
       "Processing clip.mp4 failed: Quendar frame extraction failed with exit code: 3",
       {{"video", "clip.mp4"}, {"exitCode", 3.0}}},
      {KeyframeExtractionError::Failed(std::nullopt), "68KEP",
       "Processing clip.mp4 failed: Quendar frame extraction was terminated without an exit code.",
       {{"video", "clip.mp4"}}},
      {KeyframeExtractionError::Text(Kind::kQuendarWaitFailed, "ECHILD"), "69KEP",
       "Processing clip.mp4 failed: Error waiting for quendar process: ECHILD",
       {{"video", "clip.mp4"}, {"detail", "ECHILD"}}},
      {KeyframeExtractionError::Plain(Kind::kNoFramesExtracted), "70KEP",
       "Processing clip.mp4 failed: No frames were extracted from the video. The video may be "
       "corrupted or in an unsupported format.",
       {{"video", "clip.mp4"}}},
      {KeyframeExtractionError::Text(Kind::kExiftoolStartFailed, "gone"), "71KEP",
       "Failed to read the metadata of clip.mp4: Failed to start ExifTool: gone",
       {{"video", "clip.mp4"}, {"detail", "gone"}}},
      {KeyframeExtractionError::Text(Kind::kExiftoolReadFailed, "bad"), "72KEP",
       "Failed to read the metadata of clip.mp4: Failed to read video metadata: bad",
       {{"video", "clip.mp4"}, {"detail", "bad"}}},
      {KeyframeExtractionError::Metadata(missing_rate), "1762EP",
       "clip.mp4: " + missing_rate.message(), {{"video", "clip.mp4"}}},
      {KeyframeExtractionError::Metadata(dimensions), "1766EP",
       "clip.mp4: Invalid video dimensions: 0x48. Dimensions must be positive.",
       {{"video", "clip.mp4"}, {"width", 0.0}, {"height", 48.0}}},
      {KeyframeExtractionError::Plain(Kind::kCancelled), std::nullopt,
       "The import of clip.mp4 was cancelled.", {{"video", "clip.mp4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message("clip.mp4"), c.message);
    // Compares ordered vectors, so a swap of "video" and "detail" fails here even though both
    // values are right.
    EXPECT_EQ(c.error.params("clip.mp4"), c.params);
    const auto record = c.error.to_frontend_error("clip.mp4");
    // A code and a frontend record must appear together or not at all. The cancelled row has
    // neither, and the `continue` below keeps it from dereferencing an empty optional.
    ASSERT_EQ(record.has_value(), c.code.has_value());
    if (!record) continue;
    EXPECT_TRUE(record->is_fatal);
    EXPECT_FALSE(record->is_warning);
    EXPECT_EQ(record->error_code, *c.code);
    EXPECT_EQ(record->user_friendly_message, c.message);
    EXPECT_EQ(record->context_code, "addVideoSegment");
    // Only the count is compared: the record keeps its parameters in a map, which has no insertion
    // order to hold against the vector. Keys and values were already checked on the error itself.
    EXPECT_EQ(record->params.size(), c.params.size());
  }
}

TEST(FrameExtractorArgsTest, TargetsAndSharpestFrameWindow) {
  using common::VideoMotionProfile;
  EXPECT_EQ(target_frame_rate(VideoMotionProfile::kWalking), 2);
  EXPECT_EQ(target_frame_rate(VideoMotionProfile::kRunning), 4);
  EXPECT_EQ(target_frame_rate(VideoMotionProfile::kVehicle), 8);
  // The windows fit (floor(fps / target) - 1) / 2 in whole numbers, capped at 5, which keeps the
  // windows of neighbouring targets from sharing a frame. 30 fps at 2 gives (15 - 1) / 2 = 7, so
  // 5; 30 at 8 gives (3 - 1) / 2 = 1; 24 at 4 gives (6 - 1) / 2 = 2, where a plain half would give
  // 3; 5 at 4 gives 0, so no flags. The last rows cover infinite, NaN and zero inputs, which must
  // also end without a window.
  const struct Case {
    double fps;
    int target;
    bool spherical;
    std::vector<std::string> extra;
  } cases[] = {
      {30.0, 2, false, {"--sharper", "1", "--sharper_window", "5"}},  // 7, capped
      {30.0, 8, false, {"--sharper", "1", "--sharper_window", "1"}},  // floor(3.75) = 3
      {24.0, 4, false, {"--sharper", "1", "--sharper_window", "2"}},
      {5.0, 4, false, {}},     // window 0
      {30.0, 2, true, {}},     // spherical: never
      {1e-300, 2, false, {}},  // a tiny rate: no window
      {std::numeric_limits<double>::infinity(), 2, false, {}},
      {std::nan(""), 2, false, {}},
      {30.0, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + " / " + std::to_string(c.target));
    // The order is part of the contract, as whole vectors are compared. The subcommand comes first
    // because the program path is not in the list, and the sharpness flags, if any, come after the
    // target rate.
    std::vector<std::string> expected = {"video_frame_extractor",
                                         "--input_video_path",
                                         "/v/clip.mp4",
                                         "--output_dir_path",
                                         "/c/video_keyframes_staging_01",
                                         "--target_frames_per_second",
                                         std::to_string(c.target)};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(frame_extractor_args("/v/clip.mp4", "/c/video_keyframes_staging_01", c.spherical,
                                   c.fps, c.target),
              expected);
  }
  // Created after the loop, whose 5 fps row passes the same rate and target, so the count of 1
  // belongs to the single call below.
  log::Capture capture;
  frame_extractor_args("/v", "/s", false, 5.0, 4);
  EXPECT_EQ(capture.Count(log::Level::kInfo,
                          "Targets at 4 fps are too close in a 5.00 fps video for sharpest-frame "
                          "selection without repeating frames; extracting the target frames as "
                          "they are"),
            1);
}

TEST(FrameIndexTest, DigitsWithAnOptionalPlus) {
  // 18446744073709551615 is the largest 64-bit value and must be read exactly; one more must yield
  // none instead of wrapping to 0. The rest show that the whole stem has to match: a lone "+", a
  // minus sign or a trailing space rejects it, with no partial number returned.
  const struct Case {
    const char* stem;
    std::optional<std::uint64_t> index;
  } cases[] = {
      {"0000000045", 45},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"frame_a", std::nullopt},
      {"-1", std::nullopt},
      {"12 ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_index(c.stem), c.index) << c.stem;
}

TEST(FrameRecordTest, TimeIndexAndTelemetry) {
  // Entries at 1, 2 and 3 seconds. Only the first has latitude, longitude and altitude; the second
  // lacks the altitude and the third the coordinates, so neither can fill a complete position.
  const std::vector<dji_srt_parser::SrtEntry> telemetry = {
      {1.0, 47.5, 8.5, 420.0, std::nullopt}, {2.0, 47.6, 8.6, std::nullopt, std::nullopt},
      {3.0, std::nullopt, std::nullopt, 500.0, std::nullopt}};
  FrameContext base;
  base.camera_id = 2;
  base.keyframe_dir = "/chunk/video_keyframes";
  base.file_prefix = "v02_";
  base.video_frame_rate = 30.0;
  base.target_frame_rate = 2;
  base.start = Time("2024-01-15T10:30:00Z");
  base.shared.image_width = 64;
  base.shared.camera_make_model = "Video Device";
  // Time is frame number / fps after the start: 45 / 30 = 1.5 s, equally far from the entries at 1
  // s and 2 s, so the earlier wins. An unreadable name is estimated from its place: n = 3 at 30
  // fps and 2 kept per second gives 3 * 30 / 2 = 45. With 1e-300 fps the offset is about 4.5e301
  // s; the entry times vanish in rounding, all distances tie and the first entry is taken, while
  // the date is out of range.
  const struct Case {
    const char* name;
    fs::path file;
    std::size_t n;
    double fps;
    bool rtk;
    const std::vector<dji_srt_parser::SrtEntry>* telemetry;
    std::uint64_t frame_number;
    std::optional<std::string> time;
    std::optional<std::array<double, 3>> position;  // lat, lon, alt
  } cases[] = {
      {"frame 45 at 1.5 s: the earlier entry on the tie", "/s/0000000045.jpg", 1, 30.0, true,
       &telemetry, 45, "2024-01-15T10:30:01.500Z", std::array{47.5, 8.5, 420.0}},
      {"cut to whole milliseconds", "/s/0000000001.jpg", 0, 30.0, false, &telemetry, 1,
       "2024-01-15T10:30:00.033Z", std::array{47.5, 8.5, 420.0}},
      {"the nearest entry however far; no altitude", "/s/0000000900.jpg", 0, 30.0, false,
       &telemetry, 900, "2024-01-15T10:30:30Z", std::nullopt},
      {"no telemetry", "/s/0000000030.jpg", 0, 30.0, false, nullptr, 30,
       "2024-01-15T10:30:01Z", std::nullopt},
      {"a name that is no index, fourth file: estimated", "/s/frame_a.jpg", 3, 30.0, false,
       nullptr, 45, "2024-01-15T10:30:01.500Z", std::nullopt},
      {"a tiny frame rate: untimed, nothing breaks", "/s/0000000045.jpg", 0, 1e-300, false,
       &telemetry, 45, std::nullopt, std::array{47.5, 8.5, 420.0}},
      {"a huge frame number: untimed", "/s/18446744073709551615.jpg", 0, 30.0, false, nullptr,
       18446744073709551615ull, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that the rate, RTK flag and telemetry pointer of one row
    // cannot leak into the next.
    FrameContext context = base;
    context.video_frame_rate = c.fps;
    context.rtk = c.rtk;
    context.telemetry = c.telemetry;
    const common::ImageExtractedInformation record = frame_record(c.file, c.n, context);
    const std::string name = "v02_" + c.file.filename().string();
    EXPECT_EQ(record.image_name, name);
    EXPECT_EQ(record.path, "/chunk/video_keyframes/" + name);
    EXPECT_EQ(record.camera_id, 2u);
    EXPECT_EQ(record.image_width, 64u);
    EXPECT_EQ(record.camera_make_model, "Video Device");
    EXPECT_EQ(record.frame_number, c.frame_number);
    // Compared as text, which also shows that a time on a full second prints without a fraction
    // and that 1/30 s is cut to .033.
    EXPECT_EQ(record.timestamp ? std::optional(record.timestamp->ToRfc3339()) : std::nullopt, c.time);
    // Position and accuracy are set together or not at all: a frame without a complete position
    // must not carry an accuracy either.
    EXPECT_EQ(record.has_geo_prior, c.position.has_value());
    EXPECT_EQ(record.has_geo_prior_accuracy, c.position.has_value());
    if (c.position) {
      EXPECT_EQ(record.prior_lat, (*c.position)[0]);
      EXPECT_EQ(record.prior_lon, (*c.position)[1]);
      EXPECT_EQ(record.prior_alt, (*c.position)[2]);
      // RTK tightens the accuracy a hundredfold, from 5 m to 0.05 m horizontally and from 10 m to
      // 0.1 m vertically; the coordinates stay the same.
      EXPECT_EQ(record.accuracy_horizontal_meters, c.rtk ? 0.05 : 5.0);
      EXPECT_EQ(record.accuracy_vertical_meters, c.rtk ? 0.1 : 10.0);
    }
  }
  // A readable frame number and a good frame rate are not enough: without a start there is nothing
  // to add the offset to.
  FrameContext untimed = base;
  untimed.start.reset();
  EXPECT_FALSE(frame_record("/s/0000000045.jpg", 0, untimed).timestamp.has_value());
}

TEST(FrameRecordTest, UnreadableNamesAndOutOfRangeTimesAreLogged) {
  FrameContext context;
  context.video_frame_rate = 30.0;
  context.target_frame_rate = 2;
  // The last whole second of year 9999. The unreadable name is estimated as frame 45, which adds
  // 1.5 s and lands in year 10000, so one call triggers both warnings.
  context.start = Time("9999-12-31T23:59:59Z");
  log::Capture capture;
  frame_record("/s/frame_a.jpg", 3, context);
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "Frame filename `frame_a.jpg` is not a numeric frame index; falling back "
                          "to even-spaced timestamp estimate"),
            1);
  EXPECT_TRUE(capture.Contains(log::Level::kWarn, "stays untimed"));
}

TEST(CameraPriorRungTest, ByDeviceFocalAndPriors) {
  using common::CameraPriorRung;
  using common::DeviceType;
  // `brown` has k1 to k3 plus p1 and p2, `full` adds k4, and `radial` leaves out p1 and p2. That
  // gap alone drops a drone from c2 to c1.
  common::UserIntrinsicPriors brown;
  brown.fx = 1000;
  brown.k1 = brown.k2 = brown.k3 = brown.p1 = brown.p2 = 0.01;
  common::UserIntrinsicPriors full = brown;
  full.k4 = 0.001;
  common::UserIntrinsicPriors radial;
  radial.fx = 1000;
  radial.k1 = radial.k2 = radial.k3 = 0.01;
  // `focal` is an input of its own: the first row has priors with fx set and still expects c0
  // because the flag is false. The sphere row shows the device type overriding a known focal, and
  // the camera row stays at c1 despite a full set of priors.
  const struct Case {
    DeviceType type;
    bool focal;
    std::optional<common::UserIntrinsicPriors> priors;
    CameraPriorRung rung;
  } cases[] = {
      {DeviceType::kRgbDrone, false, brown, CameraPriorRung::kC0},
      {DeviceType::kRgbSphere, true, brown, CameraPriorRung::kC0},
      {DeviceType::kRgbCamera, true, brown, CameraPriorRung::kC1},
      {DeviceType::kRgbDrone, true, brown, CameraPriorRung::kC2},
      {DeviceType::kRgbFisheye, true, full, CameraPriorRung::kC3},
      {DeviceType::kRgbDrone, true, radial, CameraPriorRung::kC1},
      {DeviceType::kRgbFisheye, true, std::nullopt, CameraPriorRung::kC1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(camera_prior_rung(c.type, c.focal, c.priors), c.rung)
        << common::enum_name(c.type) << " " << c.focal;
  }
}

// Each combination of doubtful tags has its own code, and where both tags are at fault the reasons
// are joined by a comma with the Spherical tag first.
TEST(SphericalMetadataTest, FiveRowsAndTheirParams) {
  const struct Case {
    bool spherical_bad;
    bool projection_missing;
    std::optional<std::string> other;
    std::string code;
    std::string reasons;
  } cases[] = {
      {true, true, std::nullopt, "130AC",
       "missing or false XMP-GSpherical:Spherical tag, missing XMP-GSpherical:ProjectionType tag"},
      {true, false, std::nullopt, "220KEP", "missing or false XMP-GSpherical:Spherical tag"},
      {true, false, "cubemap", "219KEP",
       "missing or false XMP-GSpherical:Spherical tag, projection type is 'cubemap' instead of "
       "'equirectangular'"},
      {false, true, std::nullopt, "221KEP", "missing XMP-GSpherical:ProjectionType tag"},
      {false, false, "cubemap", "222KEP",
       "projection type is 'cubemap' instead of 'equirectangular'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    exif::VideoMetadata metadata;
    metadata.spherical_tag_missing_or_false = c.spherical_bad;
    metadata.projection_type_missing = c.projection_missing;
    metadata.unexpected_projection = c.other;
    const auto warning = check_spherical_metadata(metadata, "360.mp4");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->error_code, c.code);
    EXPECT_FALSE(warning->is_fatal);
    EXPECT_TRUE(warning->is_warning);
    EXPECT_EQ(warning->context_code, "addVideoSegment");
    EXPECT_EQ(warning->user_friendly_message,
              "360.mp4: This video may not be a valid equirectangular 360 video: " + c.reasons +
                  ". Processing will continue, but results may be incorrect if the video is not "
                  "in equirectangular format.");
    // The whole map is compared, so "projection" must be present for an unexpected projection and
    // absent when the tag is merely missing.
    std::map<std::string, ParamValue> params = {{"video", "360.mp4"}};
    if (c.other) params["projection"] = *c.other;
    EXPECT_EQ(warning->params, params);
  }
  // Default metadata counts as sound, so a warning needs at least one of the three fields to be
  // set.
  EXPECT_FALSE(check_spherical_metadata(exif::VideoMetadata{}, "360.mp4").has_value());
}

// A video tagged as an equirectangular 360° video by the real ExifTool
// reads without a warning; untagged, it gets 130AC.
TEST(SphericalMetadataTest, ReallyTaggedVideo) {
  testutil::ScratchDir scratch("spherical_video");
  const fs::path tagged = scratch.Path("tagged.mp4");
  const fs::path plain = scratch.Path("plain.mp4");
  ASSERT_TRUE(testing::WriteTestVideo(tagged, 10, 4,
                                      {"-XMP-GSpherical:Spherical=true",
                                       "-XMP-GSpherical:ProjectionType=equirectangular"}));
  ASSERT_TRUE(testing::WriteTestVideo(plain, 10, 4));
  // Found by its bare name, so the test needs ExifTool on the PATH of the machine that runs it.
  const exif::ExifToolInvocation exiftool{"exiftool", {}};
  auto read = read_video_info(tagged, exiftool, scratch.Path("cache"), std::nullopt, true);
  ASSERT_TRUE(read.has_value()) << read.error().message("tagged.mp4");
  EXPECT_FALSE(check_spherical_metadata(*read, "tagged.mp4").has_value());
  read = read_video_info(plain, exiftool, scratch.Path("cache"), std::nullopt, true);
  // Missing 360° tags must not fail the read, even with the spherical flag set; they surface only
  // in the separate check below.
  ASSERT_TRUE(read.has_value());
  const auto warning = check_spherical_metadata(*read, "plain.mp4");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->error_code, "130AC");
}

}  // namespace
}  // namespace corvane::add_chunk::keyframe_extraction_pipeline
