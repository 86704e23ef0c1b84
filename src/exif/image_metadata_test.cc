/*
 * Feeds hand-written tag sets through read_image_metadata and compares the resulting
 * ExtractedImage with values worked out by hand. Record and Sized turn JSON text into a record,
 * and Read passes it on and reports a failure. Where a warning is part of the result, a
 * log::Capture is opened before the call that should log it. The tag readers are also checked
 * directly, one test goes through ExifTool with real files, and the last covers the directory
 * listing.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/exif/exif_testing.h"
#include "src/exif/exiftool_processor.h"

namespace corvane::exif {
namespace {

using common::CameraFamily;
using common::CameraPriorRung;
using log::Level;
namespace fs = std::filesystem;

// The parse throws on malformed JSON, so a typo in a case's tags ends the test with an exception
// instead of reading as a missing tag. Every record carries the same path.
ImageMetadata Record(const std::string& tags) {
  return ImageMetadata{"/photo.jpg", nlohmann::json::parse(tags)};
}

// A 4000 x 3000 image with `more` tags.
ImageMetadata Sized(const std::string& more = "") {
  // `more` is a run of JSON members without braces. The comma is added only when there are some,
  // because JSON allows no trailing comma.
  return Record(R"({"File:ImageWidth": 4000, "File:ImageHeight": 3000)" +
                (more.empty() ? "" : ", " + more) + "}");
}

// A failed read is reported but does not stop the test: the caller gets a default ExtractedImage,
// and its own checks then run on that. Tests that expect an error therefore call
// read_image_metadata directly.
ExtractedImage Read(const ImageMetadata& record, CameraFamily family = CameraFamily::kFrame,
                    const common::UserIntrinsicPriors& priors = {}) {
  auto image = read_image_metadata(record, priors, family);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
  return image.value_or(ExtractedImage{});
}

TEST(ImageMetadataTest, FocalLengthRoutes) {
  struct Case {
    std::string name;
    std::string tags;
    double fx;
    CameraPriorRung rung;
  };
  // By hand: 24 x 4000 / 36 = 2666.67, with the plain 4.5 mm ignored; 1000 pixels per cm is 0.01
  // mm per pixel, so 8.8 / 0.01 = 880; 100 pixels per mm under the ungrouped keys gives 880 again;
  // 13.2 / 4000 = 0.0033 mm per pixel, so 8.8 / 0.0033 = 2666.67. With no usable route the focal
  // length is 2000 at c0, even if FocalLength itself is present.
  const Case cases[] = {
      {"35 mm equivalent", R"("IFD0:Make": "DJI", "ExifIFD:FocalLength": 4.5,
        "ExifIFD:FocalLengthIn35mmFormat": 24)", 24.0 * 4000 / 36, CameraPriorRung::kC1},
      {"focal-plane resolution in cm", R"("ExifIFD:FocalLength": 8.8,
        "ExifIFD:FocalPlaneXResolution": 1000, "ExifIFD:FocalPlaneResolutionUnit": 3)", 880.0,
       CameraPriorRung::kC1},
      {"no unit: the rule is skipped", R"("ExifIFD:FocalLength": 8.8,
        "ExifIFD:FocalPlaneXResolution": 1000, "ExifIFD:FocalPlaneResolutionUnit": 1)", 2000.0,
       CameraPriorRung::kC0},
      {"sensor-width table", R"("IFD0:Make": "DJI", "IFD0:Model": "FC6310",
        "ExifIFD:FocalLength": 8.8)", 8.8 / (13.2 / 4000), CameraPriorRung::kC1},
      {"fallback keys", R"("EXIF:FocalLength": 8.8, "FocalPlaneXResolution": 100,
        "FocalPlaneResolutionUnit": 4)", 880.0, CameraPriorRung::kC1},
      {"none: placeholder", "", 2000.0, CameraPriorRung::kC0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtractedImage image = Read(Sized(c.tags));
    EXPECT_NEAR(image.info.prior_focal_length[0], c.fx, 1e-9);
    // Exact equality on purpose: the second focal length repeats the first and is not worked out
    // again from the 3000 pixel height.
    EXPECT_EQ(image.info.prior_focal_length[1], image.info.prior_focal_length[0]);
    EXPECT_EQ(image.rung, c.rung);
    EXPECT_EQ(image.info.prior_optical_center, (std::array<double, 2>{2000, 1500}));
  }
  // The make and model are joined by one space in the message. A focal length in millimetres alone
  // cannot become pixels, so it is dropped with exactly one warning.
  log::Capture capture;
  Read(Sized(R"("IFD0:Make": "Nobody", "IFD0:Model": "X1", "ExifIFD:FocalLength": 8.8)"));
  EXPECT_EQ(capture.Count(Level::kWarn,
                          "EXIF FocalLength present but no FocalLengthIn35mmFormat, "
                          "FocalPlaneXResolution, or sensor-spec table entry for `Nobody X1` — "
                          "dropping the EXIF focal prior."),
            1);
}

TEST(ImageMetadataTest, CaptureTimes) {
  struct Case {
    std::string tags;
    std::string time;  // empty: none
  };
  const std::string original = R"("ExifIFD:DateTimeOriginal": "2023:06:01 12:00:00")";
  const std::string sub = R"(, "ExifIFD:SubSecTimeOriginal": "45")";
  // An offset is subtracted: 12:00 at +02:00 is 10:00 UTC, and at -05 it is 17:00. Sub-seconds are
  // decimal digits after the point, so "45" is .450 and the number 7 is .700. An unusable offset
  // (+24:00) or sub-second (ten digits, or "x") is dropped while the time stays. The ISO-style
  // date takes neither its sub-seconds nor its offset, and an all-zero date counts as none.
  const Case cases[] = {
      {original + sub + R"(, "ExifIFD:OffsetTimeOriginal": "+02:00")", "2023-06-01T10:00:00.450Z"},
      {original + sub + R"(, "ExifIFD:OffsetTimeOriginal": "+0200")", "2023-06-01T10:00:00.450Z"},
      {original + sub + R"(, "ExifIFD:OffsetTimeOriginal": "Z")", "2023-06-01T12:00:00.450Z"},
      {original + R"(, "OffsetTimeOriginal": "-05")", "2023-06-01T17:00:00Z"},
      {original + R"(, "OffsetTimeOriginal": "+24:00")", "2023-06-01T12:00:00Z"},
      {original + R"(, "SubSecTimeOriginal": 7)", "2023-06-01T12:00:00.700Z"},
      {original + R"(, "SubSecTimeOriginal": "1234567890")", "2023-06-01T12:00:00Z"},
      {original + R"(, "SubSecTimeOriginal": "x")", "2023-06-01T12:00:00Z"},
      {R"("DateTimeOriginal": "2023-06-01T12:00:00", "SubSecTimeOriginal": "45",
          "OffsetTimeOriginal": "+02:00")", "2023-06-01T12:00:00Z"},
      {R"("CreateDate": "2023:06:01 12:00:00")", "2023-06-01T12:00:00Z"},
      {R"("CreateDate": "0000:00:00 00:00:00")", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    const ExtractedImage image = Read(Sized(c.tags));
    EXPECT_EQ(image.info.timestamp ? image.info.timestamp->ToRfc3339() : "", c.time) << c.tags;
    // "Z" gives the same time as having no offset at all, so the warning is the only visible sign
    // of the path taken.
    if (c.tags.find("\"Z\"") != std::string::npos) {
      EXPECT_EQ(capture.Count(Level::kWarn, "Failed to parse OffsetTimeOriginal 'Z', treating as UTC"), 1);
    }
  }
}

TEST(ImageMetadataTest, PositionsAndTheirRefs) {
  struct Case {
    std::string tags;
    bool has;
    double lat, lon, alt;
  };
  // A ref decides the sign whatever the number's own sign is: -47.1 with "North" becomes 47.1.
  // Refs work as letters, words or numbers. The last two rows lack one usable coordinate, since
  // the text "47.1" is not a number, so there is no position; the values that were read are filled
  // in all the same, and a consumer has to look at has_geo_prior first.
  const Case cases[] = {
      {R"("GPS:GPSLatitude": 47.1, "GPS:GPSLatitudeRef": "S", "GPS:GPSLongitude": 8.5,
          "GPS:GPSLongitudeRef": "W", "GPS:GPSAltitude": 400, "GPS:GPSAltitudeRef": 1)",
       true, -47.1, -8.5, -400},
      {R"("GPS:GPSLatitude": -47.1, "GPS:GPSLatitudeRef": "North", "GPS:GPSLongitude": 8.5,
          "GPS:GPSAltitude": 400, "GPS:GPSAltitudeRef": "Below Sea Level")",
       true, 47.1, 8.5, -400},
      // Signed numbers without a ref keep their sign.
      {R"("GPS:GPSLatitude": -47.1, "GPS:GPSLongitude": -8.5, "GPS:GPSAltitude": -3)", true,
       -47.1, -8.5, -3},
      {R"("GPS:GPSAltitude": 12, "GPS:GPSAltitudeRef": 0, "GPSLatitude": 1)", false, 1, 0, 12},
      {R"("GPS:GPSLatitude": "47.1", "GPS:GPSLongitude": 8.5)", false, 0, 8.5, 0},
  };
  for (const Case& c : cases) {
    const ExtractedImage image = Read(Sized(c.tags));
    EXPECT_EQ(image.info.has_geo_prior, c.has) << c.tags;
    EXPECT_EQ(image.info.prior_lat, c.lat) << c.tags;
    EXPECT_EQ(image.info.prior_lon, c.lon) << c.tags;
    EXPECT_EQ(image.info.prior_alt, c.alt) << c.tags;
  }
  // A drone's own altitude replaces the GPS one; another make's does not.
  const std::string drone = R"("GPS:GPSAltitude": 10, "XMP-drone-dji:AbsoluteAltitude": 123.5)";
  // The tags are identical in both records except for the make, so the make alone decides between
  // 123.5 and 10.
  EXPECT_EQ(Read(Sized(R"("IFD0:Make": "DJI", )" + drone)).info.prior_alt, 123.5);
  EXPECT_EQ(Read(Sized(R"("IFD0:Make": "Canon", )" + drone)).info.prior_alt, 10);
}

TEST(ImageMetadataTest, Accuracies) {
  struct Case {
    std::string tags;
    bool has;
    double horizontal, vertical;
  };
  const std::string gps = R"("GPS:GPSLatitude": 1, "GPS:GPSLongitude": 2)";
  // The mean of 0.01 and 0.03 is 0.02, which is also the horizontal value flag 50 gives by itself.
  // The vertical 0.05, against the flag's 0.03, is what shows that these tags were used.
  const std::string rtk = R"("XMP-drone-dji:RtkStdLat": 0.01, "XMP-drone-dji:RtkStdLon": 0.03,
                             "XMP-drone-dji:RtkStdHgt": 0.05)";
  // The XMP camera accuracies come before the RTK deviations, and those before the flag. The
  // camera pair counts only when both values are there and above zero; otherwise a position falls
  // back to 5 and 10. A flag alone gives an accuracy without any position, and a record with
  // neither has none. Both spellings of the XMP group, with a colon and with dots, are read, even
  // mixed within one pair.
  const Case cases[] = {
      {R"("XMP-drone-dji:RtkFlag": 50)", true, 0.02, 0.03},
      {R"("XMP-drone-dji:RtkFlag": 16)", true, 5, 10},
      {R"("XMP-drone-dji:RtkFlag": 34)", true, 1, 1.5},
      {R"("XMP-drone-dji:RtkFlag": 0)", true, 10, 15},
      {rtk + R"(, "XMP-drone-dji:RtkFlag": 50)", true, 0.02, 0.05},
      {rtk + R"(, "XMP-Camera:GPSXYAccuracy": 0.3, "Xmp.Camera.GPSZAccuracy": 0.6)", true, 0.3,
       0.6},
      {gps + R"(, "XMP-Camera:GPSXYAccuracy": 0.3, "XMP-Camera:GPSZAccuracy": 0)", true, 5, 10},
      {gps + R"(, "XMP-Camera:GPSXYAccuracy": 0.3)", true, 5, 10},
      {gps, true, 5, 10},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const ExtractedImage image = Read(Sized(c.tags));
    EXPECT_EQ(image.info.has_geo_prior_accuracy, c.has) << c.tags;
    EXPECT_DOUBLE_EQ(image.info.accuracy_horizontal_meters, c.horizontal) << c.tags;
    EXPECT_DOUBLE_EQ(image.info.accuracy_vertical_meters, c.vertical) << c.tags;
  }
}

TEST(ImageMetadataTest, ExposureIdentityAndDevice) {
  const ExtractedImage image = Read(
      Sized(R"("IFD0:Make": " DJI ", "IFD0:Model": "FC6310", "ExifIFD:ISO": "100",
               "ExifIFD:FNumber": 2.8, "ExifIFD:ExposureTime": "1/250",
               "XMP-drone-dji:CameraSerialNumber": "  ", "ExifIFD:SerialNumber": "S1",
               "XMP-aux:Lens": "Lens A", "MakerNotes:LensSerialNumber": " L9 ",
               "XMP-drone-dji:DroneModel": "P4", "XMP-drone-dji:DroneSerialNumber": "")"),
      CameraFamily::kFisheye);
  EXPECT_EQ(image.info.iso, 0.0);  // text is not a number
  EXPECT_EQ(image.info.aperture, 2.8);
  EXPECT_DOUBLE_EQ(image.info.shutter_speed, 0.004);
  // The make and model are joined first and only the ends are trimmed, so the space after " DJI "
  // remains beside the joining one. camera_make is trimmed by itself.
  EXPECT_EQ(image.info.camera_make_model, "DJI  FC6310");
  EXPECT_EQ(image.info.camera_make, "DJI");
  // The drone's camera serial is only blanks, so the search moves on to the next tag instead of
  // stopping at an empty serial.
  EXPECT_EQ(image.info.camera_serial_number, "S1");
  EXPECT_EQ(image.info.lens_model, "Lens A");
  EXPECT_EQ(image.info.lens_serial_number, "L9");
  EXPECT_EQ(image.info.drone_model, "P4");
  // An empty text is reported as no value, not as an empty string.
  EXPECT_EQ(image.info.drone_serial_number, std::nullopt);
  EXPECT_EQ(image.device_make, common::DeviceMake::kDjiDrone);
  // The lens part of the device type comes from the family passed in; the tags here name no camera
  // model type.
  EXPECT_EQ(image.device_type, common::DeviceType::kRgbFisheye);
  // Only a plain number or a single fraction is an exposure time. Anything else leaves 0.0, the
  // same as no tag.
  EXPECT_EQ(Read(Sized(R"("ExifIFD:ExposureTime": "1/2/3")")).info.shutter_speed, 0.0);
  EXPECT_EQ(Read(Sized(R"("ExifIFD:ExposureTime": 0.5)")).info.shutter_speed, 0.5);
  const ExtractedImage other = Read(Sized(), CameraFamily::kFisheye);
  // Without a make, the family argument decides the device make too.
  EXPECT_EQ(other.device_make, common::DeviceMake::kFisheye);
  EXPECT_EQ(other.info.camera_make_model, "");
  EXPECT_EQ(Read(Sized(R"("Make": "Autel Robotics")"), CameraFamily::kSphere).device_type,
            common::DeviceType::kRgbSphere);
}

TEST(ImageMetadataTest, FailingImages) {
  struct Case {
    std::string tags;
    std::string message;
    bool drone;
  };
  // A width of 0 is treated like a missing one, and the DJI make still marks that error as a
  // drone's. The messages are compared in full: HorizCS is quoted with its leading space, VertCS
  // trimmed.
  const Case cases[] = {
      {R"({"File:ImageHeight": 3})", "Missing image width", false},
      {R"({"IFD0:Make": "DJI", "File:ImageWidth": 0, "File:ImageHeight": 3})",
       "Missing image width", true},
      {R"({"File:ImageWidth": 4})", "Missing image height", false},
      {R"({"File:ImageWidth": 4, "File:ImageHeight": 3, "XMP-Camera:HorizCS": " WGS84"})",
       "Xmp.Camera.HorizCS is ` WGS84`; only EPSG:4326 (WGS84) is supported.", false},
      {R"({"File:ImageWidth": 4, "File:ImageHeight": 3, "XMP-Camera:ModelType": "perspective",
           "XMP-Camera:VertCS": " EGM96 "})",
       "Xmp.Camera.VertCS is `EGM96`; only WGS84 ellipsoidal heights (`ellipsoidal` or "
       "EPSG:4979) are supported via EXIF.",
       false},
  };
  for (const Case& c : cases) {
    auto image = read_image_metadata(Record(c.tags), {}, CameraFamily::kFrame);
    // The assertion ends the test here, because error() has a meaning only for a failed read.
    ASSERT_FALSE(image.has_value()) << c.tags;
    EXPECT_EQ(image.error().message, c.message);
    EXPECT_EQ(image.error().is_drone, c.drone);
  }
  // Passing coordinate systems, and a PNG's size from its own group.
  Read(Sized(R"("XMP-Camera:HorizCS": "epsg:4326", "XMP-Camera:VertCS": " EPSG:4979 ")"));
  const ExtractedImage png = Read(Record(R"({"PNG:ImageWidth": 64, "PNG:ImageHeight": 48})"));
  EXPECT_EQ(png.info.image_width, 64u);
  EXPECT_EQ(png.info.image_height, 48u);
}

TEST(ImageMetadataTest, IntrinsicsFromDewarpXmpAndTheUser) {
  // Dewarp data: a date, a semicolon and nine values.
  const ExtractedImage dewarped = Read(Sized(
      R"("IFD0:Make": "DJI", "XMP-drone-dji:DewarpFlag": 1,
         "XMP-drone-dji:DewarpData": "2022-01-01;3000,3000,10,-5,0.1,0.01,0,0,0.001")"));
  EXPECT_EQ(dewarped.info.prior_focal_length, (std::array<double, 2>{3000, 3000}));
  EXPECT_EQ(dewarped.info.prior_optical_center, (std::array<double, 2>{1990, 1495}));
  // The fifth, sixth and ninth values are the radial terms, and the fourth slot is filled with 0.
  // The seventh and eighth are not radial, so the order in the text is not the order in the array.
  EXPECT_EQ(dewarped.info.prior_radial_distortion, (std::array<double, 4>{0.1, 0.01, 0.001, 0}));
  EXPECT_EQ(dewarped.rung, CameraPriorRung::kC2);
  {
    // The block ends this capture before the next one is opened, so each sees only the warnings of
    // its own read.
    log::Capture capture;
    const ExtractedImage short_data =
        Read(Sized(R"("IFD0:Make": "DJI", "XMP-drone-dji:DewarpData": "1,2,3")"));
    // Data with the wrong number of values is ignored as a whole, and with no focal length tag
    // either the image is left with the placeholder.
    EXPECT_EQ(short_data.rung, CameraPriorRung::kC0);
    EXPECT_EQ(capture.Count(Level::kWarn, "DewarpData has unexpected format (expected 9 "
                                          "calibration values, got 3): 1,2,3"),
              1);
  }

  // XMP perspective intrinsics need a pixel pitch (here 0.01 mm).
  const std::string pitch = R"("ExifIFD:FocalLength": 8.8, "ExifIFD:FocalPlaneXResolution": 1000,
                               "ExifIFD:FocalPlaneResolutionUnit": 3)";
  const ExtractedImage xmp = Read(Sized(pitch + R"(, "XMP-Camera:ModelType": "Perspective",
      "XMP-Camera:PerspectiveFocalLength": 9, "XMP-Camera:PrincipalPoint": "20.5, 15",
      "Xmp.Camera.PerspectiveDistortion": "0.1,0.2,0.3,0.01,0.02")"));
  // Millimetres divided by the pitch: 9 / 0.01 = 900, and the principal point 20.5, 15 becomes
  // 2050, 1500. The XMP focal length wins over the EXIF one, which would give 880.
  EXPECT_NEAR(xmp.info.prior_focal_length[0], 900, 1e-9);
  EXPECT_NEAR(xmp.info.prior_optical_center[0], 2050, 1e-9);
  EXPECT_NEAR(xmp.info.prior_optical_center[1], 1500, 1e-9);
  // The last two of the five distortion numbers are the tangential ones.
  EXPECT_EQ(xmp.info.prior_tangential_distortion, (std::array<double, 2>{0.01, 0.02}));
  EXPECT_EQ(xmp.rung, CameraPriorRung::kC2);
  {
    log::Capture capture;
    // The 35 mm equivalent gives a focal length in pixels but no pitch, so the XMP lengths cannot
    // be converted. They are dropped with warnings, and the EXIF focal length of 2666.67 and the
    // image centre stay.
    const ExtractedImage no_pitch = Read(Sized(R"("ExifIFD:FocalLengthIn35mmFormat": 24,
        "XMP-Camera:PerspectiveFocalLength": 9, "XMP-Camera:PrincipalPoint": "20.5, 15")"));
    EXPECT_NEAR(no_pitch.info.prior_focal_length[0], 24.0 * 4000 / 36, 1e-9);
    EXPECT_EQ(no_pitch.info.prior_optical_center, (std::array<double, 2>{2000, 1500}));
    EXPECT_TRUE(capture.Contains(Level::kWarn, "Xmp.Camera.PrincipalPoint present but no"));
    EXPECT_TRUE(capture.Contains(Level::kWarn, "Xmp.Camera intrinsics present but no"));
  }

  // User priors win value by value; all six terms give c3; fx 0 gives the
  // placeholder; a sphere is always c0.
  common::UserIntrinsicPriors priors;
  priors.fx = 1234;
  priors.cx = 10;
  // Zero is a given value here, not an absent one. That all six terms are set is what counts for
  // c3, not their size.
  priors.k1 = priors.k2 = priors.k3 = priors.k4 = priors.p1 = priors.p2 = 0.0;
  const ExtractedImage user = Read(Sized(pitch), CameraFamily::kFrame, priors);
  EXPECT_EQ(user.info.prior_focal_length, (std::array<double, 2>{1234, 1234}));
  // Only one coordinate was given, so the other keeps the image centre, 3000 / 2 = 1500.
  EXPECT_EQ(user.info.prior_optical_center, (std::array<double, 2>{10, 1500}));
  EXPECT_EQ(user.rung, CameraPriorRung::kC3);
  common::UserIntrinsicPriors zero;
  // Leaving fx unset would let the pitch tags give 880 at c1. An explicit 0 discards that focal
  // length as well.
  zero.fx = 0;
  const ExtractedImage placeholder = Read(Sized(pitch), CameraFamily::kFrame, zero);
  EXPECT_EQ(placeholder.info.prior_focal_length, (std::array<double, 2>{2000, 2000}));
  EXPECT_EQ(placeholder.rung, CameraPriorRung::kC0);
  EXPECT_EQ(Read(Sized(pitch), CameraFamily::kSphere).rung, CameraPriorRung::kC0);
}

TEST(ImageMetadataTest, FisheyeFromXmp) {
  // The matrix mixes numbers with a numeric text, and the polynomial is one comma-separated text;
  // both forms have to be accepted.
  const std::string fisheye = R"("XMP-Camera:ModelType": "FISHEYE",
      "XMP-Camera:FisheyePolynomial": "0, 1", "XMP-Camera:FisheyeAffineMatrix": [1000, 0, "0", 1000])";
  const ExtractedImage image = Read(Sized(fisheye));
  // Read passes kFrame by default, so the fisheye family can only come from the ModelType tag,
  // which is matched without regard to case.
  EXPECT_EQ(image.family, CameraFamily::kFisheye);
  ASSERT_TRUE(image.info.prior_fisheye_shape.has_value());
  // The matrix scale times 2 / pi: 1000 x 2 / pi = 636.62 pixels.
  EXPECT_NEAR(image.info.prior_focal_length[0], 2000 / 3.141592653589793, 1e-9);
  EXPECT_EQ(image.info.prior_optical_center, (std::array<double, 2>{2000, 1500}));
  EXPECT_EQ(image.rung, CameraPriorRung::kC2);
  // A seeded shape is the equidistant lens: c1.
  const ExtractedImage seeded = Read(Sized(R"("XMP-Camera:ModelType": "fisheye",
      "XMP-Camera:FisheyePolynomial": "0.001, 1", "XMP-Camera:FisheyeAffineMatrix": "1000,0,0,1000")"));
  ASSERT_TRUE(seeded.info.prior_fisheye_shape.has_value());
  // The tags differ from the c2 case above in the first polynomial term, 0.001 instead of 0. A
  // shape is still set, but it earns the lower rung.
  EXPECT_EQ(seeded.rung, CameraPriorRung::kC1);
  log::Capture capture;
  // Three numbers do not make a matrix, so it counts as absent. The polynomial is useless alone,
  // and the pair is dropped together.
  const ExtractedImage one_tag =
      Read(Sized(R"("XMP-Camera:ModelType": "fisheye", "XMP-Camera:FisheyePolynomial": "0, 1",
                    "XMP-Camera:FisheyeAffineMatrix": "1000,0,0")"));
  EXPECT_FALSE(one_tag.info.prior_fisheye_shape.has_value());
  EXPECT_EQ(one_tag.rung, CameraPriorRung::kC0);
  EXPECT_TRUE(capture.Contains(Level::kWarn, "Xmp.Camera has only one of FisheyeAffineMatrix"));
}

TEST(ImageMetadataTest, TagReaders) {
  const ImageMetadata record = Record(
      R"({"A:Int": 7, "A:Float": 2.5, "A:Whole": 3.0, "A:Text": "8", "A:List": " 1, 2.5 ,-3",
          "A:Bad": "1,x", "A:Array": [1, "2"], "A:Bool": true, "B:Serial": " ", "C:Serial": "Z1",
          "A:Serial": ""})");
  EXPECT_EQ(tag_string(record, "A:Int"), "7");
  EXPECT_EQ(tag_string(record, "A:Float"), "2.5");
  EXPECT_EQ(tag_string(record, "A:Whole"), "3.0");
  EXPECT_EQ(tag_string(record, "A:Bool"), std::nullopt);
  // tag_f64 takes JSON numbers only, while tag_number_list also accepts numbers written as text.
  EXPECT_EQ(tag_f64(record, "A:Text"), std::nullopt);
  EXPECT_EQ(tag_f64(record, "A:Int"), 7.0);
  EXPECT_EQ(tag_number_list(record, "A:List"), (std::vector<double>{1, 2.5, -3}));
  EXPECT_EQ(tag_number_list(record, "A:Array"), (std::vector<double>{1, 2}));
  EXPECT_EQ(tag_number_list(record, "A:Int"), (std::vector<double>{7}));
  EXPECT_EQ(tag_number_list(record, "A:Bad"), std::nullopt);
  EXPECT_EQ(tag_number_list(record, "A:Bool"), std::nullopt);
  // Blank and empty values in other groups are passed over until one with content is found.
  EXPECT_EQ(tag_any_group(record, "Serial"), "Z1");
}

// A metadata value as a list of numbers: one number, a comma-separated
// text, or an array of numbers and numeric texts; anything else, or any
// piece that is no number, makes the whole value unusable.
TEST(ImageMetadataTest, NumberListsFromMetadataValues) {
  struct Case {
    std::string value;
    std::optional<std::vector<double>> numbers;
  };
  // An empty array is a valid list of no numbers, but an empty or blank text is no list. A text
  // inside an array must be a single number, so "2,3" spoils the whole array, as do booleans,
  // nulls and nested arrays.
  const std::vector<Case> cases = {
      {"7", std::vector<double>{7}},
      {"-0.25", std::vector<double>{-0.25}},
      {R"(" 1, 2.5 ,-3")", std::vector<double>{1, 2.5, -3}},
      {R"("4")", std::vector<double>{4}},
      {R"(" 1e3 ")", std::vector<double>{1000}},
      {R"("1,,2")", std::nullopt},
      {R"("1,2,")", std::nullopt},
      {R"("")", std::nullopt},
      {R"(" ")", std::nullopt},
      {R"("1 2")", std::nullopt},
      {R"("1,x")", std::nullopt},
      {R"([1, " 2 ", 3.5])", std::vector<double>{1, 2, 3.5}},
      {"[]", std::vector<double>{}},
      {R"([1, "2,3"])", std::nullopt},
      {"[1, true]", std::nullopt},
      {"[1, [2]]", std::nullopt},
      {"[1, null]", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"({"a": 1})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The value is pasted in as raw JSON, so a text case has to bring its own quotes.
    const ExifToolRecord record = Record(R"({"A:Value": )" + c.value + "}");
    EXPECT_EQ(tag_number_list(record, "A:Value"), c.numbers) << c.value;
  }
  EXPECT_EQ(tag_number_list(Record("{}"), "A:Value"), std::nullopt);
}

// Real files, tagged by ExifTool and read through a session.
TEST(ImageMetadataTest, TaggedFilesThroughExifTool) {
  testutil::ScratchDir dir("exif");
  const fs::path jpeg = testing::WriteJpeg(dir.Path("tagged.jpg"), 64, 48);
  const fs::path png = testing::WriteImage(dir.Path("plain.png"), 40, 30);
  const fs::path packet = dir.WriteText("camera.xmp", R"(<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>
<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>
<rdf:Description rdf:about='' xmlns:Camera='http://pix4d.com/camera/1.0/'>
<Camera:ModelType>fisheye</Camera:ModelType>
<Camera:FisheyePolynomial>0, 1</Camera:FisheyePolynomial>
<Camera:FisheyeAffineMatrix>20, 0, 0, 20</Camera:FisheyeAffineMatrix>
<Camera:GPSXYAccuracy>0.5</Camera:GPSXYAccuracy>
<Camera:GPSZAccuracy>0.8</Camera:GPSZAccuracy>
</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>
)");
  // The "#" makes ExifTool take 3 as the stored number instead of a unit's name, and "-XMP<="
  // loads the packet from the file. The latitude is written as positive with the ref S, so the
  // sign must come from the ref when it is read back.
  ASSERT_EQ(testing::RunExifTool({"-q", "-overwrite_original", "-Make=Tester", "-Model=T1",
                                  "-FocalLength=8.8", "-FocalPlaneXResolution=1000",
                                  "-FocalPlaneResolutionUnit#=3", "-GPSLatitude=47.1",
                                  "-GPSLatitudeRef=S", "-GPSLongitude=8.5", "-GPSLongitudeRef=E",
                                  "-DateTimeOriginal=2023:06:01 12:00:00",
                                  "-SubSecTimeOriginal=45", "-OffsetTimeOriginal=+02:00",
                                  "-ISO=200", "-XMP<=" + packet.string(), jpeg.string()}),
            0);
  const ExifToolProcessor processor{{"exiftool", {}}, dir.Path("cache"), 300};
  const std::vector<fs::path> paths = {jpeg, png};
  auto records = processor.process_files(paths);
  ASSERT_TRUE(records.has_value()) << records.error().text();
  // The records are indexed next in the order of `paths`: the JPEG first, the PNG second.
  ASSERT_EQ(records->size(), 2u);

  const ExtractedImage photo = Read((*records)[0]);
  EXPECT_EQ(photo.info.image_width, 64u);
  EXPECT_EQ(photo.info.camera_make_model, "Tester T1");
  EXPECT_EQ(photo.info.iso, 200);
  EXPECT_EQ(photo.info.timestamp->ToRfc3339(), "2023-06-01T10:00:00.450Z");
  EXPECT_TRUE(photo.info.has_geo_prior);
  EXPECT_DOUBLE_EQ(photo.info.prior_lat, -47.1);
  EXPECT_DOUBLE_EQ(photo.info.prior_lon, 8.5);
  EXPECT_EQ(photo.info.accuracy_horizontal_meters, 0.5);
  EXPECT_EQ(photo.info.accuracy_vertical_meters, 0.8);
  EXPECT_EQ(photo.family, CameraFamily::kFisheye);  // from XMP-Camera:ModelType
  EXPECT_TRUE(photo.info.prior_fisheye_shape.has_value());
  // The matrix scale is 20 here, so 20 x 2 / pi = 12.73. The EXIF tags alone would have given 880.
  EXPECT_NEAR(photo.info.prior_focal_length[0], 40 / 3.141592653589793, 1e-9);

  const ExtractedImage plain = Read((*records)[1]);
  EXPECT_EQ(plain.info.image_width, 40u);
  EXPECT_EQ(plain.info.image_height, 30u);
  EXPECT_EQ(plain.rung, CameraPriorRung::kC0);
}

TEST(ListImageFilesTest, RegularImageFilesOnly) {
  testutil::ScratchDir dir("exif");
  // The files are empty, so the extension alone decides, in either case; the directory named e.jpg
  // shows that the entry must be a regular file.
  for (const char* name : {"A.JPG", "b.jpeg", "c.png", "d.tif", "notes"}) dir.WriteText(name, "");
  fs::create_directory(dir.Path("e.jpg"));
  auto files = list_image_files(dir.path());
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> names;
  for (const fs::path& file : *files) names.push_back(file.filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.JPG", "b.jpeg", "c.png"}));
  // A path that is a file, or that does not exist, gives an empty list and not an error.
  EXPECT_TRUE(list_image_files(dir.Path("c.png"))->empty());
  EXPECT_TRUE(list_image_files(dir.Path("missing"))->empty());
}

}  // namespace
}  // namespace corvane::exif
