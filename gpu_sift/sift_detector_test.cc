/*
 * Runs the SIFT compute passes on small synthetic images and compares the results with plain C++
 * recomputations or with a second detection under changed conditions. A configuration goes into a
 * ScopedInstance, a detection fills a feature buffer and the scale-space images, and both are
 * downloaded to host memory. The downloaded pyramid is the input of the CPU references, so a later
 * stage is judged on the data the device itself produced and errors of earlier stages do not leak
 * in. Features are matched by position and orientation, not by index. Tests that change the log
 * level or the environment variable set them back before they end.
 */
#include "gpu_sift/sift_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu_sift/gpu_sift_instance.h"
#include "gpu_sift/test_support.h"

namespace {

using gpusift_test::Blob;
using gpusift_test::ScopedInstance;
using gpusift_test::SmallConfig;

// The expected sigmas are increments between neighbouring layers, not absolute blurs: layer 1
// should reach 1.6 * 2^(1/3) = 2.016 from 1.6, which takes sqrt(2.016^2 - 1.6^2) = 1.226. The
// expected sizes equal ceil(4 sigma) + 1 and count the centre plus one side: 4 * 1.249 rounds up
// to 5, giving 6.
TEST(SiftDetectorKernels, DefaultSigmasSizesAndPairedLayout) {
  gpusift_Config config = gpusift_getDefaultConfig();
  config.use_hardware_interpolated_blur = 0;
  const SiftKernels plain = SiftDetector_computeKernels(config);
  EXPECT_EQ(plain.sizes, (std::vector<uint32_t>{6, 6, 8, 9, 11, 14}));
  const float sigmas[] = {1.249f, 1.226f, 1.545f, 1.947f, 2.453f, 3.090f};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(plain.sigmas[i], sigmas[i], 1e-3f);
    // A row stores half of a symmetric kernel, so the centre counts once and the other
    // coefficients twice. A sum other than 1 would brighten or darken the image a little with each
    // blur.
    float sum = plain.rows[i][0];
    for (uint32_t j = 1; j < plain.sizes[i]; ++j) sum += 2.0f * plain.rows[i][j];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
  }
  config.use_hardware_interpolated_blur = 1;
  const SiftKernels paired = SiftDetector_computeKernels(config);
  const auto& c = plain.rows[0];
  const auto& p = paired.rows[0];
  // Size 6: c0, the pairs (c1, c2) and (c3, c4); c5 dropped and the rest
  // renormalised.
  const float total = c[0] + 2.0f * (c[1] + c[2] + c[3] + c[4]);
  EXPECT_NEAR(p[0], c[0] / total, 1e-6f);
  // Entries come as (weight, offset) from index 2 on; index 1 is the centre's offset slot and
  // stays zero.
  EXPECT_EQ(p[1], 0.0f);
  EXPECT_NEAR(p[2], (c[1] + c[2]) / total, 1e-6f);
  // The offset is the weighted mean of texel distances 1 and 2. A bilinear read there returns both
  // texels mixed in the ratio c1 : c2, so one fetch replaces two.
  EXPECT_NEAR(p[3], (c[1] + 2.0f * c[2]) / (c[1] + c[2]), 1e-5f);
  EXPECT_NEAR(p[4], (c[3] + c[4]) / total, 1e-6f);
  EXPECT_NEAR(p[5], (3.0f * c[3] + 4.0f * c[4]) / (c[3] + c[4]), 1e-5f);
  // The lone c5 would have started a pair here; the zero shows that it was dropped rather than
  // stored with a missing partner.
  EXPECT_EQ(p[6], 0.0f);
  // Size 9 (odd): every coefficient has a partner, nothing is renormalised.
  EXPECT_NEAR(paired.rows[3][8], plain.rows[3][7] + plain.rows[3][8], 1e-6f);
}

// With a seed sigma of 6 the first increment is sqrt(6^2 - 1^2) = 5.916, and ceil(4 * 5.916) + 1 =
// 25 is the size the message reports. Cutting to 20 removes the tail, so the remaining
// coefficients must be rescaled to sum to 1.
TEST(SiftDetectorKernels, LargeSeedIsTruncatedToTwentyTaps) {
  gpusift_Config config = gpusift_getDefaultConfig();
  config.use_hardware_interpolated_blur = 0;
  config.seed_scale_sigma = 6.0f;
  // The level has to be raised before the kernels are computed, since the warning is written
  // during that call; it returns to 1 once the output has been captured.
  gpuenv_setLogLevel(2);
  testing::internal::CaptureStdout();
  const SiftKernels k = SiftDetector_computeKernels(config);
  const std::string log = testing::internal::GetCapturedStdout();
  gpuenv_setLogLevel(1);
  EXPECT_THAT(log, testing::HasSubstr("Required Gaussian kernel size (25) is higher that the max kernel size (20)"));
  for (size_t i = 0; i < k.sizes.size(); ++i) {
    EXPECT_LE(k.sizes[i], 20u);
    float sum = k.rows[i][0];
    for (uint32_t j = 1; j < k.sizes[i]; ++j) sum += 2.0f * k.rows[i][j];
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
  }
}

// The window is the run of octaves the descriptor pass may read for a keypoint. For factors 0.5 to
// 1.5, octave 2 of 5 reads octaves 1 to 4; octave 0 is clipped to 0 to 2 and octave 4 to 3 to 4.
// Without pooling the window is the keypoint's own octave, whatever the factors say.
TEST(SiftDetectorWindow, SourceOctavesOfThePoolingRange) {
  struct Case {
    bool pooling;
    float lo, hi;
    uint32_t nb;
    int octave, nb_octaves;
    int first, count;
  };
  const Case cases[] = {
      {false, 0.5f, 1.5f, 15, 2, 5, 2, 1},  {true, 0.5f, 1.5f, 15, 0, 1, 0, 1},
      {false, 0.5f, 1.5f, 15, 0, 1, 0, 1},  {true, 0.5f, 1.5f, 15, 2, 5, 1, 4},
      {true, 0.5f, 1.5f, 15, 0, 5, 0, 3},   {true, 0.5f, 1.5f, 15, 4, 5, 3, 2},
      {true, 1.0f, 1.0f, 1, 3, 5, 3, 1},
      // Sources 4 and 9 to 15 span more than eight octaves: the window starts
      // at the octave itself.
      {true, 0.001f, 1000.0f, 15, 4, 20, 4, 8},
  };
  for (const Case& c : cases) {
    const SiftSourceWindow w =
        SiftDetector_sourceWindow(3, c.pooling, c.lo, c.hi, c.nb, c.octave, c.nb_octaves);
    EXPECT_EQ(w.first, c.first) << c.octave << " " << c.lo;
    EXPECT_EQ(w.count, c.count) << c.octave << " " << c.lo;
  }
}

// Eight scales per octave is the largest accepted value. It gives eleven blurred layers, the same
// number of layers per octave that CpuDescriptor reserves in its slots.
TEST(SiftDetectorCreate, RejectsUnsupportedScalesAndPooling) {
  struct Case {
    uint8_t scales;
    uint8_t pooling;
    float lo, hi;
    uint32_t nb;
    gpusift_Result result;
  };
  // The third row shows that equal minimum and maximum factors are valid. The last one repeats a
  // zero minimum and a zero count with pooling off and still succeeds, so these fields are
  // validated only when pooling is on.
  const Case cases[] = {
      {8, 1, 0.5f, 1.5f, 15, GPUSIFT_SUCCESS},      {9, 1, 0.5f, 1.5f, 15, GPUSIFT_VULKAN_ERROR},
      {3, 1, 1.0f, 1.0f, 4, GPUSIFT_SUCCESS},       {3, 1, 0.0f, 1.5f, 15, GPUSIFT_VULKAN_ERROR},
      {3, 1, 2.0f, 1.5f, 15, GPUSIFT_VULKAN_ERROR}, {3, 1, 0.5f, 1.5f, 0, GPUSIFT_VULKAN_ERROR},
      {3, 0, 0.0f, 1.5f, 0, GPUSIFT_SUCCESS},
  };
  for (const Case& c : cases) {
    gpusift_Config config = SmallConfig(64 * 64, 256);
    config.nb_scales_per_octave = c.scales;
    config.use_domain_size_pooling = c.pooling;
    config.dsp_min_scale = c.lo;
    config.dsp_max_scale = c.hi;
    config.dsp_nb_scales = c.nb;
    gpuenv_setLogLevel(0);
    // Only result() is read afterwards: four of the seven cases are meant to fail at creation, so
    // nothing may be detected with this instance.
    ScopedInstance instance(config);
    gpuenv_setLogLevel(1);
    EXPECT_EQ(instance.result(), c.result) << int(c.scales) << " " << c.lo << " " << c.nb;
  }
}

// Texture of many random blobs.
std::vector<uint8_t> Texture(int width, int height, uint32_t seed) {
  // The seed determines the generator's stream, but uniform_real_distribution may map it to
  // different numbers under another standard library. Tests therefore put lower bounds on feature
  // counts instead of expecting exact ones.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ux(4.0f, width - 4.0f), uy(4.0f, height - 4.0f),
      us(1.5f, 6.0f), ua(-90.0f, 120.0f);
  std::vector<Blob> blobs;
  // A braced list evaluates its elements from left to right, so x, y, the third and the fourth
  // value are drawn in that order. Passing the same draws as function arguments would leave the
  // order open and could change the image.
  for (int i = 0; i < 40; ++i) blobs.push_back({ux(rng), uy(rng), us(rng), ua(rng)});
  return gpusift_test::BlobImage(width, height, blobs, 90.0f);
}

// Host copy of the scale space. An octave has S + 3 blurred layers and S + 2 differences, so that
// S difference layers have a neighbour on both sides in scale. Pixels are stored row by row, at y
// * width + x.
struct Pyramid {
  std::vector<VkExtent2D> size;
  std::vector<std::vector<std::vector<float>>> blurred, dog;  // [octave][layer]
};

// Reads what the latest detection left in the instance, so detect first. S must equal the
// instance's scales per octave, because it decides how many layers are requested. The result stays
// valid after the instance is gone.
Pyramid Download(gpusift_Instance instance, uint32_t S) {
  Pyramid p;
  const uint8_t n = gpusift_getScaleSpaceNbOctaves(instance);
  for (uint8_t o = 0; o < n; ++o) {
    uint32_t w = 0, h = 0;
    gpusift_getScaleSpaceOctaveResolution(instance, o, &w, &h);
    p.size.push_back({w, h});
    // The vectors get their full w * h size before their raw pointers are handed to the download
    // calls, which receive no length.
    p.blurred.emplace_back(S + 3, std::vector<float>(w * h));
    p.dog.emplace_back(S + 2, std::vector<float>(w * h));
    for (uint8_t l = 0; l < S + 3; ++l)
      gpusift_downloadScaleSpaceImage(instance, o, l, p.blurred[o][l].data());
    for (uint8_t l = 0; l < S + 2; ++l) gpusift_downloadDoGImage(instance, o, l, p.dog[o][l].data());
  }
  return p;
}

// Reflects about the outer edge of the border pixel, which is therefore repeated: -1 gives 0, -2
// gives 1, n gives n - 1. The clamp handles indices too far out for one reflection on each side:
// with n = 4, -10 becomes 9, then -2, and ends at 0.
int Mirror(int i, int n) {
  if (i < 0) i = -i - 1;
  if (i >= n) i = 2 * n - 1 - i;
  return std::clamp(i, 0, n - 1);
}

// One separable pass as the GPU samples it: bilinear reads with mirrored
// borders at texel offsets `offsets` (plain taps are integer offsets).
std::vector<float> BlurPass(const std::vector<float>& in, int w, int h, bool horizontal,
                            const std::vector<float>& weights, const std::vector<float>& offsets) {
  // Writes to a separate output, because later pixels still need the unblurred neighbours.
  std::vector<float> out(in.size());
  auto sample = [&](int x, int y, float shift) {
    const int n = horizontal ? w : h;
    const float t = (horizontal ? x : y) + shift;
    // floor, not a cast, keeps the fraction in 0 to 1 left of the border. At x = 0 with shift
    // -1.4, t is -1.4, i0 is -2 and f is 0.6, so the read mixes 0.4 of pixel 1 with 0.6 of pixel 0
    // after mirroring.
    const int i0 = static_cast<int>(std::floor(t));
    const float f = t - i0;
    auto at = [&](int i) {
      const int m = Mirror(i, n);
      return horizontal ? in[y * w + m] : in[m * w + x];
    };
    // For integer offsets f is 0 and the second texel has no effect; Mirror still keeps its index
    // inside the image.
    return (1.0f - f) * at(i0) + f * at(i0 + 1);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The centre is added once, while the other weights apply to a mirrored pair of reads.
      // offsets[0] is not used; it only keeps both lists aligned.
      float sum = sample(x, y, 0.0f) * weights[0];
      for (size_t k = 1; k < weights.size(); ++k)
        sum += (sample(x, y, offsets[k]) + sample(x, y, -offsets[k])) * weights[k];
      out[y * w + x] = sum;
    }
  return out;
}

// The pyramid starts at twice the input size. Expected octaves follow the halving sides: 160x128,
// 80x64 and 40x32 make three, whereas 150x122 and 75x61 make two.
struct PyramidCase {
  bool interpolated;
  int width, height;                   // input image
  uint32_t octaves, width_0, height_0;  // pyramid
};

// gtest finds this overload through the argument's namespace; without it a failing case would be
// listed as raw bytes.
void PrintTo(const PyramidCase& c, std::ostream* os) {
  *os << (c.interpolated ? "paired " : "plain ") << c.width << "x" << c.height;
}

class SiftDetectorPyramid : public testing::TestWithParam<PyramidCase> {};

// Recomputes a layer from the device's own previous layer, so one layer's error cannot hide or
// enlarge that of the next.
TEST_P(SiftDetectorPyramid, LayersAgreeWithACpuReference) {
  const PyramidCase c = GetParam();
  gpusift_Config config = SmallConfig(96 * 96, 2048);
  config.use_hardware_interpolated_blur = c.interpolated;
  ScopedInstance instance(config);
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  const bool interpolated = c.interpolated;
  const int W = c.width, H = c.height;
  const auto image = Texture(W, H, 5);
  gpusift_detectFeatures(instance.get(), image.data(), W, H, 0);
  const uint32_t S = config.nb_scales_per_octave;
  const Pyramid p = Download(instance.get(), S);
  ASSERT_EQ(p.size.size(), c.octaves);
  EXPECT_EQ(p.size[0].width, c.width_0);
  EXPECT_EQ(p.size[0].height, c.height_0);
  // The reference blurs with the detector's own coefficients. This test therefore covers how they
  // are applied; whether they are right is the business of the kernel tests above.
  const SiftKernels& kernels = instance.get()->detector->kernels;
  for (size_t o = 0; o < p.size.size(); ++o) {
    const int w = p.size[o].width, h = p.size[o].height;
    // Layer 0 has no earlier layer in its octave. It is covered by the mean check for octave 0 and
    // by the subsampling check for the others.
    for (uint32_t l = 1; l < S + 3; ++l) {
      std::vector<float> weights, offsets;
      const auto& row = kernels.rows[l];
      weights.push_back(row[0]);
      offsets.push_back(0.0f);
      if (interpolated) {
        // Walks the paired layout: weights at even indices, offsets right after them. Starting at
        // 1 would read the centre's unused slot as a weight.
        for (uint32_t j = 2; j < kernels.sizes[l]; j += 2) {
          weights.push_back(row[j]);
          offsets.push_back(row[j + 1]);
        }
      } else {
        for (uint32_t j = 1; j < kernels.sizes[l]; ++j) {
          weights.push_back(row[j]);
          offsets.push_back(static_cast<float>(j));
        }
      }
      const auto expected =
          BlurPass(BlurPass(p.blurred[o][l - 1], w, h, true, weights, offsets), w, h, false,
                   weights, offsets);
      float worst = 0.0f;
      for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::abs(expected[i] - p.blurred[o][l][i]));
      // Paired taps get a looser bound because texture hardware interpolates with a limited number
      // of fraction bits, while plain taps hit texel centres and involve no interpolation.
      EXPECT_LT(worst, interpolated ? 2e-3f : 1e-5f) << "octave " << o << " layer " << l;
    }
    // A difference layer is the next blur minus the current one. The sign matters: the extremum
    // response compared later is signed.
    for (uint32_t l = 0; l < S + 2; ++l)
      for (size_t i = 0; i < p.dog[o][l].size(); ++i)
        ASSERT_FLOAT_EQ(p.dog[o][l][i], p.blurred[o][l + 1][i] - p.blurred[o][l][i]);
    // The next octave starts from layer S, whose blur is twice the seed's, so taking every second
    // pixel brings it back to the seed blur. No filtering happens in this step, which is why exact
    // equality is required.
    if (o + 1 < p.size.size()) {
      const int nw = p.size[o + 1].width;
      for (int y = 0; y < static_cast<int>(p.size[o + 1].height); ++y)
        for (int x = 0; x < nw; ++x)
          ASSERT_EQ(p.blurred[o + 1][0][y * nw + x], p.blurred[o][S][2 * y * w + 2 * x]);
    }
  }
  // Layer 0 of octave 0 is the upsampled input, blurred: its mean is the
  // image's mean.
  double mean_in = 0.0, mean_out = 0.0;
  // Dividing by 255 brings the bytes to the 0 to 1 range of the pyramid. Weights that sum to 1 and
  // mirrored borders leave the mean nearly unchanged, so it can be compared without repeating the
  // upsampling.
  for (uint8_t v : image) mean_in += v / 255.0;
  for (float v : p.blurred[0][0]) mean_out += v;
  EXPECT_NEAR(mean_out / p.blurred[0][0].size(), mean_in / image.size(), 2e-3);
}

// Both kernel layouts; octave sides that are whole numbers of the blur's
// per-invocation runs (multiples of 8), and odd sides that end inside a run.
INSTANTIATE_TEST_SUITE_P(BlurVariants, SiftDetectorPyramid,
                         testing::Values(PyramidCase{false, 80, 64, 3, 160, 128},
                                         PyramidCase{true, 80, 64, 3, 160, 128},
                                         PyramidCase{false, 75, 61, 2, 150, 122},
                                         PyramidCase{true, 75, 61, 2, 150, 122}),
                         [](const testing::TestParamInfo<PyramidCase>& info) {
                           // gtest accepts only letters, digits and underscores in these names and
                           // needs them unique, hence forms such as Paired80x64.
                           const PyramidCase& c = info.param;
                           return std::string(c.interpolated ? "Paired" : "Plain") +
                                  std::to_string(c.width) + "x" + std::to_string(c.height);
                         });

TEST(SiftDetectorPrecision, HalfFloatPyramidFollowsTheFullOne) {
  const int W = 64, H = 64;
  const auto image = Texture(W, H, 11);
  std::vector<Pyramid> pyramids;
  // The order matters below: index 0 holds the full-precision pyramid and index 1 the
  // half-precision one. The instance ends with its iteration, the downloaded copies stay.
  for (uint32_t precision : {0u, 1u}) {
    gpusift_Config config = SmallConfig(64 * 64, 1024);
    config.pyramid_precision = precision;
    ScopedInstance instance(config);
    ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
    gpusift_detectFeatures(instance.get(), image.data(), W, H, 0);
    EXPECT_GT(gpusift_getFeaturesNumber(instance.get(), 0), 0u);
    pyramids.push_back(Download(instance.get(), 3));
  }
  ASSERT_EQ(pyramids[0].size.size(), pyramids[1].size.size());
  // 16-bit floats keep about three decimal digits; the CPU device rounds each
  // stored pass toward zero, so the error adds up along the blur chain.
  for (size_t o = 0; o < pyramids[0].size.size(); ++o) {
    for (size_t l = 0; l < 6; ++l) {
      double total = 0.0;
      const auto& full = pyramids[0].blurred[o][l];
      const auto& half = pyramids[1].blurred[o][l];
      for (size_t i = 0; i < full.size(); ++i) {
        // Two bounds work together: the pixel bound allows isolated larger deviations, the mean
        // bound below catches a drift of the whole layer that would pass pixel by pixel.
        ASSERT_NEAR(full[i], half[i], 1.5e-2f);
        total += std::abs(full[i] - half[i]);
      }
      EXPECT_LT(total / full.size(), 5e-3) << o << " " << l;
    }
  }
}

TEST(SiftDetectorLimits, DispatchesStayWithinTheWorkgroupCountLimit) {
  // With a tiny limit every 2-D dispatch is split and every section holds at
  // most that many keypoints; the pyramid is unchanged.
  const int W = 64, H = 64;
  const auto image = Texture(W, H, 3);
  std::vector<Pyramid> pyramids;
  for (uint32_t limit : {0u, 3u}) {
    ScopedInstance instance(SmallConfig(96 * 96, 1024));
    ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
    // Lowers the limit in the instance's own copy of the device properties; the device is
    // unaffected. It must happen after creation and before the detection whose dispatches it is
    // meant to split. The value 0 marks the run that keeps the real limit.
    if (limit != 0) instance.get()->device->properties.limits.maxComputeWorkGroupCount[0] = limit;
    gpuenv_setLogLevel(0);
    gpusift_detectFeatures(instance.get(), image.data(), W, H, 1);
    const uint32_t n = gpusift_getFeaturesNumber(instance.get(), 1);
    gpuenv_setLogLevel(1);
    if (limit != 0) {
      EXPECT_GT(n, 0u);
      // Keypoints are kept in one section per octave, so the bound is the limit times the octave
      // count: with limit 3 and three octaves, at most 9.
      EXPECT_LE(n, limit * gpusift_getScaleSpaceNbOctaves(instance.get()));
    }
    pyramids.push_back(Download(instance.get(), 3));
  }
  // Splitting a dispatch only changes who computes a pixel, so the layers must match bit for bit,
  // without tolerance.
  for (size_t o = 0; o < pyramids[0].size.size(); ++o)
    for (size_t l = 0; l < 6; ++l) ASSERT_EQ(pyramids[0].blurred[o][l], pyramids[1].blurred[o][l]);
}

// Euclidean distance between two descriptors, read as 128 bytes although the field is made of
// 32-bit words. The bytes are promoted to int before the subtraction, so 3 - 10 gives -7 and does
// not wrap.
float DescriptorDistance(const gpusift_Feature& a, const gpusift_Feature& b) {
  const uint8_t* da = reinterpret_cast<const uint8_t*>(a.descriptor);
  const uint8_t* db = reinterpret_cast<const uint8_t*>(b.descriptor);
  float sum = 0.0f;
  for (int i = 0; i < 128; ++i) sum += float(da[i] - db[i]) * float(da[i] - db[i]);
  return std::sqrt(sum);
}

TEST(SiftDetectorDescriptors, StableUnderAQuarterTurn) {
  const int W = 96, H = 80;
  const auto image = Texture(W, H, 21);
  // Rotated by 90 degrees: the point (x, y) moves to (H - y, x).
  std::vector<uint8_t> rotated(image.size());
  // The turned image is H wide, so its row stride is H. Pixel (0, 0) lands in column H - 1 of row
  // 0; with positions measured from the image edge, its centre (0.5, 0.5) goes to (H - 0.5, 0.5),
  // in line with (H - y, x).
  for (int j = 0; j < H; ++j)
    for (int i = 0; i < W; ++i) rotated[i * H + (H - 1 - j)] = image[j * W + i];
  ScopedInstance instance(SmallConfig(96 * 96, 4096));
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  // The two detections use different buffers of one instance, selected by the last argument.
  auto detect = [&](const std::vector<uint8_t>& img, int w, int h, uint32_t buffer) {
    gpusift_detectFeatures(instance.get(), img.data(), w, h, buffer);
    std::vector<gpusift_Feature> f(gpusift_getFeaturesNumber(instance.get(), buffer));
    gpusift_downloadFeatures(instance.get(), f.data(), buffer);
    return f;
  };
  const auto a = detect(image, W, H, 0);
  const auto b = detect(rotated, H, W, 1);
  ASSERT_GT(a.size(), 20u);
  int checked = 0, stable = 0;
  for (const auto& fa : a) {
    // Where this feature should appear in the turned image.
    const float px = H - fa.y, py = fa.x;
    bool has_partner = false;
    for (const auto& fb : b)
      has_partner |= std::hypot(fb.x - px, fb.y - py) < 1.0f && std::abs(fb.sigma - fa.sigma) < 0.1f * fa.sigma;
    // Features that were not found again at the right place and size are left out: the subject is
    // the descriptor, not the repeatability of detection. The minimum on checked keeps the test
    // from passing on too few samples.
    if (!has_partner) continue;
    ++checked;
    const gpusift_Feature* nearest = nullptr;
    float best = 1e30f;
    // Exhaustive nearest-neighbour search. b cannot be empty here because a partner was found, and
    // the largest possible distance, 255 * sqrt(128) or about 2885, is far below the start value,
    // so nearest gets set.
    for (const auto& fb : b) {
      const float d = DescriptorDistance(fa, fb);
      if (d < best) best = d, nearest = &fb;
    }
    // Success is judged by position alone. Descriptors are measured relative to the feature's
    // orientation, so the quarter turn should cancel out and the closest descriptor should belong
    // to the same point.
    if (std::hypot(nearest->x - px, nearest->y - py) < 1.0f) ++stable;
  }
  ASSERT_GT(checked, 20);
  // Integer arithmetic rounds the bound down: of 25 checked features, 22 must be stable.
  EXPECT_GE(stable, checked * 9 / 10) << stable << " of " << checked;
}

std::vector<gpusift_Feature> DetectWith(const gpusift_Config& config, const std::vector<uint8_t>& image,
                                        int w, int h) {
  // The instance lives only for this call; the returned records are host copies.
  ScopedInstance instance(config);
  EXPECT_EQ(instance.result(), GPUSIFT_SUCCESS);
  gpusift_detectFeatures(instance.get(), image.data(), w, h, 0);
  std::vector<gpusift_Feature> f(gpusift_getFeaturesNumber(instance.get(), 0));
  gpusift_downloadFeatures(instance.get(), f.data(), 0);
  return f;
}

// The feature of `list` at the same place and orientation as `f`, or null;
// record order inside a buffer depends on GPU scheduling.
const gpusift_Feature* Same(const std::vector<gpusift_Feature>& list, const gpusift_Feature& f) {
  // Orientation is part of the key because a keypoint with several dominant directions yields
  // several features at one position. The result points into the list, which must outlive it and
  // stay unmodified.
  for (const auto& g : list)
    if (std::abs(g.x - f.x) < 1e-4f && std::abs(g.y - f.y) < 1e-4f &&
        std::abs(g.orientation - f.orientation) < 1e-4f)
      return &g;
  return nullptr;
}

TEST(SiftDetectorDescriptors, OptionsChangeOrientationsAndDescriptorsAsExpected) {
  const int W = 64, H = 64;
  const auto image = Texture(W, H, 9);
  // The variants below differ from this configuration in one field each, so a change in the output
  // can be put down to that field.
  const gpusift_Config base = SmallConfig(64 * 64, 2048);
  const auto plain = DetectWith(base, image, W, H);
  ASSERT_GT(plain.size(), 10u);

  // One orientation per keypoint: no two features share a position.
  gpusift_Config one = base;
  one.max_nb_orientations = 1;
  const auto single = DetectWith(one, image, W, H);
  ASSERT_FALSE(single.empty());
  // Needs a texture in which at least one keypoint has more than one orientation; keep that in
  // mind when changing the seed.
  EXPECT_LT(single.size(), plain.size());
  // Exact comparison is intended: features split from one keypoint share the same position and
  // scale.
  for (size_t i = 0; i < single.size(); ++i)
    for (size_t j = i + 1; j < single.size(); ++j)
      EXPECT_FALSE(single[i].x == single[j].x && single[i].y == single[j].y &&
                   single[i].sigma == single[j].sigma);

  // Orientation bins following the gradient angle are the mirror image of the
  // default ones: bin o becomes bin (8 - o) mod 8.
  gpusift_Config sense = base;
  sense.orientation_sense = 1;
  const auto mirrored = DetectWith(sense, image, W, H);
  // Square-root normalisation: each byte is 512 sqrt(h / sum h) where the L2
  // bytes are proportional to h.
  gpusift_Config root = base;
  root.descriptor_normalization = 1;
  const auto rooted = DetectWith(root, image, W, H);
  ASSERT_EQ(mirrored.size(), plain.size());
  ASSERT_EQ(rooted.size(), plain.size());
  for (const auto& f : plain) {
    const gpusift_Feature* m = Same(mirrored, f);
    const gpusift_Feature* r = Same(rooted, f);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(r, nullptr);
    const uint8_t* fb = reinterpret_cast<const uint8_t*>(f.descriptor);
    const uint8_t* mb = reinterpret_cast<const uint8_t*>(m->descriptor);
    const uint8_t* rb = reinterpret_cast<const uint8_t*>(r->descriptor);
    // The L2 bytes are proportional to the histogram, so their sum can replace the histogram's sum
    // and the common factor cancels. A byte of 40 in a sum of 2000 should become 512 * sqrt(0.02),
    // about 72.
    double sum = 0.0;
    for (int i = 0; i < 128; ++i) sum += fb[i];
    // Sixteen cells of eight bins. Bins 0 and 4 map to themselves and 1 swaps with 7; the outer
    // modulo turns 8 - 0 back into 0.
    for (int cell = 0; cell < 16; ++cell)
      for (int o = 0; o < 8; ++o)
        ASSERT_EQ(fb[cell * 8 + o], mb[cell * 8 + (8 - o) % 8]);
    // The tolerance is wide because the root magnifies rounding of small bytes. A value of 0.4 is
    // stored as 0, yet with a sum of 2000 its root byte is 512 * sqrt(0.0002), about 7.
    for (int i = 0; i < 128; ++i)
      ASSERT_NEAR(rb[i], std::min(255.0, 512.0 * std::sqrt(fb[i] / sum)), 8.0);
  }
}

// Every feature of `a` has an identical twin in `b` (same record bytes, in any
// order) and the two lists are equally long.
void ExpectSameFeatures(const std::vector<gpusift_Feature>& a, const std::vector<gpusift_Feature>& b) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& f : a) {
    const gpusift_Feature* g = Same(b, f);
    ASSERT_NE(g, nullptr);
    // Same compares position and orientation within a tolerance; the byte comparison then covers
    // the whole record, descriptor included.
    EXPECT_EQ(0, std::memcmp(&f, g, sizeof(f)));
  }
}

TEST(SiftDetectorReplay, FeaturesDoNotDependOnWhatTheBufferHeldBefore) {
  // Records are written field by field and their descriptors by the
  // descriptor pass: a buffer filled with other bytes before, by an upload or
  // by another image, and stage timing switched on in between, give the same
  // features as a fresh buffer.
  const int W = 64, H = 64;
  const uint32_t capacity = 2048;
  const auto first = Texture(W, H, 9), other = Texture(W, H, 31);
  ScopedInstance instance(SmallConfig(64 * 64, capacity));
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  // Reuses one instance and buffer 0 throughout, so a detection finds the records of the previous
  // one still in place.
  auto detect = [&](const std::vector<uint8_t>& image) {
    gpusift_detectFeatures(instance.get(), image.data(), W, H, 0);
    std::vector<gpusift_Feature> f(gpusift_getFeaturesNumber(instance.get(), 0));
    gpusift_downloadFeatures(instance.get(), f.data(), 0);
    return f;
  };
  const auto fresh = detect(first);
  ASSERT_GT(fresh.size(), 10u);
  // The other image must yield enough features to overwrite a good part of the earlier records,
  // otherwise repeating the first detection would prove little.
  ASSERT_GT(detect(other).size(), fresh.size() / 2);
  ExpectSameFeatures(fresh, detect(first));
  // As many records as the buffer can hold, so no old record survives the upload. Only the
  // descriptor words are random; the other fields are zero.
  std::vector<gpusift_Feature> noise(capacity);
  std::mt19937 rng(3);
  for (auto& f : noise)
    for (uint32_t& word : f.descriptor) word = static_cast<uint32_t>(rng());
  gpusift_uploadFeatures(instance.get(), noise.data(), capacity, 0);
  ExpectSameFeatures(fresh, detect(first));

  SiftDetector* detector = instance.get()->detector;
  // No times exist before timing is enabled, although detections have already run.
  EXPECT_TRUE(SiftDetector_stageTimes(detector).empty());
  const bool timed = SiftDetector_enableStageTiming(detector);
  ExpectSameFeatures(fresh, detect(first));
  const auto times = SiftDetector_stageTimes(detector);
  // Skipping this late is deliberate in its effect: the feature comparison with timing switched on
  // has already run, and only the checks of the times themselves need timestamps.
  if (!timed) GTEST_SKIP() << "the device has no timestamps";
  std::vector<std::string> stages;
  for (const auto& t : times) {
    stages.push_back(t.stage);
    EXPECT_GE(t.milliseconds, 0.0) << t.stage;
  }
  // ElementsAre compares the order as well as the names, so moving, adding or renaming a stage
  // needs a change here.
  EXPECT_THAT(stages, testing::ElementsAre("clear and copy input", "scale space",
                                           "difference of Gaussians", "extrema", "orientation",
                                           "descriptors", "counts"));
}

// CPU references of the orientation and descriptor computations, on the
// layers downloaded from the GPU. Histogram bins are integers as on the GPU.
struct Layer {
  // Borrowed from a Pyramid, which has to outlive this view.
  const std::vector<float>* pixels;
  int w, h;
  // No bounds check; callers skip the outermost pixels so that the neighbours they read exist.
  float at(int x, int y) const { return (*pixels)[static_cast<size_t>(y) * w + x]; }
};

// Maps the -pi to pi range of atan2 to 0 to 2 pi. One addition is enough because the inputs here
// stay above -2 pi.
float Wrap(float a) { return a < 0.0f ? a + 2.0f * static_cast<float>(M_PI) : a; }

// Returns the dominant gradient directions around a keypoint, strongest first: a weighted 36-bin
// histogram, six smoothing passes, then interpolated peaks. L must be the blurred layer at f's
// octave and scale index.
std::vector<float> CpuOrientations(const Layer& L, const gpusift_Feature& f, uint32_t max_count) {
  const float two_pi = 2.0f * static_cast<float>(M_PI);
  // f.sigma is in input pixels; dividing by 2^octave gives pixels of the octave. With upsampling
  // the first octave is -1, so its sigma doubles.
  const float sigma_o = f.sigma / std::exp2(static_cast<float>(f.octave));
  // The radius is three standard deviations of the Gaussian window defined next: for sigma_o =
  // 2.016 the window's sigma is 3.02 and R is 9.
  const int R = static_cast<int>(std::floor(4.5f * sigma_o));
  const float w = 1.5f * sigma_o;
  // G * G approximates the sum of all window weights, and F is the power of two that keeps the
  // weighted sum within 2^30. For G * G * sqrt(2) = 100 the logarithm rounds up to 7 and F is
  // 2^23. The headroom matters in the smoothing, where three bins are added in 32 bits.
  float G = 0.0f;
  for (int i = -R; i <= R; ++i) G += std::exp(-float(i * i) / (2.0f * w * w));
  const float F = std::exp2(30.0f - std::ceil(std::log2(G * G * std::sqrt(2.0f))));
  uint32_t hist[36] = {};
  const int cx = static_cast<int>(std::lround(f.x_octave)), cy = static_cast<int>(std::lround(f.y_octave));
  for (int py = cy - R; py <= cy + R; ++py)
    for (int px = cx - R; px <= cx + R; ++px) {
      // Central differences need a neighbour on both sides, so the outermost pixels do not vote.
      if (px < 1 || px >= L.w - 1 || py < 1 || py >= L.h - 1) continue;
      // Distances are taken from the unrounded position; rounding only chooses which pixels are
      // visited.
      const float ddx = px - f.x_octave, ddy = py - f.y_octave;
      const float gx = 0.5f * (L.at(px + 1, py) - L.at(px - 1, py));
      const float gy = 0.5f * (L.at(px, py + 1) - L.at(px, py - 1));
      // A tiny negative angle can round to a full turn after wrapping, which would give bin 36;
      // the modulo folds it into bin 0.
      const uint32_t bin = static_cast<uint32_t>(Wrap(std::atan2(gy, gx)) * 36.0f / two_pi) % 36;
      // Each vote is truncated to an integer before it is added. Integer sums do not depend on the
      // order of additions, unlike float sums, so parallel votes on the device can be reproduced.
      hist[bin] += static_cast<uint32_t>(std::exp(-(ddx * ddx + ddy * ddy) / (2.0f * w * w)) *
                                         std::sqrt(gx * gx + gy * gy) * F);
    }
  // Circular three-bin average. The results go to a second array first so that a pass reads only
  // values of the previous pass; adding 35 instead of subtracting 1 keeps the index non-negative.
  for (int pass = 0; pass < 6; ++pass) {
    uint32_t next[36];
    for (int b = 0; b < 36; ++b)
      next[b] = static_cast<uint32_t>(float(hist[(b + 35) % 36] + hist[b] + hist[(b + 1) % 36]) * 0.33333334f);
    std::copy(next, next + 36, hist);
  }
  const uint32_t M = *std::max_element(hist, hist + 36);
  float peak[36] = {}, angle[36] = {};
  for (int b = 0; b < 36; ++b) {
    const float h = hist[b], hl = hist[(b + 35) % 36], hr = hist[(b + 1) % 36];
    // Peaks need 80 percent of the maximum and must exceed both neighbours strictly. An empty
    // histogram therefore gives no peak, and the denominator below is always negative.
    if (h >= 0.8f * M && h > hl && h > hr) {
      peak[b] = h;
      // Vertex of the parabola through three bins, plus 0.5 for the bin centre. With neighbours 60
      // and 80 around 100 in bin 0, the shift is 0.5 * -20 / -60 = 0.17, and 0.67 bins of 10
      // degrees give 6.7 degrees.
      angle[b] = (b + 0.5f * (hl - hr) / (hl - 2.0f * h + hr) + 0.5f) * two_pi / 36.0f;
    }
  }
  std::vector<float> picks;
  // Takes the highest remaining peak and clears it, until the limit is reached or none is left. A
  // limit of 0 means no limit.
  for (uint32_t n = 0; n < (max_count == 0 ? 36u : max_count); ++n) {
    const int best = static_cast<int>(std::max_element(peak, peak + 36) - peak);
    if (peak[best] <= 0.0f) break;
    picks.push_back(angle[best]);
    peak[best] = 0.0f;
  }
  return picks;
}

// Descriptor with the pooling schedule of `config`: the support sizes are
// grouped into slots of (source octave, layer), each sampled at its mean scale
// and weighted by its count and size.
std::vector<uint8_t> CpuDescriptor(const Pyramid& p, const gpusift_Feature& f,
                                   const gpusift_Config& config) {
  // Reads neither orientation_sense nor descriptor_normalization: it models the default bin
  // direction and L2 normalisation, so compare it only with features detected that way.
  const float two_pi = 2.0f * static_cast<float>(M_PI);
  const int S = config.nb_scales_per_octave;
  const int up = config.use_input_upsampling ? 1 : 0;
  const bool pooling = config.use_domain_size_pooling != 0;
  // Without pooling the same code runs with a single support size of factor 1, since the midpoint
  // of a range from 1 to 1 is 1.
  const float lo = pooling ? config.dsp_min_scale : 1.0f, hi = pooling ? config.dsp_max_scale : 1.0f;
  const int n = pooling ? static_cast<int>(config.dsp_nb_scales) : 1;
  // Feature octaves count from the input resolution, pyramid octaves from 0, so with upsampling
  // octave -1 is pyramid index 0.
  const int o = f.octave + up;
  const int nb_octaves = static_cast<int>(p.size.size());
  const SiftSourceWindow win = SiftDetector_sourceWindow(S, pooling, lo, hi, n, o, nb_octaves);
  const int max_layer = std::min(S + 2, 10);
  // Eight window octaves of eleven layers make 88 slots, indexed as window octave * 11 + layer.
  std::vector<int> count(88, 0);
  std::vector<float> mean(88, 0.0f), weight(88, 0.0f);
  for (int j = 0; j < n; ++j) {
    // Midpoints of n equal parts of the range: for 0.5 to 1.5 and n = 15 they run from 0.533 over
    // 1.0 to 1.467, so the end points are not sampled.
    const float fj = lo + ((j + 0.5f) / n) * (hi - lo);
    const float sigma_j = fj * f.sigma;
    // v is the position in octaves within the pyramid, d the same relative to the keypoint's
    // octave. For sigma 2.016, seed 1.6, upsampling and o = 1, factor 1 gives v = 1.33, d = 0.33,
    // hence octave 1, layer 1. Factor 0.533 gives v = 0.43, below the octave, hence octave 0,
    // layer round(1.28) = 1.
    const float v = std::log2(sigma_j / config.seed_scale_sigma) + up;
    const float d = v - o;
    // The keypoint's own octave is preferred as long as one of its layers 0 to S + 2 has the
    // needed blur. The small margin keeps rounding at either end from switching the octave.
    int source = (d >= -0.0001f && d <= float(S + 2) / S + 0.0001f) ? o : int(std::floor(v));
    source = std::clamp(source, 0, nb_octaves - 1);
    const int slot = std::clamp(source - win.first, 0, win.count - 1) * 11 +
                     std::clamp(int(std::lround((v - source) * S)), 0, max_layer);
    ++count[slot];
    // Accumulates sigma in pixels of the source octave; the division by the count in the next loop
    // turns the sum into the mean.
    mean[slot] += sigma_j / std::exp2(float(source - up));
  }
  float sigma_max = 0.0f, total_weight = 0.0f;
  for (int i = 0; i < 88; ++i)
    if (count[i] > 0) sigma_max = std::max(sigma_max, mean[i] /= count[i]);
  // Needs the final sigma_max, so it cannot be merged with the loop before. A slot weighs its
  // count times how much smaller than the largest its sigma is: four sizes at half of sigma_max
  // weigh 8.
  for (int i = 0; i < 88; ++i)
    if (count[i] > 0) total_weight += weight[i] = count[i] * sigma_max / mean[i];
  const int m = static_cast<int>(std::floor(sigma_max * 10.606602f + 0.5f)) / 2;
  float G = 0.0f;
  for (int i = 0; i < m; ++i) G += std::exp(-float(i * i) / 8.0f);
  // Scales votes up by a power of two so that little is lost when they are truncated. For larger
  // windows G is about 3.0, so sqrt(2) * G * G is 12.8; with a total weight of 15 that makes 192,
  // rounded up to 2^8, and F is 2^16. The outer maximum keeps F from falling below 1.
  const float F = std::exp2(std::max(
      0.0f, 24.0f - std::ceil(std::log2(std::max(std::sqrt(2.0f) * G * G, 1.0f) *
                                        std::max(total_weight, 1.0f)))));
  uint32_t hist[128] = {};
  const float ct = std::cos(f.orientation), st = std::sin(f.orientation);
  for (int jb = 0; jb < win.count; ++jb) {
    const int source = std::clamp(win.first + jb, 0, nb_octaves - 1);
    // Octaves are built by keeping even pixels, so pixel 0 coincides in all of them and a position
    // converts by a factor alone, without a shift.
    const float to_source = std::exp2(float(o - (win.first + jb)));
    const float xs = f.x_octave * to_source, ys = f.y_octave * to_source;
    for (int l = 0; l <= max_layer; ++l) {
      const int slot = jb * 11 + l;
      if (count[slot] == 0) continue;
      const Layer L{&p.blurred[source][l], static_cast<int>(p.size[source].width),
                    static_cast<int>(p.size[source].height)};
      const float sigma = mean[slot];
      const float w = weight[slot] * F;
      // Cells are 3 sigma wide and votes reach 2.5 cells from the centre, or 7.5 sigma. The radius
      // is that times sqrt(2), so the corners of the square stay covered at any rotation.
      const int R = static_cast<int>(std::floor(sigma * 10.606602f + 0.5f));
      const int cx = static_cast<int>(std::lround(xs)), cy = static_cast<int>(std::lround(ys));
      for (int py = cy - R; py <= cy + R; ++py)
        for (int px = cx - R; px <= cx + R; ++px) {
          if (px < 1 || px >= L.w - 1 || py < 1 || py >= L.h - 1) continue;
          const float ddx = px - xs, ddy = py - ys;
          // Turns the offset into the keypoint's frame and measures it in cells.
          const float u = (ct * ddx + st * ddy) / (3.0f * sigma);
          const float v = (ct * ddy - st * ddx) / (3.0f * sigma);
          const float gx = 0.5f * (L.at(px + 1, py) - L.at(px - 1, py));
          const float gy = 0.5f * (L.at(px, py + 1) - L.at(px, py - 1));
          // The minus sign makes bins run against the gradient angle: a gradient 45 degrees ahead
          // of the orientation gives -1, which becomes bin 7 below.
          const float ob = -Wrap(Wrap(std::atan2(gy, gx)) - f.orientation) * 8.0f / two_pi;
          // Cell centres lie at -1.5, -0.5, 0.5 and 1.5, so adding 1.5 maps them to 0 to 3. The
          // floor is the lower cell and the remainder the share of the next one.
          const float bxf = std::floor(u + 1.5f), byf = std::floor(v + 1.5f), bof = std::floor(ob);
          const float fx = u + 1.5f - bxf, fy = v + 1.5f - byf, fo = ob - bof;
          const float common = std::exp(-(u * u + v * v) / 8.0f) * std::sqrt(gx * gx + gy * gy) * w;
          // Trilinear split over two columns, two rows and two orientations: the absolute values
          // give 1 - f for index 0 and f for index 1. Shares outside the 4x4 grid are dropped,
          // while orientations wrap around.
          for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
              for (int k = 0; k < 2; ++k) {
                const int col = int(bxf) + i, row = int(byf) + j;
                if (col < 0 || col > 3 || row < 0 || row > 3) continue;
                const int ori = ((int(bof) + k) % 8 + 8) % 8;
                hist[row * 32 + col * 8 + ori] += static_cast<uint32_t>(
                    std::abs(1.0f - i - fx) * std::abs(1.0f - j - fy) * std::abs(1.0f - k - fo) * common);
              }
        }
    }
  }
  double sq = 0.0;
  for (uint32_t h : hist) sq += double(h) * h;
  // Large bins are capped at a share of the L2 norm, which limits the influence of single strong
  // gradients. The norm is then computed again because capping lowers it.
  const float limit = std::sqrt(static_cast<float>(sq)) * (pooling ? config.dsp_clamp_ratio : 0.2f);
  sq = 0.0;
  for (uint32_t& h : hist) {
    h = static_cast<uint32_t>(std::min(float(h), limit));
    sq += double(h) * h;
  }
  // A histogram without votes has norm zero; scale 0 then gives an all-zero descriptor instead of
  // a division by zero.
  const float scale = sq > 0.0 ? 1.0f / std::sqrt(static_cast<float>(sq)) : 0.0f;
  std::vector<uint8_t> bytes(128);
  // A bin holding a quarter of the norm becomes 128; from one half upwards the byte saturates at
  // 255.
  for (int b = 0; b < 128; ++b)
    bytes[b] = static_cast<uint8_t>(std::clamp(512.0f * hist[b] * scale + 0.5f, 0.0f, 255.0f));
  return bytes;
}

// x and y are fractional pixels of the octave, s a fractional layer index, response the
// interpolated, signed contrast.
struct CpuKeypoint {
  float x, y, s, response;
};

// Extrema of one octave's DoG layers with their refinement and tests.
std::vector<CpuKeypoint> CpuKeypoints(const std::vector<std::vector<float>>& dog, int W, int H,
                                      int S, float threshold, float edge) {
  auto D = [&](int x, int y, int s) { return dog[s][static_cast<size_t>(y) * W + x]; };
  std::vector<CpuKeypoint> out;
  // Bounds leave one pixel and one layer on every side, so all 26 neighbours exist in the S + 2
  // difference layers.
  for (int s0 = 1; s0 <= S; ++s0)
    for (int y0 = 1; y0 < H - 1; ++y0)
      for (int x0 = 1; x0 < W - 1; ++x0) {
        const float v = D(x0, y0, s0);
        // Refinement can raise the magnitude, so candidates pass at 80 percent here: with a
        // threshold of 0.010, a pixel at 0.009 is kept and decided on after interpolation.
        if (std::abs(v) <= 0.8f * threshold) continue;
        bool is_max = true, is_min = true;
        for (int ds = -1; ds <= 1; ++ds)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              if (ds == 0 && dy == 0 && dx == 0) continue;
              const float n = D(x0 + dx, y0 + dy, s0 + ds);
              // Strict comparisons: a pixel that equals one of its neighbours is neither a maximum
              // nor a minimum, so plateaus give no candidate.
              is_max = is_max && v > n;
              is_min = is_min && v < n;
            }
        if (!is_max && !is_min) continue;
        int x = x0, y = y0, s = s0;
        float os = 0, ox = 0, oy = 0, gs = 0, gx = 0, gy = 0, dxx = 0, dyy = 0, dxy = 0;
        bool dropped = false;
        // Fits a quadratic around the current sample and solves for its extremum. If that lies too
        // far away the sample moves by one step and the fit is repeated, five fits at most.
        for (int t = 0; t < 5; ++t) {
          const float c = D(x, y, s);
          gs = 0.5f * (D(x, y, s + 1) - D(x, y, s - 1));
          gx = 0.5f * (D(x + 1, y, s) - D(x - 1, y, s));
          gy = 0.5f * (D(x, y + 1, s) - D(x, y - 1, s));
          const float dss = D(x, y, s + 1) + D(x, y, s - 1) - 2 * c;
          dxx = D(x + 1, y, s) + D(x - 1, y, s) - 2 * c;
          dyy = D(x, y + 1, s) + D(x, y - 1, s) - 2 * c;
          const float dxs = 0.25f * (D(x + 1, y, s + 1) - D(x - 1, y, s + 1) - D(x + 1, y, s - 1) + D(x - 1, y, s - 1));
          const float dys = 0.25f * (D(x, y + 1, s + 1) - D(x, y - 1, s + 1) - D(x, y + 1, s - 1) + D(x, y - 1, s - 1));
          dxy = 0.25f * (D(x + 1, y + 1, s) - D(x + 1, y - 1, s) - D(x - 1, y + 1, s) + D(x - 1, y - 1, s));
          // The symmetric 3x3 matrix of second derivatives in the order s, x, y. The offsets below
          // are minus its inverse, written out as cofactors over the determinant, times the
          // gradient.
          const float a = dss, b = dxs, cc = dys, d = dxx, e = dxy, f = dyy;
          const float det = a * (d * f - e * e) - b * (b * f - e * cc) + cc * (b * e - d * cc);
          if (det == 0.0f) {
            dropped = true;
            break;
          }
          os = -((d * f - e * e) * gs + (cc * e - b * f) * gx + (b * e - cc * d) * gy) / det;
          ox = -((cc * e - b * f) * gs + (a * f - cc * cc) * gx + (b * cc - a * e) * gy) / det;
          oy = -((b * e - cc * d) * gs + (b * cc - a * e) * gx + (a * d - b * b) * gy) / det;
          if (std::abs(ox) < 0.6f && std::abs(oy) < 0.6f && std::abs(os) < 0.6f) break;
          // No move after the last fit: the tests below combine the offsets and gradient with D(x,
          // y, s), so all must belong to the same sample.
          if (t < 4) {
            // Moves stop at 1 and W - 2, 1 and H - 2, and layers 1 and S, so the next fit can
            // still read its neighbours.
            if (ox >= 0.6f && x < W - 2) ++x; else if (ox <= -0.6f && x > 1) --x;
            if (oy >= 0.6f && y < H - 2) ++y; else if (oy <= -0.6f && y > 1) --y;
            if (os >= 0.6f && s < S) ++s; else if (os <= -0.6f && s > 1) --s;
          }
        }
        if (dropped) continue;
        const float xf = x + ox, yf = y + oy, sf = s + os;
        // Value of the fitted quadratic at its extremum: the sample plus half the gradient times
        // the offset.
        const float contrast = D(x, y, s) + 0.5f * (gx * ox + gy * oy + gs * os);
        // Written as a negated comparison so that NaN is rejected too.
        if (!(std::abs(contrast) > threshold)) continue;
        // Points whose fit never settled may still pass with offsets of 0.6 or more, but not with
        // 1.5 or more.
        if (std::abs(ox) >= 1.5f || std::abs(oy) >= 1.5f || std::abs(os) >= 1.5f) continue;
        if (xf < 0 || xf >= W || yf < 0 || yf >= H || sf < 0 || sf > S + 1) continue;
        // Compares the two principal curvatures without computing them. For an edge limit of 10
        // the ratio must stay below 121 / 10 = 12.1. A negative determinant means curvatures of
        // opposite sign and fails the lower bound; a zero one gives infinity or NaN and fails as
        // well.
        const float tr = dxx + dyy, hdet = dxx * dyy - dxy * dxy, ratio = tr * tr / hdet;
        if (!(ratio >= 0.0f && ratio < (edge + 1) * (edge + 1) / edge)) continue;
        out.push_back({xf, yf, sf, contrast});
      }
  return out;
}

TEST(SiftDetectorKeypoints, ExtremaFollowACpuReference) {
  // Sides that are and are not multiples of the run of pixels one invocation
  // examines, so candidates fall at every place in a run and at the last
  // columns of an octave.
  struct Case {
    int width, height;
    uint32_t seed;
  };
  const Case cases[] = {{64, 64, 29}, {75, 61, 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const gpusift_Config config = SmallConfig(static_cast<uint32_t>(c.width * c.height), 2048);
    const int W = c.width, H = c.height;
    const auto image = Texture(W, H, c.seed);
    ScopedInstance instance(config);
    ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
    gpusift_detectFeatures(instance.get(), image.data(), W, H, 0);
    std::vector<gpusift_Feature> features(gpusift_getFeaturesNumber(instance.get(), 0));
    gpusift_downloadFeatures(instance.get(), features.data(), 0);
    const Pyramid p = Download(instance.get(), 3);
    size_t expected_total = 0;
    for (size_t o = 0; o < p.size.size(); ++o) {
      // The configured threshold is divided by the three scales per octave, because closer layers
      // differ less.
      const auto cpu = CpuKeypoints(p.dog[o], p.size[o].width, p.size[o].height, 3,
                                    config.dog_intensity_threshold / 3.0f, config.dog_edge_threshold);
      expected_total += cpu.size();
      for (const CpuKeypoint& k : cpu) {
        const gpusift_Feature* match = nullptr;
        for (const auto& f : features)
          if (f.octave + 1 == static_cast<int>(o) && std::abs(f.x_octave - k.x) < 1e-4f &&
              std::abs(f.y_octave - k.y) < 1e-4f)
            match = &f;
        ASSERT_NE(match, nullptr) << "octave " << o << " at " << k.x << "," << k.y;
        EXPECT_NEAR(match->response, k.response, 1e-5f);
        EXPECT_EQ(match->scale_index, static_cast<uint32_t>(std::lround(k.s)));
        EXPECT_NEAR(match->sigma, 1.6f * std::exp2(k.s / 3.0f) * std::exp2(float(o) - 1.0f), 1e-4f);
        // Pixel k of octave o is pixel k * 2^o of the doubled image, whose centre lies at (k * 2^o
        // + 0.5) / 2 in input pixels. That is k * 2^(o - 1) plus a quarter pixel in any octave.
        EXPECT_NEAR(match->x, k.x * std::exp2(float(o) - 1.0f) + 0.25f, 1e-4f);
      }
    }
    ASSERT_GT(expected_total, 5u);
    // Every feature is one of those keypoints, possibly with another orientation.
    for (const auto& f : features) {
      const int o = f.octave + 1;
      const auto cpu = CpuKeypoints(p.dog[o], p.size[o].width, p.size[o].height, 3,
                                    config.dog_intensity_threshold / 3.0f, config.dog_edge_threshold);
      bool known = false;
      for (const CpuKeypoint& k : cpu)
        known |= std::abs(f.x_octave - k.x) < 1e-4f && std::abs(f.y_octave - k.y) < 1e-4f;
      EXPECT_TRUE(known) << f.x << "," << f.y;
    }
  }
}

// Also used inside parameterised test names, so the strings must stay purely alphanumeric. The
// PrintTo overload for this enum stands outside the unnamed namespace because gtest looks it up in
// the enum's own namespace.
const char* FormName(SiftDescriptorForm form) {
  return form == SiftDescriptorForm::kSharedBins ? "SharedBins" : "PrivateBins";
}
}  // namespace

// Readable parameters in the test listing.
void PrintTo(SiftDescriptorForm form, std::ostream* os) { *os << FormName(form); }

namespace {

// The variable works in one direction only: "1" forces shared bins, while "0" behaves like unset
// and does not bring private bins to a GPU.
TEST(SiftDetectorForms, ChoosesPrivateBinsOnlyOnCpuDevicesThatAddInSubgroups) {
  struct Case {
    VkPhysicalDeviceType type;
    bool subgroup_sums;
    const char* shared_bins;  // CORVANE_GPU_DESCRIPTOR_SHARED_BINS, null: unset
    SiftDescriptorForm form;
  };
  const Case cases[] = {
      {VK_PHYSICAL_DEVICE_TYPE_CPU, true, nullptr, SiftDescriptorForm::kPrivateBins},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, true, "0", SiftDescriptorForm::kPrivateBins},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, true, "1", SiftDescriptorForm::kSharedBins},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, false, nullptr, SiftDescriptorForm::kSharedBins},
      {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, nullptr, SiftDescriptorForm::kSharedBins},
      {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true, "0", SiftDescriptorForm::kSharedBins},
  };
  for (const Case& c : cases) {
    // Set or cleared for every case, because the environment belongs to the process and would
    // carry over from the case before.
    if (c.shared_bins != nullptr)
      setenv("CORVANE_GPU_DESCRIPTOR_SHARED_BINS", c.shared_bins, 1);
    else
      unsetenv("CORVANE_GPU_DESCRIPTOR_SHARED_BINS");
    EXPECT_EQ(SiftDetector_chooseDescriptorForm(c.type, c.subgroup_sums), c.form)
        << c.type << " " << c.subgroup_sums << " "
        << (c.shared_bins != nullptr ? c.shared_bins : "unset");
  }
  unsetenv("CORVANE_GPU_DESCRIPTOR_SHARED_BINS");
}

// An instance whose descriptor pass runs `form`; null, with the test skipped,
// when the device cannot run it (the private-bins form runs on CPU devices).
std::unique_ptr<ScopedInstance> InstanceWithForm(const gpusift_Config& config,
                                                 SiftDescriptorForm form) {
  // The variable has to be in place before the instance is created and is removed right after, so
  // that later instances choose for themselves.
  if (form == SiftDescriptorForm::kSharedBins)
    setenv("CORVANE_GPU_DESCRIPTOR_SHARED_BINS", "1", 1);
  else
    unsetenv("CORVANE_GPU_DESCRIPTOR_SHARED_BINS");
  auto instance = std::make_unique<ScopedInstance>(config);
  unsetenv("CORVANE_GPU_DESCRIPTOR_SHARED_BINS");
  EXPECT_EQ(instance->result(), GPUSIFT_SUCCESS);
  if (instance->result() != GPUSIFT_SUCCESS) return nullptr;
  // The device may end up with another form than requested. That is tolerated on devices other
  // than CPUs, where the null result makes the caller skip; on a CPU device it counts as a
  // failure.
  if (instance->get()->detector->descriptor_form != form) {
    EXPECT_NE(instance->get()->device->properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    return nullptr;
  }
  return instance;
}

// Unlike DetectWith, leaves the instance alive, so the caller can still download the pyramid that
// belongs to these features.
std::vector<gpusift_Feature> Detect(const ScopedInstance& instance,
                                    const std::vector<uint8_t>& image, int width, int height) {
  gpusift_detectFeatures(instance.get(), image.data(), width, height, 0);
  std::vector<gpusift_Feature> features(gpusift_getFeaturesNumber(instance.get(), 0));
  gpusift_downloadFeatures(instance.get(), features.data(), 0);
  return features;
}

// Pooling on or off, and the descriptor pass's form.
class SiftDetectorReference
    : public testing::TestWithParam<std::tuple<bool, SiftDescriptorForm>> {};

TEST_P(SiftDetectorReference, OrientationsAndDescriptorsFollowACpuReference) {
  gpusift_Config config = SmallConfig(64 * 64, 2048);
  config.use_domain_size_pooling = std::get<0>(GetParam());
  const int W = 64, H = 64;
  const auto image = Texture(W, H, 17);
  const auto instance = InstanceWithForm(config, std::get<1>(GetParam()));
  if (instance == nullptr) GTEST_SKIP() << "the device does not run this form";
  const std::vector<gpusift_Feature> features = Detect(*instance, image, W, H);
  ASSERT_GT(features.size(), 10u);
  const Pyramid p = Download(instance->get(), 3);
  int compared = 0, orientation_agrees = 0;
  for (const auto& f : features) {
    const int o = f.octave + 1;
    // Gradients come from the blurred layer nearest to the keypoint's refined scale, in its own
    // octave.
    const Layer L{&p.blurred[o][f.scale_index], static_cast<int>(p.size[o].width),
                  static_cast<int>(p.size[o].height)};
    // Every orientation the GPU gave this keypoint is one of the CPU's peaks.
    const std::vector<float> picks = CpuOrientations(L, f, config.max_nb_orientations);
    bool found = false;
    for (float a : picks) found |= std::abs(a - f.orientation) < 2e-3f;
    orientation_agrees += found;
    // Uses the orientation the device reported, so a disagreement about orientation does not
    // spread into the descriptor comparison.
    const std::vector<uint8_t> expected = CpuDescriptor(p, f, config);
    const uint8_t* got = reinterpret_cast<const uint8_t*>(f.descriptor);
    // One unit of slack absorbs a value that falls on the other side of a rounding step.
    for (int b = 0; b < 128; ++b) ASSERT_NEAR(got[b], expected[b], 1) << "bin " << b;
    ++compared;
  }
  // Transcendentals of the device may move a pixel across a bin boundary.
  EXPECT_GE(orientation_agrees, compared * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(
    PoolingAndForms, SiftDetectorReference,
    testing::Combine(testing::Bool(), testing::Values(SiftDescriptorForm::kSharedBins,
                                                      SiftDescriptorForm::kPrivateBins)),
    [](const testing::TestParamInfo<std::tuple<bool, SiftDescriptorForm>>& info) {
      return std::string(std::get<0>(info.param) ? "Pooled" : "Single") +
             FormName(std::get<1>(info.param));
    });

// The histograms hold integer sums, so the two forms agree byte for byte
// (pooled: several windows from several octave images per keypoint).
TEST(SiftDetectorForms, BothFormsGiveTheSameDescriptors) {
  const int W = 64, H = 64;
  const auto image = Texture(W, H, 23);
  const gpusift_Config config = SmallConfig(64 * 64, 2048);
  // Pooling has to be on, otherwise only one window per keypoint would be compared.
  ASSERT_TRUE(config.use_domain_size_pooling);
  const auto shared = InstanceWithForm(config, SiftDescriptorForm::kSharedBins);
  const auto own = InstanceWithForm(config, SiftDescriptorForm::kPrivateBins);
  if (shared == nullptr || own == nullptr) GTEST_SKIP() << "the device runs one form only";
  const std::vector<gpusift_Feature> a = Detect(*shared, image, W, H);
  const std::vector<gpusift_Feature> b = Detect(*own, image, W, H);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 10u);
  for (const gpusift_Feature& f : a) {
    // Searches instead of comparing by index, since record order may differ between runs. Exact
    // equality is used for position and orientation because only the descriptor pass differs
    // between the two instances.
    const auto same = std::find_if(b.begin(), b.end(), [&](const gpusift_Feature& g) {
      return g.x == f.x && g.y == f.y && g.orientation == f.orientation &&
             std::memcmp(g.descriptor, f.descriptor, sizeof(f.descriptor)) == 0;
    });
    EXPECT_NE(same, b.end()) << f.x << "," << f.y;
  }
}

}  // namespace
