#include "gpu_sift/sift_matcher.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_sift/gpu_sift_instance.h"
#include "gpu_sift/test_support.h"

// The form's name in test names and messages, found by argument lookup.
static const char* FormName(SiftMatchForm form) {
  return form == SiftMatchForm::kOneQuery       ? "OneQuery"
         : form == SiftMatchForm::kEightQueries ? "EightQueries"
                                                : "EightQueriesTexels";
}
static void PrintTo(SiftMatchForm form, std::ostream* os) { *os << FormName(form); }

namespace {

using gpusift_test::ScopedInstance;
using gpusift_test::SmallConfig;

TEST(SiftMatcherSplits, ChoosesTheNumberOfCandidateSlices) {
  struct Case {
    SiftMatchMode mode;
    uint32_t n_a, n_b, k;
  };
  const Case cases[] = {
      {SiftMatchMode::kPlain, 64, 100000, 16}, {SiftMatchMode::kPlain, 8193, 100000, 1},
      {SiftMatchMode::kPlain, 8192, 200, 4},   {SiftMatchMode::kPlain, 8192, 100000, 6},
      {SiftMatchMode::kPlain, 3000, 50, 1},    {SiftMatchMode::kPlain, 3072, 5000, 16},
      {SiftMatchMode::kPlain, 0, 5000, 1},     {SiftMatchMode::kPlain, 100, 0, 16},
      {SiftMatchMode::kGuided, 64, 100000, 1}, {SiftMatchMode::kSphere, 64, 100000, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SiftMatcher_chooseSplits(c.mode, c.n_a, c.n_b), c.k) << c.n_a << " " << c.n_b;
}

TEST(SiftMatcherSplits, CpuFormsAimAtOneWorkgroupPerCore) {
  struct Case {
    uint32_t cores, n_a, n_b, k;
  };
  const Case cases[] = {
      {15, 2000, 2000, 1},  // 32 workgroups already
      {15, 500, 2000, 2},   // 8 workgroups, twice
      {15, 64, 100000, 15}, {64, 64, 100000, 16},  // at most 16 slices
      {8, 64, 200, 4},      // no more slices than blocks of B
      {8, 8193, 100000, 1}, {0, 64, 100000, 1},
      {100000, 64, 100000, 16},  // a huge core count stays within the GPU target
  };
  for (const Case& c : cases) {
    const uint32_t target = SiftMatcher_splitTarget(SiftMatchForm::kEightQueriesTexels, c.cores);
    EXPECT_EQ(SiftMatcher_chooseSplits(SiftMatchMode::kPlain, c.n_a, c.n_b, target), c.k)
        << c.cores << " " << c.n_a << " " << c.n_b;
  }
  EXPECT_EQ(SiftMatcher_splitTarget(SiftMatchForm::kOneQuery, 15), kSiftGpuSplitTarget);
  EXPECT_EQ(SiftMatcher_splitTarget(SiftMatchForm::kEightQueries, 15), 15u);
}

TEST(SiftMatcherForms, ChoosesEightQueriesOnlyOnCpuDevices) {
  struct Case {
    VkPhysicalDeviceType type;
    bool texels;            // the SIFT buffers can be read as texels
    const char* one_query;  // CORVANE_GPU_MATCH_ONE_QUERY, null: unset
    const char* use_texels;  // CORVANE_GPU_MATCH_TEXELS, null: unset
    SiftMatchForm form;
  };
  const Case cases[] = {
      {VK_PHYSICAL_DEVICE_TYPE_CPU, false, nullptr, nullptr, SiftMatchForm::kEightQueries},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, false, "0", nullptr, SiftMatchForm::kEightQueries},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, false, "1", nullptr, SiftMatchForm::kOneQuery},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, true, nullptr, nullptr, SiftMatchForm::kEightQueriesTexels},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, true, nullptr, "1", SiftMatchForm::kEightQueriesTexels},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, true, nullptr, "0", SiftMatchForm::kEightQueries},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, false, nullptr, "1", SiftMatchForm::kEightQueries},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, true, "1", nullptr, SiftMatchForm::kOneQuery},
      {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false, nullptr, nullptr, SiftMatchForm::kOneQuery},
      {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, nullptr, nullptr, SiftMatchForm::kOneQuery},
      {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true, nullptr, "1", SiftMatchForm::kOneQuery},
      {VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, false, "1", nullptr, SiftMatchForm::kOneQuery},
  };
  const auto set = [](const char* name, const char* value) {
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const Case& c : cases) {
    set("CORVANE_GPU_MATCH_ONE_QUERY", c.one_query);
    set("CORVANE_GPU_MATCH_TEXELS", c.use_texels);
    EXPECT_EQ(SiftMatcher_chooseForm(c.type, c.texels), c.form)
        << c.type << " " << c.texels << " " << (c.one_query != nullptr ? c.one_query : "unset")
        << " " << (c.use_texels != nullptr ? c.use_texels : "unset");
  }
  unsetenv("CORVANE_GPU_MATCH_ONE_QUERY");
  unsetenv("CORVANE_GPU_MATCH_TEXELS");
}

// Tests that run over every shader form. The eight-query forms run only on
// CPU devices, so on a GPU their rows are skipped.
class SiftMatcherForm : public testing::TestWithParam<SiftMatchForm> {
 protected:
  // An instance whose matcher runs the form of the test's row.
  std::unique_ptr<ScopedInstance> Instance(const gpusift_Config& config) {
    if (GetParam() == SiftMatchForm::kOneQuery)
      setenv("CORVANE_GPU_MATCH_ONE_QUERY", "1", 1);
    else if (GetParam() == SiftMatchForm::kEightQueries)
      setenv("CORVANE_GPU_MATCH_TEXELS", "0", 1);
    auto instance = std::make_unique<ScopedInstance>(config);
    unsetenv("CORVANE_GPU_MATCH_ONE_QUERY");
    unsetenv("CORVANE_GPU_MATCH_TEXELS");
    return instance;
  }
  // False (and the test skipped) when the device cannot run the row's form.
  bool Runs(const ScopedInstance& instance) {
    EXPECT_EQ(instance.result(), GPUSIFT_SUCCESS);
    if (instance.result() != GPUSIFT_SUCCESS) return false;
    const SiftMatcher* matcher = instance.get()->matcher;
    if (matcher->form == GetParam()) return true;
    EXPECT_NE(instance.get()->device->properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    return false;
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, SiftMatcherForm,
                         testing::Values(SiftMatchForm::kOneQuery, SiftMatchForm::kEightQueries,
                                         SiftMatchForm::kEightQueriesTexels),
                         [](const testing::TestParamInfo<SiftMatchForm>& info) {
                           return std::string(FormName(info.param));
                         });

gpusift_Feature MakeFeature(float x, float y, const std::vector<uint8_t>& bytes) {
  gpusift_Feature f{};
  f.x = x;
  f.y = y;
  std::memcpy(f.descriptor, bytes.data(), 128);
  return f;
}

const uint8_t* Bytes(const gpusift_Feature& f) { return reinterpret_cast<const uint8_t*>(f.descriptor); }

// Plain two-nearest search over b in index order; equal distances keep the
// lower index.
std::vector<gpusift_Match> BruteForce(const std::vector<gpusift_Feature>& a,
                                      const std::vector<gpusift_Feature>& b) {
  std::vector<gpusift_Match> out;
  const float inf = std::numeric_limits<float>::infinity();
  for (uint32_t q = 0; q < a.size(); ++q) {
    float best1 = inf, best2 = inf;
    uint32_t nn1 = 0, nn2 = 0;
    for (uint32_t c = 0; c < b.size(); ++c) {
      uint32_t d2 = 0;
      for (int i = 0; i < 128; ++i) {
        const int d = int(Bytes(a[q])[i]) - int(Bytes(b[c])[i]);
        d2 += static_cast<uint32_t>(d * d);
      }
      const float d = static_cast<float>(d2);
      if (d < best1) {
        best2 = best1, nn2 = nn1, best1 = d, nn1 = c;
      } else if (d < best2) {
        best2 = d, nn2 = c;
      }
    }
    out.push_back({q, nn1, nn2, std::sqrt(best1), std::sqrt(best2)});
  }
  return out;
}

// Random descriptors from a small alphabet, with exact duplicates so that
// equal distances occur.
std::vector<gpusift_Feature> RandomFeatures(uint32_t n, std::mt19937* rng,
                                            const std::vector<gpusift_Feature>& copy_from = {}) {
  std::uniform_int_distribution<int> value(0, 3);
  std::vector<gpusift_Feature> out;
  for (uint32_t i = 0; i < n; ++i) {
    if (!copy_from.empty() && i % 3 == 0) {
      out.push_back(copy_from[(*rng)() % copy_from.size()]);
      continue;
    }
    if (i % 5 == 4 && !out.empty()) {
      out.push_back(out[(*rng)() % out.size()]);
      continue;
    }
    std::vector<uint8_t> bytes(128);
    // Steps of 85 reach 255, so bytes above 127 take part in every distance.
    for (auto& v : bytes) v = static_cast<uint8_t>(value(*rng) * 85);
    out.push_back(MakeFeature(0.0f, 0.0f, bytes));
  }
  return out;
}

std::vector<gpusift_Match> Match(gpusift_Instance instance, uint32_t a, uint32_t b) {
  gpusift_matchFeatures(instance, a, b);
  std::vector<gpusift_Match> matches(gpusift_getMatchesNumber(instance));
  gpusift_downloadMatches(instance, matches.data());
  return matches;
}

void ExpectSameMatches(const std::vector<gpusift_Match>& got,
                       const std::vector<gpusift_Match>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t q = 0; q < got.size(); ++q) {
    EXPECT_EQ(got[q].query_idx, want[q].query_idx);
    EXPECT_EQ(got[q].nn1_idx, want[q].nn1_idx) << q;
    EXPECT_EQ(got[q].nn2_idx, want[q].nn2_idx) << q;
    EXPECT_FLOAT_EQ(got[q].nn1_dist, want[q].nn1_dist) << q;
    EXPECT_FLOAT_EQ(got[q].nn2_dist, want[q].nn2_dist) << q;
  }
}

TEST(SiftMatcherPlain, EqualsBruteForceInSplitAndSinglePasses) {
  struct Case {
    uint32_t n_a, n_b;
    uint32_t workgroup_limit;  // 0: the device's own
  };
  const Case cases[] = {
      {64, 2000, 0},  // 16 slices
      {700, 300, 0},  // 5 slices
      {100, 50, 0},   // one block of B: single pass
      {200, 0, 0},    // nothing to find
      {700, 300, 3},  // dispatches split at a tiny workgroup-count limit
      {9000, 70, 0},  // above 8192 queries: single pass
  };
  ScopedInstance instance(SmallConfig(64 * 64, 10000));
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  uint32_t& limit = instance.get()->device->properties.limits.maxComputeWorkGroupCount[0];
  const uint32_t device_limit = limit;
  // The slice counts above are the GPU rule's, on every device.
  instance.get()->matcher->split_target = kSiftGpuSplitTarget;
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    const auto b = RandomFeatures(c.n_b, &rng);
    const auto a = RandomFeatures(c.n_a, &rng, b);
    gpusift_uploadFeatures(instance.get(), a.data(), c.n_a, 0);
    gpusift_uploadFeatures(instance.get(), b.data(), c.n_b, 1);
    limit = c.workgroup_limit != 0 ? c.workgroup_limit : device_limit;
    const auto got = Match(instance.get(), 0, 1);
    limit = device_limit;
    const SiftMatcher* matcher = instance.get()->matcher;
    EXPECT_EQ(matcher->nb_splits,
              SiftMatcher_chooseSplits(SiftMatchMode::kPlain, c.n_a, c.n_b, matcher->split_target));
    SCOPED_TRACE(testing::Message() << c.n_a << " x " << c.n_b);
    ExpectSameMatches(got, BruteForce(a, b));
  }
  EXPECT_TRUE(gpusift_test::Errors().empty());
}

TEST(SiftMatcherPlain, BufferAgainstItselfFindsDistanceZero) {
  ScopedInstance instance(SmallConfig(64 * 64, 1000));
  std::mt19937 rng(3);
  const auto a = RandomFeatures(300, &rng);
  gpusift_uploadFeatures(instance.get(), a.data(), 300, 0);
  const auto got = Match(instance.get(), 0, 0);
  ExpectSameMatches(got, BruteForce(a, a));
  for (const auto& m : got) EXPECT_EQ(m.nn1_dist, 0.0f);
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// Bytes over the whole range 0 to 255, with equal distances of three kinds:
// repeated candidates, queries that repeat a candidate, and candidates that
// differ from one base by the same amount in different bytes.
std::pair<std::vector<gpusift_Feature>, std::vector<gpusift_Feature>> FullRangeSets(
    uint32_t n_a, uint32_t n_b, std::mt19937* rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> base(128);
  for (auto& v : base) v = static_cast<uint8_t>(byte(*rng));
  std::vector<gpusift_Feature> b;
  for (uint32_t i = 0; i < n_b; ++i) {
    std::vector<uint8_t> bytes = base;
    if (i % 4 == 1) {
      const size_t k = (*rng)() % 128;
      bytes[k] = static_cast<uint8_t>(bytes[k] >= 128 ? bytes[k] - 9 : bytes[k] + 9);
    } else if (i % 4 == 2 && !b.empty()) {
      b.push_back(b[(*rng)() % b.size()]);
      continue;
    } else {
      for (auto& v : bytes) v = static_cast<uint8_t>(byte(*rng));
    }
    b.push_back(MakeFeature(0.0f, 0.0f, bytes));
  }
  std::vector<gpusift_Feature> a;
  for (uint32_t i = 0; i < n_a; ++i) {
    if (i % 3 == 0 && !b.empty()) {
      a.push_back(b[(*rng)() % b.size()]);
    } else if (i % 3 == 1) {
      a.push_back(MakeFeature(0.0f, 0.0f, base));
    } else {
      std::vector<uint8_t> bytes(128);
      for (auto& v : bytes) v = static_cast<uint8_t>(byte(*rng));
      a.push_back(MakeFeature(0.0f, 0.0f, bytes));
    }
  }
  return {a, b};
}

TEST_P(SiftMatcherForm, PlainGivesTheBitsOfTheIntegerReference) {
  struct Case {
    uint32_t n_a, n_b;
    int query_fill = -1, candidate_fill = -1;  // every byte of this value; -1: as drawn
  };
  const Case cases[] = {
      {64, 2000},          // 16 slices
      {301, 700},          // 11 slices, a partial workgroup of queries
      {70, 13},            // one block of B, fewer candidates than a workgroup scans at once
      {5, 1},              // a single candidate: the second neighbour stays empty
      {9000, 20},          // single pass
      {10, 30, 255, 0},    // the largest distance, 255^2 * 128
      {10, 30, 255, 255},  // the largest norms, all distances 0
  };
  const auto holder = Instance(SmallConfig(64 * 64, 10000));
  if (!Runs(*holder)) GTEST_SKIP() << "the device runs only the one-query form";
  const ScopedInstance& instance = *holder;
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    auto [a, b] = FullRangeSets(c.n_a, c.n_b, &rng);
    if (c.query_fill >= 0)
      for (auto& f : a) std::memset(f.descriptor, c.query_fill, 128);
    if (c.candidate_fill >= 0)
      for (auto& f : b) std::memset(f.descriptor, c.candidate_fill, 128);
    gpusift_uploadFeatures(instance.get(), a.data(), c.n_a, 0);
    gpusift_uploadFeatures(instance.get(), b.data(), c.n_b, 1);
    const auto want = BruteForce(a, b);
    // The slice counts of the GPU rule (in the comments) and of a CPU
    // device's rule on eight cores.
    for (const uint32_t target : {kSiftGpuSplitTarget, 8u}) {
      instance.get()->matcher->split_target = target;
      const auto got = Match(instance.get(), 0, 1);
      SCOPED_TRACE(testing::Message() << c.n_a << " x " << c.n_b << ", target " << target);
      ASSERT_EQ(got.size(), want.size());
      for (size_t q = 0; q < got.size(); ++q) {
        ASSERT_EQ(got[q].query_idx, want[q].query_idx);
        ASSERT_EQ(got[q].nn1_idx, want[q].nn1_idx) << q;
        ASSERT_EQ(got[q].nn2_idx, want[q].nn2_idx) << q;
        ASSERT_EQ(Bits(got[q].nn1_dist), Bits(want[q].nn1_dist)) << q;
        ASSERT_EQ(Bits(got[q].nn2_dist), Bits(want[q].nn2_dist)) << q;
      }
    }
  }
  EXPECT_TRUE(gpusift_test::Errors().empty());
}

std::vector<uint8_t> Descriptor(uint8_t base, uint8_t bump) {
  std::vector<uint8_t> bytes(128, base);
  bytes[0] = static_cast<uint8_t>(base + bump);
  return bytes;
}

TEST_P(SiftMatcherForm, GuidedKeepsCandidatesOfTheSelectedTests) {
  const auto holder = Instance(SmallConfig(64 * 64, 100));
  if (!Runs(*holder)) GTEST_SKIP() << "the device runs only the one-query form";
  const ScopedInstance& instance = *holder;
  const std::vector<gpusift_Feature> a = {MakeFeature(50, 50, Descriptor(100, 0))};
  const std::vector<gpusift_Feature> b = {
      MakeFeature(200, 200, Descriptor(100, 0)),  // best descriptor, far from any geometry
      MakeFeature(52, 50, Descriptor(100, 2)),    // on the epipolar line
      MakeFeature(50, 80, Descriptor(100, 4)),    // at the homography's transfer
      MakeFeature(120, 50, Descriptor(100, 6)),   // on the epipolar line
  };
  gpusift_uploadFeatures(instance.get(), a.data(), 1, 0);
  gpusift_uploadFeatures(instance.get(), b.data(), 4, 1);
  // Horizontal epipolar lines (y' = y) and a shift of 30 pixels down, both
  // stored column by column.
  const float fundamental[9] = {0, 0, 0, 0, 0, 1, 0, -1, 0};
  const float homography[9] = {1, 0, 0, 0, 1, 0, 0, 30, 1};
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    uint32_t mode;
    uint32_t nn1, nn2;
    float d1, d2;
  };
  const Case cases[] = {
      {1, 1, 3, 2.0f, 6.0f},
      {2, 2, 0, 4.0f, inf},
      {3, 1, 2, 2.0f, 4.0f},
  };
  for (const Case& c : cases) {
    gpusift_matchFeaturesGuided(instance.get(), 0, 1, fundamental, homography, c.mode, 1.0f);
    gpusift_Match m{};
    ASSERT_EQ(gpusift_getMatchesNumber(instance.get()), 1u);
    gpusift_downloadMatches(instance.get(), &m);
    EXPECT_EQ(m.nn1_idx, c.nn1) << c.mode;
    EXPECT_EQ(m.nn2_idx, c.nn2) << c.mode;
    EXPECT_FLOAT_EQ(m.nn1_dist, c.d1) << c.mode;
    EXPECT_EQ(m.nn2_dist, c.d2) << c.mode;
  }
  EXPECT_TRUE(gpusift_test::Errors().empty());
  gpusift_matchFeaturesGuided(instance.get(), 0, 1, fundamental, homography, 0, 1.0f);
  EXPECT_EQ(gpusift_test::Errors(), std::vector<gpusift_Result>{GPUSIFT_INVALID_INPUT});
}

TEST_P(SiftMatcherForm, SphereKeepsCandidatesNearTheEpipolarGreatCircle) {
  const auto holder = Instance(SmallConfig(64 * 64, 100));
  if (!Runs(*holder)) GTEST_SKIP() << "the device runs only the one-query form";
  const ScopedInstance& instance = *holder;
  // A 360 x 180 panorama centred at (180, 90): one pixel is one degree.
  const std::vector<gpusift_Feature> a = {MakeFeature(180, 90, Descriptor(100, 0)),
                                          MakeFeature(180, 5, Descriptor(100, 0))};
  const std::vector<gpusift_Feature> b = {
      MakeFeature(180, 60, Descriptor(100, 3)),  // same meridian, 30 degrees up
      MakeFeature(200, 90, Descriptor(100, 0)),  // 20 degrees east
      MakeFeature(180, 10, Descriptor(100, 0)),  // beyond the latitude band
  };
  gpusift_uploadFeatures(instance.get(), a.data(), 2, 0);
  gpusift_uploadFeatures(instance.get(), b.data(), 3, 1);
  // Translation along the vertical axis: epipolar circles are meridians.
  const float essential[9] = {0, 0, -1, 0, 0, 0, 1, 0, 0};
  const float none[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  const float inf = std::numeric_limits<float>::infinity();
  const float angle = 5.0f * static_cast<float>(M_PI) / 180.0f;
  struct Case {
    const float* matrix;
    uint32_t nn1, nn2;
    float d2;
  };
  const Case cases[] = {{essential, 0, 0, inf}, {none, 1, 0, 3.0f}};
  for (const Case& c : cases) {
    gpusift_matchFeaturesGuidedSphere(instance.get(), 0, 1, c.matrix, 180, 90, 360, 180, 90, 360,
                                      angle, 0.9f);
    gpusift_Match m[2];
    ASSERT_EQ(gpusift_getMatchesNumber(instance.get()), 2u);
    gpusift_downloadMatches(instance.get(), m);
    EXPECT_EQ(m[0].nn1_idx, c.nn1);
    EXPECT_EQ(m[0].nn2_idx, c.nn2);
    EXPECT_EQ(m[0].nn2_dist, c.d2);
    // The query near the pole gets an empty result.
    EXPECT_EQ(m[1].nn1_dist, inf);
    EXPECT_EQ(m[1].nn2_dist, inf);
    EXPECT_EQ(m[1].nn1_idx, 0u);
  }
  // The angular threshold is clamped to [0, pi/2] and passed as its sine.
  for (auto [threshold, sine] : {std::pair{-1.0f, 0.0f}, std::pair{2.0f, 1.0f}}) {
    gpusift_matchFeaturesGuidedSphere(instance.get(), 0, 1, essential, 180, 90, 360, 180, 90, 360,
                                      threshold, 0.9f);
    gpusift_waitForMatchingCompletion(instance.get());
    EXPECT_FLOAT_EQ(instance.get()->matcher->sphere_push.epipolar_sine, sine);
  }
  EXPECT_TRUE(gpusift_test::Errors().empty());
}

}  // namespace
