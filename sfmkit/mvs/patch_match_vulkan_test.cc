/*
 * Drives the Vulkan patch-match context step by step on small synthetic scenes and checks its
 * buffers against a CPU reference, direct geometry or known ground truth. Prepare binds a problem,
 * runs the uploads and allocates the workspace; a test then sets a seed or starting maps and calls
 * Run, and DownloadLevel gathers inputs and results into a reference level. The sweep, subpixel
 * and filter tests run the GPU from one seed without and with the pass in question, then apply the
 * CPU pass to the first result, so both sides start from the same state. Results have to be
 * downloaded before ReleaseLevel frees the level's buffers. The remaining tests cover
 * preconditions, size limits, device selection and reuse of a context.
 */
#include "sfmkit/mvs/patch_match_vulkan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/mvs/patch_match_reference.h"
#include "sfmkit/mvs/patch_match_test_scene.h"
#include "sfmkit/util/testing.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit::mvs {
namespace {

using testing::BindProblem;
using testing::MakePlaneProblem;
using testing::PlaneOptions;
using testing::PlaneProblem;

// Brings the context to the point where Run can be called. The problem and source count come first
// because the uploads work from them, and the workspace comes last because its size depends on the
// image dimensions and the number of sources. The copied problem still points at the image vector,
// so p has to outlive the use of ctx.
void Prepare(PatchMatchVulkan* ctx, PlaneProblem* p) {
  ctx->problem_ = p->problem;
  ctx->num_src_images_ = p->problem.src_image_idxs.size();
  ctx->UploadReferenceImage();
  ctx->UploadSourceImages();
  ctx->UploadCameras();
  ctx->AllocateWorkspace();
}

// The count is in elements of T, not bytes, so T has to match the buffer's element type: a normal
// buffer is read as 3 * n floats, a mask buffer as n uint32_t values.
template <typename T>
std::vector<T> Download(PatchMatchVulkan* ctx, PatchMatchVulkan::BufferId id, size_t count) {
  std::vector<T> values(count);
  ctx->DownloadBuffer(ctx->Buffer(id), values.data(), count * sizeof(T));
  return values;
}

// The level as the GPU holds it, as a reference level.
PatchMatchReferenceLevel DownloadLevel(PatchMatchVulkan* ctx, const PlaneProblem& p) {
  // Inputs are rebuilt from the problem on the host, while the per-pixel buffers are read back
  // from the device. The result is a plain host copy and stays valid after the context releases
  // its level.
  PatchMatchReferenceLevel level;
  level.width = static_cast<uint32_t>(ctx->ref_width_);
  level.height = static_cast<uint32_t>(ctx->ref_height_);
  level.num_sources = static_cast<uint32_t>(ctx->num_src_images_);
  level.ref = p.images[p.problem.ref_image_idx].GetBitmap().RowMajorData();
  std::vector<std::vector<uint8_t>> sources;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const int idx : p.problem.src_image_idxs) {
    sources.push_back(p.images[idx].GetBitmap().RowMajorData());
    sizes.emplace_back(p.images[idx].GetWidth(), p.images[idx].GetHeight());
  }
  // The padded size and level count come from the context, so the CPU samples a source array of
  // the same shape as the one on the GPU.
  BuildReferenceSourceArray(sources, sizes, ctx->SourceArrayWidth(), ctx->SourceArrayHeight(),
                            ctx->SourceArrayLevelCount(), &level);
  // The source depth maps are appended back to back without padding, with the first source's size
  // standing for all of them. This needs at least one source and equally sized sources.
  if (ctx->Options().geom_consistency) {
    level.depth_width = sizes[0].first;
    level.depth_height = sizes[0].second;
    for (const int idx : p.problem.src_image_idxs) {
      const auto& data = p.depth_maps[idx].GetData();
      level.src_depths.insert(level.src_depths.end(), data.begin(), data.end());
    }
  }
  for (const int idx : p.problem.src_image_idxs) {
    const auto record =
        MakePatchMatchCameraRecord(p.images[p.problem.ref_image_idx], p.images[idx]);
    level.cameras.insert(level.cameras.end(), record.begin(), record.end());
  }
  // The intrinsics are taken from the context instead of being derived again, so the CPU passes
  // use the same rounded floats as the shaders.
  std::memcpy(level.ref_K, ctx->ref_K_, sizeof(level.ref_K));
  std::memcpy(level.ref_inv_K, ctx->ref_inv_K_, sizeof(level.ref_inv_K));
  level.scale_aware = ctx->problem_.scale_aware;
  // Runs once the dimensions and source count are set, since the buffer sizes follow from them.
  // The downloads below then replace the contents.
  level.AllocateBuffers();
  const size_t n = static_cast<size_t>(level.width) * level.height;
  using B = PatchMatchVulkan;
  level.states = Download<uint64_t>(ctx, B::kRandomStates, n);
  level.depth = Download<float>(ctx, B::kDepth, n);
  level.normal = Download<float>(ctx, B::kNormal, 3 * n);
  // Each pixel has one slot per cost source plus one extra. With 3 sources that is 4 floats, or 16
  // bytes per pixel.
  level.costs = Download<float>(ctx, B::kSourceCosts, n * (level.NumCostSources() + 1));
  level.selected_mask = Download<uint32_t>(ctx, B::kSelectedMask, n);
  level.consistency_mask = Download<uint32_t>(ctx, B::kConsistencyMask, n);
  level.intensity = Download<uint32_t>(ctx, B::kRefIntensity, n);
  level.ref_mean = Download<float>(ctx, B::kRefMean, n);
  level.ref_mean_sq = Download<float>(ctx, B::kRefMeanSq, n);
  level.prior_depth = Download<float>(ctx, B::kPriorDepth, n);
  level.prior_normal = Download<float>(ctx, B::kPriorNormal, 3 * n);
  level.best_cost = Download<float>(ctx, B::kBestCost, n);
  level.mean_photo_cost = Download<float>(ctx, B::kMeanPhotometricCost, n);
  level.consistent_count = Download<uint32_t>(ctx, B::kConsistentCount, n);
  return level;
}

// Runs one level from scratch and returns the GPU's buffers.
PatchMatchReferenceLevel RunLevel(const PatchMatchOptions& options, PlaneProblem* p,
                                  int32_t seed = 3) {
  // The default seed is fixed so that two calls with different options begin with the same random
  // states. Tests rely on this when they take the result of a shorter run as the CPU's starting
  // point for the next pass.
  PatchMatchVulkan ctx(options);
  Prepare(&ctx, p);
  ctx.level_seed_ = seed;
  ctx.Run();
  PatchMatchReferenceLevel level = DownloadLevel(&ctx, *p);
  ctx.ReleaseLevel();
  return level;
}

// The fraction of values within `tolerance` of each other.
double FractionClose(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
  // The comparison yields 0 or 1 and is summed. A NaN on either side compares false and so counts
  // as not close, and two empty vectors give 0 / 0, a NaN that fails the callers' greater-than
  // checks.
  EXPECT_EQ(a.size(), b.size());
  size_t close = 0;
  for (size_t i = 0; i < a.size(); ++i) close += std::abs(a[i] - b[i]) <= tolerance;
  return static_cast<double>(close) / a.size();
}

TEST(PatchMatchVulkan, PipelinesAndRebinding) {
  PatchMatchOptions options = PlaneOptions();
  for (const bool detail : {false, true}) {
    options.use_detail_restore = detail;
    PatchMatchVulkan ctx(options);
    for (const char* name :
         {"random initialisation", "reference statistics", "normal initialisation",
          "per-source cost", "sweep, first colour", "sweep, second colour", "filter",
          "subpixel refinement", "upsample-reseed"}) {
      EXPECT_TRUE(ctx.HasPipeline(name)) << name;
    }
    // Nine pipelines need eight modules because both sweep colours are built from one shader.
    // Detail restore adds one more shader, again shared by its two colours, which makes nine
    // modules and eleven pipelines.
    EXPECT_EQ(ctx.NumShaderModules(), detail ? 9u : 8u);
    EXPECT_EQ(ctx.HasPipeline("detail sweep, first colour"), detail);
    EXPECT_EQ(ctx.HasPipeline("detail sweep, second colour"), detail);
    EXPECT_GE(ctx.DeviceProperties().limits.maxPushConstantsSize, kMaxPushConstantBytes);
  }
  options.use_detail_restore = false;
  PatchMatchVulkan ctx(options);
  PatchMatchOptions other = options;
  other.ncc_sigma = 0.3;
  // A changed ncc_sigma does not touch the pipeline configuration, so the existing context accepts
  // it and no pipelines have to be rebuilt.
  ctx.Bind(other);
  EXPECT_EQ(ctx.Options().ncc_sigma, 0.3);
  struct Case {
    void (*edit)(PatchMatchOptions*);
  };
  for (const Case& c : std::vector<Case>{
           {[](PatchMatchOptions* o) { o->window_step = 2; }},
           {[](PatchMatchOptions* o) { o->window_radius = 3; }},
           {[](PatchMatchOptions* o) { o->geom_consistency = true; }},
           {[](PatchMatchOptions* o) { o->use_detail_restore = true; }},
           {[](PatchMatchOptions* o) { o->gpu_index = "0"; }},
       }) {
    // Each case starts again from the bound options, so exactly one field differs and the refusal
    // can be put down to that field.
    PatchMatchOptions changed = other;
    c.edit(&changed);
    EXPECT_FALSE(PatchMatchVulkan::SamePipelineConfig(other, changed));
    EXPECT_EQ(testutil::ThrownMessage([&] { ctx.Bind(changed); }),
              "Check failed: SamePipelineConfig(options_, options) PatchMatchVulkan reused with "
              "options that change pipeline specialization or the target GPU. The caller must "
              "construct a new context instead of rebinding this one.");
  }
  EXPECT_EQ(ctx.Options().ncc_sigma, 0.3);
}

TEST(PatchMatchVulkan, EmbeddedShadersByName) {
  for (const char* name :
       {"shaders/mvs_init_prng.comp.spv", "shaders/mvs_bilateral_filter.comp.spv",
        "shaders/mvs_init_normals.comp.spv", "shaders/mvs_compute_cost.comp.spv",
        "shaders/mvs_sweep_parallel.comp.spv", "shaders/mvs_filter.comp.spv",
        "shaders/mvs_subpixel.comp.spv", "shaders/mvs_upsample_reseed.comp.spv",
        "shaders/mvs_sweep_detail.comp.spv"}) {
    const auto code = PatchMatchShaderCode(name);
    // A SPIR-V header is five words long, so a usable module has to be longer. The assertion also
    // leaves the test before the two reads below if the array is too short.
    ASSERT_GT(code.size(), 5u) << name;
    EXPECT_EQ(code[0], 0x07230203u) << name;  // the SPIR-V magic number
    EXPECT_EQ(code[1], 0x00010600u) << name;  // version 1.6
  }
  // Lookup needs the whole name. These cases lack the directory and suffixes, lack only the final
  // .spv, or name a shader that does not exist.
  for (const char* name :
       {"mvs_init_prng", "shaders/mvs_init_prng.comp", "shaders/other.comp.spv"}) {
    EXPECT_EQ(testutil::ThrownMessage([&] { PatchMatchShaderCode(name); }),
              std::string("Failed to find embedded MVS shader: ") + name);
  }
}

// Walks one context through three refused starting states and then a valid one. Each refusal
// leaves it usable, so the test repairs a single condition at a time and calls Run again.
TEST(PatchMatchVulkan, StartingStateRequirementsAndPriorFromSeed) {
  PlaneProblem p = MakePlaneProblem(32, 24, 2, 10);
  BindProblem(&p);
  PatchMatchOptions options = PlaneOptions();
  // Without sweeps the depth and prior buffers still hold the starting maps after Run, which
  // allows the exact comparisons at the end.
  options.num_iterations = 0;
  PatchMatchVulkan ctx(options);
  Prepare(&ctx, &p);
  const size_t n = 32 * 24;
  ctx.prior_from_seed_ = true;
  EXPECT_EQ(testutil::ThrownMessage([&] { ctx.Run(); }),
            "Check failed: !prior_from_seed_ || !init_depth_.empty() ");
  ctx.init_depth_.assign(n, 3.0f);
  ctx.init_normal_.assign(3 * n, 0.0f);
  // A prior taken from the seed and a separately supplied prior exclude each other, so having both
  // set is refused even though the seed depth is now present.
  ctx.prior_init_depth_.assign(n, 1.0f);
  EXPECT_EQ(testutil::ThrownMessage([&] { ctx.Run(); }),
            "Check failed: !prior_from_seed_ || prior_init_depth_.empty() ");
  ctx.prior_init_depth_.clear();
  // One value short, 767 instead of 768. The size has to match the pixel count exactly.
  ctx.init_depth_.resize(n - 1);
  EXPECT_EQ(testutil::ThrownMessage([&] { ctx.Run(); }),
            "Check failed: init_depth_.size() == pixel_count ");
  ctx.init_depth_.assign(n, 3.0f);
  // Sets z of each normal to -1, which points back at a camera looking along +z. The x and y
  // components keep the zeros assigned earlier.
  for (size_t i = 0; i < n; ++i) ctx.init_normal_[3 * i + 2] = -1.0f;
  ctx.Run();
  // Run consumes the starting depth and resets the flag, so a later Run on this context does not
  // silently reuse the seed of an earlier level.
  EXPECT_TRUE(ctx.init_depth_.empty());
  EXPECT_FALSE(ctx.prior_from_seed_);
  EXPECT_EQ(Download<float>(&ctx, PatchMatchVulkan::kPriorDepth, n), std::vector<float>(n, 3.0f));
  EXPECT_EQ(Download<float>(&ctx, PatchMatchVulkan::kDepth, n), std::vector<float>(n, 3.0f));
  const auto prior_normal = Download<float>(&ctx, PatchMatchVulkan::kPriorNormal, 3 * n);
  EXPECT_EQ(prior_normal[2], -1.0f);
  EXPECT_EQ(prior_normal[3 * n - 1], -1.0f);
}

// The index string goes through std::stoi, whose exceptions reach the caller unchanged. Text
// without digits and a number above 2147483647 raise different exception types with the same
// message, hence the explicit type in the second check.
TEST(PatchMatchVulkan, DeviceIndices) {
  PatchMatchOptions options = PlaneOptions();
  options.gpu_index = "abc";
  EXPECT_EQ(testutil::ThrownMessage([&] { PatchMatchVulkan ctx(options); }), "stoi");
  options.gpu_index = "99999999999";
  EXPECT_EQ(testutil::ThrownMessage<std::out_of_range>([&] { PatchMatchVulkan ctx(options); }),
            "stoi");
  // Valid indices end at count - 1, so count + 3 is out of range on any machine: with one device
  // it asks for index 4.
  const int count = static_cast<int>(ListVulkanDevices().size());
  options.gpu_index = std::to_string(count + 3);
  EXPECT_EQ(testutil::ThrownMessage([&] { PatchMatchVulkan ctx(options); }),
            "Failed to create Vulkan device for MVS (gpu_index " + std::to_string(count + 3) + ")");
  // After failed constructors a context still builds on the chosen device.
  options.gpu_index = "0";
  PatchMatchVulkan ctx(options);
  EXPECT_TRUE(ctx.HasDevice());
  // Destroy may be called twice, and ReleaseLevel may follow it when no device is left. Cleanup
  // code can therefore run in whatever state the context is in.
  ctx.Destroy();
  EXPECT_FALSE(ctx.HasDevice());
  ctx.Destroy();
  ctx.ReleaseLevel();
}

// Builds an image with identity pose, focal length 50 and the principal point at the centre. No
// pixel values are written, so it suits tests that depend on sizes and geometry but not on
// content.
Image GreyImage(int width, int height, int channels = 1) {
  const float K[9] = {50, 0, width / 2.0f, 0, 50, height / 2.0f, 0, 0, 1};
  const float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float T[3] = {0, 0, 0};
  Image image("", width, height, K, R, T);
  Bitmap bitmap(width, height, channels == 3);
  image.SetBitmap(bitmap);
  return image;
}

TEST(PatchMatchVulkan, SourceArrayLevelsAndPadding) {
  // The requested count is an upper limit that small images cannot reach: 100 x 60 gets 2 of 4
  // levels and 10 x 10 gets 1 of 3. A request of 0 still yields one level.
  EXPECT_EQ(SourceArrayLevels(5, 600, 450), 5);
  EXPECT_EQ(SourceArrayLevels(4, 100, 60), 2);
  EXPECT_EQ(SourceArrayLevels(0, 100, 60), 1);
  EXPECT_EQ(SourceArrayLevels(3, 10, 10), 1);
  struct Case {
    std::vector<std::pair<int, int>> sizes;
    int requested;
    uint32_t width, height, levels;
  };
  PatchMatchVulkan ctx(PlaneOptions());
  // Width and height are maximised separately, here 600 from one source and 450 from the other,
  // then rounded up so that every level halves evenly. Five levels mean four halvings, so
  // multiples of 16: 600 becomes 608 and 450 becomes 464. Two levels need only even sizes, which
  // 100 x 60 already has.
  for (const Case& c : std::vector<Case>{{{{600, 400}, {500, 450}}, 5, 608, 464, 5},
                                         {{{100, 60}}, 4, 100, 60, 2}}) {
    std::vector<Image> images = {GreyImage(64, 48)};
    for (const auto& [w, h] : c.sizes) images.push_back(GreyImage(w, h));
    PatchMatchProblem problem;
    problem.ref_image_idx = 0;
    problem.images = &images;
    for (size_t s = 1; s < images.size(); ++s)
      problem.src_image_idxs.push_back(static_cast<int>(s));
    problem.num_source_levels = c.requested;
    ctx.problem_ = problem;
    ctx.num_src_images_ = problem.src_image_idxs.size();
    ctx.UploadReferenceImage();
    ctx.UploadSourceImages();
    EXPECT_EQ(ctx.SourceArrayWidth(), c.width);
    EXPECT_EQ(ctx.SourceArrayHeight(), c.height);
    EXPECT_EQ(ctx.SourceArrayLevelCount(), c.levels);
    ctx.ReleaseLevel();
    // The same context serves the next case, so a block left over here would be carried into it.
    EXPECT_EQ(ctx.NumOwnedMemoryBlocks(), 0u);
  }
}

TEST(PatchMatchVulkan, PreconditionsOfThePreparationSteps) {
  PatchMatchVulkan ctx(PlaneOptions());
  std::vector<Image> images = {GreyImage(32, 24, 3), GreyImage(32, 24)};
  PatchMatchProblem problem;
  problem.ref_image_idx = 0;
  problem.images = &images;
  problem.src_image_idxs = {1};
  ctx.problem_ = problem;
  ctx.num_src_images_ = 1;
  // The reference has to be single channel. Three channels give more values than the 32 * 24 = 768
  // that the check expects.
  EXPECT_EQ(testutil::ThrownMessage([&] { ctx.UploadReferenceImage(); }),
            "Check failed: ref_data.size() == static_cast<size_t>(ref_width_) * ref_height_ ");

  // A geometric pass with a source depth map wider than every source.
  PatchMatchOptions geometric = PlaneOptions();
  geometric.geom_consistency = true;
  PatchMatchVulkan geo(geometric);
  // The problem points at the vector, not at copies of the images, so replacing the element is
  // enough to give the geometric context a reference that passes its own check.
  images[0] = GreyImage(32, 24);
  // Depth maps are indexed by image, so entry 0 belongs to the reference and entry 1 to the
  // source. The latter is 40 wide while the only source image is 32 wide, and it would not fit a
  // layer sized from the images.
  std::vector<DepthMap> depth_maps = {DepthMap(32, 24, 0, 0), DepthMap(40, 24, 0, 0)};
  problem.depth_maps = &depth_maps;
  geo.problem_ = problem;
  geo.num_src_images_ = 1;
  geo.UploadReferenceImage();
  EXPECT_EQ(testutil::ThrownMessage([&] { geo.UploadSourceImages(); }),
            "Check failed: dm.GetWidth() <= max_width ");

  // Batches.
  float value = 1;
  // Batches do not nest, and a buffer upload is refused while one is open. That check comes before
  // the null handle is used. The refused calls leave the batch open, so the first EndBatch
  // succeeds and only the second one fails.
  ctx.BeginBatch();
  EXPECT_EQ(testutil::ThrownMessage([&] { ctx.BeginBatch(); }), "Check failed: !in_batch_ ");
  EXPECT_EQ(testutil::ThrownMessage([&] { ctx.UploadBuffer(VK_NULL_HANDLE, &value, 4); }),
            "Check failed: !in_batch_ ");
  ctx.EndBatch();
  EXPECT_EQ(testutil::ThrownMessage([&] { ctx.EndBatch(); }), "Check failed: in_batch_ ");
}

TEST(PatchMatchVulkan, CameraRecordsAgreeWithDirectProjection) {
  PlaneProblem p = MakePlaneProblem(64, 48, 2);
  BindProblem(&p);
  PatchMatchVulkan ctx(PlaneOptions());
  Prepare(&ctx, &p);
  // A record has 43 floats. The offsets used below are rotation at 4, translation at 13, camera
  // centre at 16, the 3 x 4 projection from reference to source at 19 and its inverse at 31.
  const auto uploaded = Download<float>(&ctx, PatchMatchVulkan::kCameras, 2 * 43);
  const Image& ref = p.images[0];
  for (int s = 0; s < 2; ++s) {
    const Image& src = p.images[s + 1];
    const auto record = MakePatchMatchCameraRecord(ref, src);
    // The upload copies the floats unchanged, so the comparison is exact, and source s starts at
    // 43 * s.
    EXPECT_TRUE(std::equal(record.begin(), record.end(), uploaded.begin() + 43 * s));
    // A world point through both cameras: the record maps its reference
    // coordinates to the source pixel (with the half-pixel shift) and back.
    const Eigen::Vector3f world(0.3f, -0.2f, 0.0f);
    const auto to_cam = [](const Image& image, const Eigen::Vector3f& X) {
      const float* R = image.GetR();
      const float* T = image.GetT();
      return Eigen::Vector3f(R[0] * X.x() + R[1] * X.y() + R[2] * X.z() + T[0],
                             R[3] * X.x() + R[4] * X.y() + R[5] * X.z() + T[1],
                             R[6] * X.x() + R[7] * X.y() + R[8] * X.z() + T[2]);
    };
    const Eigen::Vector3f Xr = to_cam(ref, world);
    const Eigen::Vector3f Xs = to_cam(src, world);
    const float* K = src.GetK();
    // The principal point is moved by half a pixel, which puts the centre of the first pixel at
    // coordinate 0 instead of 0.5.
    const float u = K[0] * Xs.x() / Xs.z() + K[2] - 0.5f;
    const float v = K[4] * Xs.y() / Xs.z() + K[5] - 0.5f;
    const float* P = record.data() + 19;
    // The third row gives the depth in the source camera, by which the first two rows have to be
    // divided to obtain pixels.
    const float pw = P[8] * Xr.x() + P[9] * Xr.y() + P[10] * Xr.z() + P[11];
    EXPECT_NEAR((P[0] * Xr.x() + P[1] * Xr.y() + P[2] * Xr.z() + P[3]) / pw, u, 1e-3);
    EXPECT_NEAR((P[4] * Xr.x() + P[5] * Xr.y() + P[6] * Xr.z() + P[7]) / pw, v, 1e-3);
    const float* inv = record.data() + 31;
    // The inverse expects pixel coordinates already multiplied by the source depth, followed by
    // the depth and a 1, so that the fourth column adds the translation.
    const float q[4] = {u * Xs.z(), v * Xs.z(), Xs.z(), 1};
    for (int r = 0; r < 3; ++r) {
      const float back =
          inv[4 * r] * q[0] + inv[4 * r + 1] * q[1] + inv[4 * r + 2] * q[2] + inv[4 * r + 3] * q[3];
      EXPECT_NEAR(back, Xr[r], 1e-3);
    }
    // The centre: X_source = R C + T = 0.
    const float* R = record.data() + 4;
    const float* C = record.data() + 16;
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(R[3 * r] * C[0] + R[3 * r + 1] * C[1] + R[3 * r + 2] * C[2] + record[13 + r], 0,
                  1e-4);
    }
  }
  // The context stores packed intrinsics: index 1 holds the shifted horizontal principal point,
  // which sits at index 2 of the full 3 x 3 matrix. The first inverse entry is the reciprocal of
  // the focal length.
  EXPECT_FLOAT_EQ(ctx.ref_K_[1], ref.GetK()[2] - 0.5f);
  EXPECT_FLOAT_EQ(ctx.ref_inv_K_[0], 1.0f / ref.GetK()[0]);
}

// 40 sources: 40 camera records, but costs, masks and the consistency
// graph cover the first 32.
TEST(PatchMatchVulkan, CostsCoverAtMost32Sources) {
  PlaneProblem p = MakePlaneProblem(16, 12, 40, 10);
  BindProblem(&p);
  PatchMatchOptions options = PlaneOptions();
  options.num_iterations = 1;
  options.filter = true;
  options.filter_min_ncc = -1.0;  // every cost passes
  options.filter_min_triangulation_angle = 0;
  PatchMatchVulkan ctx(options);
  Prepare(&ctx, &p);
  ctx.Run();
  const auto cameras = Download<float>(&ctx, PatchMatchVulkan::kCameras, 40 * 43);
  const auto last = MakePatchMatchCameraRecord(p.images[0], p.images[40]);
  // The last 43 floats belong to source 39, which is image 40 because image 0 is the reference.
  // Cameras are therefore stored beyond the limit on costs.
  EXPECT_TRUE(std::equal(last.begin(), last.end(), cameras.end() - 43));
  const std::vector<int> graph = ctx.GetConsistencyGraph();
  ASSERT_FALSE(graph.empty());
  size_t pos = 0;
  int max_count = 0;
  while (pos < graph.size()) {
    // An entry is x, y, a count and then that many image indices, so the next one starts 3 + count
    // values later. Sources are images 1 to 40, and an index of at most 32 means one of the first
    // 32 sources, as many as a 32-bit mask can hold.
    const int count = graph[pos + 2];
    max_count = std::max(max_count, count);
    for (int j = 0; j < count; ++j) EXPECT_LE(graph[pos + 3 + j], 32);
    pos += 3 + count;
  }
  // Some pixel has to reach the full 32, otherwise a lower cap would pass the check in the loop
  // unnoticed.
  EXPECT_EQ(max_count, 32);
}

TEST(PatchMatchVulkan, OversizedLevelIsRefusedBeforeAllocation) {
  PlaneProblem p = MakePlaneProblem(64, 48, 3);
  BindProblem(&p);
  PatchMatchVulkan ctx(PlaneOptions());
  ctx.problem_ = p.problem;
  ctx.num_src_images_ = 3;
  ctx.UploadReferenceImage();
  ctx.UploadSourceImages();
  ctx.UploadCameras();
  const size_t blocks = ctx.NumOwnedMemoryBlocks();
  // Set after the uploads so that it applies to the workspace alone. Normals take 12 bytes per
  // pixel, which is exactly 36864, while costs take (3 + 1) * 4 = 16 bytes per pixel, or 49152.
  ctx.max_buffer_bytes_ = 12 * 64 * 48;  // the normal buffer fits, the costs do not
  EXPECT_EQ(testutil::ThrownMessage([&] { ctx.AllocateWorkspace(); }),
            "The patch-match source costs buffer needs 49152 bytes, more than the device's "
            "storage-buffer limit of 36864 bytes; lower PatchMatchStereo.max_image_size or use "
            "fewer source images");
  // An unchanged block count shows that the sizes are checked before the first allocation, so the
  // buffers that would have fitted are not left behind.
  EXPECT_EQ(ctx.NumOwnedMemoryBlocks(), blocks);
}

// The starting passes: random states bit for bit, statistics, the random
// hypotheses and the per-source costs within float tolerance.
TEST(PatchMatchVulkanPasses, StartingPassesMatchTheCpuReference) {
  PlaneProblem p = MakePlaneProblem(64, 48, 3);
  BindProblem(&p);
  PatchMatchOptions options = PlaneOptions();
  options.num_iterations = 0;  // no sweep: the buffers hold the starting passes
  const int32_t seed = 11;
  const PatchMatchReferenceLevel gpu = RunLevel(options, &p, seed);

  // The copy carries over images, cameras and intrinsics. The passes below then compute their own
  // outputs from those shared inputs.
  PatchMatchReferenceLevel cpu = gpu;
  cpu.AllocateBuffers();
  // The level seed is multiplied in unsigned arithmetic, where wrapping is well defined: 11 *
  // 668265261 becomes 3055950575 modulo 2^32. The states have to be initialised before the normals
  // pass draws from them.
  ReferenceInitPrng(&cpu, static_cast<uint32_t>(seed) * 668265261u + 0u);
  ReferenceStatistics(&cpu, options);
  EXPECT_EQ(cpu.intensity, gpu.intensity);
  EXPECT_GT(FractionClose(cpu.ref_mean, gpu.ref_mean, 1e-5f), 0.999);
  EXPECT_GT(FractionClose(cpu.ref_mean_sq, gpu.ref_mean_sq, 1e-5f), 0.999);
  ReferenceInitNormals(&cpu, options);
  // Compared after the hypotheses are drawn, so a different number of draws on either side would
  // show here as well as a different seed.
  EXPECT_EQ(cpu.states, gpu.states);
  EXPECT_GT(FractionClose(cpu.depth, gpu.depth, 1e-5f), 0.999);
  EXPECT_GT(FractionClose(cpu.normal, gpu.normal, 1e-5f), 0.999);

  // Costs of the GPU's hypotheses.
  PatchMatchReferenceLevel costs = gpu;
  ReferenceComputeCost(&costs, options);
  EXPECT_GT(FractionClose(costs.costs, gpu.costs, 2e-3f), 0.98);
  EXPECT_GT(FractionClose(costs.costs, gpu.costs, 3e-2f), 0.999);
}

// One sweep of each colour chooses the same hypotheses as the reference,
// apart from pixels where two candidates' costs are within float noise.
TEST(PatchMatchVulkanPasses, SweepsMatchTheCpuReference) {
  for (const bool detail : {false, true}) {
    SCOPED_TRACE(detail ? "detail sweep" : "checkerboard sweep");
    PlaneProblem p = MakePlaneProblem(64, 48, 2);
    BindProblem(&p);
    PatchMatchOptions options = PlaneOptions();
    options.use_detail_restore = detail;
    options.num_iterations = 0;
    // With no iterations this is the state from which the one-iteration run below also starts,
    // since both use the default seed.
    PatchMatchReferenceLevel cpu = RunLevel(options, &p);
    options.num_iterations = 1;
    const PatchMatchReferenceLevel gpu = RunLevel(options, &p);
    // One iteration is two half sweeps, and their order has to match the GPU's: the second colour
    // works on neighbours that the first has already updated.
    ReferenceSweep(&cpu, options, 0, true);
    ReferenceSweep(&cpu, options, 0, false);
    EXPECT_GT(FractionClose(cpu.depth, gpu.depth, 1e-3f), 0.99);
    EXPECT_GT(FractionClose(cpu.normal, gpu.normal, 1e-3f), 0.99);
    EXPECT_GT(FractionClose(cpu.best_cost, gpu.best_cost, 1e-2f), 0.99);
    size_t same_masks = 0;
    for (size_t i = 0; i < cpu.selected_mask.size(); ++i) {
      same_masks += cpu.selected_mask[i] == gpu.selected_mask[i];
    }
    // Integer arithmetic gives 3072 * 99 / 100 = 3041, so at most 30 of the 3072 pixels may select
    // different sources.
    EXPECT_GT(same_masks, cpu.selected_mask.size() * 99 / 100);
  }
}

// A geometric pass starts from the reference's maps and adds the
// forward-backward reprojection term against the sources' depth maps.
TEST(PatchMatchVulkanPasses, GeometricSweepsMatchTheCpuReference) {
  PlaneProblem p = MakePlaneProblem(48, 36, 2);
  // Perturb the reference's starting depths so that the sweep has work.
  for (float& d : p.depth_maps[0].GetData()) d *= 1.03f;
  BindProblem(&p);
  PatchMatchOptions options = PlaneOptions();
  options.geom_consistency = true;
  // The geometric pass has its own iteration count, so num_iterations has no influence on these
  // two runs.
  options.num_iterations_geom = 0;
  PatchMatchReferenceLevel cpu = RunLevel(options, &p);
  // Exact equality shows that the supplied maps are used as they are, with no random
  // initialisation in their place.
  EXPECT_EQ(cpu.depth, p.depth_maps[0].GetData());
  EXPECT_EQ(cpu.normal, p.normal_maps[0].GetData());
  options.num_iterations_geom = 1;
  const PatchMatchReferenceLevel gpu = RunLevel(options, &p);
  ReferenceSweep(&cpu, options, 0, true);
  ReferenceSweep(&cpu, options, 0, false);
  EXPECT_GT(FractionClose(cpu.depth, gpu.depth, 1e-3f), 0.99);
  EXPECT_GT(FractionClose(cpu.best_cost, gpu.best_cost, 1e-2f), 0.99);
}

TEST(PatchMatchVulkanPasses, SubpixelAndFilterMatchTheCpuReference) {
  PlaneProblem p = MakePlaneProblem(64, 48, 3);
  BindProblem(&p);
  PatchMatchOptions options = PlaneOptions();
  options.num_iterations = 3;
  // The common starting point for both comparisons below. The refinement and filter runs repeat
  // these three iterations with the same seed and then add their own pass.
  PatchMatchReferenceLevel swept = RunLevel(options, &p);

  PatchMatchOptions subpixel = options;
  subpixel.subpixel_refine_photometric = true;
  const PatchMatchReferenceLevel gpu_subpixel = RunLevel(subpixel, &p);
  PatchMatchReferenceLevel cpu_subpixel = swept;
  ReferenceSubpixel(&cpu_subpixel, subpixel);
  EXPECT_GT(FractionClose(cpu_subpixel.depth, gpu_subpixel.depth, 1e-3f), 0.97);
  EXPECT_GT(FractionClose(cpu_subpixel.normal, gpu_subpixel.normal, 1e-3f), 0.97);
  EXPECT_EQ(cpu_subpixel.states, gpu_subpixel.states);  // read, not stored

  PatchMatchOptions filtered = options;
  filtered.filter = true;
  filtered.filter_min_num_consistent = 2;
  filtered.filter_min_ncc = 0.5;
  // The context is kept here instead of going through RunLevel, because the consistency graph is
  // read from it after the run. Seed 3 matches the default used for the swept level.
  PatchMatchVulkan ctx(filtered);
  Prepare(&ctx, &p);
  ctx.level_seed_ = 3;
  ctx.Run();
  const PatchMatchReferenceLevel gpu_filtered = DownloadLevel(&ctx, p);
  PatchMatchReferenceLevel cpu_filtered = swept;
  ReferenceFilter(&cpu_filtered, filtered);
  size_t same = 0, kept = 0;
  for (size_t i = 0; i < cpu_filtered.consistency_mask.size(); ++i) {
    same += cpu_filtered.consistency_mask[i] == gpu_filtered.consistency_mask[i];
    // Rejected pixels have their depth set to zero. The two bounds on this count make sure that
    // the filter removed some pixels and kept others, since agreement would mean little otherwise.
    kept += gpu_filtered.depth[i] > 0;
  }
  EXPECT_GT(same, cpu_filtered.consistency_mask.size() * 99 / 100);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, cpu_filtered.depth.size());
  EXPECT_GT(FractionClose(cpu_filtered.depth, gpu_filtered.depth, 1e-6f), 0.99);

  // The consistency graph: the set bits of each pixel's mask as image
  // indices, row by row.
  std::vector<int> expected;
  for (uint32_t y = 0; y < gpu_filtered.height; ++y) {
    for (uint32_t x = 0; x < gpu_filtered.width; ++x) {
      const uint32_t mask = gpu_filtered.consistency_mask[y * gpu_filtered.width + x];
      // Pixels without a consistent source get no entry at all. For sources 1, 2 and 3, a mask of
      // 5 at (x, y) yields x, y, 2, 1, 3.
      if (mask == 0) continue;
      expected.insert(expected.end(),
                      {static_cast<int>(x), static_cast<int>(y), __builtin_popcount(mask)});
      for (int s = 0; s < 3; ++s) {
        if (mask & (1u << s)) expected.push_back(p.problem.src_image_idxs[s]);
      }
    }
  }
  EXPECT_EQ(ctx.GetConsistencyGraph(), expected);

  // A filter nothing passes leaves no depth and an empty graph.
  PatchMatchOptions strict = filtered;
  // Four consistent sources out of three cannot be reached, so every pixel is rejected whatever
  // the seed, and none has to be set.
  strict.filter_min_num_consistent = 4;
  PatchMatchVulkan strict_ctx(strict);
  Prepare(&strict_ctx, &p);
  strict_ctx.Run();
  EXPECT_TRUE(strict_ctx.GetConsistencyGraph().empty());
  const DepthMap depth = strict_ctx.GetDepthMap();
  EXPECT_TRUE(
      std::all_of(depth.GetData().begin(), depth.GetData().end(), [](float d) { return d == 0; }));
  // The reported range stays fixed even though all depths are now zero, so it is not computed from
  // the values in the map.
  EXPECT_EQ(depth.GetDepthMin(), 2.0f);
  EXPECT_EQ(depth.GetDepthMax(), 4.5f);
}

TEST(PatchMatchVulkanPasses, UpsampleReseedMatchesTheCpuReference) {
  PlaneProblem p = MakePlaneProblem(64, 48, 2);
  BindProblem(&p);
  PatchMatchOptions options = PlaneOptions();
  options.num_iterations = 0;
  options.use_upsample_reseed = true;
  options.upsample_reseed_bad = 100;  // only the pixels picked by their coarse cost
  const size_t n = 64 * 48;
  std::vector<float> init_depth = p.true_depth;
  std::vector<float> init_normal(3 * n);
  // Cost 2 marks a weak pixel that is left alone and -1 one that is reseeded. The block spans 32 x
  // 24 = 768 pixels, well above the 100 changes required at the end.
  std::vector<float> coarse(n, 2.0f);
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) init_normal[3 * i + c] = p.true_normal[c];
    const size_t x = i % 64, y = i / 64;
    // A block of neighbouring pixels, reseeded unless weak: each must draw
    // near its neighbours' depths from before the pass, not their new ones.
    if (x >= 8 && x < 40 && y >= 8 && y < 32) coarse[i] = -1.0f;
  }
  PatchMatchVulkan ctx(options);
  Prepare(&ctx, &p);
  ctx.level_seed_ = 5;
  ctx.init_depth_ = init_depth;
  ctx.init_normal_ = init_normal;
  // SetCoarseCost empties the vector it is given, so it gets a copy and the original remains for
  // the CPU side.
  std::vector<float> coarse_arg = coarse;
  ctx.SetCoarseCost(coarse_arg);
  EXPECT_TRUE(coarse_arg.empty());
  ctx.Run();
  EXPECT_TRUE(ctx.init_depth_.empty());
  EXPECT_TRUE(ctx.coarse_cost_.empty());
  const PatchMatchReferenceLevel gpu = DownloadLevel(&ctx, p);

  PatchMatchReferenceLevel cpu = gpu;
  cpu.AllocateBuffers();
  ReferenceInitPrng(&cpu, 5u * 668265261u);
  // The statistics come from the GPU so that rounding in that pass cannot change the outcome of
  // the reseeding. Depth, normal and cost are set to the same inputs that the GPU run received.
  cpu.ref_mean = gpu.ref_mean;
  cpu.ref_mean_sq = gpu.ref_mean_sq;
  cpu.depth = init_depth;
  cpu.normal = init_normal;
  // The CPU pass reads the coarse costs from best_cost, so they have to be in place before the
  // call.
  cpu.best_cost = coarse;
  ReferenceUpsampleReseed(&cpu, options);
  size_t reseeded = 0;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(cpu.depth[i], gpu.depth[i], 1e-4f) << i;
    // Pixels that are not reseeded keep their input bit for bit, so an exact comparison counts
    // only the ones that changed.
    reseeded += cpu.depth[i] != init_depth[i];
  }
  EXPECT_GT(reseeded, 100u);
  EXPECT_GT(FractionClose(cpu.normal, gpu.normal, 1e-5f), 0.999);
}

// Uniform draws stay below 1 for every generator output.
TEST(PatchMatchReference, UniformDrawsStayBelowOne) {
  struct Case {
    uint32_t bits;
    float expected;
  };
  // The low 8 bits are dropped and the upper 24 scaled by 2^-24, so 0xFF gives 0 and 0x80000000
  // gives 2^23 / 2^24 = 0.5. A float holds 24 significant bits, which makes the largest result
  // exactly 1 - 2^-24. Converting all 32 bits would round 0xFFFFFFFF up to 2^32 and return 1.
  for (const Case& c : std::vector<Case>{{0u, 0.0f},
                                         {0xFFu, 0.0f},
                                         {0x80000000u, 0.5f},
                                         {0xFFFFFF00u, 1.0f - 0x1p-24f},
                                         {0xFFFFFFFFu, 1.0f - 0x1p-24f}}) {
    EXPECT_EQ(UniformFromBits(c.bits), c.expected) << std::hex << c.bits;
  }
}

// One source is drawn by all 32 draws; without sources the mean photometric
// cost is 2 and no source is consistent.
TEST(PatchMatchVulkanPasses, OneSourceAndNoSource) {
  for (const int num_sources : {1, 0}) {
    SCOPED_TRACE(num_sources);
    PlaneProblem p = MakePlaneProblem(32, 24, num_sources, 10);
    BindProblem(&p);
    PatchMatchOptions options = PlaneOptions();
    options.num_iterations = 1;
    const PatchMatchReferenceLevel gpu = RunLevel(options, &p);
    for (size_t i = 0; i < gpu.selected_mask.size(); ++i) {
      // Source s is bit s of the mask, so repeated draws of the only source set the same bit and
      // leave the value at 1.
      EXPECT_EQ(gpu.selected_mask[i], num_sources == 1 ? 1u : 0u);
      if (num_sources == 0) {
        EXPECT_EQ(gpu.mean_photo_cost[i], 2.0f);
        EXPECT_EQ(gpu.consistent_count[i], 0u);
      }
    }
  }
}

// The median over pixels with a true depth of |d - d_true| / d_true and
// of the angle to the true normal in degrees.
std::pair<double, double> MedianErrors(const PlaneProblem& p, const std::vector<float>& depth,
                                       const std::vector<float>& normal, int border) {
  // The loops assume a 64 x 48 level and skip a margin of the given width on each side. At least
  // one pixel inside it needs a true depth, because the median reads an element without testing
  // for an empty list.
  std::vector<double> depth_errors, angles;
  for (int y = border; y < 48 - border; ++y) {
    for (int x = border; x < 64 - border; ++x) {
      const size_t i = static_cast<size_t>(y) * 64 + x;
      if (p.true_depth[i] <= 0) continue;
      depth_errors.push_back(std::abs(depth[i] - p.true_depth[i]) / p.true_depth[i]);
      const Eigen::Vector3f n(normal[3 * i], normal[3 * i + 1], normal[3 * i + 2]);
      // Rounding can push the dot product of two unit vectors slightly past 1, where acos returns
      // NaN, so it is clamped first.
      angles.push_back(std::acos(std::clamp(n.normalized().dot(p.true_normal), -1.0f, 1.0f)) *
                       180.0 / M_PI);
    }
  }
  const auto median = [](std::vector<double> v) {
    // Only the middle element has to be in its sorted position. For an even count this is the
    // upper of the two middle values, so four errors yield the third smallest.
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return {median(depth_errors), median(angles)};
}

TEST(PatchMatchVulkanPasses, OneLevelConvergesToThePlane) {
  PlaneProblem p = MakePlaneProblem(64, 48, 3);
  BindProblem(&p);
  PatchMatchOptions options = PlaneOptions();
  options.num_iterations = 5;
  PatchMatchVulkan ctx(options);
  Prepare(&ctx, &p);
  ctx.level_seed_ = 1;
  ctx.Run();
  const DepthMap depth = ctx.GetDepthMap();
  const NormalMap normal = ctx.GetNormalMap();
  const auto [depth_error, angle] = MedianErrors(p, depth.GetData(), normal.GetData(), 4);
  EXPECT_LT(depth_error, 0.01);
  // Per-pixel normals scatter by a few degrees around an unbiased mean.
  EXPECT_LT(angle, 6.0);
  // Adding the normals and normalising the sum gives their mean direction, in which random scatter
  // cancels but a common tilt remains. That is why the limit here can be 1 degree while the
  // per-pixel median is allowed 6.
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (int y = 4; y < 44; ++y) {
    for (int x = 4; x < 60; ++x) {
      const size_t i = static_cast<size_t>(y) * 64 + x;
      mean += Eigen::Vector3f(normal.GetData()[3 * i], normal.GetData()[3 * i + 1],
                              normal.GetData()[3 * i + 2]);
    }
  }
  EXPECT_GT(mean.normalized().dot(p.true_normal), std::cos(1.0f * static_cast<float>(M_PI) / 180));
  const std::vector<float> cost = ctx.GetCostMap();
  EXPECT_EQ(cost.size(), 64u * 48u);
}

TEST(PatchMatchVulkanPasses, DelaunayInitFillsTrianglesWithThePlaneDepth) {
  PlaneProblem p = MakePlaneProblem(64, 48, 2, 40);
  BindProblem(&p);
  PatchMatchOptions options = PlaneOptions();
  options.num_iterations = 0;
  options.delaunay_init = true;
  const PatchMatchReferenceLevel gpu = RunLevel(options, &p);
  size_t seeded = 0;
  for (size_t i = 0; i < gpu.prior_depth.size(); ++i) {
    // A prior depth of zero marks a pixel that no accepted triangle covers, so there is nothing to
    // compare.
    if (gpu.prior_depth[i] <= 0) continue;
    ++seeded;
    // The tolerance is relative, 0.2 percent of the true depth, which is 0.006 at depth 3.
    EXPECT_NEAR(gpu.prior_depth[i], p.true_depth[i], 2e-3f * p.true_depth[i]) << i;
    // No sweep has run, so the working depth is still the exact value written from the prior.
    EXPECT_EQ(gpu.depth[i], gpu.prior_depth[i]);
    const Eigen::Vector3f n(gpu.prior_normal[3 * i], gpu.prior_normal[3 * i + 1],
                            gpu.prior_normal[3 * i + 2]);
    EXPECT_GT(n.dot(p.true_normal), 0.999f);
  }
  EXPECT_GT(seeded, gpu.prior_depth.size() / 2);
}

// Seeds placed in the reference camera's frame (identity pose): each case
// lists (u, v, depth) and the pixels expected to be seeded.
TEST(PatchMatchVulkanPasses, DelaunayInitRejectionsAndLogLines) {
  struct Case {
    const char* label;
    std::vector<std::array<float, 3>> seeds;
    double max_ratio;
    bool expect_seeded;
    std::string log;
  };
  // The ratio compares the largest and smallest depth of a triangle: 1.4 / 1.0 passes a limit of
  // 2, 2.5 / 1.0 does not, and a limit of 0 turns the test off. An empty log string means that the
  // log is not checked.
  const std::vector<Case> cases = {
      {"three seeds", {{2, 2, 1.0f}, {30, 3, 1.2f}, {10, 20, 1.4f}}, 2.0, true, ""},
      {"depth ratio", {{2, 2, 1.0f}, {30, 3, 1.5f}, {10, 20, 2.5f}}, 2.0, false, ""},
      {"no ratio test", {{2, 2, 1.0f}, {30, 3, 1.5f}, {10, 20, 2.5f}}, 0.0, true, ""},
      // Doubled area 1.5 < 2 * 1.0.
      {"sliver", {{2, 2, 1.0f}, {5, 2, 1.0f}, {2, 2.5f, 1.0f}}, 2.0, false, ""},
      {"two seeds",
       {{2, 2, 1.0f}, {30, 3, 1.2f}},
       2.0,
       false,
       "[MVS] Too few visible sparse points (2), skipping Delaunay init."},
      // Behind the camera or right of the image are no seeds.
      {"outside",
       {{2, 2, 1.0f}, {30, 3, 1.2f}, {10, 20, -1.0f}, {40, 5, 1.0f}},
       2.0,
       false,
       "[MVS] Too few visible sparse points (2), skipping Delaunay init."},
      {"no points", {}, 2.0, false, "[MVS] No sparse model available, skipping Delaunay init."},
  };
  std::vector<Image> images = {GreyImage(32, 24), GreyImage(32, 24)};
  PatchMatchOptions options = PlaneOptions();
  // The range covers all the positive seed depths, 1.0 to 2.5, so no case is decided by the depth
  // limits.
  options.depth_min = 0.5;
  options.depth_max = 3;
  PatchMatchVulkan ctx(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Model model;
    const float* K = images[0].GetK();
    for (const auto& [u, v, z] : c.seeds) {
      Model::Point point;
      // Inverts the projection, which equals the world position because the pose is the identity:
      // u = 30 at depth 1.2 gives x = (30 - 16) * 1.2 / 50 = 0.336. With a negative depth x and y
      // change sign too, so the point still projects to its listed pixel and only its depth shows
      // that it is behind the camera.
      point.x = (u - K[2]) * z / K[0];
      point.y = (v - K[5]) * z / K[4];
      point.z = z;
      point.track = {1, 0};
      model.points.push_back(point);
    }
    options.delaunay_max_depth_ratio = c.max_ratio;
    // The ratio is not part of the pipeline configuration, so one context can serve all cases. The
    // previous case's buffers are released before new ones are uploaded.
    ctx.Bind(options);
    ctx.ReleaseLevel();
    ctx.problem_.ref_image_idx = 0;
    ctx.problem_.src_image_idxs = {1};
    ctx.problem_.images = &images;
    // The model lives for one iteration of the loop, so the pointer has to be set again before
    // each DelaunayInit.
    ctx.problem_.model = &model;
    ctx.num_src_images_ = 1;
    ctx.UploadReferenceImage();
    ctx.UploadSourceImages();
    ctx.UploadCameras();
    ctx.AllocateWorkspace();
    // Capturing starts after the uploads, directly before the call, so the messages checked below
    // come from DelaunayInit itself.
    testutil::LogCapture log;
    ctx.DelaunayInit();
    const auto prior = Download<float>(&ctx, PatchMatchVulkan::kPriorDepth, 32 * 24);
    const size_t seeded = std::count_if(prior.begin(), prior.end(), [](float d) { return d > 0; });
    EXPECT_EQ(seeded > 0, c.expect_seeded);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(google::GLOG_INFO, c.log));
    }
  }
}

}  // namespace
}  // namespace sfmkit::mvs
