// The GPU side of dense patch-match stereo on Vulkan: one context owns one
// logical device with one general-purpose queue, the nine embedded compute
// shaders, their pipelines and descriptor sets, and the GPU memory of the
// pyramid level that is being solved.
//
// Use: construct with the options (the device is `gpu_index`, "-1" chooses
// by score); per level set `problem_` and `num_src_images_`, call
// UploadReferenceImage, UploadSourceImages, UploadCameras and
// AllocateWorkspace, set the starting state (`init_depth_`, ...,
// `level_seed_`, SetCoarseCost), call Run, read the results back and call
// ReleaseLevel. Options may be rebound (Bind) only while the pipeline
// configuration stays the same (SamePipelineConfig); otherwise a new
// context is built.
//
// Every GPU operation has finished when the call that started it returns.
// Vulkan failures (allocation, binding, mapping, submission, waits,
// pipeline and layout creation) raise an invalid-argument error naming the
// call and its result; a buffer larger than the device's storage-buffer
// range is refused before allocation with a message naming the buffer,
// both sizes and the PatchMatchStereo.max_image_size option. A failed
// constructor leaves nothing allocated. One thread uses a context at a time.
//
// Pixel-indexed buffers are row-major (pixel (x, y) is element
// y * width + x); normals take three floats per pixel. Depth 0 means no
// depth, a zero normal no normal. Costs, masks and counts cover the first
// min(sources, 32) sources.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <volk.h>

#include "sfmkit/gpu/buffer.h"
#include "sfmkit/gpu/command_batch.h"
#include "sfmkit/gpu/compute_pipeline.h"
#include "sfmkit/gpu/context.h"
#include "sfmkit/gpu/descriptor_layout.h"
#include "sfmkit/gpu/descriptor_set.h"
#include "sfmkit/gpu/image.h"
#include "sfmkit/gpu/sampler.h"
#include "sfmkit/mvs/mat.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/mvs/patch_match_options.h"

namespace sfmkit::mvs {

// One pyramid level of one problem as the GPU context sees it.
struct PatchMatchProblem {
  int ref_image_idx = -1;
  std::vector<int> src_image_idxs;
  std::vector<Image>* images = nullptr;
  std::vector<DepthMap>* depth_maps = nullptr;
  std::vector<NormalMap>* normal_maps = nullptr;
  const Model* model = nullptr;
  int num_source_levels = 1;
  bool scale_aware = false;
};

using gpu::kMaxPushConstantBytes;
constexpr int kPatchMatchCameraFloats = 43;

// The camera record of a source relative to the reference camera:
// 0-3 fx, cx - 0.5, fy, cy - 0.5; 4-12 R (row-major); 13-15 T, where
// X_source = R X_reference + T; 16-18 the source centre in the reference
// frame; 19-30 P = K' [R | T] with the shifted intrinsics; 31-42 the top
// three rows of the inverse of [P; 0 0 0 1].
std::array<float, kPatchMatchCameraFloats> MakePatchMatchCameraRecord(const Image& ref,
                                                                      const Image& src);

// Byte offsets of the mip levels of a width x height x layers image packed
// level after level, each level rounded up to 4 bytes; the last entry is the
// total.
std::vector<uint64_t> ImageLevelOffsets(uint32_t width, uint32_t height, uint32_t layers,
                                        uint32_t texel_bytes, uint32_t mip_levels);

// Packs grey images into the source array's levels at `offsets` (zeroing
// everything first): level 0 of layer s is image s, zero-padded to
// padded_width x padded_height; each further level halves the previous
// unpadded image (HalveGreyImage) and pads it to the level's size.
void PackSourcePyramid(const std::vector<const uint8_t*>& images,
                       const std::vector<std::pair<uint32_t, uint32_t>>& sizes,
                       uint32_t padded_width, uint32_t padded_height, uint32_t levels,
                       const std::vector<uint64_t>& offsets, uint8_t* out);

// The SPIR-V of a stereo shader by its lookup name
// ("shaders/mvs_init_prng.comp.spv", ...); an unknown name fails with
// "Failed to find embedded MVS shader: <name>".
std::span<const uint32_t> PatchMatchShaderCode(const std::string& name);

// The source array's level count for sources of at most max_w x max_h
// (the smallest level keeps 16 pixels on its shorter side, at least 1).
int SourceArrayLevels(int num_source_levels, uint32_t max_w, uint32_t max_h);

class PatchMatchVulkan {
 public:
  explicit PatchMatchVulkan(const PatchMatchOptions& options);
  ~PatchMatchVulkan();
  PatchMatchVulkan(const PatchMatchVulkan&) = delete;
  PatchMatchVulkan& operator=(const PatchMatchVulkan&) = delete;

  // Equal gpu_index, window_radius, window_step, geom_consistency and
  // use_detail_restore.
  static bool SamePipelineConfig(const PatchMatchOptions& a, const PatchMatchOptions& b);
  void Bind(const PatchMatchOptions& options);
  const PatchMatchOptions& Options() const { return options_; }

  void UploadReferenceImage();
  void UploadSourceImages();
  void UploadCameras();
  void AllocateWorkspace();
  // Takes the vector over (the argument is left empty).
  void SetCoarseCost(std::vector<float>& coarse_cost);

  // One level: random states, statistics, starting state, optional reseed,
  // per-source costs, sweeps, optional subpixel refinement and filter.
  void Run();

  DepthMap GetDepthMap();
  NormalMap GetNormalMap();
  std::vector<float> GetCostMap();
  // Records "x, y, count, image indices..." of every pixel with consistent
  // sources, row by row.
  std::vector<int> GetConsistencyGraph();

  void ReleaseLevel();
  void Destroy();

  // Level buffers, in the order of the buffer table.
  enum BufferId {
    kRandomStates = 0,
    kDepth,
    kNormal,
    kSourceCosts,
    kSelectedMask,
    kConsistencyMask,
    kRefIntensity,
    kRefMean,
    kRefMeanSq,
    kCameras,
    kPriorDepth,
    kPriorNormal,
    kBestCost,
    kMeanPhotometricCost,
    kConsistentCount,
    kNumBuffers
  };
  VkBuffer Buffer(BufferId id) const { return buffers_[id].handle(); }

  void BeginBatch();
  void EndBatch();
  void BeginCommands();
  void EndCommands();
  void UploadBuffer(VkBuffer dst, const void* data, size_t bytes);
  void UploadBufferAndCopy(VkBuffer dst, VkBuffer second, const void* data, size_t bytes);
  void DownloadBuffer(VkBuffer src, void* data, size_t bytes);

  // Seeds depth and normal (and the prior) from the sparse points seen by
  // the reference image.
  void DelaunayInit();

  // Facts of the built context (for tests and diagnostics).
  bool HasPipeline(const std::string& name) const;
  // Distinct shaders of the built pipelines.
  size_t NumShaderModules() const;
  uint32_t SourceArrayWidth() const { return src_array_width_; }
  uint32_t SourceArrayHeight() const { return src_array_height_; }
  uint32_t SourceArrayLevelCount() const { return src_array_levels_; }
  // Level buffers and images alive (the staging buffer aside).
  size_t NumOwnedMemoryBlocks() const;
  bool HasDevice() const { return context_ != nullptr; }
  const VkPhysicalDeviceProperties& DeviceProperties() const;

  // The largest buffer the level may allocate; the device's
  // maxStorageBufferRange unless lowered.
  uint64_t max_buffer_bytes_ = 0;

  PatchMatchOptions options_;
  PatchMatchProblem problem_;
  uint64_t ref_width_ = 0;
  uint64_t ref_height_ = 0;
  float ref_K_[4] = {0, 0, 0, 0};
  float ref_inv_K_[4] = {0, 0, 0, 0};
  uint64_t num_src_images_ = 0;
  std::vector<float> init_depth_;
  std::vector<float> init_normal_;
  std::vector<float> prior_init_depth_;
  std::vector<float> prior_init_normal_;
  bool prior_from_seed_ = false;
  std::vector<float> coarse_cost_;
  int32_t level_seed_ = 0;

 private:
  enum PipelineId {
    kPipeInitPrng = 0,
    kPipeStatistics,
    kPipeInitNormals,
    kPipeCost,
    kPipeSweepFirst,
    kPipeSweepSecond,
    kPipeDetailFirst,
    kPipeDetailSecond,
    kPipeFilter,
    kPipeSubpixel,
    kPipeReseed,
    kNumPipelines
  };
  enum SetId { kSetRandom = 0, kSetStatistics, kSetNormal, kSetCost, kSetSweep, kNumSets };
  struct LevelImage {
    gpu::Image image;
    gpu::Sampler sampler;
  };

  void CreateDevice();
  void CreateDescriptorSets();
  void CreatePipelines();
  void CreatePipeline(PipelineId id, const std::string& shader, SetId set,
                      uint32_t push_const_size, const std::vector<uint32_t>& specialisation);
  void CreateLevelBuffer(BufferId id, uint64_t bytes, VkBufferUsageFlags usage);
  // The level buffer of this handle; a null or unknown handle is a fault.
  const gpu::Buffer& LevelBuffer(VkBuffer handle) const;
  void EnsureStagingBuffer(size_t bytes);
  // A device-local sampled image with its sampler (clamped to transparent
  // black; linear and across the levels when `linear`).
  void CreateLevelImage(LevelImage* image, uint32_t width, uint32_t height, uint32_t layers,
                        VkFormat format, uint32_t mip_levels, bool array, bool linear);
  // Fills a staging buffer laid out by ImageLevelOffsets and copies it into
  // every level of the image, which ends readable by the compute passes.
  template <typename Fill>
  void UploadImage(const LevelImage& image, Fill&& fill);
  void CheckBufferSize(BufferId id, uint64_t bytes) const;
  // Inside a batch only.
  void FillBuffer(BufferId id, uint64_t bytes, float value);
  void FillBufferWord(BufferId id, uint64_t bytes, uint32_t word);
  void Dispatch(PipelineId id, const void* push, uint32_t push_size, uint32_t groups_x,
                uint32_t groups_y);
  void WriteSet(SetId set, const std::vector<BufferId>& buffers,
                const std::vector<const LevelImage*>& images);
  void RecordReferenceStatistics();
  void RecordComputeCost();
  void WriteSweepDescriptors();
  void RunSweeps();
  uint64_t PixelCount() const { return ref_width_ * ref_height_; }
  uint32_t NumCostSources() const;

  std::unique_ptr<gpu::Context> context_;
  gpu::CommandBatch batch_;
  gpu::DescriptorLayout set_layouts_[kNumSets];
  gpu::DescriptorSet sets_[kNumSets];
  gpu::ComputePipeline pipelines_[kNumPipelines];
  SetId pipeline_sets_[kNumPipelines] = {};
  gpu::Buffer buffers_[kNumBuffers];
  gpu::Buffer staging_;
  bool in_batch_ = false;
  LevelImage ref_image_;
  LevelImage src_array_;
  LevelImage src_depth_array_;
  uint32_t src_array_width_ = 0;
  uint32_t src_array_height_ = 0;
  uint32_t src_array_levels_ = 0;
};

}  // namespace sfmkit::mvs
