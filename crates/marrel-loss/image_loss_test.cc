// The image loss on the CPU device against a double-precision host reference
// of the same loss (taps, halo rules, compositing, mask, alpha plane), its
// gradient against central differences of that reference, the shape checks,
// the unpacking kernel and the custom operations.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-loss/lib.h"
#include "platform/tensor/autodiff.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::loss {
namespace {

namespace pt = platform::tensor;
using pt::DType;
using pt::testing::SharedTestDevice;

// Factor from a packed byte to a channel value. It is written as f32 bits and then widened, so the
// double-precision reference starts from exactly that f32 value rather than from a more precise
// one.
const double kByte = std::bit_cast<float>(0x3B808081u);
// One side of a symmetric 11-tap filter, indexed by the distance 0 to 5 from the centre. The
// weight at offset (dy, dx) is the product kTaps[|dy|] * kTaps[|dx|].
const std::array<double, 6> kTaps = {
    std::bit_cast<float>(0x3E8832B1u), std::bit_cast<float>(0x3E5A1E20u),
    std::bit_cast<float>(0x3DDFF880u), std::bit_cast<float>(0x3D13758Cu),
    std::bit_cast<float>(0x3BF8FF02u), std::bit_cast<float>(0x3A86CAB8u)};
// The two SSIM constants; they keep the denominator above zero where both windows are flat or
// black.
const double kC1 = std::bit_cast<float>(0x38D1B717u);
const double kC2 = std::bit_cast<float>(0x3A6BEDFAu);

// An image and its packed ground truth on the host.
struct Scene {
  int h = 0, w = 0, c = 3;
  std::vector<double> pred;  // [h, w, c]
  std::vector<uint32_t> gt;  // [h, w]
};

// Fills a scene from one seeded generator, so equal arguments give equal scenes within a build. By
// default pixels 3, 10, 17 and so on get alpha 0, which covers fully masked pixels and full
// background weight.
Scene RandomScene(int h, int w, int c, uint32_t seed, bool zero_alpha_pixels = true) {
  Scene s{h, w, c, {}, {}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::uniform_int_distribution<uint32_t> byte(0, 255);
  s.pred.resize(size_t(h) * w * c);
  for (double& v : s.pred) v = value(rng);
  s.gt.resize(size_t(h) * w);
  for (size_t i = 0; i < s.gt.size(); ++i) {
    // The alpha byte is drawn even where it is then overwritten, so the generator stays in step
    // and the flag changes nothing but those alpha bytes.
    uint32_t a = byte(rng);
    if (zero_alpha_pixels && i % 7 == 3) a = 0;  // a mask with alpha byte 0
    s.gt[i] = byte(rng) | byte(rng) << 8 | byte(rng) << 16 | a << 24;
  }
  return s;
}

// Channel c sits in bits 8c to 8c + 7, so red is the lowest byte and alpha the highest: channel 3
// of 0x7F030303 is 0x7F, or 127, times kByte.
double GtChannel(uint32_t word, int c) { return double((word >> (8 * c)) & 255u) * kByte; }

// The double-precision loss of one scene under one config.
class Reference {
 public:
  Reference(const Scene& s, const ImageLossConfig& config) : s_(s), config_(config) {}

  // The alpha plane needs both a fourth channel and a positive weight. A NaN weight compares false
  // and therefore counts as no alpha plane, which the forward test relies on.
  bool alpha_match() const { return s_.c == 4 && config_.alpha_weight > 0; }
  int planes() const { return alpha_match() ? 4 : 3; }
  // Tiles are 16 × 16 and the count rounds up, so edge tiles may be partial. A 20 × 33 image has 3
  // tiles across and 2 down, and pixel (19, 32) falls in tile 1 * 3 + 2 = 5.
  int tiles_x() const { return (s_.w + 15) / 16; }
  int tiles() const { return tiles_x() * ((s_.h + 15) / 16); }
  int tile_of(int y, int x) const { return (y / 16) * tiles_x() + x / 16; }
  // Colour planes share one mean over 3 * h * w values, while the alpha plane has its own mean
  // over h * w pixels times its weight. For 9 × 10 pixels and weight 0.5 that is 1/270 and 0.5/90.
  double scale(int p) const {
    const double pixels = double(s_.h) * s_.w;
    return p == 3 ? double(config_.alpha_weight) / pixels : 1.0 / (3.0 * pixels);
  }

  // Rendered and ground-truth values of plane p at (y, x), halo rules included.
  double X(const std::vector<double>& pred, int y, int x, int p) const {
    // Outside the image the rendered value is 0 whatever the background, unlike the ground truth,
    // which takes the background colour there. With a background set, windows near the border
    // therefore see a difference even for matching pictures.
    if (y < 0 || x < 0 || y >= s_.h || x >= s_.w) return 0;
    return pred[(size_t(y) * s_.w + x) * s_.c + p];
  }
  double Y(int y, int x, int p) const {
    const double bg = config_.composite_bg ? (*config_.composite_bg)[p] : 0.0;
    if (y < 0 || x < 0 || y >= s_.h || x >= s_.w) return bg;
    const uint32_t g = s_.gt[size_t(y) * s_.w + x];
    // The colour is not multiplied by its alpha before the background is added, and the sum is not
    // clamped: white with alpha 0 over a white background gives 1 + (1 - 0) * 1 = 2.
    return GtChannel(g, p) + (config_.composite_bg ? (1 - GtChannel(g, 3)) * bg : 0.0);
  }

  // The five windowed statistics of plane p around an in-image pixel.
  std::array<double, 5> Stats(const std::vector<double>& pred, int y, int x, int p) const {
    // The order is mean of x, mean of x², mean of y, mean of y² and mean of xy; ValueOf and
    // NumericGradient index it by position. Weights are not renormalised at the border, because
    // halo positions contribute their own values.
    std::array<double, 5> m = {0, 0, 0, 0, 0};
    for (int dy = -5; dy <= 5; ++dy) {
      for (int dx = -5; dx <= 5; ++dx) {
        const double k = kTaps[std::abs(dy)] * kTaps[std::abs(dx)];
        const double xv = X(pred, y + dy, x + dx, p), yv = Y(y + dy, x + dx, p);
        m[0] += k * xv;
        m[1] += k * xv * xv;
        m[2] += k * yv;
        m[3] += k * yv * yv;
        m[4] += k * xv * yv;
      }
    }
    return m;
  }

  // The unscaled value of plane p at an in-image pixel whose statistics are
  // `m` and whose rendered value is `xc`.
  double ValueOf(const std::array<double, 5>& m, double xc, int y, int x, int p) const {
    const double ga = GtChannel(s_.gt[size_t(y) * s_.w + x], 3);
    // The alpha plane is a plain absolute difference without a window, so `m` is not read here and
    // callers may pass zeros.
    if (p == 3) {
      const double a = std::abs(xc - ga);
      return config_.mask ? a * ga : a;
    }
    // A variance computed as E[x²] - E[x]² can come out slightly negative through rounding, so it
    // is held at zero. The covariance may properly be negative and is left as it is.
    const double sx = std::max(0.0, m[1] - m[0] * m[0]);
    const double sy = std::max(0.0, m[3] - m[2] * m[2]);
    const double sxy = m[4] - m[0] * m[2];
    const double ssim = std::clamp((2 * m[0] * m[2] + kC1) * (2 * sxy + kC2) /
                                       ((m[0] * m[0] + m[2] * m[2] + kC1) * (sx + sy + kC2)),
                                   -1.0, 1.0);
    // SSIM is added with its own sign, so a negative weight such as -0.2 lowers the loss as the
    // images become more alike.
    const double v = config_.l1_weight * std::abs(xc - Y(y, x, p)) + config_.ssim_weight * ssim;
    return config_.mask ? v * ga : v;
  }

  double Value(const std::vector<double>& pred, int y, int x, int p) const {
    const double xc = pred[(size_t(y) * s_.w + x) * s_.c + p];
    return ValueOf(p == 3 ? std::array<double, 5>{} : Stats(pred, y, x, p), xc, y, x, p);
  }

  // Sums the scaled values per plane and tile in the row-major layout [planes, tiles]. Because the
  // scaling happens here, adding up the three colour planes gives the mean colour loss directly.
  std::vector<double> Partials(const std::vector<double>& pred) const {
    std::vector<double> out(size_t(planes()) * tiles(), 0.0);
    for (int p = 0; p < planes(); ++p) {
      for (int y = 0; y < s_.h; ++y) {
        for (int x = 0; x < s_.w; ++x) {
          out[size_t(p) * tiles() + tile_of(y, x)] += Value(pred, y, x, p) * scale(p);
        }
      }
    }
    return out;
  }

  // Holds unscaled values in the layout of `pred`. With four channels but no alpha plane, the
  // fourth channel keeps its initial zero.
  std::vector<double> Map(const std::vector<double>& pred) const {
    std::vector<double> out(pred.size(), 0.0);
    for (int p = 0; p < planes(); ++p) {
      for (int y = 0; y < s_.h; ++y) {
        for (int x = 0; x < s_.w; ++x)
          out[(size_t(y) * s_.w + x) * s_.c + p] = Value(pred, y, x, p);
      }
    }
    return out;
  }

  // Central differences of sum(dl_dpartials * partials) for every element of
  // pred. Moving one element changes only the positions within 5 of it, and
  // their statistics by the moved element's own terms, so each evaluation
  // updates the stored statistics of those positions instead of re-summing.
  std::vector<double> NumericGradient(const std::vector<double>& dl_dpartials) const {
    const std::vector<double>& pred = s_.pred;
    // Statistics of the unmoved image, kept for the three colour planes alone since the alpha
    // plane has no window. They are computed once; each evaluation below alters a local copy.
    std::vector<std::array<double, 5>> stats(size_t(3) * s_.h * s_.w);
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < s_.h; ++y) {
        for (int x = 0; x < s_.w; ++x)
          stats[(size_t(p) * s_.h + y) * s_.w + x] = Stats(pred, y, x, p);
      }
    }
    std::vector<double> grad(pred.size(), 0.0);
    const double step = 1e-6;
    for (int y = 0; y < s_.h; ++y) {
      for (int x = 0; x < s_.w; ++x) {
        // Channels without a loss plane are skipped and keep a gradient of zero, as happens to
        // channel 3 when the alpha plane is off.
        for (int c = 0; c < std::min(s_.c, planes()); ++c) {
          const size_t i = (size_t(y) * s_.w + x) * s_.c + c;
          const double xv = pred[i], yv = Y(y, x, c);
          // Returns just the part of the weighted sum that depends on the moved element.
          // Everything else is equal at +step and -step and would cancel in the difference, so
          // leaving it out loses nothing.
          auto local = [&](double delta) {
            // A change in alpha reaches only its own pixel, so one term is enough.
            if (c == 3) {
              return dl_dpartials[size_t(3) * tiles() + tile_of(y, x)] * scale(3) *
                     ValueOf({}, xv + delta, y, x, 3);
            }
            double sum = 0;
            // The ranges stop at the image edge because halo positions feed windows but have no
            // loss value of their own.
            for (int qy = std::max(0, y - 5); qy <= std::min(s_.h - 1, y + 5); ++qy) {
              for (int qx = std::max(0, x - 5); qx <= std::min(s_.w - 1, x + 5); ++qx) {
                const double k = kTaps[std::abs(qy - y)] * kTaps[std::abs(qx - x)];
                // `m` must be a copy, so that the -step evaluation starts from the unmoved
                // statistics again. Entries 2 and 3 depend on the ground truth alone and stay as
                // they are.
                std::array<double, 5> m = stats[(size_t(c) * s_.h + qy) * s_.w + qx];
                m[0] += k * delta;
                // The mean of x² changes by the weighted difference of the squares, not by the
                // square of delta: moving 0.5 by 0.1 adds k * (0.36 - 0.25).
                m[1] += k * ((xv + delta) * (xv + delta) - xv * xv);
                m[4] += k * delta * yv;
                // The absolute difference looks at the centre pixel alone, so delta enters it at
                // the moved pixel and not at its neighbours, whose change comes through `m`.
                const double xc =
                    pred[(size_t(qy) * s_.w + qx) * s_.c + c] + (qy == y && qx == x ? delta : 0.0);
                sum += dl_dpartials[size_t(c) * tiles() + tile_of(qy, qx)] * scale(c) *
                       ValueOf(m, xc, qy, qx, c);
              }
            }
            return sum;
          };
          grad[i] = (local(step) - local(-step)) / (2 * step);
        }
      }
    }
    return grad;
  }

 private:
  // Held by reference, so the scene must outlive this object; the config is copied.
  const Scene& s_;
  ImageLossConfig config_;
};

pt::Tensor PredTensor(const Scene& s) {
  const std::vector<float> v(s.pred.begin(), s.pred.end());
  return pt::Tensor::FromHost(SharedTestDevice(), std::span<const float>(v),
                              {uint64_t(s.h), uint64_t(s.w), uint64_t(s.c)});
}
pt::Tensor GtTensor(const Scene& s) {
  return pt::Tensor::FromHost(SharedTestDevice(), std::span<const uint32_t>(s.gt),
                              {uint64_t(s.h), uint64_t(s.w)});
}
// The scene's pred rounded to f32, as the device sees it.
std::vector<double> DevicePred(const Scene& s) {
  std::vector<double> v;
  for (double x : s.pred) v.push_back(float(x));
  return v;
}

void ExpectClose(std::span<const float> got, std::span<const double> want, double rel,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // The tolerance is relative for expected values above 1 in size and absolute below that, so
    // values near zero are not held to a vanishing bound.
    EXPECT_NEAR(got[i], want[i], rel * std::max(1.0, std::abs(want[i])))
        << what << " element " << i;
  }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
using Bg = std::optional<std::array<float, 3>>;
// In the reference a black background gives the same numbers as none, because it adds zero both
// inside the image and in the halo, yet it is a set value and so takes the compositing branch.
const Bg kBlack = std::array<float, 3>{0, 0, 0};
const Bg kColour = std::array<float, 3>{0.2f, 0.4f, 0.6f};

TEST(ImageLoss, ForwardMatchesReferenceInBothForms) {
  struct Case {
    int h, w, c;
    float alpha_weight;
    Bg bg;
    bool mask;
  };
  // The sizes cover a single pixel, whose window is otherwise all halo, and images with partial
  // tiles along both edges or along one. The rows also mix three and four channels, backgrounds,
  // masks, and alpha weights that are zero, positive or NaN.
  const Case cases[] = {
      {1, 1, 3, 0, std::nullopt, false},   {1, 1, 4, 0.5f, kColour, true},
      {20, 33, 3, 0, std::nullopt, false}, {20, 33, 4, 0.5f, std::nullopt, false},
      {20, 33, 4, 0, kBlack, true},        {20, 33, 4, kNaN, kColour, false},
      {20, 33, 3, 0.5f, kColour, true},    {17, 40, 4, 0.5f, kColour, true},
      {17, 40, 3, 0, kBlack, false},       {17, 40, 4, kNaN, std::nullopt, true},
  };
  uint32_t seed = 1;
  for (const Case& k : cases) {
    const std::string what =
        fmt::format("{}x{}x{} alpha {} bg {} mask {}", k.h, k.w, k.c, k.alpha_weight,
                    k.bg.has_value() ? (*k.bg)[0] : -1.0f, k.mask);
    const Scene s = RandomScene(k.h, k.w, k.c, seed++);
    const ImageLossConfig config{0.8f, -0.2f, k.bg, k.mask, k.alpha_weight};
    const Reference ref(s, config);
    // The reference is fed the f32-rounded inputs, so the tolerance covers the arithmetic and not
    // the rounding of the input.
    const std::vector<double> pred = DevicePred(s);

    const pt::Tensor partials = image_loss(PredTensor(s), GtTensor(s), config, true);
    ASSERT_EQ(partials.shape(), (pt::Shape{uint64_t(ref.planes()), uint64_t(ref.tiles())})) << what;
    const std::vector<double> want = ref.Partials(pred);
    ExpectClose(pt::ReadF32(partials), want, 1e-5, what + " partials");

    const pt::Tensor map = image_loss(PredTensor(s), GtTensor(s), config, false);
    ASSERT_EQ(map.shape(), PredTensor(s).shape()) << what;
    ExpectClose(pt::ReadF32(map), ref.Map(pred), 1e-5, what + " map");
  }
}

TEST(ImageLoss, TileNumberingAndSumOfPartialsIsTheMean) {
  const Scene s = RandomScene(20, 33, 3, 7);
  const ImageLossConfig config{0.8f, -0.2f, std::nullopt, false, 0};
  const std::vector<float> partials =
      pt::ReadF32(image_loss(PredTensor(s), GtTensor(s), config, true));
  ASSERT_EQ(partials.size(), 18u);  // 3 planes x (3 x 2 tiles)
  const std::vector<float> map = pt::ReadF32(image_loss(PredTensor(s), GtTensor(s), config, false));
  double sum = 0, mean = 0;
  for (float v : partials) sum += v;
  for (float v : map) mean += v;
  mean /= double(map.size());
  // Each colour partial is already divided by 3 * h * w, so the 18 entries sum to the mean over
  // the 20 * 33 * 3 = 1980 map elements.
  EXPECT_NEAR(sum, mean, 1e-5 * std::max(1.0, std::abs(mean)));
  // Pixel (19, 32) alone in tile 5: only entry 5 of each plane changes.
  Scene moved = s;
  for (int c = 0; c < 3; ++c) moved.pred[(19 * 33 + 32) * 3 + c] += 0.5;
  // The SSIM weight is 0 here because its window would carry the change up to five pixels further,
  // from (19, 32) to rows from 14 and columns from 27, and so into other tiles.
  const std::vector<float> after = pt::ReadF32(
      image_loss(PredTensor(moved), GtTensor(moved), ImageLossConfig{1, 0, {}, false, 0}, true));
  const std::vector<float> before = pt::ReadF32(
      image_loss(PredTensor(s), GtTensor(s), ImageLossConfig{1, 0, {}, false, 0}, true));
  for (size_t i = 0; i < after.size(); ++i) {
    if (i % 6 == 5) {
      EXPECT_NE(after[i], before[i]) << i;
    } else {
      EXPECT_EQ(after[i], before[i]) << i;
    }
  }
}

// Equal images have no absolute difference and an SSIM of 1, so the map is 0.8 * 0 - 0.2 * 1 =
// -0.2 at every element. No background may be set: the ground truth's halo would then differ from
// the rendered zeros and lower the border values.
TEST(ImageLoss, IdenticalImagesGiveTheSsimWeight) {
  Scene s = RandomScene(17, 20, 3, 11, false);
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      for (int c = 0; c < 3; ++c) s.pred[(y * s.w + x) * 3 + c] = GtChannel(s.gt[y * s.w + x], c);
    }
  }
  const ImageLossConfig config{0.8f, -0.2f, std::nullopt, false, 0};
  for (float v : pt::ReadF32(image_loss(PredTensor(s), GtTensor(s), config, false))) {
    EXPECT_NEAR(v, -0.2f, 1e-5);
  }
}

TEST(ImageLoss, MapFormZeroesChannelThreeWithoutAlphaPlane) {
  const Scene s = RandomScene(5, 6, 4, 3);
  // Fill a buffer with garbage first, so that reused memory would show.
  (void)pt::ReadF32(pt::Full(SharedTestDevice(), {5, 6, 4}, 7.0, DType::kF32));
  const std::vector<float> map = pt::ReadF32(
      image_loss(PredTensor(s), GtTensor(s), ImageLossConfig{1, 0, {}, false, 0}, false));
  for (size_t i = 3; i < map.size(); i += 4) EXPECT_EQ(map[i], 0.0f) << i;
}

TEST(ImageLoss, BackwardMatchesCentralDifferences) {
  const Scene s = RandomScene(20, 18, 4, 21);
  const pt::Tensor pred = PredTensor(s);
  const pt::Tensor gt = GtTensor(s);
  // The reference keeps a reference to this scene, so it lives outside the loop, and it holds the
  // rounded values that the device works on.
  Scene device_scene = s;
  device_scene.pred = DevicePred(s);
  // The three bits of `flags` switch background, mask and alpha plane, which covers all eight
  // combinations.
  for (int flags = 0; flags < 8; ++flags) {
    const bool composite = flags & 1, mask = flags & 2, alpha_match = flags & 4;
    const ImageLossConfig config{0.8f, -0.2f, composite ? kColour : std::nullopt, mask,
                                 alpha_match ? 0.5f : 0.0f};
    const Reference ref(device_scene, config);
    for (bool random : {false, true}) {
      // Ones give the gradient of the plain sum of the partials; random weights also show whether
      // each plane and tile is matched with its own upstream entry, which equal weights would
      // hide.
      const std::vector<double> upstream =
          random ? pt::testing::RandomValues(size_t(ref.planes()) * ref.tiles(), -2, 2, flags)
                 : std::vector<double>(size_t(ref.planes()) * ref.tiles(), 1.0);
      const std::vector<float> up32(upstream.begin(), upstream.end());
      const pt::Tensor dl_dpartials =
          pt::Tensor::FromHost(SharedTestDevice(), std::span<const float>(up32),
                               {uint64_t(ref.planes()), uint64_t(ref.tiles())});
      const std::vector<float> got =
          pt::ReadF32(image_loss_backward(pred, gt, dl_dpartials, config));
      // The upstream values go through f32 first, so both sides use the same weights.
      const std::vector<double> want =
          ref.NumericGradient(std::vector<double>(up32.begin(), up32.end()));
      double scale = 0;
      for (double g : want) scale = std::max(scale, std::abs(g));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // The bound follows the largest gradient of the image rather than each element, since
        // small elements can be the remainder of large terms that cancel.
        EXPECT_NEAR(got[i], want[i], 2e-3 * scale)
            << "flags " << flags << " random " << random << " element " << i;
      }
    }
  }
}

TEST(ImageLoss, BackwardClosedForms) {
  // ssim_weight 0: l1_weight * sign(p - g) * rgb_weight * upstream (times ga
  // with mask); channel 3: sign(pa - ga) * alpha scale * upstream (times ga).
  const Scene s = RandomScene(9, 10, 4, 5);
  for (bool mask : {false, true}) {
    const ImageLossConfig config{0.7f, 0, std::nullopt, mask, 0.5f};
    const Reference ref(s, config);
    const std::vector<float> upstream = {1.5f, -2.0f, 0.25f, 3.0f};  // one tile, four planes
    const pt::Tensor dl =
        pt::Tensor::FromHost(SharedTestDevice(), std::span<const float>(upstream), {4, 1});
    const std::vector<float> got =
        pt::ReadF32(image_loss_backward(PredTensor(s), GtTensor(s), dl, config));
    // With 90 pixels these are 1/270 and 0.5/90. For upstream 1.5 on plane 0, an unmasked red
    // gradient has size 0.7 * 1.5 / 270, about 0.00389; for upstream 3 the alpha gradient is 3 *
    // 0.5 / 90, about 0.0167.
    const float rgb = 1.0f / (3.0f * 90.0f), alpha = 0.5f / 90.0f;
    for (int i = 0; i < 90; ++i) {
      const float ga = float(GtChannel(s.gt[i], 3));
      for (int c = 0; c < 4; ++c) {
        const float p = float(s.pred[i * 4 + c]);
        const float g = float(GtChannel(s.gt[i], c));
        // Where both values are equal the expected slope is 0, so the absolute value's kink has a
        // defined gradient.
        const float sign = p > g ? 1.0f : p < g ? -1.0f : 0.0f;
        float want = c == 3 ? sign * (upstream[3] * alpha) : (0.7f * sign) * (upstream[c] * rgb);
        if (mask) want *= ga;
        // The bound is close to f32 rounding, far tighter than central differences allow; the
        // small absolute part covers elements whose expected gradient is 0.
        EXPECT_NEAR(got[i * 4 + c], want, 1e-6f * std::abs(want) + 1e-12f) << i << " " << c;
      }
    }
  }
}

TEST(ImageLoss, StridedInputsMatchContiguousCopies) {
  const Scene s = RandomScene(12, 19, 3, 9);
  // pred stored as [W, H, C] and viewed as [H, W, C]; gt transposed likewise.
  std::vector<float> pred_t(s.pred.size());
  std::vector<uint32_t> gt_t(s.gt.size());
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      for (int c = 0; c < 3; ++c)
        pred_t[(x * s.h + y) * 3 + c] = float(s.pred[(y * s.w + x) * 3 + c]);
      gt_t[x * s.h + y] = s.gt[y * s.w + x];
    }
  }
  const pt::Device& device = SharedTestDevice();
  // In [W, H, C] storage one step in y moves 3 elements and one step in x moves 12 * 3 = 36, hence
  // the strides {3, 36, 1}. For the packed words the steps are 1 and 12.
  const pt::Tensor pred_view =
      pt::Tensor::FromHost(device, std::span<const float>(pred_t), {19, 12, 3})
          .View({12, 19, 3}, {3, 36, 1}, 0);
  const pt::Tensor gt_view = pt::Tensor::FromHost(device, std::span<const uint32_t>(gt_t), {19, 12})
                                 .View({12, 19}, {1, 12}, 0);
  // Guards the test itself: a contiguous view would make the comparisons below prove nothing about
  // strides.
  ASSERT_FALSE(pred_view.is_contiguous());
  const ImageLossConfig config{0.8f, -0.2f, kColour, true, 0};
  for (bool reduce : {true, false}) {
    EXPECT_EQ(pt::ReadF32(image_loss(pred_view, gt_view, config, reduce)),
              pt::ReadF32(image_loss(PredTensor(s), GtTensor(s), config, reduce)));
  }
  // A 12 × 19 image has 1 × 2 tiles, which with three colour planes makes the shape {3, 2}.
  const pt::Tensor ones = pt::Full(device, {3, 2}, 1.0, DType::kF32);
  EXPECT_EQ(pt::ReadF32(image_loss_backward(pred_view, gt_view, ones, config)),
            pt::ReadF32(image_loss_backward(PredTensor(s), GtTensor(s), ones, config)));
}

TEST(ImageLoss, ShapeChecksGiveTheirMessages) {
  const pt::Device& device = SharedTestDevice();
  auto f32 = [&](pt::Shape shape) { return pt::Tensor::Zeros(device, shape, DType::kF32); };
  auto u32 = [&](pt::Shape shape) { return pt::Tensor::Zeros(device, shape, DType::kU32); };
  struct Case {
    pt::Tensor pred, gt;
    std::string message;
  };
  // Each row breaks one rule: the rank of pred, its channel count, the rank of gt, its height,
  // then its width.
  const Case cases[] = {
      {f32({20, 33}), u32({20, 33}), "image loss expects [H, W, C] pred"},
      {f32({20, 33, 2}), u32({20, 33}), "image loss expects 3 or 4 channels, got 2"},
      {f32({20, 33, 3}), u32({20, 33, 1}), "image loss expects [H, W] gt_packed"},
      {f32({20, 33, 3}), u32({33, 20}), "gt_packed height must match pred"},
      {f32({20, 33, 3}), u32({20, 32}), "gt_packed width must match pred"},
  };
  const ImageLossConfig config{1, 0, {}, false, 0};
  for (const Case& k : cases) {
    for (bool reduce : {true, false}) {
      try {
        image_loss(k.pred, k.gt, config, reduce);
        ADD_FAILURE() << "no fault for " << k.message;
      } catch (const marrel::InternalFault& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(k.message));
      }
    }
    // {3, 6} is the right gradient shape for a three-channel 20 × 33 image, so here it is the
    // image inputs that must cause the fault.
    EXPECT_THROW(image_loss_backward(k.pred, k.gt, f32({3, 6}), config), marrel::InternalFault);
  }
  try {
    // The swapped shape {6, 3} has the same 18 elements as the valid {3, 6}, so a check of the
    // element count alone would let it through.
    image_loss_backward(f32({20, 33, 3}), u32({20, 33}), f32({6, 3}), config);
    ADD_FAILURE();
  } catch (const marrel::InternalFault& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("dl_dpartials must be [planes, tiles]"));
  }
  // An alpha plane needs four planes of gradient.
  EXPECT_THROW(image_loss_backward(f32({20, 33, 4}), u32({20, 33}), f32({3, 6}),
                                   ImageLossConfig{1, 0, {}, false, 0.5f}),
               marrel::InternalFault);
}

TEST(ImageLoss, CustomOperationsAndDispatch) {
  const pt::Device& device = SharedTestDevice();
  const Scene s = RandomScene(20, 18, 3, 31);
  const ImageLossConfig config{0.8f, -0.2f, kColour, true, 0};
  const Var pred = Var::Leaf(PredTensor(s), true);
  const Var gt(GtTensor(s));

  const Var loss = fused_image_loss(pred, gt, config);
  ASSERT_TRUE(loss.requires_grad());
  const pt::Gradients grads = pt::Backward(loss);
  const pt::Tensor ones = pt::Full(device, {3, 4}, 1.0, DType::kF32);
  // Backpropagation from the loss must amount to an upstream gradient of ones, here 3 planes by 2
  // × 2 tiles, and the results must be equal bit for bit in value, not merely close.
  EXPECT_EQ(pt::ReadF32(*grads.Get(pred)),
            pt::ReadF32(image_loss_backward(pred.tensor(), gt.tensor(), ones, config)));

  // The map form is never recorded.
  const Var map = image_loss_forward(Var::Leaf(PredTensor(s), true), gt, config, false);
  EXPECT_FALSE(map.requires_grad());
  // The training form of a pred that needs no gradient records nothing.
  EXPECT_FALSE(image_loss_forward(Var(PredTensor(s)), gt, config, true).requires_grad());

  try {
    // The ground truth holds integers, so marking it as needing a gradient must fault.
    image_loss_forward(pred, Var::Leaf(GtTensor(s), true), config, true);
    ADD_FAILURE();
  } catch (const marrel::InternalFault& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("only float tensors may use an autodiff primitive"));
  }
  EXPECT_THROW(unpack_gt_rgb(Var::Leaf(GtTensor(s), false), std::nullopt), marrel::InternalFault);
  EXPECT_THROW(image_loss_forward(Var(GtTensor(s)), gt, config, true), marrel::InternalFault);

  // New weights, sizes and backgrounds compile nothing new.
  const size_t compiled = device.compiled_kernel_count();
  // The count above is read once the training form, its gradient and the map form have all run
  // with a background and a mask.
  const Scene t = RandomScene(9, 13, 3, 32);
  // Keeps a background and the mask, as in `config`. The weight 0.25 adds no alpha plane because
  // the scene has three channels, so the plane count stays the same too.
  const ImageLossConfig other{0.3f, -0.7f, std::array<float, 3>{0.9f, 0.1f, 0.5f}, true, 0.25f};
  pt::Backward(fused_image_loss(Var::Leaf(PredTensor(t), true), Var(GtTensor(t)), other));
  (void)pt::ReadF32(image_loss(PredTensor(t), GtTensor(t), other, false));
  (void)pt::ReadF32(image_loss(PredTensor(s), GtTensor(s), config, false));
  EXPECT_EQ(device.compiled_kernel_count(), compiled);
}

TEST(ImageLoss, ConfigDebugForm) {
  // Whole numbers print without a decimal point, as in `alpha_weight: 0`, and the optional
  // background prints as None or Some([...]).
  EXPECT_EQ(DebugString(ImageLossConfig{0.8f, -0.2f, std::nullopt, true, 0}),
            "ImageLossConfig { l1_weight: 0.8, ssim_weight: -0.2, composite_bg: None, mask: true, "
            "alpha_weight: 0 }");
  EXPECT_EQ(DebugString(ImageLossConfig{1, 0, kColour, false, 0.5f}),
            "ImageLossConfig { l1_weight: 1, ssim_weight: 0, composite_bg: Some([0.2, 0.4, 0.6]), "
            "mask: false, alpha_weight: 0.5 }");
}

TEST(UnpackGtRgb, Cases) {
  const pt::Device& device = SharedTestDevice();
  const float k = std::bit_cast<float>(0x3B808081u);
  struct Case {
    uint32_t word;
    Bg bg;
    std::array<float, 3> want;
  };
  // Opaque red ignores the background since 1 - 1 = 0, and alpha 0 adds it in full. White with
  // alpha 0 over white gives 2, so nothing is clamped. Without a background alpha has no effect:
  // bytes of 3 give 3 * k even with alpha 0x7F.
  const Case cases[] = {
      {0xFF0000FFu, std::nullopt, {1, 0, 0}},
      {0xFF0000FFu, kColour, {1, 0, 0}},
      {0x00000000u, kColour, {0.2f, 0.4f, 0.6f}},
      {0x00FFFFFFu, std::array<float, 3>{1, 1, 1}, {2, 2, 2}},
      {0x7F030303u, std::nullopt, {3 * k, 3 * k, 3 * k}},
  };
  for (const Case& c : cases) {
    // A 17 x 3 image of one word: partial workgroups, every element written.
    const std::vector<uint32_t> words(51, c.word);
    const pt::Tensor out = unpack_gt_rgb(
        pt::Tensor::FromHost(device, std::span<const uint32_t>(words), {17, 3}), c.bg);
    ASSERT_EQ(out.shape(), (pt::Shape{17, 3, 3}));
    const std::vector<float> v = pt::ReadF32(out);
    for (size_t i = 0; i < v.size(); ++i)
      EXPECT_EQ(v[i], c.want[i % 3]) << std::hex << c.word << " " << i;
  }
  // Ties the bit pattern to a readable decimal, so that a mistyped constant would fail here.
  EXPECT_EQ(3 * k, 0.0117647070f);
  try {
    unpack_gt_rgb(pt::Tensor::Zeros(device, {2, 2, 1}, DType::kU32), std::nullopt);
    ADD_FAILURE();
  } catch (const marrel::InternalFault& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("unpack_gt_rgb expects [H, W] gt_packed"));
  }
  // A transposed packed image gives the transposed result.
  const std::vector<uint32_t> words = {0x000000FFu, 0x0000FF00u, 0x00FF0000u,
                                       0x00000001u, 0x00000002u, 0x00000003u};
  // Swapping the strides of the 2 × 3 image to {1, 3} makes pixel (y, x) of the view read stored
  // word x * 3 + y; pixel (2, 1), for example, reads word 5, which is 0x00000003.
  const pt::Tensor stored = pt::Tensor::FromHost(device, std::span<const uint32_t>(words), {2, 3});
  const std::vector<float> t =
      pt::ReadF32(unpack_gt_rgb(stored.View({3, 2}, {1, 3}, 0), std::nullopt));
  const std::vector<float> plain = pt::ReadF32(unpack_gt_rgb(stored, std::nullopt));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 2; ++x) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(t[(y * 2 + x) * 3 + c], plain[(x * 3 + y) * 3 + c]);
    }
  }
}

}  // namespace
}  // namespace marrel::loss
