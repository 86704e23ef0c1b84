/*
 * Exercises Bitmap against image files made on the spot and against small rasters whose results
 * can be worked out by hand. Files for the reading and metadata tests are written with OpenImageIO
 * directly, so those checks do not lean on Bitmap::Write. The writing tests go the other way,
 * saving through Write and judging the file by reading it back, along with the description that
 * Write leaves in the bitmap. Tests that need files share a fixture with a scratch directory,
 * while copying, filling, resizing and sampling run purely in memory.
 */
#include "sfmkit/sensor/bitmap.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Path and dir_ come from the scratch directory base. The helpers report trouble with EXPECT
// rather than ASSERT because ASSERT returns without a value, which a function returning a string
// or a Bitmap cannot do.
class BitmapTest : public testutil::ScratchDirTest {
 protected:

  // Writes an image file of the given channels whose pixel (x, y) channel c
  // holds pixel(x, y, c); `attributes` may add metadata.
  std::string WriteImage(const std::string& name, int width, int height, int channels,
                         const std::function<uint8_t(int, int, int)>& pixel,
                         const std::function<void(OIIO::ImageSpec*)>& attributes = {}) {
    const std::string path = Path(name);
    OIIO::ImageSpec spec(width, height, channels, OIIO::TypeDesc::UINT8);
    // Attributes must be in the spec before open, which receives it together with the pixel
    // layout. An empty function tests false here and is skipped.
    if (attributes) attributes(&spec);
    std::vector<uint8_t> data(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < channels; ++c) {
          // Channels are interleaved and rows run from the top. In an image 5 wide with 3
          // channels, pixel (2, 1) channel 1 lands at (1 * 5 + 2) * 3 + 1 = 22.
          data[(static_cast<size_t>(y) * width + x) * channels + c] = pixel(x, y, c);
        }
      }
    }
    auto output = OIIO::ImageOutput::create(path);
    // The chain stops at the first failure, so a null output is not dereferenced. Close belongs to
    // the check because a writer may still have data to put out at that point.
    EXPECT_TRUE(output && output->open(path, spec) &&
                output->write_image(OIIO::TypeDesc::UINT8, data.data()) && output->close())
        << path;
    return path;
  }

  // A JPEG of 400 x 300 pixels carrying the given attributes.
  Bitmap ReadTagged(const std::function<void(OIIO::ImageSpec*)>& attributes) {
    // Sides of 400 and 300 give a diagonal of exactly 500 pixels, which the focal length test
    // relies on. The tags make a round trip through a real JPEG, so tests see them as the decoder
    // returns them.
    const std::string path =
        WriteImage("tagged.jpg", 400, 300, 3, [](int, int, int) { return 90; }, attributes);
    Bitmap bitmap;
    EXPECT_TRUE(bitmap.Read(path, true));
    return bitmap;
  }

  static std::string Attribute(const Bitmap& bitmap, const char* name) {
    const OIIO::ParamValue* param =
        AsOIIOMetaData(bitmap.GetMetaData())->spec.find_attribute(name);
    return param == nullptr ? std::string("<none>") : param->get_string();
  }
};

TEST_F(BitmapTest, ReadsChannelsAsStated) {
  // Colour channel c of every pixel is 10 * (c + 1); alpha (the last
  // channel of 2- and 4-channel files) is opaque, so the library's alpha
  // association leaves the colours as they are.
  int file_channels = 0;
  // Captures file_channels by reference, so the loop below must set it before each WriteImage
  // call; otherwise alpha would be placed by the previous case's channel count.
  const auto pixel = [&](int, int, int c) {
    const bool alpha = (file_channels == 2 || file_channels == 4) && c == file_channels - 1;
    return static_cast<uint8_t>(alpha ? 255 : 10 * (c + 1));
  };
  struct Case {
    int file_channels;
    bool as_rgb;
    int channels;
    std::vector<uint8_t> first_pixel;
  };
  const std::vector<Case> cases = {
      {1, false, 1, {10}},
      {1, true, 3, {10, 10, 10}},
      // The second channel of a grey-alpha file is never read.
      {2, false, 1, {10}},
      {2, true, 3, {10, 10, 10}},
      // round(0.2126 * 10 + 0.7152 * 20 + 0.0722 * 30) = round(18.596).
      {3, false, 1, {19}},
      {3, true, 3, {10, 20, 30}},
      // Alpha is dropped before the grey conversion.
      {4, false, 1, {19}},
      {4, true, 3, {10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_channels << " channels, as_rgb " << c.as_rgb);
    file_channels = c.file_channels;
    const std::string path =
        WriteImage("c" + std::to_string(c.file_channels) + ".png", 5, 4, c.file_channels, pixel);
    Bitmap bitmap;
    ASSERT_TRUE(bitmap.Read(path, c.as_rgb));
    EXPECT_EQ(bitmap.Width(), 5);
    EXPECT_EQ(bitmap.Height(), 4);
    EXPECT_EQ(bitmap.Channels(), c.channels);
    EXPECT_EQ(bitmap.IsGrey(), c.channels == 1);
    // Fatal on purpose: the next check forms an iterator Channels() bytes into the data, which is
    // valid only when the size is right.
    ASSERT_EQ(bitmap.RowMajorData().size(), 5u * 4u * c.channels);
    EXPECT_THAT(std::vector<uint8_t>(bitmap.RowMajorData().begin(),
                                     bitmap.RowMajorData().begin() + c.channels),
                testing::ElementsAreArray(c.first_pixel));
    // The description has to follow the converted pixels rather than the file: a 4-channel file
    // read as grey must say 1.
    EXPECT_EQ(AsOIIOMetaData(bitmap.GetMetaData())->spec.nchannels, c.channels);
  }

  // The three grey weights sum to 1, so white must stay 255. A conversion that cut off the
  // fraction of a sum slightly below 255 would give 254.
  const std::string white =
      WriteImage("white.png", 2, 2, 3, [](int, int, int) { return uint8_t{255}; });
  Bitmap grey;
  ASSERT_TRUE(grey.Read(white, false));
  EXPECT_EQ(grey.RowMajorData()[0], 255);
}

TEST_F(BitmapTest, ReadKeepsPixelLayoutAndStoredOrientation) {
  // Each (x, y, c) gets its own value: c * 3 + y covers 0 to 8 and x adds steps of 40. Swapped
  // rows, columns or channels therefore show up. The largest value is 5 * 40 + 2 * 3 + 2 = 208, so
  // nothing wraps.
  const auto pixel = [](int x, int y, int c) { return static_cast<uint8_t>(x * 40 + c * 3 + y); };
  // Orientation 6 would rotate the picture by a quarter turn if applied.
  const std::string path = WriteImage("rotated.tif", 6, 3, 3, pixel, [](OIIO::ImageSpec* spec) {
    spec->attribute("Orientation", 6);
  });
  Bitmap bitmap;
  ASSERT_TRUE(bitmap.Read(path, true));
  // A quarter turn would have made the image 3 wide and 6 high.
  EXPECT_EQ(bitmap.Width(), 6);
  EXPECT_EQ(bitmap.Height(), 3);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {5, 0}, {2, 1}, {5, 2}}) {
    BitmapColor<uint8_t> color;
    ASSERT_TRUE(bitmap.GetPixel(x, y, &color));
    EXPECT_EQ(color, (BitmapColor<uint8_t>{pixel(x, y, 0), pixel(x, y, 1), pixel(x, y, 2)}))
        << x << " " << y;
  }
  int orientation = 0;
  EXPECT_TRUE(bitmap.ExifTag("Orientation", "int", &orientation));
  EXPECT_EQ(orientation, 6);
}

TEST_F(BitmapTest, ReadFailuresLeaveTheBitmapUnchanged) {
  const std::string good = WriteImage("good.png", 64, 64, 3, [](int x, int y, int c) {
    return static_cast<uint8_t>((x * 7 + y * 13 + c * 31) % 256);
  });
  // A file whose header opens but whose pixels cannot be decoded.
  const std::string truncated = Path("truncated.png");
  fs::copy_file(good, truncated);
  // Half the file keeps the leading header and loses the end of the pixel data, so the size is
  // known before decoding fails. Read must not store that size early.
  fs::resize_file(truncated, fs::file_size(good) / 2);
  const std::string garbage = Path("garbage.png");
  std::ofstream(garbage) << "not an image at all";
  // Five channels are outside the one to four that Read accepts. TIFF is used because PNG cannot
  // hold more than four.
  const std::string five = WriteImage("five.tif", 3, 3, 5, [](int, int, int) { return 1; });

  const std::string missing = Path("missing.png");
  for (const std::string& path : {missing, dir_.string(), garbage, truncated, five}) {
    SCOPED_TRACE(path);
    // The starting bitmap is grey and 2 x 1 while the read asks for RGB, so a partly applied
    // result would show in the size or in the bytes.
    Bitmap bitmap(2, 1, false);
    bitmap.Fill({7, 7, 7});
    EXPECT_FALSE(bitmap.Read(path, true));
    EXPECT_EQ(bitmap.Width(), 2);
    EXPECT_EQ(bitmap.Height(), 1);
    EXPECT_THAT(bitmap.RowMajorData(), testing::ElementsAre(7, 7));
  }
}

TEST_F(BitmapTest, WriteAddsJpegQualityOnlyForLowerCaseJpegNames) {
  struct Case {
    std::string name;
    std::string compression;
  };
  // The extension comparison is case sensitive: "c.JPG" is still written as a JPEG, but without
  // the added quality.
  const std::vector<Case> cases = {
      {"a.jpg", "jpeg:100"}, {"b.jpeg", "jpeg:100"}, {"c.JPG", "<none>"}, {"d.png", "<none>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bitmap per case matters because Write records the compression in the bitmap's own
    // metadata. A shared one would carry "jpeg:100" from "a.jpg" over to "c.JPG".
    Bitmap bitmap(8, 6, true);
    bitmap.Fill({200, 100, 50});
    ASSERT_TRUE(bitmap.Write(Path(c.name)));
    EXPECT_EQ(Attribute(bitmap, "Compression"), c.compression);
    EXPECT_FALSE(fs::exists(Path(c.name + ".tmp")));
    Bitmap read;
    ASSERT_TRUE(read.Read(Path(c.name), true));
    EXPECT_EQ(read.Width(), 8);
    BitmapColor<uint8_t> color;
    ASSERT_TRUE(read.GetPixel(3, 3, &color));
    // The margin of 2 allows for JPEG loss, which stays small on a uniform picture.
    EXPECT_NEAR(color.r, 200, 2);
    EXPECT_NEAR(color.g, 100, 2);
    EXPECT_NEAR(color.b, 50, 2);
  }

  // Quality 100 keeps a busy picture closer than an explicit quality 90.
  const auto busy = [](Bitmap* bitmap) {
    for (int y = 0; y < bitmap->Height(); ++y) {
      for (int x = 0; x < bitmap->Width(); ++x) {
        // Values jump between neighbours, which JPEG quantisation handles poorly, so quality
        // differences become measurable. At (1, 1), v is 37 + 91 + 13 = 141 and the pixel is {141,
        // 114, 70}.
        const uint8_t v = static_cast<uint8_t>((x * 37 + y * 91 + x * y * 13) % 256);
        bitmap->SetPixel(x, y, {v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2)});
      }
    }
  };
  // Returns the sum of absolute byte differences after a round trip. An empty text leaves the
  // attribute unset, so Write picks the quality from the ".jpg" name.
  const auto error_of = [&](const std::string& compression) {
    Bitmap bitmap(32, 32, true);
    busy(&bitmap);
    if (!compression.empty()) {
      AsOIIOMetaData(bitmap.GetMetaData())->spec.attribute("Compression", compression);
    }
    const std::string path = Path("busy" + compression + ".jpg");
    EXPECT_TRUE(bitmap.Write(path));
    Bitmap read;
    EXPECT_TRUE(read.Read(path, true));
    double error = 0;
    for (size_t i = 0; i < bitmap.RowMajorData().size(); ++i) {
      error += std::abs(int{bitmap.RowMajorData()[i]} - int{read.RowMajorData()[i]});
    }
    return error;
  };
  EXPECT_LT(error_of(""), error_of("jpeg:90"));

  // A compression already named is kept.
  Bitmap kept(4, 4, false);
  // The lower-case spelling checks that Write looks for an existing compression without regard to
  // case. Had it missed this one, the result would be "jpeg:100".
  AsOIIOMetaData(kept.GetMetaData())->spec.attribute("compression", "jpeg:70");
  ASSERT_TRUE(kept.Write(Path("kept.jpg")));
  EXPECT_EQ(Attribute(kept, "Compression"), "jpeg:70");
}

TEST_F(BitmapTest, FailedWritesReportFalseAndKeepEarlierFiles) {
  Bitmap bitmap(4, 4, false);
  EXPECT_FALSE(bitmap.Write(Path("image.unknown_format")));
  // Write does not create missing parent directories.
  EXPECT_FALSE(bitmap.Write(Path("no_such_dir/image.png")));

  // A directory in the way of the final name: the write fails and nothing
  // is left behind.
  fs::create_directories(Path("taken.png/inner"));
  // The format is known and the scratch directory exists, so the obstacle is met when the finished
  // file is put in place. Write then has to remove its own ".tmp" file, and the inner directory
  // shows that the obstacle was not cleared away.
  EXPECT_FALSE(bitmap.Write(Path("taken.png")));
  EXPECT_FALSE(fs::exists(Path("taken.png.tmp")));
  EXPECT_TRUE(fs::is_directory(Path("taken.png/inner")));

  // Rewriting replaces the earlier file whole.
  bitmap.Fill({11, 0, 0});
  ASSERT_TRUE(bitmap.Write(Path("same.png")));
  bitmap.Fill({99, 0, 0});
  ASSERT_TRUE(bitmap.Write(Path("same.png")));
  Bitmap read;
  ASSERT_TRUE(read.Read(Path("same.png"), false));
  // PNG is lossless, so the value is exact: 11 would mean that the first file survived.
  EXPECT_EQ(read.RowMajorData()[0], 99);
}

TEST_F(BitmapTest, WriteConvertsLinearPixels) {
  Bitmap bitmap(2, 2, false);
  // 128 / 255 is 0.502, which sRGB encodes as about 0.737, and 0.737 * 255 is about 188. Without
  // the conversion the file would hold 128.
  bitmap.Fill({128, 0, 0});
  bitmap.SetLinear(true);
  ASSERT_TRUE(bitmap.Write(Path("linear.png")));
  Bitmap read;
  ASSERT_TRUE(read.Read(Path("linear.png"), false));
  // Linear 0.5 is about 0.735 in sRGB.
  EXPECT_NEAR(read.RowMajorData()[0], 188, 2);
}

TEST_F(BitmapTest, FocalLengthFromEachExifSource) {
  struct Case {
    const char* what;
    std::function<void(OIIO::ImageSpec*)> tags;
    bool found;
    double focal;
  };
  const auto focal_mm = [](OIIO::ImageSpec* s) { s->attribute("Exif:FocalLength", 4.5f); };
  // Returns a tag setter for 4.5 mm at 1000 pixels per unit. The inner lambda copies its captures
  // because it outlives this call, and a reference to the parameter `unit` would dangle.
  const auto plane = [&](int unit) {
    return [=](OIIO::ImageSpec* s) {
      focal_mm(s);
      s->attribute("Exif:FocalPlaneXResolution", 1000.0f);
      s->attribute("Exif:FocalPlaneResolutionUnit", unit);
    };
  };
  const std::vector<Case> cases = {
      {"35 mm equivalent on the diagonal of 500 pixels",
       [&](OIIO::ImageSpec* s) {
         // 28 mm scales by the image diagonal over 43.27 mm, the diagonal of a 36 x 24 mm frame,
         // giving about 323.6 pixels. The focal-plane tags set next would give 450, so the result
         // also proves which source comes first.
         s->attribute("Exif:FocalLengthIn35mmFilm", 28);
         plane(3)(s);
       },
       true, 500.0 * 28 / 43.27},
      {"35 mm value of 0 falls through", [&](OIIO::ImageSpec* s) {
         s->attribute("Exif:FocalLengthIn35mmFilm", 0);
         plane(3)(s);
       }, true, 450},
      {"focal plane in centimetres", plane(3), true, 450},
      {"focal plane in inches", plane(2), true, 4.5 * 1000 / 25.4},
      {"focal plane in millimetres", plane(4), true, 4500},
      {"focal plane in micrometres", plane(5), true, 4.5 * 1000 / 0.001},
      {"recorded size of a resized image",
       [&](OIIO::ImageSpec* s) {
         // The focal-plane resolution counts pixels of the recorded 800 x 600 image. This file is
         // 400 wide, so 450 * 400 / 800 = 225.
         plane(3)(s);
         s->attribute("Exif:PixelXDimension", 800);
         s->attribute("Exif:PixelYDimension", 600);
       },
       true, 225},
      {"unit 1 falls through to make and model",
       [&](OIIO::ImageSpec* s) {
         plane(1)(s);
         // The short make matters: the lookup strips "nikon" from the model and matches "d800"
         // exactly. With "NIKON CORPORATION" nothing would be stripped and the answer would be
         // ambiguous. The 35.9 mm width then gives about 50.1 pixels.
         s->attribute("Make", "NIKON");
         s->attribute("Model", "NIKON D800");
       },
       true, 4.5 / 35.9 * 400},
      {"unit 1 without make and model", plane(1), false, 0},
      {"unknown camera", [&](OIIO::ImageSpec* s) {
         // The focal length is present, but no make in the specs table relates to this one, so
         // there is no sensor width to convert it with.
         focal_mm(s);
         s->attribute("Make", "DJI");
         s->attribute("Model", "FC330");
       }, false, 0},
      {"no focal length at all", [](OIIO::ImageSpec* s) {
         s->attribute("Exif:FocalPlaneXResolution", 1000.0f);
         s->attribute("Exif:FocalPlaneResolutionUnit", 3);
       }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bitmap bitmap = ReadTagged(c.tags);
    double focal = -1;
    EXPECT_EQ(bitmap.ExifFocalLength(&focal), c.found);
    if (c.found) {
      // The margin is relative because the expected values run from about 50 to 4.5 million.
      EXPECT_NEAR(focal, c.focal, 1e-3 * c.focal);
    }
  }
}

TEST_F(BitmapTest, GpsSignsFromReferenceTags) {
  struct Case {
    const char* ref;  // nullptr: no reference tag
    double expected;
  };
  // Only the single letter, in either case, turns the sign. "South" and a missing reference both
  // leave the latitude positive.
  const std::vector<Case> cases = {
      {"S", -12.5}, {"s", -12.5}, {"N", 12.5}, {"South", 12.5}, {nullptr, 12.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref ? c.ref : "none");
    const Bitmap bitmap = ReadTagged([&](OIIO::ImageSpec* s) {
      // Degrees, minutes and seconds: 12 + 30 / 60 = 12.5.
      const float latitude[3] = {12, 30, 0};
      const float longitude[3] = {8, 15, 36};
      s->attribute("GPS:Latitude", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 3), latitude);
      s->attribute("GPS:Longitude", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 3), longitude);
      if (c.ref != nullptr) s->attribute("GPS:LatitudeRef", c.ref);
      // Longitude is west in each case, switching between "W" and "w", so its sign must not depend
      // on the latitude reference. The null test has to come before the first letter is read.
      s->attribute("GPS:LongitudeRef", c.ref != nullptr && c.ref[0] == 'S' ? "W" : "w");
    });
    double latitude = 0;
    double longitude = 0;
    ASSERT_TRUE(bitmap.ExifLatitude(&latitude));
    ASSERT_TRUE(bitmap.ExifLongitude(&longitude));
    EXPECT_NEAR(latitude, c.expected, 1e-6);
    // 8 + 0.25 + 0.01 = 8.26, negated for west.
    EXPECT_NEAR(longitude, -(8 + 15.0 / 60 + 36.0 / 3600), 1e-6);
  }
  const Bitmap untagged = ReadTagged({});
  double value = 0;
  EXPECT_FALSE(untagged.ExifLatitude(&value));
  EXPECT_FALSE(untagged.ExifLongitude(&value));
}

TEST_F(BitmapTest, ExifTagTypes) {
  const Bitmap bitmap = ReadTagged([](OIIO::ImageSpec* s) { s->attribute("Make", "Canon"); });
  float value = 0;
  // A missing tag is an ordinary false, while an unsupported type name throws even though "Make"
  // is present.
  EXPECT_FALSE(bitmap.ExifTag("Exif:FocalLength", "float", &value));
  EXPECT_THROW(bitmap.ExifTag("Make", "string", &value), std::invalid_argument);
  EXPECT_THROW(bitmap.ExifTag("Make", "no_such_type", &value), std::invalid_argument);
  // The cast selects one of the two overloads, const and non-const.
  EXPECT_THROW(AsOIIOMetaData(static_cast<Bitmap::MetaData*>(nullptr)), std::invalid_argument);
}

TEST(Bitmap, ConstructCopyMove) {
  Bitmap bitmap(3, 2, true);
  EXPECT_EQ(bitmap.Channels(), 3);
  EXPECT_THAT(bitmap.RowMajorData(), testing::Each(0));
  EXPECT_EQ(AsOIIOMetaData(bitmap.GetMetaData())->spec.get_string_attribute("oiio:ColorSpace"),
            "sRGB");
  ASSERT_TRUE(bitmap.SetPixel(2, 1, {1, 2, 3}));
  // x = 3 is the first column outside. Unchecked, its offset (1 * 3 + 3) * 3 = 18 would be just
  // past the 18 bytes of data.
  EXPECT_FALSE(bitmap.SetPixel(3, 1, {1, 2, 3}));

  bitmap.SetLinear(true);
  Bitmap copy(bitmap);
  EXPECT_EQ(copy.RowMajorData(), bitmap.RowMajorData());
  EXPECT_TRUE(copy.IsLinear());
  ASSERT_NE(copy.GetMetaData(), nullptr);
  // Distinct pointers show a deep copy, so editing one description leaves the other alone.
  EXPECT_NE(copy.GetMetaData(), bitmap.GetMetaData());

  Bitmap moved(std::move(copy));
  EXPECT_EQ(moved.RowMajorData(), bitmap.RowMajorData());
  // Reading the moved-from bitmap is intended, since the class promises to leave it empty. A
  // defaulted move would copy the integer fields and leave the width at 3.
  EXPECT_EQ(copy.Width(), 0);
  EXPECT_EQ(copy.Channels(), 0);
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(copy.GetMetaData(), nullptr);

  // An empty source leaves the target without metadata.
  Bitmap target(2, 2, false);
  target = Bitmap();
  EXPECT_EQ(target.GetMetaData(), nullptr);
  EXPECT_EQ(Bitmap(Bitmap()).GetMetaData(), nullptr);

  Bitmap grey(2, 1, false);
  // Direct writes to the data must keep its size at width * height * channels, here 2 bytes.
  grey.RowMajorData() = {5, 9};
  grey.SetLinear(true);
  const Bitmap rgb = grey.CopyAsRgb();
  EXPECT_THAT(rgb.RowMajorData(), testing::ElementsAre(5, 5, 5, 9, 9, 9));
  EXPECT_TRUE(rgb.IsLinear());
  EXPECT_EQ(AsOIIOMetaData(rgb.GetMetaData())->spec.nchannels, 3);
}

TEST(Bitmap, FillAndRescale) {
  Bitmap rgb(4, 2, true);
  rgb.Fill({1, 2, 3});
  // Looking at the last pixel shows that Fill reaches the end of the data.
  EXPECT_THAT(std::vector<uint8_t>(rgb.RowMajorData().end() - 3, rgb.RowMajorData().end()),
              testing::ElementsAre(1, 2, 3));
  rgb.Rescale(8, 3);
  EXPECT_EQ(rgb.Width(), 8);
  EXPECT_EQ(rgb.Height(), 3);
  EXPECT_EQ(rgb.RowMajorData().size(), 8u * 3u * 3u);
  // The description must follow the new size because Write uses it for the file.
  EXPECT_EQ(AsOIIOMetaData(rgb.GetMetaData())->spec.width, 8);
  EXPECT_EQ(AsOIIOMetaData(rgb.GetMetaData())->spec.height, 3);
  BitmapColor<uint8_t> color;
  ASSERT_TRUE(rgb.GetPixel(4, 1, &color));
  // On a uniform picture a filter with normalised weights returns the same colour, so the check
  // does not depend on which filter is used.
  EXPECT_EQ(color, (BitmapColor<uint8_t>{1, 2, 3}));

  // Returns the exception text so that each check can tell which precondition failed. The fallback
  // text contains none of the expected parts, so a call that does not throw fails the test.
  const auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_THAT(message([&] { rgb.Rescale(0, 3); }), testing::HasSubstr("new_width > 0"));
  EXPECT_THAT(message([&] { rgb.Rescale(3, -1); }), testing::HasSubstr("new_height > 0"));
  // Both the bitmap and the sizes are invalid here, and the message shows that emptiness is tested
  // first.
  EXPECT_THAT(message([] { Bitmap().Rescale(0, 0); }),
              testing::HasSubstr("!IsEmpty() Cannot rescale an empty bitmap"));
}

TEST(Bitmap, InterpolateBilinear) {
  Bitmap grey(3, 2, false);
  grey.RowMajorData() = {0, 10, 20, 100, 110, 120};
  struct Case {
    double x, y;
    bool inside;
    float value;
  };
  // The data follow 10 * x + 100 * y, so (0.5, 0.5) gives 55 and (1.999, 0.999) gives 19.99 + 99.9
  // = 119.89. Points exactly on the last column or row are refused, although the neighbour beyond
  // would have zero weight.
  const std::vector<Case> cases = {
      {0, 0, true, 0},          {0.5, 0.5, true, 55},    {1.25, 0, true, 12.5},
      {1.999, 0.999, true, 119.89}, {2, 0, false, 0},   {-0.01, 0, false, 0},
      {0, 1, false, 0},
  };
  for (const Case& c : cases) {
    BitmapColor<float> color;
    EXPECT_EQ(grey.InterpolateBilinear(c.x, c.y, &color), c.inside) << c.x << " " << c.y;
    if (c.inside) {
      EXPECT_NEAR(color.r, c.value, 1e-3) << c.x << " " << c.y;
    }
  }
  Bitmap rgb(2, 2, true);
  rgb.Fill({10, 20, 30});
  BitmapColor<float> color;
  ASSERT_TRUE(rgb.InterpolateBilinear(0.3, 0.7, &color));
  EXPECT_NEAR(color.g, 20, 1e-4);
  EXPECT_NEAR(color.b, 30, 1e-4);
}

TEST(Bitmap, InterpolateBicubicSphericalWrapsAndCrossesPoles) {
  // Row 0 holds 10 * (column + 1); the other rows are 0.
  Bitmap pano(8, 4, false);
  for (int c = 0; c < 8; ++c) pano.RowMajorData()[c] = static_cast<uint8_t>(10 * (c + 1));

  // At y = 0.2 row -1 is row 0 shifted by 4 columns: with x on a column
  // only that column contributes, weighted W(0.2) from row 0 and W(1.2)
  // from row -1.
  const double w02 = 1.5 * 0.008 - 2.5 * 0.04 + 1;
  // These are the two pieces of the cubic convolution kernel, for distances below 1 and from 1 to
  // 2. They give 0.912 and -0.064. Row -1 at column 3 is row 0 at column 7, which holds 80, so the
  // sample is 0.912 * 40 - 0.064 * 80 = 31.36.
  const double w12 = -0.5 * 1.728 + 2.5 * 1.44 - 4 * 1.2 + 2;
  BitmapColor<float> color;
  ASSERT_TRUE(pano.InterpolateBicubicSpherical(3, 0.2, &color));
  EXPECT_NEAR(color.r, w02 * 40 + w12 * 80, 1e-4);
  // Columns wrap around.
  BitmapColor<float> left, right;
  // -1.3 + 8 = 6.7, so both samples use columns 5, 6, 7 and 0 with the same weights, one reaching
  // them across the left edge and the other across the right.
  ASSERT_TRUE(pano.InterpolateBicubicSpherical(-1.3, 0.4, &left));
  ASSERT_TRUE(pano.InterpolateBicubicSpherical(6.7, 0.4, &right));
  EXPECT_NEAR(left.r, right.r, 1e-4);

  // On a uniform panorama every sample, however far outside, is the colour:
  // rows are kept inside the image.
  Bitmap uniform(6, 2, true);
  // Two rows is the smallest height the sampler accepts, and the points below lie up to many image
  // heights away.
  uniform.Fill({50, 60, 70});
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{
           {0, 0}, {-20.5, -0.9}, {3.3, 1.9}, {2, -7.5}, {1, 15}, {100.1, -100}}) {
    ASSERT_TRUE(uniform.InterpolateBicubicSpherical(x, y, &color));
    EXPECT_NEAR(color.r, 50, 1e-3) << x << " " << y;
    EXPECT_NEAR(color.b, 70, 1e-3) << x << " " << y;
  }
  EXPECT_FALSE(Bitmap().InterpolateBicubicSpherical(0, 0, &color));
}

}  // namespace
}  // namespace sfmkit
