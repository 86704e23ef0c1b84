/*
 * Runs patch-match stereo for one reference image on a Vulkan compute device. The constructor
 * opens the device and builds descriptor sets and pipelines, which outlive a level; the upload
 * methods and AllocateWorkspace then create the images and buffers of one level. Run picks the
 * starting depth and normal maps, scores them and hands over to RunSweeps, after which the getters
 * copy results back. Uploads must happen outside a batch because they share one staging buffer,
 * while passes may be recorded together between BeginBatch and EndBatch. Recreated buffers or
 * images must be written into their descriptor set again before a dispatch uses them.
 */
#include "sfmkit/mvs/patch_match_vulkan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include <Eigen/Dense>

#include <glog/logging.h>

#include "sfmkit/gpu/context.h"
#include "sfmkit/mvs/delaunay.h"
#include "sfmkit/mvs/gpu_shaders.h"
#include "sfmkit/mvs/scale_aware_sampling.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit::mvs {
namespace {

constexpr float kDegToRad = 0.0174532925199432f;

// Indexed by BufferId in CheckBufferSize, so the order here must follow that enum.
constexpr const char* kBufferNames[] = {
    "random states",
    "depth",
    "normal",
    "source costs",
    "selected-view mask",
    "consistency mask",
    "reference intensity",
    "reference mean",
    "reference mean of squares",
    "cameras",
    "prior depth",
    "prior normal",
    "best cost",
    "mean photometric cost",
    "consistent count",
};

// Indexed by PipelineId in HasPipeline, so the order must follow that enum. Callers look pipelines
// up by these exact strings.
constexpr const char* kPipelineNames[] = {
    "random initialisation",
    "reference statistics",
    "normal initialisation",
    "per-source cost",
    "sweep, first colour",
    "sweep, second colour",
    "detail sweep, first colour",
    "detail sweep, second colour",
    "filter",
    "subpixel refinement",
    "upsample-reseed",
};

// The push structs are copied byte for byte into push constants, so the order and type of their
// fields must match what the shaders declare. In the ones that carry them, k holds fx, cx, fy, cy
// and inv_k holds 1/fx, -cx/fx, 1/fy, -cy/fy, as UploadCameras computes them.
struct PrngPush {
  uint32_t width, height, seed;
};
struct StatisticsPush {
  uint32_t width, height;
  int32_t window_radius, window_step;
  float sigma_spatial, sigma_color;
};
struct NormalPush {
  uint32_t width, height;
  float inv_k[4];
  float depth_min, depth_max;
};
struct CostPush {
  uint32_t width, height, num_sources;
  float sigma_spatial, sigma_color;
  float inv_k[4];
  float k[4];
};
struct ReseedPush {
  uint32_t width, height, num_sources;
  float sigma_spatial, sigma_color, tau, bad, depth_min, depth_max;
  float inv_k[4];
};
// Shared by the plain and the detail sweep pipelines. Within a run, perturbation and iteration are
// the fields that change from one iteration to the next.
struct SweepPush {
  uint32_t width, height, num_sources;
  float perturbation, depth_min, depth_max, sigma_spatial, sigma_color, ncc_sigma,
      min_triangulation_angle, incident_angle_sigma, geom_consistency_regularizer,
      geom_consistency_max_cost, filter_min_ncc, filter_min_triangulation_angle;
  int32_t filter_min_num_consistent;
  float filter_geom_consistency_max_cost;
  float inv_k[4];
  float k[4];
  int32_t iteration, scale_weighting;
};
struct SubpixelPush {
  uint32_t width, height, num_sources;
  float sigma_spatial, sigma_color, geom_consistency_regularizer, geom_consistency_max_cost,
      epsilon, depth_step_decay;
  int32_t num_depth_iters;
  float normal_angle, normal_angle_decay;
  int32_t num_normal_iters, refine_normal;
  float inv_k[4];
  float k[4];
};
struct FilterPush {
  uint32_t width, height, num_sources;
  float ncc_sigma, filter_min_ncc, filter_min_triangulation_angle;
  int32_t filter_min_num_consistent;
  float geom_consistency_regularizer, geom_consistency_max_cost;
  float inv_k[4];
  float k[4];
};
// A changed field or unexpected padding stops the build here instead of shifting values on the
// GPU. The first three sizes are repeated as literals in CreatePipelines, and the largest, 108,
// has to stay within the 128 bytes declared there for the other passes.
static_assert(sizeof(PrngPush) == 12);
static_assert(sizeof(StatisticsPush) == 24);
static_assert(sizeof(NormalPush) == 32);
static_assert(sizeof(CostPush) == 52);
static_assert(sizeof(ReseedPush) == 52);
static_assert(sizeof(SweepPush) == 108);
static_assert(sizeof(SubpixelPush) == 88);
static_assert(sizeof(FilterPush) == 68);

// Number of 16-pixel workgroups that cover a side, rounded up so that the last partial group still
// runs: 640 gives 40 and 641 gives 41. The 64-bit argument keeps the added 15 from wrapping.
uint32_t Groups(uint64_t size) { return static_cast<uint32_t>((size + 15) / 16); }

}  // namespace

// Packs what the shaders need to move between the reference camera and one source. The layout by
// float index is: 0 intrinsics (fx, cx, fy, cy), 4 relative rotation by rows, 13 translation, 16
// projection centre, 19 the 3x4 projection and 31 the top three rows of its inverse, ending at 42.
// The shaders read by position, so moving a block means changing them as well.
std::array<float, kPatchMatchCameraFloats> MakePatchMatchCameraRecord(const Image& ref,
                                                                      const Image& src) {
  std::array<float, kPatchMatchCameraFloats> record{};
  const float* K = src.GetK();
  record[0] = K[0];
  // The image's K places the centre of the first pixel at 0.5. Taking off half a pixel lets
  // shaders use whole pixel indices as coordinates. The same shift goes into Ks below, so that the
  // projection matrix agrees with these four values.
  record[1] = K[2] - 0.5f;
  record[2] = K[4];
  record[3] = K[5] - 0.5f;
  float R[9];
  float T[3];
  RelativePoseOf(ref.GetR(), ref.GetT(), src.GetR(), src.GetT(), R, T);
  for (int i = 0; i < 9; ++i) record[4 + i] = R[i];
  for (int i = 0; i < 3; ++i) record[13 + i] = T[i];
  float C[3];
  ProjectionCenterOf(R, T, C);
  for (int i = 0; i < 3; ++i) record[16 + i] = C[i];
  const float Ks[9] = {K[0], K[1], K[2] - 0.5f, K[3], K[4], K[5] - 0.5f, K[6], K[7], K[8]};
  float P[12];
  MakeProjectionMatrix(Ks, R, T, P);
  for (int i = 0; i < 12; ++i) record[19 + i] = P[i];
  // The 3x4 projection gets the row 0 0 0 1 to become invertible. Its inverse takes (u * d, v * d,
  // d, 1) in the source back to a point in the reference frame. The inversion runs in double and
  // is narrowed to float only when stored.
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) M(r, c) = P[4 * r + c];
  }
  const Eigen::Matrix4d inv = M.inverse();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) record[31 + 4 * r + c] = static_cast<float>(inv(r, c));
  }
  return record;
}

// Byte offset of each mip level in a staging buffer, with the total size as the extra last entry.
// Level sizes are rounded up to 4 bytes so that one-byte texels also start levels on a 4-byte
// boundary. For 20 x 10, one layer, one byte and two levels, the sizes 200 and 50 give offsets 0,
// 200 and 252.
std::vector<uint64_t> ImageLevelOffsets(uint32_t width, uint32_t height, uint32_t layers,
                                        uint32_t texel_bytes, uint32_t mip_levels) {
  std::vector<uint64_t> offsets(mip_levels + 1, 0);
  for (uint32_t i = 0; i < mip_levels; ++i) {
    const uint64_t size = static_cast<uint64_t>(std::max(width >> i, 1u)) *
                          std::max(height >> i, 1u) * layers * texel_bytes;
    offsets[i + 1] = offsets[i] + (size + 3) / 4 * 4;
  }
  return offsets;
}

// Writes the pyramids of all sources into one buffer laid out for a layered image, level by level
// and, within a level, source by source. The offsets must come from ImageLevelOffsets for the same
// padded size, layer count and level count, since both the clearing and the layer positions depend
// on them.
void PackSourcePyramid(const std::vector<const uint8_t*>& images,
                       const std::vector<std::pair<uint32_t, uint32_t>>& sizes,
                       uint32_t padded_width, uint32_t padded_height, uint32_t levels,
                       const std::vector<uint64_t>& offsets, uint8_t* out) {
  // Sources smaller than the padded layer leave a margin on the right and at the bottom. Clearing
  // first makes that margin read as zero, the same value the sampler's border colour gives outside
  // the image.
  std::memset(out, 0, offsets.back());
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  for (const auto& [w, h] : sizes) {
    max_width = std::max(max_width, w);
    max_height = std::max(max_height, h);
  }
  // Room for level 1 of the largest source. Deeper levels are smaller, so two such buffers serve
  // the whole pyramid.
  const size_t scratch_size = static_cast<size_t>((max_height + 1) / 2) * ((max_width + 1) / 2);
  std::vector<uint8_t> scratch[2] = {std::vector<uint8_t>(scratch_size),
                                     std::vector<uint8_t>(scratch_size)};
  for (size_t s = 0; s < images.size(); ++s) {
    const uint8_t* current = images[s];
    int32_t w = static_cast<int32_t>(sizes[s].first);
    int32_t h = static_cast<int32_t>(sizes[s].second);
    for (uint32_t j = 0; j < levels; ++j) {
      if (j > 0) {
        // The two scratch buffers alternate so that a level is never halved into the memory it is
        // read from: level 1 goes to scratch[1], level 2 to scratch[0] and so on. The caller's
        // bitmap is read for level 0 and as the input of level 1, and is not written.
        uint8_t* next = scratch[j % 2].data();
        HalveGreyImage(current, w, h, next);
        current = next;
        // Halving rounds up, while the padded layer size is shifted down. The two agree because
        // the padded size is a multiple of the coarsest step: with three levels a width of 5
        // shrinks to 3 and 2, inside padded widths of 8, 4 and 2.
        w = (w + 1) / 2;
        h = (h + 1) / 2;
      }
      const uint32_t lw = std::max(padded_width >> j, 1u);
      const uint32_t lh = std::max(padded_height >> j, 1u);
      uint8_t* layer = out + offsets[j] + static_cast<uint64_t>(s) * lw * lh;
      // Rows are copied one at a time because the source stride w and the layer stride lw differ.
      // The limits on rows and bytes keep a layer from spilling into the next one.
      for (int32_t r = 0; r < h && static_cast<uint32_t>(r) < lh; ++r) {
        std::memcpy(layer + static_cast<size_t>(r) * lw, current + static_cast<size_t>(r) * w,
                    std::min<size_t>(w, lw));
      }
    }
  }
}

// Lowers the requested level count until the shorter side of the coarsest level has at least 16
// pixels, but never below one level. With a shorter side of 100 and 4 levels asked for, 100 >> 3
// is 12, which is too small, so 3 levels remain with 100 >> 2 = 25.
int SourceArrayLevels(int num_source_levels, uint32_t max_w, uint32_t max_h) {
  int levels = std::max(num_source_levels, 1);
  const uint32_t shorter = std::min(max_w, max_h);
  while (levels > 1 && (shorter >> (levels - 1)) < 16) --levels;
  return levels;
}

// The order is fixed: descriptor layouts need the device, and pipelines need the layouts. A
// constructor that throws does not get its destructor run, so the catch block tears down whatever
// was built, in the right order, before passing the error on.
PatchMatchVulkan::PatchMatchVulkan(const PatchMatchOptions& options) : options_(options) {
  problem_ = PatchMatchProblem();
  try {
    CreateDevice();
    CreateDescriptorSets();
    CreatePipelines();
  } catch (...) {
    Destroy();
    throw;
  }
}

PatchMatchVulkan::~PatchMatchVulkan() { Destroy(); }

// Compares the options that are fixed when the context is built: the device, the values passed as
// specialisation constants, and use_detail_restore, which decides whether the detail pipelines
// exist. The other options are read on the host or sent as push constants at each run, so they may
// differ between uses. An option that becomes a specialisation constant must be added here.
bool PatchMatchVulkan::SamePipelineConfig(const PatchMatchOptions& a, const PatchMatchOptions& b) {
  return a.gpu_index == b.gpu_index && a.window_radius == b.window_radius &&
         a.window_step == b.window_step && a.geom_consistency == b.geom_consistency &&
         a.use_detail_restore == b.use_detail_restore;
}

// Swaps in new options without rebuilding anything, which holds only while the pipelines would
// come out the same. Buffers and images of the current level are left alone.
void PatchMatchVulkan::Bind(const PatchMatchOptions& options) {
  THROW_CHECK(SamePipelineConfig(options_, options))
      << "PatchMatchVulkan reused with options that change pipeline specialization or the "
         "target GPU. The caller must construct a new context instead of rebinding this one.";
  options_ = options;
}

const VkPhysicalDeviceProperties& PatchMatchVulkan::DeviceProperties() const {
  THROW_CHECK(context_ != nullptr);
  return context_->properties();
}

void PatchMatchVulkan::CreateDevice() {
  THROW_CHECK(LoadVulkanApi()) << "Failed to create Vulkan instance for MVS";
  // std::stoi throws when the string does not start with a number. For a list such as "1,2" it
  // reads just the leading 1.
  const int index = std::stoi(options_.gpu_index);
  gpu::ContextOptions context_options;
  context_options.device_index = index;
  context_ = gpu::Context::Open(context_options);
  if (context_ == nullptr) {
    THROW_ERROR() << "Failed to create Vulkan device for MVS (gpu_index " << index << ")";
  }
  // This limit applies to the range a storage-buffer descriptor may cover. CheckBufferSize uses it
  // to fail with a readable message before a buffer is created.
  max_buffer_bytes_ = context_->properties().limits.maxStorageBufferRange;
  batch_ = gpu::CommandBatch(*context_);
}

// Only names under the MVS prefix are looked up, so another module's embedded shader cannot be
// picked by mistake. Unknown names raise an error rather than giving back empty code.
std::span<const uint32_t> PatchMatchShaderCode(const std::string& name) {
  if (name.starts_with("shaders/mvs_")) {
    if (const auto shader = FindGpuShader(name)) return shader->code;
  }
  THROW_ERROR() << "Failed to find embedded MVS shader: " << name;
  return {};
}

// Builds one layout and one set per SetId. The rows of the table follow the enum order, and their
// counts must equal the lists that the WriteSet calls pass, for instance 3 images and 14 buffers
// for the sweep set.
void PatchMatchVulkan::CreateDescriptorSets() {
  // (images, buffers) per set.
  const std::pair<int, int> layouts[kNumSets] = {{0, 1}, {1, 3}, {0, 3}, {2, 7}, {3, 14}};
  for (int set = 0; set < kNumSets; ++set) {
    // Fills the list with image types first, and the resize then appends the buffer types.
    // WriteSet emits its descriptors in the same order, images before buffers, so binding numbers
    // match.
    std::vector<VkDescriptorType> types(layouts[set].first,
                                        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
    types.resize(layouts[set].first + layouts[set].second, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    set_layouts_[set] = gpu::DescriptorLayout(*context_, types);
    sets_[set] = gpu::DescriptorSet(*context_, set_layouts_[set]);
  }
}

// The vectors at the end of the calls are specialisation constants and are matched by position.
// 128 bytes is the push-constant size that Vulkan guarantees on every device; passes declared with
// it may push a smaller struct.
void PatchMatchVulkan::CreatePipelines() {
  const auto radius = static_cast<uint32_t>(options_.window_radius);
  const auto step = static_cast<uint32_t>(options_.window_step);
  const uint32_t geometric = options_.geom_consistency ? 1 : 0;
  CreatePipeline(kPipeInitPrng, "shaders/mvs_init_prng.comp.spv", kSetRandom, 12, {});
  CreatePipeline(kPipeStatistics, "shaders/mvs_bilateral_filter.comp.spv", kSetStatistics, 24, {});
  CreatePipeline(kPipeInitNormals, "shaders/mvs_init_normals.comp.spv", kSetNormal, 32, {});
  CreatePipeline(kPipeCost, "shaders/mvs_compute_cost.comp.spv", kSetCost, 128, {radius, step});
  // Both colours come from one shader, and the last constant, 1 or 0, tells which half of the
  // pixels a pipeline updates. RunSweeps dispatches them one after the other.
  CreatePipeline(kPipeSweepFirst, "shaders/mvs_sweep_parallel.comp.spv", kSetSweep, 128,
                 {radius, step, geometric, 1});
  CreatePipeline(kPipeSweepSecond, "shaders/mvs_sweep_parallel.comp.spv", kSetSweep, 128,
                 {radius, step, geometric, 0});
  // Without this option the two detail slots stay empty. HasPipeline then reports false for them,
  // and RunSweeps must take the plain sweep pair.
  if (options_.use_detail_restore) {
    CreatePipeline(kPipeDetailFirst, "shaders/mvs_sweep_detail.comp.spv", kSetSweep, 128,
                   {radius, step, geometric, 1});
    CreatePipeline(kPipeDetailSecond, "shaders/mvs_sweep_detail.comp.spv", kSetSweep, 128,
                   {radius, step, geometric, 0});
  }
  CreatePipeline(kPipeFilter, "shaders/mvs_filter.comp.spv", kSetSweep, 128, {geometric});
  CreatePipeline(kPipeSubpixel, "shaders/mvs_subpixel.comp.spv", kSetSweep, 128,
                 {radius, step, geometric});
  CreatePipeline(kPipeReseed, "shaders/mvs_upsample_reseed.comp.spv", kSetSweep, 128,
                 {radius, step});
}

// Remembers which set the pipeline was built for, so that Dispatch can bind the right one from the
// pipeline id alone.
void PatchMatchVulkan::CreatePipeline(PipelineId id, const std::string& shader, SetId set,
                                      uint32_t push_const_size,
                                      const std::vector<uint32_t>& specialisation) {
  THROW_CHECK_LE(push_const_size, kMaxPushConstantBytes);
  pipeline_sets_[id] = set;
  pipelines_[id] = gpu::ComputePipeline(*context_, {shader, PatchMatchShaderCode(shader)},
                                        set_layouts_[set], push_const_size, specialisation);
}

// Gives false both for a name that is not in the table and for a known pipeline that was not
// created under the current options.
bool PatchMatchVulkan::HasPipeline(const std::string& name) const {
  for (int i = 0; i < kNumPipelines; ++i) {
    if (name == kPipelineNames[i]) return static_cast<bool>(pipelines_[i]);
  }
  return false;
}

// Counts distinct shader names, not pipelines, since both colours of a sweep share one shader.
// With detail restore the 11 pipelines use 9 shaders; without it 9 pipelines use 8.
size_t PatchMatchVulkan::NumShaderModules() const {
  std::set<std::string> shaders;
  for (const gpu::ComputePipeline& pipeline : pipelines_) {
    if (pipeline) shaders.insert(pipeline.shader_name());
  }
  return shaders.size();
}

// Counts the buffers and images of the current level that exist now. The staging buffer is not
// included, and after ReleaseLevel the result is 0.
size_t PatchMatchVulkan::NumOwnedMemoryBlocks() const {
  size_t blocks = 0;
  for (const gpu::Buffer& buffer : buffers_) blocks += buffer ? 1 : 0;
  for (const LevelImage* image : {&ref_image_, &src_array_, &src_depth_array_}) {
    blocks += image->image ? 1 : 0;
  }
  return blocks;
}

// Turns an oversized request into an error that tells the user what to change. The source costs
// are the usual candidate: 4000 x 3000 pixels with 32 sources need 4 * 12,000,000 * 33 =
// 1,584,000,000 bytes.
void PatchMatchVulkan::CheckBufferSize(BufferId id, uint64_t bytes) const {
  if (bytes > max_buffer_bytes_) {
    THROW_ERROR() << "The patch-match " << kBufferNames[id] << " buffer needs " << bytes
                  << " bytes, more than the device's storage-buffer limit of " << max_buffer_bytes_
                  << " bytes; lower PatchMatchStereo.max_image_size or use fewer source images";
  }
}

// Drops the old buffer before making the new one, so that both do not occupy device memory at
// once. Handles and descriptors taken from the old buffer are void afterwards, so its sets have to
// be written again.
void PatchMatchVulkan::CreateLevelBuffer(BufferId id, uint64_t bytes, VkBufferUsageFlags usage) {
  CheckBufferSize(id, bytes);
  buffers_[id].Reset();
  buffers_[id] = gpu::Buffer(*context_, bytes, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
}

// Finds the owning object for a raw handle by searching the level's buffers. Empty slots are
// skipped, and a handle that belongs to none of them raises an error.
const gpu::Buffer& PatchMatchVulkan::LevelBuffer(VkBuffer handle) const {
  for (const gpu::Buffer& buffer : buffers_) {
    if (buffer && buffer.handle() == handle) return buffer;
  }
  THROW_ERROR() << "a level buffer is missing";
  return buffers_[0];
}

// Grows the shared staging buffer when needed and otherwise reuses it. Growing throws away its
// contents, so callers must ask for the size before writing into it.
void PatchMatchVulkan::EnsureStagingBuffer(size_t bytes) {
  if (staging_ && staging_.bytes() >= bytes) return;
  staging_.Reset();
  staging_ = gpu::Buffer(*context_, bytes,
                         VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                         VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
}

// Opens the recording for a single command, or, inside a batch, places a barrier in the recording
// that is already open. Passes can therefore be written the same way for both cases and still run
// in order.
void PatchMatchVulkan::BeginCommands() {
  if (in_batch_) {
    // Every command of a batch sees the writes of the commands before it.
    batch_.Barrier({VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                        VK_ACCESS_TRANSFER_WRITE_BIT});
    return;
  }
  batch_.Begin();
}

// Submits a stand-alone command; inside a batch it does nothing and leaves the submission to
// EndBatch.
void PatchMatchVulkan::EndCommands() {
  if (in_batch_) return;
  batch_.Submit();
}

// The flag is set after BeginCommands, which would otherwise emit a barrier instead of starting
// the recording. Batches do not nest.
void PatchMatchVulkan::BeginBatch() {
  THROW_CHECK(!in_batch_);
  BeginCommands();
  in_batch_ = true;
}

void PatchMatchVulkan::EndBatch() {
  THROW_CHECK(in_batch_);
  // Cleared before EndCommands, which would otherwise take the batch as still open and submit
  // nothing.
  in_batch_ = false;
  EndCommands();
}

// Copies host data to a level buffer through the staging buffer and submits at once. It is refused
// inside a batch, because recorded copies run only at submission: a second upload would overwrite
// the staging data, or replace the buffer, before the first copy had run.
void PatchMatchVulkan::UploadBuffer(VkBuffer dst, const void* data, size_t bytes) {
  THROW_CHECK(!in_batch_);
  const gpu::Buffer& target = LevelBuffer(dst);
  EnsureStagingBuffer(bytes);
  std::memcpy(staging_.mapped(), data, bytes);
  BeginCommands();
  batch_.Copy(staging_, target, bytes);
  EndCommands();
}

// Puts the same data into two buffers with a single transfer from the host; the second copy is
// made on the device. The barrier between the copies makes the second one read what the first has
// written.
void PatchMatchVulkan::UploadBufferAndCopy(VkBuffer dst, VkBuffer second, const void* data,
                                           size_t bytes) {
  THROW_CHECK(!in_batch_);
  const gpu::Buffer& target = LevelBuffer(dst);
  const gpu::Buffer& copy = LevelBuffer(second);
  EnsureStagingBuffer(bytes);
  std::memcpy(staging_.mapped(), data, bytes);
  BeginCommands();
  batch_.Copy(staging_, target, bytes);
  batch_.Barrier({VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT});
  batch_.Copy(target, copy, bytes);
  EndCommands();
}

// The final memcpy relies on EndCommands having submitted the copy, which is one reason why an
// open batch is not allowed here.
void PatchMatchVulkan::DownloadBuffer(VkBuffer src, void* data, size_t bytes) {
  THROW_CHECK(!in_batch_);
  const gpu::Buffer& source = LevelBuffer(src);
  EnsureStagingBuffer(bytes);
  BeginCommands();
  batch_.Copy(source, staging_, bytes);
  EndCommands();
  std::memcpy(data, staging_.mapped(), bytes);
}

// Replaces an image and its sampler. Reads outside the image give zero, through the border mode
// and colour. The linear flag chooses between blending neighbouring texels and taking the nearest
// one, and with several levels it also enables blending between levels.
void PatchMatchVulkan::CreateLevelImage(LevelImage* image, uint32_t width, uint32_t height,
                                        uint32_t layers, VkFormat format, uint32_t mip_levels,
                                        bool array, bool linear) {
  THROW_CHECK(mip_levels >= 1u);
  // Both sides must divide evenly down to the coarsest level, so that each level is exactly half
  // the previous one. Four levels need multiples of 8: 40 gives 40, 20, 10 and 5.
  THROW_CHECK(width % (1u << (mip_levels - 1)) == 0u);
  THROW_CHECK(height % (1u << (mip_levels - 1)) == 0u);
  *image = LevelImage();
  gpu::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.layers = layers;
  desc.mip_levels = mip_levels;
  desc.format = format;
  desc.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  desc.array_view = array;
  image->image = gpu::Image(*context_, desc);
  gpu::SamplerDesc sampler;
  sampler.filter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sampler.address_mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  sampler.border_color = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  if (linear && mip_levels > 1) {
    sampler.mipmap_mode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.max_lod = static_cast<float>(mip_levels - 1);
  }
  image->sampler = gpu::Sampler(*context_, sampler);
}

// Fills all levels and layers of an image through a callback, which receives the mapped staging
// memory and the level offsets. The staging buffer is local and much larger than a typical buffer
// upload needs, so it must live until EndCommands has submitted the copy; hence the check against
// an open batch.
template <typename Fill>
void PatchMatchVulkan::UploadImage(const LevelImage& image, Fill&& fill) {
  THROW_CHECK(!in_batch_);
  const gpu::ImageDesc& desc = image.image.desc();
  const std::vector<uint64_t> offsets =
      ImageLevelOffsets(desc.width, desc.height, desc.layers,
                        desc.format == VK_FORMAT_R8_UNORM ? 1 : 4, desc.mip_levels);
  const gpu::Buffer staging(*context_, offsets.back(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  fill(reinterpret_cast<uint8_t*>(staging.mapped()), offsets);
  BeginCommands();
  // Starting from the undefined layout lets the driver discard old contents, which is fine because
  // the regions below overwrite every level and layer.
  batch_.Barrier({VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT},
                 &image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  std::vector<VkBufferImageCopy> regions;
  for (uint32_t i = 0; i < desc.mip_levels; ++i) {
    VkBufferImageCopy region{};
    region.bufferOffset = offsets[i];
    // Row length and image height equal the level's size, so rows and layers lie back to back in
    // the staging buffer. The fill callbacks have to write them that way.
    region.bufferRowLength = std::max(desc.width >> i, 1u);
    region.bufferImageHeight = std::max(desc.height >> i, 1u);
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, desc.layers};
    region.imageExtent = {std::max(desc.width >> i, 1u), std::max(desc.height >> i, 1u), 1};
    regions.push_back(region);
  }
  batch_.CopyToImage(staging, image.image, regions);
  batch_.Barrier({VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT},
                 &image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  EndCommands();
}

// Sets the reference size, from which the following steps derive buffer sizes and group counts, so
// it has to run before AllocateWorkspace and Run. The three statistics buffers get no
// transfer-destination usage because a shader fills them and the host does not upload to them.
void PatchMatchVulkan::UploadReferenceImage() {
  const Image& ref = problem_.images->at(problem_.ref_image_idx);
  ref_width_ = ref.GetWidth();
  ref_height_ = ref.GetHeight();
  const std::vector<uint8_t>& ref_data = ref.GetBitmap().RowMajorData();
  THROW_CHECK(ref_data.size() == static_cast<size_t>(ref_width_) * ref_height_);
  CreateLevelImage(&ref_image_, static_cast<uint32_t>(ref_width_),
                   static_cast<uint32_t>(ref_height_), 1, VK_FORMAT_R8_UNORM, 1, false, false);
  UploadImage(ref_image_, [&](uint8_t* mapped, const std::vector<uint64_t>&) {
    std::memcpy(mapped, ref_data.data(), ref_data.size());
  });
  const uint64_t n = PixelCount();
  const VkBufferUsageFlags usage =
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  CreateLevelBuffer(kRefIntensity, 4 * n, usage);
  CreateLevelBuffer(kRefMean, 4 * n, usage);
  CreateLevelBuffer(kRefMeanSq, 4 * n, usage);
}

// Puts the sources into one layered texture, with layer s holding the s-th entry of
// src_image_idxs. Layers share one size, so smaller images are padded with zeros up to the largest
// width and height. In geometric mode the depth maps of the sources go into a second array with
// the same layer order.
void PatchMatchVulkan::UploadSourceImages() {
  const std::vector<int>& srcs = problem_.src_image_idxs;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  for (const int idx : srcs) {
    const Image& img = problem_.images->at(idx);
    THROW_CHECK(img.GetBitmap().RowMajorData().size() ==
                static_cast<size_t>(img.GetWidth()) * img.GetHeight());
    max_width = std::max(max_width, static_cast<uint32_t>(img.GetWidth()));
    max_height = std::max(max_height, static_cast<uint32_t>(img.GetHeight()));
  }
  if (options_.geom_consistency) {
    for (const int idx : srcs) {
      const DepthMap& dm = problem_.depth_maps->at(idx);
      // A depth map may be smaller than its layer but not larger, as the row copies below would
      // otherwise write past the layer.
      THROW_CHECK(dm.GetWidth() <= max_width);
      THROW_CHECK(dm.GetHeight() <= max_height);
    }
  }
  if (srcs.empty()) {
    // A level without sources still binds a (1 x 1, one layer) array.
    max_width = 1;
    max_height = 1;
  }
  const uint32_t levels =
      static_cast<uint32_t>(SourceArrayLevels(problem_.num_source_levels, max_width, max_height));
  // CreateLevelImage insists on sides that halve evenly, so the array is widened to a multiple
  // that suits the level count. The depth array has one level and keeps the unpadded size.
  const uint32_t padded_width = PadToLevelMultiple(max_width, static_cast<int32_t>(levels));
  const uint32_t padded_height = PadToLevelMultiple(max_height, static_cast<int32_t>(levels));
  const uint32_t layers = static_cast<uint32_t>(std::max<size_t>(srcs.size(), 1));
  src_array_width_ = padded_width;
  src_array_height_ = padded_height;
  src_array_levels_ = levels;

  CreateLevelImage(&src_array_, padded_width, padded_height, layers, VK_FORMAT_R8_UNORM, levels,
                   true, true);
  UploadImage(src_array_, [&](uint8_t* mapped, const std::vector<uint64_t>& offsets) {
    std::vector<const uint8_t*> bitmaps;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const int idx : srcs) {
      const Image& img = problem_.images->at(idx);
      bitmaps.push_back(img.GetBitmap().RowMajorData().data());
      sizes.emplace_back(static_cast<uint32_t>(img.GetWidth()),
                         static_cast<uint32_t>(img.GetHeight()));
    }
    PackSourcePyramid(bitmaps, sizes, padded_width, padded_height, levels, offsets, mapped);
  });

  if (options_.geom_consistency) {
    // Nearest sampling keeps depths as stored. Blending across an object's edge would produce a
    // depth that belongs to neither surface.
    CreateLevelImage(&src_depth_array_, max_width, max_height, layers, VK_FORMAT_R32_SFLOAT, 1,
                     true, false);
    UploadImage(src_depth_array_, [&](uint8_t* mapped, const std::vector<uint64_t>&) {
      float* out = reinterpret_cast<float*>(mapped);
      std::fill(out, out + static_cast<size_t>(max_width) * max_height * layers, 0.0f);
      for (size_t s = 0; s < srcs.size(); ++s) {
        const DepthMap& dm = problem_.depth_maps->at(srcs[s]);
        float* layer = out + s * max_width * max_height;
        for (size_t r = 0; r < dm.GetHeight(); ++r) {
          // The layer stride is max_width while the map's own stride is its width, so rows are
          // copied one by one. What lies beyond the map keeps the zero written above.
          std::memcpy(layer + r * max_width, dm.GetData().data() + r * dm.GetWidth(),
                      dm.GetWidth() * sizeof(float));
        }
      }
    });
  } else {
    // A placeholder that no pass samples, made readable so that it may be
    // bound.
    CreateLevelImage(&src_depth_array_, 1, 1, layers, VK_FORMAT_R32_SFLOAT, 1, true, false);
    UploadImage(src_depth_array_, [&](uint8_t* mapped, const std::vector<uint64_t>& offsets) {
      std::memset(mapped, 0, offsets.back());
    });
  }
}

void PatchMatchVulkan::UploadCameras() {
  const Image& ref = problem_.images->at(problem_.ref_image_idx);
  const float* K = ref.GetK();
  // Uses the same half-pixel shift as the camera records, so a reference pixel index maps straight
  // to a ray. With fx = 100 and cx = 50.5 the stored values are 100 and 50, the inverse is 0.01
  // and -0.5, and column 50 lands on 0.
  ref_K_[0] = K[0];
  ref_K_[1] = K[2] - 0.5f;
  ref_K_[2] = K[4];
  ref_K_[3] = K[5] - 0.5f;
  ref_inv_K_[0] = 1.0f / K[0];
  ref_inv_K_[1] = -(K[2] - 0.5f) / K[0];
  ref_inv_K_[2] = 1.0f / K[4];
  ref_inv_K_[3] = -(K[5] - 0.5f) / K[4];
  std::vector<float> records;
  for (const int idx : problem_.src_image_idxs) {
    const auto record = MakePatchMatchCameraRecord(ref, problem_.images->at(idx));
    records.insert(records.end(), record.begin(), record.end());
  }
  const uint64_t bytes = static_cast<uint64_t>(kPatchMatchCameraFloats) * 4 * num_src_images_;
  CreateLevelBuffer(kCameras, bytes,
                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  // Makes the data exactly as long as the buffer, adding zero records if the source list is
  // shorter than num_src_images_.
  records.resize(static_cast<size_t>(kPatchMatchCameraFloats) * num_src_images_, 0.0f);
  if (!records.empty()) UploadBuffer(Buffer(kCameras), records.data(), records.size() * 4);
}

// Capped at 32 because a pixel's sources are kept as bits of one 32-bit word, which
// GetConsistencyGraph decodes with the same count.
uint32_t PatchMatchVulkan::NumCostSources() const {
  return static_cast<uint32_t>(std::min<uint64_t>(num_src_images_, 32));
}

// A buffer fill takes a 32-bit pattern, so the float is passed by its bits and not by its numeric
// value. Copying the bytes avoids reading a float through an integer pointer.
void PatchMatchVulkan::FillBuffer(BufferId id, uint64_t bytes, float value) {
  uint32_t word;
  std::memcpy(&word, &value, 4);
  FillBufferWord(id, bytes, word);
}

// Must be called inside a batch, since it leaves submission to EndBatch. The BeginCommands call
// adds the barrier that orders the fill after earlier commands.
void PatchMatchVulkan::FillBufferWord(BufferId id, uint64_t bytes, uint32_t word) {
  THROW_CHECK(in_batch_);
  BeginCommands();
  batch_.Fill(buffers_[id], bytes, word);
}

// Creates the per-pixel buffers of a level and sets starting values for those that are read before
// a pass has written them. Sizes follow from the pixel count n: 4 bytes for a value, 12 for a
// normal, 8 for a random state, and k + 1 values for the source costs. The reference size must be
// known by now.
void PatchMatchVulkan::AllocateWorkspace() {
  const uint64_t n = PixelCount();
  const uint64_t k = NumCostSources();
  const VkBufferUsageFlags all = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                 VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                 VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  // Sizes are checked before anything is allocated or recorded.
  const std::pair<BufferId, uint64_t> sizes[] = {
      {kRandomStates, 8 * n},   {kDepth, 4 * n},
      {kNormal, 12 * n},        {kSourceCosts, 4 * n * (k + 1)},
      {kSelectedMask, 4 * n},   {kConsistencyMask, 4 * n},
      {kPriorDepth, 4 * n},     {kPriorNormal, 12 * n},
      {kBestCost, 4 * n},       {kMeanPhotometricCost, 4 * n},
      {kConsistentCount, 4 * n}};
  for (const auto& [id, bytes] : sizes) {
    CheckBufferSize(id, bytes);
  }
  BeginBatch();
  try {
    for (const auto& [id, bytes] : sizes) CreateLevelBuffer(id, bytes, all);
    FillBuffer(kDepth, 4 * n, 0.0f);
    FillBuffer(kNormal, 12 * n, 0.0f);
    FillBuffer(kPriorDepth, 4 * n, 0.0f);
    FillBuffer(kPriorNormal, 12 * n, 0.0f);
    FillBuffer(kBestCost, 4 * n, 2.0f);
    FillBuffer(kMeanPhotometricCost, 4 * n, 2.0f);
    FillBufferWord(kConsistentCount, 4 * n, 0u);
  } catch (...) {
    // The next batch starts its recording anew.
    in_batch_ = false;
    throw;
  }
  EndBatch();
  // In geometric mode the sweeps start from the depth map found earlier. It is uploaded after the
  // batch because the zero fill has to run first and uploads are refused while a batch is open.
  // The matching normals follow in Run.
  if (options_.geom_consistency) {
    const DepthMap& dm = problem_.depth_maps->at(problem_.ref_image_idx);
    THROW_CHECK_EQ(dm.GetData().size(), n);
    UploadBuffer(Buffer(kDepth), dm.GetData().data(), 4 * n);
  }
}

// Takes the caller's vector without copying it. A moved-from vector is in an unspecified state, so
// clear makes sure the caller gets an empty one back. The values serve one Run, which releases
// them at its end.
void PatchMatchVulkan::SetCoarseCost(std::vector<float>& coarse_cost) {
  coarse_cost_ = std::move(coarse_cost);
  coarse_cost.clear();
}

// Points a set at the current images and buffers. The position in the lists decides the binding,
// so their order is part of the contract with the shaders.
void PatchMatchVulkan::WriteSet(SetId set, const std::vector<BufferId>& buffers,
                                const std::vector<const LevelImage*>& images) {
  std::vector<gpu::Descriptor> descriptors;
  for (const LevelImage* image : images) {
    descriptors.push_back(gpu::Descriptor::Sampled(image->image, image->sampler));
  }
  for (const BufferId id : buffers) {
    THROW_CHECK(buffers_[id]) << "a level buffer is missing";
    descriptors.push_back(gpu::Descriptor::Of(buffers_[id]));
  }
  sets_[set].Write(descriptors);
}

// Looks up the descriptor set recorded by CreatePipeline, so that set must have been written
// before. Inside a batch the dispatch also gets a barrier and sees the results of earlier passes.
void PatchMatchVulkan::Dispatch(PipelineId id, const void* push, uint32_t push_size,
                                uint32_t groups_x, uint32_t groups_y) {
  BeginCommands();
  batch_.Dispatch(pipelines_[id], sets_[pipeline_sets_[id]],
                  std::span<const std::byte>(static_cast<const std::byte*>(push), push_size),
                  groups_x, groups_y);
  EndCommands();
}

// Depends only on the reference image and the window options, so it runs once per Run, before the
// cost pass that reads the mean and the mean of squares.
void PatchMatchVulkan::RecordReferenceStatistics() {
  WriteSet(kSetStatistics, {kRefIntensity, kRefMean, kRefMeanSq},
           {&ref_image_});
  const StatisticsPush push{static_cast<uint32_t>(ref_width_),
                            static_cast<uint32_t>(ref_height_),
                            options_.window_radius,
                            options_.window_step,
                            static_cast<float>(options_.sigma_spatial),
                            static_cast<float>(options_.sigma_color)};
  Dispatch(kPipeStatistics, &push, sizeof(push), Groups(ref_width_), Groups(ref_height_));
}

// Scores the current depth and normal maps against the sources. It must come after whatever sets
// those maps, including the reseed pass.
void PatchMatchVulkan::RecordComputeCost() {
  WriteSet(kSetCost,
           {kDepth, kNormal, kRefMean, kRefMeanSq,
            kSourceCosts, kCameras, kPriorDepth},
           {&ref_image_, &src_array_});
  CostPush push{static_cast<uint32_t>(ref_width_),
                static_cast<uint32_t>(ref_height_),
                static_cast<uint32_t>(num_src_images_),
                static_cast<float>(options_.sigma_spatial),
                static_cast<float>(options_.sigma_color),
                {},
                {}};
  std::memcpy(push.inv_k, ref_inv_K_, sizeof(push.inv_k));
  std::memcpy(push.k, ref_K_, sizeof(push.k));
  Dispatch(kPipeCost, &push, sizeof(push), Groups(ref_width_), Groups(ref_height_));
}

// The sweep, detail, filter, subpixel and reseed pipelines are all built on this set, so one write
// serves them all. It has to be repeated when a level buffer or image is replaced.
void PatchMatchVulkan::WriteSweepDescriptors() {
  WriteSet(kSetSweep,
           {kDepth, kNormal, kSourceCosts, kSelectedMask,
            kConsistencyMask, kRandomStates, kRefMean,
            kRefMeanSq, kCameras, kPriorDepth, kBestCost,
            kConsistentCount, kPriorNormal, kMeanPhotometricCost},
           {&ref_image_, &src_array_, &src_depth_array_});
}

// Estimates one level: seed the random states, compute the reference statistics, choose the
// starting maps, optionally reseed them, score them and run the sweeps. Seeds set beforehand are
// consumed, so a later call without new seeds starts from the default initialisation.
void PatchMatchVulkan::Run() {
  const uint64_t pixel_count = PixelCount();
  const uint32_t w = static_cast<uint32_t>(ref_width_);
  const uint32_t h = static_cast<uint32_t>(ref_height_);
  BeginBatch();
  WriteSet(kSetRandom, {kRandomStates}, {});
  const PrngPush prng{w, h,
                      static_cast<uint32_t>(level_seed_) * 668265261u +
                          static_cast<uint32_t>(problem_.ref_image_idx)};
  Dispatch(kPipeInitPrng, &prng, sizeof(prng), Groups(w), Groups(h));
  RecordReferenceStatistics();
  // The batch is closed here because the uploads that follow refuse to run inside one.
  EndBatch();

  // Using the seed as prior needs a seed, and it excludes a separate prior, since both would be
  // written to the same two prior buffers.
  THROW_CHECK(!prior_from_seed_ || !init_depth_.empty());
  THROW_CHECK(!prior_from_seed_ || prior_init_depth_.empty());
  // With no seed there are two ways to start. Geometric mode takes the normals of the earlier
  // result, whose depths AllocateWorkspace has uploaded. Otherwise the initialisation shader fills
  // the maps, and a Delaunay estimate must be uploaded before it so that the shader can find it.
  if (init_depth_.empty()) {
    if (options_.geom_consistency) {
      const NormalMap& nm = problem_.normal_maps->at(problem_.ref_image_idx);
      THROW_CHECK_EQ(nm.GetData().size(), 3 * pixel_count);
      UploadBuffer(Buffer(kNormal), nm.GetData().data(), 12 * pixel_count);
    } else {
      if (options_.delaunay_init) DelaunayInit();
      WriteSet(kSetNormal, {kRandomStates, kNormal, kDepth}, {});
      NormalPush push{
          w, h, {}, static_cast<float>(options_.depth_min), static_cast<float>(options_.depth_max)};
      std::memcpy(push.inv_k, ref_inv_K_, sizeof(push.inv_k));
      Dispatch(kPipeInitNormals, &push, sizeof(push), Groups(w), Groups(h));
    }
  } else {
    THROW_CHECK(init_depth_.size() == pixel_count);
    THROW_CHECK(init_normal_.size() == pixel_count * 3);
    if (prior_from_seed_) {
      UploadBufferAndCopy(Buffer(kDepth), Buffer(kPriorDepth), init_depth_.data(),
                          4 * pixel_count);
      UploadBufferAndCopy(Buffer(kNormal), Buffer(kPriorNormal), init_normal_.data(),
                          12 * pixel_count);
    } else {
      UploadBuffer(Buffer(kDepth), init_depth_.data(), 4 * pixel_count);
      UploadBuffer(Buffer(kNormal), init_normal_.data(), 12 * pixel_count);
    }
  }
  if (!prior_init_depth_.empty()) {
    THROW_CHECK(prior_init_depth_.size() == pixel_count);
    THROW_CHECK(prior_init_normal_.size() == pixel_count * 3);
    UploadBuffer(Buffer(kPriorDepth), prior_init_depth_.data(), 4 * pixel_count);
    UploadBuffer(Buffer(kPriorNormal), prior_init_normal_.data(), 12 * pixel_count);
  }
  // Reseeding needs both a seeded start and coarse costs. If either is missing, the coarse costs
  // are simply dropped at the end.
  const bool reseed = !init_depth_.empty() && options_.use_upsample_reseed && !coarse_cost_.empty();
  if (reseed) {
    THROW_CHECK(coarse_cost_.size() == pixel_count);
    UploadBuffer(Buffer(kBestCost), coarse_cost_.data(), 4 * pixel_count);
    // The reseed pass reads its neighbours' depths from a copy that it does
    // not write: the cost buffer, which the cost pass after it rewrites.
    UploadBuffer(Buffer(kSourceCosts), init_depth_.data(), 4 * pixel_count);
  }
  BeginBatch();
  if (reseed) {
    WriteSweepDescriptors();
    ReseedPush push{w,
                    h,
                    static_cast<uint32_t>(num_src_images_),
                    static_cast<float>(options_.sigma_spatial),
                    static_cast<float>(options_.sigma_color),
                    static_cast<float>(options_.upsample_reseed_tau),
                    static_cast<float>(options_.upsample_reseed_bad),
                    static_cast<float>(options_.depth_min),
                    static_cast<float>(options_.depth_max),
                    {}};
    std::memcpy(push.inv_k, ref_inv_K_, sizeof(push.inv_k));
    Dispatch(kPipeReseed, &push, sizeof(push), Groups(w), Groups(h));
  }
  RecordComputeCost();
  EndBatch();
  RunSweeps();

  init_depth_.clear();
  init_normal_.clear();
  prior_init_depth_.clear();
  prior_init_normal_.clear();
  prior_from_seed_ = false;
  // Swapping with an empty vector gives the memory back, which clear would not do.
  std::vector<float>().swap(coarse_cost_);
}

// Records all sweeps and the optional closing passes in one batch. The cost pass must have run on
// the current maps. Refinement comes before the filter, so the filter judges the maps that are
// finally returned.
void PatchMatchVulkan::RunSweeps() {
  const uint64_t n = PixelCount();
  const uint32_t w = static_cast<uint32_t>(ref_width_);
  const uint32_t h = static_cast<uint32_t>(ref_height_);
  WriteSweepDescriptors();
  BeginBatch();
  FillBufferWord(kSelectedMask, 4 * n, 0u);
  const bool geometric = options_.geom_consistency;
  const int iterations = geometric ? options_.num_iterations_geom : options_.num_iterations;
  SweepPush sweep{};
  sweep.width = w;
  sweep.height = h;
  sweep.num_sources = static_cast<uint32_t>(num_src_images_);
  sweep.depth_min = static_cast<float>(options_.depth_min);
  sweep.depth_max = static_cast<float>(options_.depth_max);
  sweep.sigma_spatial = static_cast<float>(options_.sigma_spatial);
  sweep.sigma_color = static_cast<float>(options_.sigma_color);
  sweep.ncc_sigma = static_cast<float>(options_.ncc_sigma);
  // The triangulation angles are given in degrees in the options and go to the shaders in radians.
  sweep.min_triangulation_angle = static_cast<float>(options_.min_triangulation_angle) * kDegToRad;
  sweep.incident_angle_sigma = static_cast<float>(options_.incident_angle_sigma);
  sweep.geom_consistency_regularizer = static_cast<float>(options_.geom_consistency_regularizer);
  sweep.geom_consistency_max_cost = static_cast<float>(options_.geom_consistency_max_cost);
  sweep.filter_min_ncc = static_cast<float>(options_.filter_min_ncc);
  sweep.filter_min_triangulation_angle =
      static_cast<float>(options_.filter_min_triangulation_angle) * kDegToRad;
  sweep.filter_min_num_consistent = options_.filter_min_num_consistent;
  sweep.filter_geom_consistency_max_cost =
      static_cast<float>(options_.filter_geom_consistency_max_cost);
  std::memcpy(sweep.inv_k, ref_inv_K_, sizeof(sweep.inv_k));
  std::memcpy(sweep.k, ref_K_, sizeof(sweep.k));
  sweep.scale_weighting = problem_.scale_aware ? 1 : 0;
  // Must agree with CreatePipelines: the detail pair exists only when this option was on at
  // construction, which Bind enforces.
  const PipelineId first = options_.use_detail_restore ? kPipeDetailFirst : kPipeSweepFirst;
  const PipelineId second = options_.use_detail_restore ? kPipeDetailSecond : kPipeSweepSecond;
  // A dispatch handles one colour, which is half the pixels of a row, so half the columns are
  // enough. Rounding up covers odd widths: 101 gives 51 columns and 4 groups, compared with 7 for
  // a full row.
  const uint32_t half_groups = Groups((w + 1) / 2);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    // Halves the perturbation at each iteration, giving 1, 0.5, 0.25 and so on, so the search
    // narrows as it goes. The cap at 31 keeps the shift within the width of the integer.
    sweep.perturbation = 1.0f / static_cast<float>(1u << std::min(iteration, 31));
    sweep.iteration = iteration;
    Dispatch(first, &sweep, sizeof(sweep), half_groups, Groups(h));
    // Runs after the first colour and sees its new values through the barrier that Dispatch adds,
    // so information crosses between the colours within one iteration.
    Dispatch(second, &sweep, sizeof(sweep), half_groups, Groups(h));
  }
  if (geometric ? options_.subpixel_refine_geometric : options_.subpixel_refine_photometric) {
    SubpixelPush push{};
    push.width = w;
    push.height = h;
    push.num_sources = static_cast<uint32_t>(num_src_images_);
    push.sigma_spatial = static_cast<float>(options_.sigma_spatial);
    push.sigma_color = static_cast<float>(options_.sigma_color);
    push.geom_consistency_regularizer = static_cast<float>(options_.geom_consistency_regularizer);
    push.geom_consistency_max_cost = static_cast<float>(options_.geom_consistency_max_cost);
    push.epsilon = static_cast<float>(options_.subpixel_epsilon);
    push.depth_step_decay = static_cast<float>(options_.subpixel_depth_step_decay);
    push.num_depth_iters = options_.subpixel_num_depth_iters;
    push.normal_angle = static_cast<float>(options_.subpixel_normal_angle_deg) * kDegToRad;
    push.normal_angle_decay = static_cast<float>(options_.subpixel_normal_angle_decay);
    push.num_normal_iters = options_.subpixel_num_normal_iters;
    push.refine_normal = options_.subpixel_refine_normal ? 1 : 0;
    std::memcpy(push.inv_k, ref_inv_K_, sizeof(push.inv_k));
    std::memcpy(push.k, ref_K_, sizeof(push.k));
    Dispatch(kPipeSubpixel, &push, sizeof(push), Groups(w), Groups(h));
  }
  if (options_.filter) {
    // Clears the mask that GetConsistencyGraph reads, so that bits from an earlier run do not
    // survive.
    FillBufferWord(kConsistencyMask, 4 * n, 0u);
    FilterPush push{};
    push.width = w;
    push.height = h;
    push.num_sources = static_cast<uint32_t>(num_src_images_);
    push.ncc_sigma = static_cast<float>(options_.ncc_sigma);
    push.filter_min_ncc = static_cast<float>(options_.filter_min_ncc);
    push.filter_min_triangulation_angle =
        static_cast<float>(options_.filter_min_triangulation_angle) * kDegToRad;
    push.filter_min_num_consistent = options_.filter_min_num_consistent;
    push.geom_consistency_regularizer = static_cast<float>(options_.geom_consistency_regularizer);
    push.geom_consistency_max_cost = static_cast<float>(options_.geom_consistency_max_cost);
    std::memcpy(push.inv_k, ref_inv_K_, sizeof(push.inv_k));
    std::memcpy(push.k, ref_K_, sizeof(push.k));
    Dispatch(kPipeFilter, &push, sizeof(push), Groups(w), Groups(h));
  }
  EndBatch();
}

DepthMap PatchMatchVulkan::GetDepthMap() {
  DepthMap map(ref_width_, ref_height_, static_cast<float>(options_.depth_min),
               static_cast<float>(options_.depth_max));
  DownloadBuffer(Buffer(kDepth), map.GetData().data(), 4 * PixelCount());
  return map;
}

NormalMap PatchMatchVulkan::GetNormalMap() {
  NormalMap map(ref_width_, ref_height_);
  DownloadBuffer(Buffer(kNormal), map.GetData().data(), 12 * PixelCount());
  return map;
}

std::vector<float> PatchMatchVulkan::GetCostMap() {
  std::vector<float> costs(PixelCount());
  DownloadBuffer(Buffer(kBestCost), costs.data(), 4 * costs.size());
  return costs;
}

// Lists, for each pixel with at least one consistent source, its x, its y, the number of images
// and then their indices. Pixels without any are left out. For sources {4, 7, 9}, a mask of binary
// 101 at x = 3, y = 2 yields 3, 2, 2, 4, 9.
std::vector<int> PatchMatchVulkan::GetConsistencyGraph() {
  std::vector<uint32_t> masks(PixelCount());
  DownloadBuffer(Buffer(kConsistencyMask), masks.data(), 4 * masks.size());
  const uint32_t k = NumCostSources();
  std::vector<int> records;
  for (uint64_t y = 0; y < ref_height_; ++y) {
    for (uint64_t x = 0; x < ref_width_; ++x) {
      const uint32_t mask = masks[y * ref_width_ + x];
      std::vector<int> images;
      for (uint32_t s = 0; s < k; ++s) {
        // Bit s stands for a position in the source list. The output holds the index of the image
        // in the problem.
        if (mask & (1u << s)) images.push_back(problem_.src_image_idxs.at(s));
      }
      if (images.empty()) continue;
      records.push_back(static_cast<int>(x));
      records.push_back(static_cast<int>(y));
      records.push_back(static_cast<int>(images.size()));
      records.insert(records.end(), images.begin(), images.end());
    }
  }
  return records;
}

// Derives rough depth and normal maps from the sparse model: project the points the reference
// sees, triangulate them in the image and fill each triangle. Pixels outside the accepted
// triangles get zero depth and normal. With no model or fewer than three usable points it returns
// without touching the buffers.
void PatchMatchVulkan::DelaunayInit() {
  const Model* model = problem_.model;
  if (model == nullptr || model->points.empty()) {
    LOG(INFO) << "[MVS] No sparse model available, skipping Delaunay init.";
    return;
  }
  const Image& ref = problem_.images->at(problem_.ref_image_idx);
  const float* K = ref.GetK();
  const float* R = ref.GetR();
  const float* T = ref.GetT();
  const double W = static_cast<double>(ref_width_);
  const double H = static_cast<double>(ref_height_);
  std::vector<std::pair<double, double>> uv;
  std::vector<float> depth;
  for (const Model::Point& point : model->points) {
    if (std::find(point.track.begin(), point.track.end(), problem_.ref_image_idx) ==
        point.track.end()) {
      continue;
    }
    const float z = R[6] * point.x + R[7] * point.y + R[8] * point.z + T[2];
    // Written as a negated comparison so that a depth that is not a number is rejected together
    // with points behind the camera.
    if (!(z > 0)) continue;
    const float xc = R[0] * point.x + R[1] * point.y + R[2] * point.z + T[0];
    const float yc = R[3] * point.x + R[4] * point.y + R[5] * point.z + T[1];
    // This uses K without the half-pixel shift, so pixel centres lie at x + 0.5, and the filling
    // loop below samples them there.
    const double u = static_cast<double>(xc) * K[0] / z + K[2];
    const double v = static_cast<double>(yc) * K[4] / z + K[5];
    if (u >= 0 && u < W && v >= 0 && v < H) {
      uv.emplace_back(u, v);
      depth.push_back(z);
    }
  }
  if (uv.size() < 3) {
    LOG(INFO) << "[MVS] Too few visible sparse points (" << uv.size()
              << "), skipping Delaunay init.";
    return;
  }
  const size_t n = PixelCount();
  std::vector<float> depths(n, 0.0f);
  std::vector<float> normals(3 * n, 0.0f);
  const int width = static_cast<int>(ref_width_);
  const int height = static_cast<int>(ref_height_);
  const float max_ratio = static_cast<float>(options_.delaunay_max_depth_ratio);
  for (const std::array<int, 3>& tri : DelaunayTriangles2D(uv)) {
    bool in_range = true;
    for (const int idx : tri) in_range = in_range && idx >= 0 && idx < static_cast<int>(uv.size());
    if (!in_range) continue;
    const float d1 = depth[tri[0]], d2 = depth[tri[1]], d3 = depth[tri[2]];
    // Skips triangles that span a large depth step, which probably join two separate surfaces.
    // With a ratio of 1.2, depths 2.0, 2.2 and 2.5 are rejected because 2.5 exceeds 2.4. A ratio
    // of zero or less turns the test off.
    if (options_.delaunay_max_depth_ratio > 0) {
      const float dmin = std::min({d1, d2, d3});
      const float dmax = std::max({d1, d2, d3});
      if (dmin <= 0 || dmax > max_ratio * dmin) continue;
    }
    const auto [u1, v1] = uv[tri[0]];
    const auto [u2, v2] = uv[tri[1]];
    const auto [u3, v3] = uv[tri[2]];
    // The cross product is twice the triangle's area, so the minimum is doubled instead of halving
    // the product.
    if (2 * options_.delaunay_min_triangle_area >
        std::abs((v3 - v1) * (u2 - u1) - (u3 - u1) * (v2 - v1))) {
      continue;
    }
    // Bounding box of the triangle, clipped to the image. Points lie inside the image, but
    // rounding up may reach one pixel past the last column or row.
    const int x0 = std::max(static_cast<int>(std::floor(std::min({u1, u2, u3}))), 0);
    const int x1 = std::min(static_cast<int>(std::ceil(std::max({u1, u2, u3}))), width - 1);
    const int y0 = std::max(static_cast<int>(std::floor(std::min({v1, v2, v3}))), 0);
    const int y1 = std::min(static_cast<int>(std::ceil(std::max({v1, v2, v3}))), height - 1);
    if (x0 > x1 || y0 > y1) continue;
    // Common denominator of the barycentric weights. The area test lets flat triangles through
    // when its minimum is zero, so this check still guards the division.
    const double D = (v1 - v3) * (u3 - u2) + (u1 - u3) * (v2 - v3);
    if (std::abs(D) < 1e-10) continue;
    const double inv_D = 1.0 / D;
    const auto back_project = [&](double u, double v, double d) {
      return std::array<double, 3>{(u - K[2]) * d / K[0], (v - K[5]) * d / K[4], d};
    };
    const auto P1 = back_project(u1, v1, d1);
    const auto P2 = back_project(u2, v2, d2);
    const auto P3 = back_project(u3, v3, d3);
    const double a[3] = {P2[0] - P1[0], P2[1] - P1[1], P2[2] - P1[2]};
    const double b[3] = {P3[0] - P1[0], P3[1] - P1[1], P3[2] - P1[2]};
    // Normal of the plane through the three corners in camera coordinates, as the cross product of
    // two edges. If the length is zero it is left unscaled to avoid a division by zero.
    double normal[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                        a[0] * b[1] - a[1] * b[0]};
    const double sq = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
    if (sq > 0) {
      const double len = std::sqrt(sq);
      for (double& c : normal) c /= len;
    }
    // The corner order may give either direction, so the normal is turned to have a negative z,
    // towards the camera.
    if (normal[2] > 0) {
      for (double& c : normal) c = -c;
    }
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const double px = x + 0.5;
        const double py = y + 0.5;
        const double w1 = ((v2 - v3) * (px - u3) + (u3 - u2) * (py - v3)) * inv_D;
        const double w2 = ((v3 - v1) * (px - u3) + (u1 - u3) * (py - v3)) * inv_D;
        const double w3 = 1 - w1 - w2;
        // A pixel belongs to the triangle when no weight is negative. The small tolerance keeps
        // pixels on a shared edge from being lost to rounding; if two triangles claim one, the
        // later triangle wins.
        if (w1 < -1e-6 || w2 < -1e-6 || w3 < -1e-6) continue;
        // Blends the corner depths by weight: weights 0.5, 0.25 and 0.25 with depths 2, 4 and 4
        // give 3. The normal is constant over the triangle.
        const double d = w1 * d1 + w2 * d2 + w3 * d3;
        if (!(d > 0)) continue;
        const size_t i = static_cast<size_t>(y) * width + x;
        depths[i] = static_cast<float>(d);
        for (int c = 0; c < 3; ++c) normals[3 * i + c] = static_cast<float>(normal[c]);
      }
    }
  }
  // The estimate serves both as the starting map and as the prior, hence the double copy.
  UploadBufferAndCopy(Buffer(kDepth), Buffer(kPriorDepth), depths.data(), 4 * n);
  UploadBufferAndCopy(Buffer(kNormal), Buffer(kPriorNormal), normals.data(), 12 * n);
}

// Frees what belongs to one level and keeps device, pipelines and sets for the next. Waiting first
// matters because the GPU may not use a buffer or image after it is destroyed.
void PatchMatchVulkan::ReleaseLevel() {
  if (context_ == nullptr) return;
  context_->WaitIdle();
  for (gpu::Buffer& buffer : buffers_) buffer.Reset();
  staging_.Reset();
  for (LevelImage* image : {&ref_image_, &src_array_, &src_depth_array_}) *image = LevelImage();
}

// Releases everything in reverse order of dependence, with the context last because the other
// objects were made from it. A second call, or one after a failed device creation, finds no
// context and returns.
void PatchMatchVulkan::Destroy() {
  if (context_ == nullptr) return;
  ReleaseLevel();
  for (gpu::ComputePipeline& pipeline : pipelines_) pipeline.Reset();
  for (gpu::DescriptorSet& set : sets_) set.Reset();
  for (gpu::DescriptorLayout& layout : set_layouts_) layout.Reset();
  batch_ = gpu::CommandBatch();
  in_batch_ = false;
  context_.reset();
}

}  // namespace sfmkit::mvs
