/*
 * Checks picture decoding, masking, shrinking and packing against files the tests write
 * themselves. The decode tests put encoded pictures in a temporary directory, read the bytes back
 * and compare sizes and channels, or go through a view whose paths resolve in a file system built
 * on that directory. The size-limit test forges headers instead, so that a refusal can come before
 * pixels are decoded. The mask test reads alpha bytes straight from interleaved RGBA rows, and the
 * packing test compares whole words built from one-pixel pictures.
 */
#include "crates/marrel-dataset/load_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include "crates/marrel-dataset/testing.h"
#include "crates/marrel-vfs/testing.h"

namespace marrel::dataset {
namespace {

namespace fs = std::filesystem;
using vfs::testing::ReadText;
using vfs::testing::TempDir;
using vfs::testing::WriteFile;

struct Size {
  uint32_t w, h;
  bool operator==(const Size&) const = default;
};

// A failed decode records a non-fatal failure with its message and yields 0 × 0, so the caller's
// size comparison fails too instead of reading a picture that isn't there.
Size SizeOf(const Result<Picture>& p) {
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? Size{p->width, p->height} : Size{0, 0};
}

// Both paths are relative to root. The resolution scale stays at its default of 1, so the 1920 cap
// alone decides how far a loaded picture shrinks.
LoadImage View(const fs::path& root, const fs::path& path, std::optional<fs::path> mask = {}) {
  LoadImage image;
  image.path = path;
  image.mask = std::move(mask);
  image.vfs = *vfs::MarrelVfs::FromSource(root);
  image.max_resolution = 1920;
  return image;
}

TEST(TargetSizeTest, Table) {
  struct Case {
    uint32_t w, h, max;
    float scale;
    Size expected;
  };
  const std::vector<Case> cases = {
      {3000, 2000, 1920, 1, {1920, 1280}}, {2000, 1500, 1920, 1, {1920, 1440}},
      {2000, 3000, 1920, 1, {1280, 1920}}, {1000, 800, 1920, 1, {1000, 800}},
      {1000, 800, 1920, 0.5f, {500, 400}}, {3, 1, 1920, 0.1f, {1, 1}},
      {100, 50, 0, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    const auto [w, h] = TargetSize(c.w, c.h, c.max, c.scale);
    EXPECT_EQ((Size{w, h}), c.expected) << c.w << "x" << c.h << " " << c.scale;
  }
}

TEST(DecodeTest, JpegScalesAndFallbacks) {
  TempDir dir;
  testing::WriteJpeg(dir / "big.jpg", 3000, 2000, JCS_RGB, {200, 100, 50});
  // The upper-case extension covers the case-insensitive name check.
  testing::WriteJpeg(dir / "huge.JPG", 8000, 6000, JCS_RGB, {200, 100, 50});
  testing::WriteJpeg(dir / "grey.jpeg", 40, 30, JCS_GRAYSCALE, {77});
  testing::WriteJpeg(dir / "cmyk.jpg", 40, 30, JCS_CMYK, {0, 255, 255, 0});
  // JPEG bytes under a PNG name: the generic path has to choose its decoder from the content.
  testing::WriteJpeg(dir / "named.png", 40, 30, JCS_RGB, {1, 2, 3});
  const std::string big = ReadText(dir / "big.jpg"), huge = ReadText(dir / "huge.JPG");
  // 1/2 of 3000 × 2000 falls short of 1920 on both sides: full size.
  EXPECT_EQ(SizeOf(DecodeImage(big, "big.jpg", 1920)), (Size{3000, 2000}));
  // 1/8 gives 1000 × 750, short of 1920; 1/4 gives 2000 × 1500 and is taken.
  EXPECT_EQ(SizeOf(DecodeImage(huge, "huge.JPG", 1920)), (Size{2000, 1500}));
  // The smallest DCT scale is 1/8, so the result stays well above the requested 100; closing that
  // gap is left to the resize in LoadImageFile.
  EXPECT_EQ(SizeOf(DecodeImage(huge, "huge.JPG", 100)), (Size{1000, 750}));
  // Not named as a JPEG: the generic path decodes at full size.
  EXPECT_EQ(SizeOf(DecodeImage(huge, "huge.bin", 1920)), (Size{8000, 6000}));
  // The whole load adds the final resize to the decode: the 3000 × 2000 and 2000 × 1500 results
  // above come down to a longer side of exactly 1920.
  EXPECT_EQ(SizeOf(LoadImageFile(View(dir.path(), "big.jpg"))), (Size{1920, 1280}));
  EXPECT_EQ(SizeOf(LoadImageFile(View(dir.path(), "huge.JPG"))), (Size{1920, 1440}));

  auto grey = DecodeImage(ReadText(dir / "grey.jpeg"), "grey.jpeg", 1920);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->channels, 1u);
  auto cmyk = DecodeImage(ReadText(dir / "cmyk.jpg"), "cmyk.jpg", 1920);
  ASSERT_TRUE(cmyk) << cmyk.error().message();
  EXPECT_EQ(SizeOf(cmyk), (Size{40, 30}));
  // CMYK leaves the fast path, and the generic decoder may deliver three or four channels, so the
  // test fixes just the lower bound.
  EXPECT_GE(cmyk->channels, 3u);
  auto named = DecodeImage(ReadText(dir / "named.png"), "named.png", 1920);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->channels, 3u);
  // JPEG is lossy, so the blue value 3 may come back slightly changed.
  EXPECT_NEAR(named->data[2], 3, 3);

  auto unknown = DecodeImage("BM not a picture", "a.bmp", 1920);
  ASSERT_FALSE(unknown);
  auto missing = LoadImageFile(View(dir.path(), "nothing.jpg"));
  ASSERT_FALSE(missing);
  // The message carries the path as the view gives it, without the temporary root.
  EXPECT_EQ(missing.error().message(), "File not found: nothing.jpg");
}

std::string BigEndian32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Both forged pictures exceed 2^29 = 536870912 bytes by their headers alone: 20000 · 20000 · 4 =
// 1.6 billion for the PNG, and 60000 · 60000 · 3 = 10.8 billion for the JPEG.
TEST(DecodeTest, SizeLimitFromTheHeaderOnBothPaths) {
  TempDir dir;
  // A PNG whose header claims 20000 × 20000 RGBA and holds no pixels.
  std::string ihdr = "IHDR" + BigEndian32(20000) + BigEndian32(20000) + std::string("\x08\x06\x00\x00\x00", 5);
  // A PNG checksum covers the chunk's type and data but not its length field. It has to match, or
  // the decoder could reject the file as corrupt before the size limit is reached.
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size())));
  auto chunk_crc = [](const std::string& chunk) {
    return BigEndian32(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  };
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  const std::string idat = "IDAT" + std::string("\x78\x9c\x00\x00", 4);
  const std::string png = "\x89PNG\r\n\x1a\n" + BigEndian32(13) + ihdr + BigEndian32(crc) +
                          BigEndian32(4) + idat + chunk_crc(idat);
  auto refused = DecodeImage(png, "forged.png", 1920);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("more than the limit"));
  // A JPEG whose frame header is patched to 60000 × 60000, asked for more
  // than the DCT scales can give.
  testing::WriteJpeg(dir / "small.jpg", 16, 16, JCS_RGB, {1, 2, 3});
  std::string jpeg = ReadText(dir / "small.jpg");
  const size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a two-byte length and one precision byte, so height and width
  // start at offset 5, two big-endian bytes each; 0xea60 is 60000.
  jpeg.replace(sof + 5, 4, std::string("\xea\x60\xea\x60", 4));
  // The request is clamped to 65535, which 60000 still misses, so no reduced scale can bring the
  // picture under the limit.
  auto fast = DecodeImage(jpeg, "forged.jpg", 100000);
  ASSERT_FALSE(fast);
  EXPECT_THAT(fast.error().message(), ::testing::HasSubstr("more than the limit"));
}

TEST(MaskTest, AlphaFromMasks) {
  TempDir dir;
  // A 4 × 2 RGBA picture with its own alpha 7.
  testing::WritePicture(dir / "images/a.png", "x.png", 4, 2, 4,
                        [](int x, int, int c) { return c == 3 ? 7 : 10 * x + c; });
  // A grey mask of another size: columns 0 and 255.
  testing::WritePicture(dir / "masks/grey.png", "x.png", 8, 4, 1,
                        [](int x, int, int) { return x < 4 ? 0 : 255; });
  // A mask with alpha: its colour is ignored.
  testing::WritePicture(dir / "masks/alpha.png", "x.png", 4, 2, 2,
                        [](int, int, int c) { return c == 0 ? 255 : 40; });
  struct Case {
    std::string mask;
    bool invert;
    std::vector<uint8_t> alpha_row0;
  };
  // Without a mask the picture keeps its own alpha of 7. The alpha mask has the picture's size, so
  // its 40 arrives exactly, and inverted becomes 255 − 40 = 215.
  const std::vector<Case> cases = {
      {"", false, {7, 7, 7, 7}},
      {"masks/alpha.png", false, {40, 40, 40, 40}},
      {"masks/alpha.png", true, {215, 215, 215, 215}},
  };
  for (const auto& c : cases) {
    LoadImage view = View(dir.path(), "images/a.png");
    if (!c.mask.empty()) view.mask = c.mask;
    view.invert_masks = c.invert;
    auto picture = LoadImageFile(view);
    ASSERT_TRUE(picture) << picture.error().message();
    ASSERT_EQ(picture->channels, 4u);
    std::vector<uint8_t> alpha;
    for (int x = 0; x < 4; ++x) alpha.push_back(picture->data[x * 4 + 3]);
    EXPECT_EQ(alpha, c.alpha_row0) << c.mask;
    // Byte 4 is the red of the second pixel, 10 · 1 + 0.
    EXPECT_EQ(picture->data[4], 10);  // colour kept
  }
  LoadImage view = View(dir.path(), "images/a.png", "masks/grey.png");
  auto resampled = LoadImageFile(view);
  ASSERT_TRUE(resampled);
  EXPECT_EQ(SizeOf(resampled), (Size{4, 2}));
  // Halving the mask blends values around its 0-to-255 edge, so just the outermost columns are
  // checked, with a margin: byte 3 is the first pixel's alpha, byte 15 the fourth's.
  EXPECT_LT(resampled->data[3], 40);
  EXPECT_GT(resampled->data[3 * 4 + 3], 215);
  view.invert_masks = true;
  auto inverted = LoadImageFile(view);
  EXPECT_GT(inverted->data[3], 215);
}

TEST(PackTest, Modes) {
  Picture rgba{1, 1, 4, Picture::Depth::kU8, {200, 100, 50, 128}};
  Picture rgb{1, 1, 3, Picture::Depth::kU8, {200, 100, 50}};
  Picture grey_alpha{1, 1, 2, Picture::Depth::kU8, {90, 0}};
  auto word = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; };
  struct Case {
    Picture picture;
    AlphaMode mode;
    uint32_t word;
    bool has_alpha;
  };
  // Premultiplying rounds through integer division: (200 · 128 + 127) / 255 = 100, and likewise
  // 100 gives 50 and 50 gives 25. Alpha 0 clears the colour in transparent mode, while masked mode
  // keeps the 90. has_alpha follows the channel count, so the RGB picture reports false although
  // its packed alpha is 255.
  const std::vector<Case> cases = {
      {rgba, AlphaMode::kTransparent, word(100, 50, 25, 128), true},
      {rgba, AlphaMode::kMasked, word(200, 100, 50, 128), true},
      {rgb, AlphaMode::kTransparent, word(200, 100, 50, 255), false},
      {grey_alpha, AlphaMode::kTransparent, word(0, 0, 0, 0), true},
      {grey_alpha, AlphaMode::kMasked, word(90, 90, 90, 0), true},
  };
  for (const auto& c : cases) {
    const PackedImage packed = ViewToPacked(c.picture, c.mode);
    ASSERT_EQ(packed.words.size(), 1u);
    EXPECT_EQ(packed.words[0], c.word);
    EXPECT_EQ(packed.has_alpha, c.has_alpha);
  }
}

}  // namespace
}  // namespace marrel::dataset
