/*
 * Tests the steps around patch-match stereo: carrying depth, normals and costs from a coarse level
 * to a finer one, building a prior from confident pixels, checking and running one problem,
 * reading the problem configuration and writing the result maps. The transfer tests mostly use
 * tiny maps whose results can be worked out by hand. The runner tests make a synthetic plane
 * problem, bind it, copy it into a runner and only then call Check or Run. The configuration tests
 * share one workspace on disk, written once for the suite, and replace its configuration file
 * whenever the fixture reads a text.
 */
#include "sfmkit/mvs/patch_match.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/mvs/patch_match_test_scene.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;
using testutil::AnyThrownMessage;
using testutil::LogCapture;
using testutil::ScratchDir;
using testutil::ThrownMessage;

// Shared by the transfer and prior tests. The expected values below depend on these defaults, for
// instance the depth ratios 1.5 and 2 and upsample_min_weight, so changing a default can change
// what the tests must expect.
const PatchMatchOptions kDefaults;

// Repeats one normal n times as interleaved x, y, z, which gives 3 * n floats: entry 3 * i + 2 is
// the z of pixel i.
std::vector<float> Normals(size_t n, float x, float y, float z) {
  std::vector<float> normals;
  for (size_t i = 0; i < n; ++i) normals.insert(normals.end(), {x, y, z});
  return normals;
}

TEST(UpsampleDepthJointBilateral, Cases) {
  // Constant depth with normals facing the camera: the plane depth is the
  // mean, everywhere.
  {
    const std::vector<uint8_t> coarse_guide(4 * 3, 90), guide(8 * 6, 90);
    const std::vector<float> depth = UpsampleDepthJointBilateral(
        std::vector<float>(12, 3.0f), Normals(12, 0, 0, -1), 4, 3, 8, 6, coarse_guide.data(),
        guide.data(), 7, 7, 4, 3, kDefaults, nullptr);
    // The tolerance allows for rounding in the weighted mean; the cases below that take a depth
    // from a single sample compare exactly.
    for (const float d : depth) EXPECT_NEAR(d, 3.0f, 1e-5);
  }
  // Depths 1 and 2 side by side: pixels mixing both exceed the ratio 1.5.
  {
    const std::vector<uint8_t> coarse_guide(2, 90), guide(4, 90);
    // The coarse depths differ by 2 / 1 = 2, above the limit. With centres at half integers, the
    // four fine pixels lie at 0.25, 0.75, 1.25 and 1.75 in coarse units and the coarse samples at
    // 0.5 and 1.5. The outer two therefore see one sample and keep its depth, while the inner two
    // lie between both and get 0.
    const std::vector<float> depth = UpsampleDepthJointBilateral(
        {1.0f, 2.0f}, std::vector<float>(6, 0.0f), 2, 1, 4, 1, coarse_guide.data(), guide.data(), 7,
        7, 2, 0.5f, kDefaults, nullptr);
    EXPECT_EQ(depth, (std::vector<float>{1.0f, 0.0f, 0.0f, 2.0f}));
  }
  // No coarse depth: no fine depth, but normals still carry over.
  {
    const std::vector<uint8_t> coarse_guide(4, 90), guide(16, 90);
    const std::vector<float> normals = Normals(4, 0, 0, -1);
    const std::vector<float> depth = UpsampleDepthJointBilateral(
        std::vector<float>(4, 0.0f), normals, 2, 2, 4, 4, coarse_guide.data(), guide.data(), 7, 7,
        2, 2, kDefaults, nullptr);
    EXPECT_EQ(depth, std::vector<float>(16, 0.0f));
    // The normals are upsampled without being given the depth, so a missing depth cannot suppress
    // them. The comparison is exact: averaging equal unit normals must return the same unit
    // normal.
    EXPECT_EQ(UpsampleNormalsJointBilateral(normals, 2, 2, 4, 4, coarse_guide.data(), guide.data(),
                                            kDefaults, nullptr),
              Normals(16, 0, 0, -1));
  }
  // A 1 x 1 map: depth only where the guide is close enough for the range
  // weight to reach upsample_min_weight (|difference| <= about 0.2146).
  {
    const std::vector<uint8_t> coarse_guide = {100};
    const std::vector<uint8_t> guide = {100, 150, 160, 200};
    // Grey differences scaled by 255 decide the result: 0 and 50 / 255 = 0.196 stay under the
    // limit and keep depth 4, while 60 / 255 = 0.235 and 100 / 255 = 0.392 exceed it and give 0.
    const std::vector<float> depth =
        UpsampleDepthJointBilateral({4.0f}, {0, 0, 0}, 1, 1, 4, 1, coarse_guide.data(),
                                    guide.data(), 7, 7, 2, 0.5f, kDefaults, nullptr);
    EXPECT_EQ(depth, (std::vector<float>{4.0f, 4.0f, 0.0f, 0.0f}));
    // With a single coarse value there is nothing to interpolate, so every fine pixel repeats it,
    // also those beyond the coarse pixel's centre.
    EXPECT_EQ(UpsampleBilinear({4.5f}, 1, 1, 3, 2, nullptr), std::vector<float>(6, 4.5f));
  }
}

// Three fine pixels over two coarse ones put the middle centre at 1.5 * 2 / 3 = 1, halfway between
// the coarse centres 0.5 and 1.5. The sum of the two normals there is zero and has no direction,
// so the result must be a zero vector and not the NaN of a division by its length.
TEST(UpsampleNormalsJointBilateral, OppositeNormalsCancel) {
  const std::vector<uint8_t> coarse_guide(2, 90), guide(3, 90);
  const std::vector<float> normals = UpsampleNormalsJointBilateral(
      {1, 0, 0, -1, 0, 0}, 2, 1, 3, 1, coarse_guide.data(), guide.data(), kDefaults, nullptr);
  // The middle pixel weighs both equally.
  EXPECT_EQ(normals[3], 0.0f);
  EXPECT_EQ(normals[4], 0.0f);
  EXPECT_EQ(normals[5], 0.0f);
  // The outer pixels lie beyond the coarse centres and take one normal each. Index 0 is the x of
  // the first pixel and index 6 the x of the third.
  EXPECT_EQ(normals[0], 1.0f);
  EXPECT_EQ(normals[6], -1.0f);
}

TEST(LevelTransfer, IndependentOfThePoolSplit) {
  // The scales are 300 / 40 = 7.5 and 260 / 30 = 8.67, so fine rows and columns do not line up
  // with coarse ones and the interpolation weights vary across the map.
  const int pw = 40, ph = 30, w = 300, h = 260;
  std::vector<float> depth(pw * ph), normals(3 * pw * ph), cost(pw * ph);
  std::vector<uint8_t> coarse_guide(pw * ph), guide(w * h);
  for (int i = 0; i < pw * ph; ++i) {
    // Every eleventh depth is missing, so the comparison also covers pixels next to holes; the
    // others run from 3.00 to 3.16.
    depth[i] = (i % 11 == 0) ? 0.0f : 3.0f + 0.01f * (i % 17);
    const float nx = 0.1f * (i % 5) - 0.2f;
    const float norm = std::sqrt(nx * nx + 1);
    normals[3 * i] = nx / norm;
    // The y component keeps the 0 the vector was created with, so dividing x and z by norm is
    // enough for unit length.
    normals[3 * i + 2] = -1 / norm;
    cost[i] = 0.05f * (i % 9);
    coarse_guide[i] = static_cast<uint8_t>((i * 37) % 200 + 20);
  }
  for (int i = 0; i < w * h; ++i) guide[i] = static_cast<uint8_t>((i * 13) % 200 + 20);
  ThreadPool pool(4);
  for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
    SCOPED_TRACE(p == nullptr ? "serial" : "pool");
  }
  // Runs the three transfers on the same inputs, so the only difference between two calls is the
  // pool; null means the calling thread does the work.
  const auto run = [&](ThreadPool* p) {
    return std::make_tuple(
        UpsampleDepthJointBilateral(depth, normals, pw, ph, w, h, coarse_guide.data(), guide.data(),
                                    250, 250, 150, 130, kDefaults, p),
        UpsampleNormalsJointBilateral(normals, pw, ph, w, h, coarse_guide.data(), guide.data(),
                                      kDefaults, p),
        UpsampleBilinear(cost, pw, ph, w, h, p));
  };
  const auto serial = run(nullptr);
  const auto parallel = run(&pool);
  // Compared without tolerance: splitting the work may not change even the rounding of a pixel.
  EXPECT_EQ(std::get<0>(serial), std::get<0>(parallel));
  EXPECT_EQ(std::get<1>(serial), std::get<1>(parallel));
  EXPECT_EQ(std::get<2>(serial), std::get<2>(parallel));
  // Two maps of zeros would also be equal. Requiring more than 300 * 260 / 4 = 19500 positive
  // depths shows that the comparison covered real values.
  EXPECT_GT(std::count_if(std::get<0>(serial).begin(), std::get<0>(serial).end(),
                          [](float d) { return d > 0; }),
            w * h / 4);
}

// A w x h map with seeds (x, y, depth) of cost 0.1; every other pixel has a
// depth but cost 1.
struct PriorCase {
  // Pixel coordinates are stored as floats beside the depth and cut to int by RunPrior. They must
  // lie inside the map, since the index is not checked, and a later seed on the same pixel
  // replaces an earlier one.
  std::vector<std::array<float, 3>> seeds;
  int w = 32, h = 32;
};
// Writes the seeds into an otherwise unconfident map and returns whether a prior was built. Only
// the cost separates seeds from the rest, as the other pixels carry the valid depth 5; if those
// were used, the depths expected below would not come out as 2.
bool RunPrior(const PriorCase& c, std::vector<float>* depth, std::vector<float>* normals) {
  std::vector<float> map(c.w * c.h, 5.0f), costs(c.w * c.h, 1.0f);
  for (const auto& s : c.seeds) {
    const int i = static_cast<int>(s[1]) * c.w + static_cast<int>(s[0]);
    map[i] = s[2];
    costs[i] = 0.1f;
  }
  return BuildConfidentPrior(map, {}, costs, c.w, c.h, 30, 30, 16, 16, kDefaults, depth, normals);
}

TEST(BuildConfidentPrior, Cases) {
  // One-element marker vectors: a call that resized or cleared the depth before giving up would be
  // caught by the comparison below.
  std::vector<float> depth = {7}, normals = {7};
  // No confident pixel (and two seeds only): nothing built, outputs untouched.
  EXPECT_FALSE(RunPrior({}, &depth, &normals));
  EXPECT_FALSE(RunPrior({{{2, 2, 2}, {20, 3, 2}}}, &depth, &normals));
  EXPECT_EQ(depth, std::vector<float>{7});

  // Three seeds in three cells: one triangle, filled exactly inside.
  const std::array<double, 6> t = {2.5, 2.5, 20.5, 3.5, 4.5, 25.5};
  ASSERT_TRUE(RunPrior({{{2, 2, 2}, {20, 3, 2}, {4, 25, 2}}}, &depth, &normals));
  ASSERT_EQ(depth.size(), 32u * 32u);
  ASSERT_EQ(normals.size(), 3u * 32u * 32u);
  // Twice the signed area of the triangle a, b, p; its sign tells on which side of the line from a
  // to b the point p lies. For the first edge and the third corner it is 18 * 23 - 1 * 2 = 412.
  const auto side = [](double ax, double ay, double bx, double by, double px, double py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
  };
  int num_inside = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double s0 = side(t[0], t[1], t[2], t[3], px, py);
      const double s1 = side(t[2], t[3], t[4], t[5], px, py);
      const double s2 = side(t[4], t[5], t[0], t[1], px, py);
      // Inside, all three signs agree, whichever way the corners wind; outside, they are mixed.
      // Pixels within the 1e-3 margin of an edge line may fall in neither group and are then not
      // checked, because rounding decides whether they are filled.
      const bool strictly_in =
          (s0 > 1e-3 && s1 > 1e-3 && s2 > 1e-3) || (s0 < -1e-3 && s1 < -1e-3 && s2 < -1e-3);
      const bool strictly_out = std::min({s0, s1, s2}) < -1e-3 && std::max({s0, s1, s2}) > 1e-3;
      const size_t i = static_cast<size_t>(y) * 32 + x;
      if (strictly_in) {
        ++num_inside;
        EXPECT_NEAR(depth[i], 2.0f, 1e-5) << x << "," << y;
        // Three corners of equal depth span a plane facing the camera, hence the normal (0, 0,
        // -1).
        EXPECT_NEAR(normals[3 * i + 2], -1.0f, 1e-5);
      } else if (strictly_out) {
        EXPECT_EQ(depth[i], 0.0f) << x << "," << y;
      }
    }
  }
  // The triangle covers 412 / 2 = 206 pixel areas, so 100 is a loose bound that only makes sure
  // the inside checks ran.
  EXPECT_GT(num_inside, 100);

  // Depths 1, 1 and 2.5 exceed the ratio 2: built, but nothing filled.
  ASSERT_TRUE(RunPrior({{{2, 2, 1}, {20, 3, 1}, {4, 25, 2.5f}}}, &depth, &normals));
  // The vector still held the filled triangle of the call before, so this also shows that a
  // successful build overwrites old content.
  EXPECT_EQ(depth, std::vector<float>(32 * 32, 0.0f));
}

// ---------------------------------------------------------------------------
// Problem run.

TEST(PatchMatchProblemRunner, CheckFailures) {
  // A case breaks one thing in an otherwise valid problem, either in the runner's copy of the
  // problem and options or in the plane's images, and gives the message Check must then throw.
  struct Case {
    const char* label;
    std::function<void(testing::PlaneProblem*, PatchMatchProblemRunner*)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"duplicate source",
       [](testing::PlaneProblem*, PatchMatchProblemRunner* r) {
         // The check counts distinct images including the reference. Here 2 + 1 = 3 is compared
         // with the two distinct images 0 and 1; the next case fails by the same count.
         r->problem_.src_image_idxs = {1, 1};
       },
       "Check failed: problem_.src_image_idxs.size() + 1 == unique_image_idxs.size() "},
      {"reference among sources",
       [](testing::PlaneProblem*, PatchMatchProblemRunner* r) {
         r->problem_.src_image_idxs = {1, 0};
       },
       "Check failed: problem_.src_image_idxs.size() + 1 == unique_image_idxs.size() "},
      {"no sources",
       [](testing::PlaneProblem*, PatchMatchProblemRunner* r) { r->problem_.src_image_idxs = {}; },
       "Check failed: problem_.src_image_idxs.size() > 0 "},
      {"RGB bitmap",
       [](testing::PlaneProblem* p, PatchMatchProblemRunner*) {
         p->images[1].SetBitmap(p->images[1].GetBitmap().CopyAsRgb());
       },
       "Check failed: image.GetBitmap().IsGrey() "},
      {"skew",
       [](testing::PlaneProblem* p, PatchMatchProblemRunner*) {
         // Refers to the element that is replaced at the end, so everything needed from it is read
         // before that assignment. The bitmap is set again because the constructor takes none,
         // which leaves the skew as the only fault.
         const Image& old = p->images[0];
         float K[9];
         std::copy(old.GetK(), old.GetK() + 9, K);
         K[1] = 0.5f;
         Image skewed(old.GetPath(), old.GetWidth(), old.GetHeight(), K, old.GetR(), old.GetT());
         skewed.SetBitmap(old.GetBitmap());
         p->images[0] = skewed;
       },
       "Check failed: std::abs(image.GetK()[1] - 0.0f) < 1e-6f "},
      {"no images",
       [](testing::PlaneProblem*, PatchMatchProblemRunner* r) { r->problem_.images = nullptr; },
       "'problem_.images' Must be non NULL"},
      {"two GPU indices",
       [](testing::PlaneProblem*, PatchMatchProblemRunner* r) { r->options_.gpu_index = "0,1"; },
       "Check failed: gpu_indices.size() == 1 "},
      {"geometric pass without maps",
       [](testing::PlaneProblem*, PatchMatchProblemRunner* r) {
         // The maps are required only for a geometric pass, so the option has to be switched on
         // along with removing them.
         r->options_.geom_consistency = true;
         r->problem_.depth_maps = nullptr;
       },
       "'problem_.depth_maps' Must be non NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, because some cases alter the images themselves.
    testing::PlaneProblem plane = testing::MakePlaneProblem(16, 12, 2, 10);
    testing::BindProblem(&plane);
    PatchMatchProblemRunner runner;
    runner.options_ = testing::PlaneOptions();
    runner.problem_ = plane.problem;
    // Must follow the assignments above, which would otherwise overwrite what a case changed in
    // the runner.
    c.spoil(&plane, &runner);
    // The whole message is compared, including the space that ends the failed conditions, so
    // rewording a check in the runner means editing this table.
    EXPECT_EQ(ThrownMessage([&] { runner.Check(); }), c.message);
  }
}

TEST(PatchMatchProblemRunner, LevelSizesAndSeeds) {
  const float K[9] = {3000, 0, 2000, 0, 3000, 1500, 0, 0, 1};
  const float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float T[3] = {0, 0, 0};
  const Image ref("", 4000, 3000, K, R, T);
  // Coarsest level first, full size last, halving in between: with four levels the first is 4000 /
  // 8 = 500 by 3000 / 8 = 375.
  EXPECT_EQ(PatchMatchProblemRunner::LevelSizes(ref, 4),
            (std::vector<std::pair<size_t, size_t>>{
                {500, 375}, {1000, 750}, {2000, 1500}, {4000, 3000}}));
  EXPECT_EQ(PatchMatchProblemRunner::LevelSizes(ref, 1),
            (std::vector<std::pair<size_t, size_t>>{{4000, 3000}}));
  // Level index, seed offset and expected seed. The seed is level + 31 * offset, for example 2 +
  // 31 * 3 = 95, so different levels of one problem draw different random numbers.
  const std::vector<std::array<int, 3>> seeds = {{0, 0, 0}, {3, 0, 3}, {0, 1, 31}, {2, 3, 95}};
  for (const auto& s : seeds) EXPECT_EQ(PatchMatchProblemRunner::LevelSeed(s[0], s[1]), s[2]);
}

// Share of the reference pixels within 2 % of the true depth.
double ShareNearTruth(const DepthMap& depth, const std::vector<float>& truth) {
  size_t good = 0, seen = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    if (!(truth[i] > 0)) continue;
    ++seen;
    good += std::abs(depth.GetData()[i] - truth[i]) < 0.02f * truth[i];
  }
  return seen == 0 ? 0.0 : static_cast<double>(good) / static_cast<double>(seen);
}

TEST(PatchMatchProblemRunner, RunsOneAndFourLevelsOnTheDevice) {
  struct Case {
    int sub_levels;
    int fallback_min;
    bool confident_prior;
    bool post_filters;
  };
  // Zero, three and one sub-resolution levels mean one, four and two levels in all. The last case
  // is the only one without post-filters, which the check on unsupported pixels needs.
  const std::vector<Case> cases = {{0, 2, false, true}, {3, 2, true, true}, {1, 2, false, false}};
  testing::PlaneProblem plane = testing::MakePlaneProblem(64, 48, 3, 60);
  testing::BindProblem(&plane);
  ThreadPool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_levels);
    PatchMatchOptions options = testing::PlaneOptions();
    options.num_iterations = 3;
    options.num_sub_resolution_levels = c.sub_levels;
    options.post_coarse_fallback_min_consistent = c.fallback_min;
    options.use_confident_prior = c.confident_prior;
    options.confident_prior_level = 0;
    if (!c.post_filters) {
      options.post_speckle_size = 0;
      options.post_gap_size = 0;
      options.post_plane_fit_iterations = 0;
    }
    PatchMatchVulkan context(options);
    {
      PatchMatchProblemRunner runner;
      runner.options_ = options;
      runner.problem_ = plane.problem;
      // The runner is handed plain addresses, so context and pool must outlive it; both are
      // declared outside the runner's block.
      runner.vulkan_context_ = &context;
      runner.thread_pool_ = &pool;
      runner.seed_offset_ = 2;
      runner.Run();
      // The seed left in the context is that of the last, finest level: its index equals the
      // number of sub-levels, and the offset 2 adds 2 * 31 = 62.
      EXPECT_EQ(context.level_seed_, c.sub_levels + 62);
      const DepthMap& depth = runner.GetDepthMap();
      ASSERT_EQ(depth.GetWidth(), 64u);
      ASSERT_EQ(depth.GetHeight(), 48u);
      EXPECT_EQ(runner.GetNormalMap().GetWidth(), 64u);
      EXPECT_FLOAT_EQ(depth.GetDepthMin(), 2.0f);
      EXPECT_GT(ShareNearTruth(depth, plane.true_depth), 0.7);
      if (c.sub_levels > 0 && !c.post_filters) {
        // The fallback leaves no depth where no source agrees (the
        // post-filters may fill such pixels again).
        std::vector<uint32_t> counts(64 * 48);
        // The buffer holds one 32-bit count per pixel of the last level run, which has the full 64
        // x 48 pixels, hence 4 bytes per entry.
        context.DownloadBuffer(context.Buffer(PatchMatchVulkan::kConsistentCount), counts.data(),
                               4 * counts.size());
        size_t num_unsupported = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
          if (counts[i] == 0) {
            ++num_unsupported;
            EXPECT_EQ(depth.GetData()[i], 0.0f) << i;
          }
        }
        // Without at least one unsupported pixel the loop above would have checked nothing.
        EXPECT_GT(num_unsupported, 0u);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Configuration.

class ReadProblemsTest : public ::testing::Test {
 protected:
  // Writing the workspace is done once and shared by the tests of the suite. They only read it,
  // apart from the configuration file, so they do not depend on each other's order. The tests
  // expect image indices to follow the order of names_.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir("read_problems");
    const SyntheticScene scene = SyntheticScene::Make({});
    const std::vector<SyntheticView> views =
        MakeArcViews(4, 48, 36, 42, Eigen::Vector3d(0, 0.5, 0.5), 5.5, 2.5, 50);
    names_ = WriteDenseWorkspace(scene, views, {}, scratch_->path()).image_names;
  }
  static void TearDownTestSuite() { delete scratch_; }

  // The problems of a configuration text as (reference, sources).
  std::vector<std::pair<int, std::vector<int>>> Read(const std::string& text,
                                                     PatchMatchOptions options = {}) {
    const std::string path = scratch_->WriteText("test.cfg", text);
    PatchMatchController controller(options, scratch_->path().string(), path);
    // The workspace comes first, because names in the configuration are resolved against its
    // images.
    controller.ReadWorkspace();
    controller.ReadProblems();
    std::vector<std::pair<int, std::vector<int>>> problems;
    for (const PatchMatchProblem& p : controller.Problems()) {
      problems.emplace_back(p.ref_image_idx, p.src_image_idxs);
      // Without scale-aware sampling a problem must stay at a single source level, whatever the
      // configuration says.
      if (!options.scale_aware_sampling) {
        EXPECT_EQ(p.num_source_levels, 1);
        EXPECT_FALSE(p.scale_aware);
      }
    }
    return problems;
  }
  static std::string N(int k) { return names_[k]; }

  static ScratchDir* scratch_;
  static std::vector<std::string> names_;
};
ScratchDir* ReadProblemsTest::scratch_ = nullptr;
std::vector<std::string> ReadProblemsTest::names_;

TEST_F(ReadProblemsTest, Parsing) {
  using Problems = std::vector<std::pair<int, std::vector<int>>>;
  struct Case {
    const char* label;
    std::string text;
    Problems problems;
  };
  // Lines left after dropping comments and blanks are taken in pairs, a reference and then its
  // sources, with no regard to what they contain. Two names in a row therefore make the second a
  // source of the first, and an unpaired last line gives no problem. Both commas and semicolons
  // separate sources, and empty items between them vanish. Duplicates and the reference itself
  // pass the parser; it is the runner's Check that rejects them.
  const std::vector<Case> cases = {
      {"comments and empty lines", "# a\n\n   \n  # b\n", {}},
      {"all", N(1) + "\n__all__\n", {{1, {0, 2, 3}}}},
      {"names and separators", N(0) + "\n" + N(2) + ";;" + N(3) + " ,\n", {{0, {2, 3}}}},
      {"duplicates and the reference kept",
       N(0) + "\n" + N(1) + "," + N(1) + "," + N(0) + "\n",
       {{0, {1, 1, 0}}}},
      {"two reference lines in a row",
       N(0) + "\n" + N(1) + "\n" + N(2) + "\n" + N(3) + "\n",
       {{0, {1}}, {2, {3}}}},
      {"a last reference without sources", N(0) + "\n" + N(1) + "\n" + N(2) + "\n", {{0, {1}}}},
      {"auto 0 drops the entry", N(0) + "\n__auto__, 0\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(Read(c.text), c.problems);
    // The count covers the problems kept, so it is 0 when the only entry was dropped for having no
    // sources.
    EXPECT_TRUE(log.Has(google::GLOG_INFO,
                        "Configuration has " + std::to_string(c.problems.size()) + " problems..."));
    EXPECT_FALSE(log.Contains("Scale-aware sampling"));
  }
  LogCapture log;
  Read(N(0) + "\n__auto__, 0\n");
  EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                      "Ignoring reference image " + N(0) + ", because it has no source images."));
}

TEST_F(ReadProblemsTest, AutomaticSources) {
  PatchMatchOptions options;
  // -1 takes every candidate, 20 as many as there are, 2 the best two; all
  // ordered by shared points.
  const auto all = Read(N(0) + "\n__auto__, -1\n", options);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_FALSE(all[0].second.empty());
  // Only three other images exist, so a limit of 20 cuts nothing off.
  EXPECT_EQ(Read(N(0) + "\n__auto__, 20\n", options), all);
  const auto two = Read(N(0) + "\n__auto__,2\n", options);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].second.size(), std::min<size_t>(2, all[0].second.size()));
  Model model;
  model.Read(scratch_->path().string(), "sparse", "images");
  const auto shared = model.ComputeSharedPoints();
  // Equal counts may stand in either order, hence the test for greater or equal.
  for (size_t i = 1; i < all[0].second.size(); ++i) {
    EXPECT_GE(shared[0].at(all[0].second[i - 1]), shared[0].at(all[0].second[i]));
  }
  // A huge angle leaves nothing.
  options.min_triangulation_angle = 89;
  // Once the angle limit removes all candidates, the problem itself is dropped, so the list is
  // empty rather than holding one problem without sources.
  EXPECT_TRUE(Read(N(0) + "\n__auto__, -1\n", options).empty());

  // Scale-aware sampling adds its summary line.
  options = PatchMatchOptions();
  options.scale_aware_sampling = true;
  LogCapture log;
  Read(N(0) + "\n__all__\n", options);
  EXPECT_TRUE(log.Contains("Scale-aware sampling: "));
  EXPECT_TRUE(log.Contains(" of 1 problems have sources at a different scale"));
}

TEST_F(ReadProblemsTest, Errors) {
  // The second number has 20 digits and does not fit in 64 bits. In the third text the # does not
  // start the line, so it is no comment and becomes part of the image name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {N(0) + "\n__auto__, many\n", "invalid stoll argument"},
      {N(0) + "\n__auto__, 99999999999999999999\n", "stoll argument out of range"},
      {N(0) + " # note\n" + N(1) + "\n", "Image with name `" + N(0) + " # note` does not exist"},
      {N(0) + "\nunknown.png\n", "Image with name `unknown.png` does not exist"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_NE(AnyThrownMessage([&] { Read(text); }).find(message), std::string::npos)
        << AnyThrownMessage([&] { Read(text); });
  }
  PatchMatchController controller({}, scratch_->path().string(),
                                  (scratch_->path() / "missing.cfg").string());
  // Called outside the expectation, so a failure to load the workspace cannot pass for the
  // expected error about the missing configuration.
  controller.ReadWorkspace();
  EXPECT_NE(AnyThrownMessage([&] { controller.ReadProblems(); }), "(nothing thrown)");
}

// ---------------------------------------------------------------------------
// Map writing.

std::vector<std::string> ListFiles(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(WritePatchMatchMaps, WholeOrNothing) {
  struct Case {
    const char* label;
    std::vector<std::string> dirs;  // folders that exist
    bool graph;
    std::vector<std::string> files;  // afterwards; empty: the write fails
  };
  // The missing folder is the means of making a write fail. With only the normal or the graph
  // folder absent, the other files could be written, yet none may remain afterwards.
  const std::vector<Case> cases = {
      {"all three",
       {"depth_maps", "normal_maps", "consistency_graphs"},
       true,
       {"consistency_graphs/a.png.geometric.bin", "depth_maps/a.png.geometric.bin",
        "normal_maps/a.png.geometric.bin"}},
      {"without graph",
       {"depth_maps", "normal_maps"},
       false,
       {"depth_maps/a.png.geometric.bin", "normal_maps/a.png.geometric.bin"}},
      {"normal folder missing", {"depth_maps"}, false, {}},
      {"graph folder missing", {"depth_maps", "normal_maps"}, true, {}},
  };
  DepthMap depth(3, 2, 1, 5);
  // Row before column: with width 3 and height 2, (1, 2) is the last pixel, while reading it as x,
  // y would leave the map.
  depth.Set(1, 2, 4.0f);
  NormalMap normal(3, 2);
  normal.Set(1, 2, 2, -1.0f);
  const ConsistencyGraph graph(3, 2, {2, 1, 1, 7});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so that files of an earlier case cannot appear in the listing.
    const ScratchDir scratch;
    for (const std::string& dir : c.dirs) fs::create_directories(scratch.path() / dir);
    const PatchMatchMapPaths paths = MakePatchMatchMapPaths(scratch.path(), "a.png", "geometric");
    const auto write = [&] {
      WritePatchMatchMaps(depth, normal, c.graph ? &graph : nullptr, paths);
    };
    if (c.files.empty()) {
      EXPECT_NE(AnyThrownMessage(write), "(nothing thrown)");
    } else {
      write();
      DepthMap read;
      // Only the depth map is read back and compared; the normal map and the graph are checked for
      // existence alone.
      read.ReadMapFile(paths.depth);
      EXPECT_EQ(read.GetData(), depth.GetData());
    }
    // Runs for failed writes too, where the expected list is empty: nothing may be left behind,
    // not even a map finished before the failure.
    EXPECT_EQ(ListFiles(scratch.path()), c.files);
  }
}

}  // namespace
}  // namespace sfmkit::mvs
