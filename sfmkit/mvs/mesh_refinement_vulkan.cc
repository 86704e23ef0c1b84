/*
 * Computes per-vertex gradients and scores for refining a mesh against photographs, using Vulkan
 * compute passes plus an optional raster pass. For a reference view in slot 0 and a source view in
 * slot 1, data flows from rasterised faces and depth, through reprojection of the source image, a
 * windowed comparison and a gather step, into integer sums per vertex that are read back and
 * rescaled on the CPU. The passes communicate through images and buffers held in one Impl, so they
 * must run in that order. A mesh has to be uploaded and a scale prepared first, and the
 * accumulators zeroed before a new round of sums.
 */
#include "sfmkit/mvs/mesh_refinement_vulkan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sfmkit/gpu/buffer.h"
#include "sfmkit/gpu/command_batch.h"
#include "sfmkit/gpu/compute_pipeline.h"
#include "sfmkit/gpu/context.h"
#include "sfmkit/gpu/descriptor_layout.h"
#include "sfmkit/gpu/descriptor_set.h"
#include "sfmkit/gpu/image.h"
#include "sfmkit/gpu/sampler.h"
#include "sfmkit/mvs/gpu_shaders.h"
#include "sfmkit/mvs/mesh_refinement_raster.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit::mvs {
namespace {

// Dispatch derives its group counts from this number alone, so it has to agree with the local size
// declared in the shaders; a mismatch would leave pixels unprocessed or run surplus groups.
constexpr uint32_t kGroupSize = 16;

using gpu::Descriptor;

// Per-view images, with the reference view in slot 0 and the source view in slot 1. The first
// three come from rasterisation or UploadRaster, color is uploaded from the CPU, and the prep pass
// derives intensity and gradient from color.
struct Slot {
  gpu::Image face_vertices;
  gpu::Image barycentric;
  gpu::Image depth;
  gpu::Image color;
  gpu::Image intensity;
  gpu::Image gradient;
};

// The compute passes, in the order of their descriptor sets.
enum PipelineId { kPrep = 0, kReproject, kZncc, kGather, kScatter, kNumPipelines };

// Reprojection and scatter uniform blocks (std140).
struct ReprojectBlock {
  float ref_inv_mvp[16];
  float src_mvp[16];
  float src_inv_mvp[16];
  // Takes a full vec4 in std140; entries that the copy from the view does not cover stay zero
  // because the block is value-initialised.
  float src_center[4];
  float ref_size[2];
  float src_size[2];
  float tolerance;
  // Pads the block to a multiple of 16 bytes: three matrices take 192, the center 16, the two
  // sizes 16 and the tolerance 4, which makes 228, and 12 more give 240.
  float unused[3];
};
// Catches a changed size but not swapped fields, so the member order still has to be kept in step
// with the shader by hand.
static_assert(sizeof(ReprojectBlock) == 240);

struct ScatterBlock {
  float ref_inv_mvp[16];
  // Three matrix columns of four floats, since std140 aligns every mat3 column to 16 bytes; the
  // fourth float of a column is padding.
  float src_r_columns[12];
  float src_t[4];
  float ref_center[4];
  float src_focal[2];
  float ref_size[2];
};
static_assert(sizeof(ScatterBlock) == 160);

// Push constants shared by the ZNCC and gather passes, which both work on a window of the given
// radius.
struct WindowPush {
  int32_t width;
  int32_t height;
  int32_t radius;
  // Depends on the pass: noise_variance for ZNCC, gather_sigma for the gather.
  float parameter;
};

}  // namespace

// Reads the leading integer and ignores what follows it, so "2,3" gives 2. Text without a leading
// number, a negative value or one beyond 32 bits gives -1, which SetUpDevice takes as a request to
// choose a device itself.
int ParseRefineGpuIndex(const std::string& gpu_index) {
  const char* begin = gpu_index.c_str();
  char* end = nullptr;
  // strtol sets errno on failure but does not clear it on success, so a stale ERANGE would reject
  // a valid index.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // Where long has 64 bits, 3000000000 parses without ERANGE, so the explicit upper bound is what
  // keeps the cast to int from changing the value.
  if (end == begin || errno == ERANGE || value > INT32_MAX || value < 0) return -1;
  return static_cast<int>(value);
}

// Copies the code words into a vector, so the result does not depend on the lifetime of the
// embedded shader data.
std::vector<uint32_t> FindRefineShader(const std::string& name) {
  const gpu::Shader shader = RefineShader(name);
  return std::vector<uint32_t>(shader.code.begin(), shader.code.end());
}

struct MeshRefinementVulkan::Impl {
  MeshRefinementOptions options;
  // Leaves raster null and does not ask for the barycentric extension; the slots are then filled
  // through UploadRaster instead of RasterizeView.
  bool compute_only = false;

  // Declared ahead of the GPU objects because members are destroyed in reverse order, which keeps
  // the device alive until they are gone.
  std::unique_ptr<gpu::Context> context;
  gpu::CommandBatch batch;
  gpu::Sampler point_sampler;
  gpu::Sampler linear_sampler;
  std::array<gpu::DescriptorLayout, kNumPipelines> set_layouts;
  std::array<gpu::DescriptorSet, kNumPipelines> sets;
  std::array<gpu::ComputePipeline, kNumPipelines> pipelines;
  std::unique_ptr<RefineRasterPass> raster;
  // Both uniform buffers stay mapped and are overwritten before each dispatch that uses them,
  // which relies on Submit returning after the GPU has finished with the previous contents.
  gpu::Buffer reproject_ubo;
  gpu::Buffer scatter_ubo;

  gpu::Buffer positions;
  gpu::Buffer faces;
  // Four int32 per vertex: the x, y and z gradient sums and then a weight sum, all in fixed point
  // scaled by grad_scale.
  gpu::Buffer gradients;
  // One int32 per vertex here and in weight_sums; their quotient becomes the vertex score.
  gpu::Buffer score_sums;
  gpu::Buffer weight_sums;
  // Zero until a mesh is uploaded, which is what ScatterGradient and ZeroAccumulators test for.
  uint32_t num_vertices = 0;
  uint32_t num_faces = 0;

  std::array<Slot, 2> slots;
  // Results passed between the compute passes. They are moved to the GENERAL layout once in
  // PrepareScale and stay there, so a pass can write them as storage and the next can sample them
  // without a transition.
  gpu::Image warped, coords, valid, score, derivative, gathered;
  // Extent shared by the slot and work images; zero means that no scale is prepared.
  uint32_t scale_width = 0;
  uint32_t scale_height = 0;

  // Also runs when the constructor throws halfway through setup, so every step has to cope with
  // members that were never filled, including a null raster.
  ~Impl() {
    // The layer's objects go before the device they were made on.
    ReleaseScale();
    raster.reset();
    pipelines = {};
    sets = {};
    set_layouts = {};
    for (gpu::Buffer* b : {&positions, &faces, &gradients, &score_sums, &weight_sums,
                           &reproject_ubo, &scatter_ubo}) {
      b->Reset();
    }
    point_sampler.Reset();
    linear_sampler.Reset();
    batch = gpu::CommandBatch();
  }

  void SetUpDevice(int device_index);
  void CreateObjects();
  // Device-local memory is not mapped by this code, so contents go in and out through the staging
  // copies in UploadBuffer and DownloadBuffer.
  gpu::Buffer DeviceBuffer(uint64_t bytes, VkBufferUsageFlags usage) const {
    return gpu::Buffer(*context, bytes, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  }
  // Coherent memory makes a memcpy into the mapping visible to a later submission without an
  // explicit flush.
  gpu::Buffer HostBuffer(uint64_t bytes, VkBufferUsageFlags usage) const {
    return gpu::Buffer(*context, bytes, usage,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  }
  gpu::Image CreateImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                         VkImageAspectFlags aspect) const {
    gpu::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = format;
    desc.usage = usage;
    desc.aspect = aspect;
    return gpu::Image(*context, desc);
  }
  // Starts a submission that sees every earlier submission's writes.
  void Begin() {
    batch.Begin();
    // Submission order alone does not make writes visible. Without this barrier the ZNCC pass, for
    // example, could sample warped before the reprojection results have arrived.
    batch.Barrier({});
  }
  // Uses the broadest stages and accesses, so callers need not say which pass comes before or
  // after. Coming from UNDEFINED there is no earlier write to make available, as the old contents
  // are discarded.
  void Transition(const gpu::Image& image, VkImageLayout from, VkImageLayout to) {
    batch.Barrier({VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                   from == VK_IMAGE_LAYOUT_UNDEFINED ? VkAccessFlags{0} : VkAccessFlags{VK_ACCESS_MEMORY_WRITE_BIT},
                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                   VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT},
                  &image, from, to);
  }
  void UploadBuffer(const gpu::Buffer& destination, const void* data, uint64_t size);
  void DownloadBuffer(const gpu::Buffer& source, void* data, uint64_t size);
  // One pass over the view's pixels in 16 x 16 workgroups.
  void Dispatch(PipelineId id, const RefineView& view, const void* push, uint32_t push_size);
  void UploadImage(const gpu::Image& image, const void* data, uint64_t size, uint32_t width,
                   uint32_t height);
  void ReleaseScale();
  void RequireScale(const RefineView& view) const;
};

// Picks the physical device and opens the context. With rasterisation the choice comes from
// options.gpu_index and device_index is ignored; in compute-only mode it is the other way round.
void MeshRefinementVulkan::Impl::SetUpDevice(int device_index) {
  THROW_CHECK(LoadVulkanApi()) << "Failed to create Vulkan instance for mesh refinement";
  const std::vector<VkPhysicalDevice> devices = VulkanPhysicalDevices();
  THROW_CHECK_GT(devices.size(), 0u) << "No Vulkan physical devices found";

  int index = device_index;
  if (!compute_only) {
    index = ParseRefineGpuIndex(options.gpu_index);
    if (index < 0) index = SelectDiscreteGpus(false, "Mesh refinement").front();
  }
  // An index outside the device list falls back to device 0 instead of failing. This has to come
  // before the barycentric check, which indexes the list.
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) index = 0;
  if (!compute_only) RequireFragmentBarycentrics(devices[index]);

  VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR bary_enable{};
  bary_enable.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_BARYCENTRIC_FEATURES_KHR;
  bary_enable.fragmentShaderBarycentric = VK_TRUE;
  VkPhysicalDeviceFeatures2 enabled{};
  enabled.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  // Lets shaders declare two-channel float storage images, the format of the gradient and coords
  // images.
  enabled.features.shaderStorageImageExtendedFormats = VK_TRUE;
  gpu::ContextOptions context_options;
  context_options.device_index = index;
  context_options.features = &enabled;
  if (!compute_only) {
    // The barycentric feature is chained only when rasterising, so a compute-only context can open
    // on a device that lacks the extension. Both structs are locals and have to outlive the Open
    // call below.
    enabled.pNext = &bary_enable;
    context_options.extensions.push_back(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
  }
  context = gpu::Context::Open(context_options);
  if (context == nullptr) {
    THROW_ERROR() << "Failed to create a Vulkan device for mesh refinement (gpu_index " << index
                  << ")";
  }
}

// Builds everything that does not depend on mesh or image size, so it runs once per instance while
// UploadMesh and PrepareScale can be repeated.
void MeshRefinementVulkan::Impl::CreateObjects() {
  batch = gpu::CommandBatch(*context);
  // One pass through the loop makes the point sampler and the other the linear one; they differ in
  // filter alone.
  for (const VkFilter filter : {VK_FILTER_NEAREST, VK_FILTER_LINEAR}) {
    gpu::SamplerDesc desc;
    desc.filter = filter;
    desc.address_mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    desc.border_color = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    (filter == VK_FILTER_NEAREST ? point_sampler : linear_sampler) = gpu::Sampler(*context, desc);
  }

  const VkDescriptorType kSampler = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  const VkDescriptorType kImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  const VkDescriptorType kBuffer = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  const VkDescriptorType kUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  // This table, the shader names and the push sizes are all indexed by PipelineId. The order
  // inside a row is the binding order, so the Write call of the matching pass has to list its
  // descriptors in the same sequence.
  const std::vector<VkDescriptorType> types[kNumPipelines] = {
      {kSampler, kImage, kImage},
      {kSampler, kSampler, kSampler, kSampler, kImage, kImage, kImage, kUniform},
      {kSampler, kSampler, kSampler, kImage, kImage},
      {kSampler, kSampler, kImage},
      {kSampler, kSampler, kSampler, kSampler, kSampler, kSampler, kSampler, kSampler, kBuffer,
       kBuffer, kBuffer, kBuffer, kUniform}};
  const char* shaders[kNumPipelines] = {
      "shaders/refine_prep_image.comp.spv", "shaders/refine_reproject.comp.spv",
      "shaders/refine_zncc.comp.spv", "shaders/refine_tdpg.comp.spv",
      "shaders/refine_scatter.comp.spv"};
  // Reprojection takes all its parameters from a uniform block and has no push constants; scatter
  // uses a uniform block and four pushed floats.
  const uint32_t push_bytes[kNumPipelines] = {sizeof(int32_t) * 2, 0, sizeof(WindowPush),
                                              sizeof(WindowPush), 4 * sizeof(float)};
  for (int id = 0; id < kNumPipelines; ++id) {
    set_layouts[id] = gpu::DescriptorLayout(*context, types[id]);
    sets[id] = gpu::DescriptorSet(*context, set_layouts[id]);
    pipelines[id] = gpu::ComputePipeline(*context, RefineShader(shaders[id]), set_layouts[id],
                                         push_bytes[id]);
  }
  if (!compute_only) raster = std::make_unique<RefineRasterPass>(*context);

  reproject_ubo = HostBuffer(sizeof(ReprojectBlock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
  scatter_ubo = HostBuffer(sizeof(ScatterBlock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
}

// The staging buffer is freed on return, so the copy must be complete by the time Submit returns.
void MeshRefinementVulkan::Impl::UploadBuffer(const gpu::Buffer& destination, const void* data,
                                              uint64_t size) {
  const gpu::Buffer staging = HostBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  std::memcpy(staging.mapped(), data, size);
  Begin();
  batch.Copy(staging, destination, size);
  batch.Submit();
}

void MeshRefinementVulkan::Impl::DownloadBuffer(const gpu::Buffer& source, void* data,
                                                uint64_t size) {
  const gpu::Buffer staging = HostBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  Begin();
  batch.Copy(source, staging, size);
  batch.Submit();
  // Valid because Submit has waited for the copy; reading the mapping earlier would give stale
  // bytes.
  std::memcpy(data, staging.mapped(), size);
}

// Rounds the group counts up so that the right and bottom edges are covered: a width of 1000 gives
// (1000 + 15) / 16 = 63 groups, or 1008 columns. The overhang is why each pass is also given the
// view size. A null push with size 0 yields an empty span.
void MeshRefinementVulkan::Impl::Dispatch(PipelineId id, const RefineView& view,
                                          const void* push, uint32_t push_size) {
  batch.Dispatch(pipelines[id], sets[id],
                 std::span<const std::byte>(static_cast<const std::byte*>(push), push_size),
                 (static_cast<uint32_t>(view.width) + kGroupSize - 1) / kGroupSize,
                 (static_cast<uint32_t>(view.height) + kGroupSize - 1) / kGroupSize);
}

// Writes tightly packed rows into the top-left width x height corner. Starting from UNDEFINED
// discards the whole previous image, including texels outside that corner. The image ends in the
// read-only layout that the later descriptors name.
void MeshRefinementVulkan::Impl::UploadImage(const gpu::Image& image, const void* data,
                                             uint64_t size, uint32_t width, uint32_t height) {
  const gpu::Buffer staging = HostBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  std::memcpy(staging.mapped(), data, size);
  Begin();
  Transition(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region{};
  // The aspect comes from the image itself so that the same path serves both the color images and
  // the depth image.
  region.imageSubresource = {image.desc().aspect, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  batch.CopyToImage(staging, image, {region});
  Transition(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  batch.Submit();
}

// Framebuffers go first because they refer to the slot images. There is no wait for the GPU here;
// PrepareScale and the public ReleaseScale wait before calling. Calling it with nothing prepared
// is harmless.
void MeshRefinementVulkan::Impl::ReleaseScale() {
  if (raster != nullptr) raster->ReleaseFramebuffers();
  for (Slot& slot : slots) slot = Slot();
  for (gpu::Image* image : {&warped, &coords, &valid, &score, &derivative, &gathered}) {
    image->Reset();
  }
  scale_width = scale_height = 0;
}

// Accepts views smaller than the prepared extent, since they use the top-left part of the images.
// A negative size turns into a huge unsigned value in the cast and fails the comparison.
void MeshRefinementVulkan::Impl::RequireScale(const RefineView& view) const {
  THROW_CHECK_GT(scale_width, 0u) << "No scale prepared for mesh refinement";
  THROW_CHECK_LE(static_cast<uint32_t>(view.width), scale_width);
  THROW_CHECK_LE(static_cast<uint32_t>(view.height), scale_height);
}

// The -1 is a placeholder, as the device then comes from options.gpu_index.
MeshRefinementVulkan::MeshRefinementVulkan(const MeshRefinementOptions& options)
    : MeshRefinementVulkan(options, -1, false) {}

MeshRefinementVulkan::MeshRefinementVulkan(const MeshRefinementOptions& options,
                                           int device_index, bool compute_only)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->compute_only = compute_only;
  // The device has to exist before CreateObjects, which dereferences the context for every object
  // it makes.
  impl_->SetUpDevice(device_index);
  impl_->CreateObjects();
}

// Takes the device directly from device_index, without the barycentric requirement. RasterizeView
// throws on such an instance.
std::unique_ptr<MeshRefinementVulkan> MeshRefinementVulkan::CreateComputeOnly(
    const MeshRefinementOptions& options, int device_index) {
  return std::unique_ptr<MeshRefinementVulkan>(
      new MeshRefinementVulkan(options, device_index, true));
}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
MeshRefinementVulkan::~MeshRefinementVulkan() = default;

// Replaces the mesh and sizes the accumulators to match. The new accumulators hold undefined
// values until ZeroAccumulators runs.
void MeshRefinementVulkan::UploadMesh(const std::vector<Eigen::Vector3f>& positions,
                                      const std::vector<uint32_t>& faces) {
  Impl& m = *impl_;
  for (gpu::Buffer* b : {&m.positions, &m.faces, &m.gradients, &m.score_sums, &m.weight_sums}) {
    b->Reset();
  }
  const auto V = static_cast<uint64_t>(positions.size());
  // Faces are a flat list with three vertex indices per triangle; 7 indices would give 2 faces and
  // leave the last one out.
  const auto F = static_cast<uint64_t>(faces.size() / 3);
  THROW_CHECK_GT(V, 0u);
  THROW_CHECK_GT(F, 0u);
  // Accumulators are written by the scatter shader, cleared by a fill and copied out, hence
  // storage, destination and source usage.
  const VkBufferUsageFlags accumulator = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  const VkBufferUsageFlags input =
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  // Twelve bytes are three packed floats per position, and below three 32-bit indices per face, so
  // the vectors can be copied as they are.
  m.positions = m.DeviceBuffer(12 * V, input);
  m.faces = m.DeviceBuffer(12 * F, input);
  m.gradients = m.DeviceBuffer(16 * V, accumulator);
  m.score_sums = m.DeviceBuffer(4 * V, accumulator);
  m.weight_sums = m.DeviceBuffer(4 * V, accumulator);
  m.num_vertices = static_cast<uint32_t>(V);
  m.num_faces = static_cast<uint32_t>(F);
  m.UploadBuffer(m.positions, positions.data(), 12 * V);
  m.UploadBuffer(m.faces, faces.data(), 12 * F);
  // The buffers are new objects after every upload, so the raster pass has to be pointed at them
  // again.
  if (m.raster != nullptr) m.raster->BindMesh(m.positions, m.faces);
}

// Moves the vertices while keeping the faces. The count must be unchanged because the buffer is
// overwritten in place, which also keeps the raster binding and accumulators valid.
void MeshRefinementVulkan::UploadPositions(const std::vector<Eigen::Vector3f>& positions) {
  THROW_CHECK_EQ(positions.size(), impl_->num_vertices);
  impl_->UploadBuffer(impl_->positions, positions.data(), 12 * positions.size());
}

// Allocates one set of images large enough for any of the given views, replacing the former set.
// Width and height are maximised separately, so views of 1600 x 1200 and 1200 x 1600 lead to 1600
// x 1600 images.
void MeshRefinementVulkan::PrepareScale(const std::vector<RefineView>& views) {
  Impl& m = *impl_;
  // Submitted work may still refer to the old images, so the device has to be idle before they are
  // destroyed.
  m.context->WaitIdle();
  m.ReleaseScale();
  uint32_t width = 0;
  uint32_t height = 0;
  for (const RefineView& v : views) {
    width = std::max(width, static_cast<uint32_t>(v.width));
    height = std::max(height, static_cast<uint32_t>(v.height));
  }
  // Also rejects an empty view list, for which both maxima remain 0.
  THROW_CHECK_GT(width, 0u);
  THROW_CHECK_GT(height, 0u);
  // Transfer destination is needed because UploadImage fills the color image and, through
  // UploadRaster, the raster outputs.
  const VkImageUsageFlags attachment_use =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Storage for the pass that writes the image, sampled for the one that reads it, and transfer
  // source for DownloadWorkImage.
  const VkImageUsageFlags work_use = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const VkImageAspectFlags color = VK_IMAGE_ASPECT_COLOR_BIT;
  try {
    for (size_t s = 0; s < m.slots.size(); ++s) {
      Slot& slot = m.slots[s];
      slot.face_vertices =
          m.CreateImage(width, height, VK_FORMAT_R32G32B32A32_UINT,
                        attachment_use | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, color);
      slot.barycentric = m.CreateImage(width, height, VK_FORMAT_R32G32_SFLOAT,
                                       attachment_use | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, color);
      slot.depth =
          m.CreateImage(width, height, VK_FORMAT_D32_SFLOAT,
                        attachment_use | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                        VK_IMAGE_ASPECT_DEPTH_BIT);
      slot.color = m.CreateImage(width, height, VK_FORMAT_R8G8B8A8_UNORM, attachment_use, color);
      slot.intensity = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
      slot.gradient = m.CreateImage(width, height, VK_FORMAT_R32G32_SFLOAT, work_use, color);
      if (m.raster != nullptr) {
        m.raster->MakeFramebuffer(static_cast<int>(s), slot.face_vertices, slot.barycentric,
                                  slot.depth, width, height);
      }
    }
    m.warped = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
    m.coords = m.CreateImage(width, height, VK_FORMAT_R32G32_SFLOAT, work_use, color);
    m.valid = m.CreateImage(width, height, VK_FORMAT_R32_UINT, work_use, color);
    m.score = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
    m.derivative = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
    m.gathered = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
    m.scale_width = width;
    m.scale_height = height;

    // The raster outputs and color are left out, since their layout is set when they are rendered
    // or uploaded.
    m.Begin();
    for (const gpu::Image* image :
         {&m.slots[0].intensity, &m.slots[0].gradient, &m.slots[1].intensity,
          &m.slots[1].gradient, &m.warped, &m.coords, &m.valid, &m.score, &m.derivative,
          &m.gathered}) {
      m.Transition(*image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    }
    m.batch.Submit();
  } catch (...) {
    // An allocation can fail after some images exist. Dropping them all and zeroing the extent
    // makes RequireScale reject later calls instead of letting them use a partial set.
    m.ReleaseScale();
    throw;
  }
}

void MeshRefinementVulkan::ReleaseScale() {
  impl_->context->WaitIdle();
  impl_->ReleaseScale();
}

// Draws the whole mesh from the view into the slot's face, barycentric and depth images. Later
// passes sample these in the read-only layout, so the recorded pass has to leave them in it.
void MeshRefinementVulkan::RasterizeView(const RefineView& view, int slot_index) {
  Impl& m = *impl_;
  THROW_CHECK(!m.compute_only) << "Rasterisation is not set up";
  m.RequireScale(view);
  m.Begin();
  m.raster->Record(m.batch, slot_index, view.mvp.data(), view.width, view.height, m.num_faces);
  m.batch.Submit();
}

// Uploads the view's bitmap to the slot and runs the prep pass, which fills the slot's intensity
// and gradient images from it.
void MeshRefinementVulkan::PrepareImage(const RefineView& view, int slot_index) {
  Impl& m = *impl_;
  m.RequireScale(view);
  THROW_CHECK_NOTNULL(view.image);
  const Bitmap& bitmap = view.image->GetBitmap();
  // The bitmap must match the view exactly, because the loop below indexes its pixels by the
  // view's size.
  THROW_CHECK_EQ(bitmap.Width(), view.width);
  THROW_CHECK_EQ(bitmap.Height(), view.height);
  const int channels = bitmap.Channels();
  const std::vector<uint8_t>& pixels = bitmap.RowMajorData();
  const size_t count = static_cast<size_t>(view.width) * view.height;
  std::vector<uint8_t> rgba(4 * count);
  for (size_t i = 0; i < count; ++i) {
    // Widens to the four bytes per pixel of the color image. With three channels, pixel 5 reads
    // bytes 15 to 17 and writes 20 to 22; with one channel, its single byte 5 is repeated three
    // times. Rows are taken as packed without padding.
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = pixels[channels * i + (channels == 1 ? 0 : c)];
    rgba[4 * i + 3] = 255;
  }
  const Slot& slot = m.slots[slot_index];
  m.UploadImage(slot.color, rgba.data(), rgba.size(), view.width, view.height);

  // The set is rewritten on every call, which Vulkan allows only when no pending submission still
  // uses it; this again depends on Submit having waited.
  m.sets[kPrep].Write({Descriptor::Sampled(slot.color, m.point_sampler, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
                     Descriptor::Storage(slot.intensity), Descriptor::Storage(slot.gradient)});
  const int32_t push[2] = {view.width, view.height};
  m.Begin();
  m.Dispatch(kPrep, view, push, sizeof(push));
  m.batch.Submit();
}

// Runs over the reference pixels and fills warped, coords and valid from the source view. Both
// slots must already hold their raster outputs, and slot 1 its intensity.
void MeshRefinementVulkan::ReprojectSource(const RefineView& reference,
                                           const RefineView& source) {
  Impl& m = *impl_;
  m.RequireScale(reference);
  m.RequireScale(source);
  ReprojectBlock block{};
  std::copy(reference.inv_mvp.begin(), reference.inv_mvp.end(), block.ref_inv_mvp);
  std::copy(source.mvp.begin(), source.mvp.end(), block.src_mvp);
  std::copy(source.inv_mvp.begin(), source.inv_mvp.end(), block.src_inv_mvp);
  std::copy(source.center.begin(), source.center.end(), block.src_center);
  block.ref_size[0] = static_cast<float>(reference.width);
  block.ref_size[1] = static_cast<float>(reference.height);
  block.src_size[0] = static_cast<float>(source.width);
  block.src_size[1] = static_cast<float>(source.height);
  // Scales inversely with the focal length: fx = 2000 gives 4 / 2000 = 0.002. A focal length that
  // is not positive would make the quotient meaningless, so a constant takes its place.
  block.tolerance = source.fx > 0.0f ? 4.0f / source.fx : 0.001f;
  std::memcpy(m.reproject_ubo.mapped(), &block, sizeof(block));
  const VkImageLayout read_only = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // Source intensity is sampled linearly because reprojected positions fall between texels. Depth
  // and vertex indices use the point sampler, since blending would mix different surfaces and
  // integer images cannot be filtered.
  m.sets[kReproject].Write({Descriptor::Sampled(m.slots[0].depth, m.point_sampler, read_only),
              Descriptor::Sampled(m.slots[0].face_vertices, m.point_sampler, read_only),
              Descriptor::Sampled(m.slots[1].depth, m.point_sampler, read_only),
              Descriptor::Sampled(m.slots[1].intensity, m.linear_sampler, VK_IMAGE_LAYOUT_GENERAL),
              Descriptor::Storage(m.warped), Descriptor::Storage(m.coords), Descriptor::Storage(m.valid),
              Descriptor::Of(m.reproject_ubo, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)});
  m.Begin();
  m.Dispatch(kReproject, reference, nullptr, 0);
  m.batch.Submit();
}

// Compares the reference intensity with the warped source and writes score and derivative. It uses
// whatever ReprojectSource last left in warped and valid, so it must follow that call for the same
// pair.
void MeshRefinementVulkan::ComputeZncc(const RefineView& reference) {
  Impl& m = *impl_;
  m.RequireScale(reference);
  const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  m.sets[kZncc].Write({Descriptor::Sampled(m.slots[0].intensity, m.point_sampler, general),
                     Descriptor::Sampled(m.warped, m.point_sampler, general),
                     Descriptor::Sampled(m.valid, m.point_sampler, general), Descriptor::Storage(m.score),
                     Descriptor::Storage(m.derivative)});
  const WindowPush push{reference.width, reference.height, m.options.patch_radius,
                        static_cast<float>(m.options.noise_variance)};
  m.Begin();
  m.Dispatch(kZncc, reference, &push, sizeof(push));
  m.batch.Submit();
}

// Turns derivative into gathered over a window of the same patch_radius as ZNCC. The output is a
// separate image, so reads of neighbouring pixels do not meet values already written.
void MeshRefinementVulkan::GatherGradient(const RefineView& reference) {
  Impl& m = *impl_;
  m.RequireScale(reference);
  const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  m.sets[kGather].Write({Descriptor::Sampled(m.derivative, m.point_sampler, general),
                       Descriptor::Sampled(m.valid, m.point_sampler, general), Descriptor::Storage(m.gathered)});
  const WindowPush push{reference.width, reference.height, m.options.patch_radius,
                        static_cast<float>(m.options.gather_sigma)};
  m.Begin();
  m.Dispatch(kGather, reference, &push, sizeof(push));
  m.batch.Submit();
}

// Adds the current pair's contribution to the per-vertex accumulators, which keep growing across
// pairs until ZeroAccumulators. It reads the results of all the earlier passes as well as the
// source gradient in slot 1.
void MeshRefinementVulkan::ScatterGradient(const RefineView& reference,
                                           const RefineView& source) {
  Impl& m = *impl_;
  m.RequireScale(reference);
  THROW_CHECK_GT(m.num_vertices, 0u) << "No mesh uploaded for mesh refinement";
  ScatterBlock block{};
  std::copy(reference.inv_mvp.begin(), reference.inv_mvp.end(), block.ref_inv_mvp);
  for (int c = 0; c < 3; ++c) {
    // Transposes the row-major rotation into padded columns: for c = 1 and r = 0, R[1] goes to
    // element 4. Elements 3, 7 and 11 remain zero.
    for (int r = 0; r < 3; ++r) block.src_r_columns[4 * c + r] = source.R[3 * r + c];
  }
  std::copy(source.T.begin(), source.T.end(), block.src_t);
  std::copy(reference.center.begin(), reference.center.end(), block.ref_center);
  block.src_focal[0] = source.fx;
  block.src_focal[1] = source.fy;
  block.ref_size[0] = static_cast<float>(reference.width);
  block.ref_size[1] = static_cast<float>(reference.height);
  std::memcpy(m.scatter_ubo.mapped(), &block, sizeof(block));
  const VkImageLayout read_only = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  const VkDescriptorType kBuffer = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  m.sets[kScatter].Write({Descriptor::Sampled(m.slots[0].depth, m.point_sampler, read_only),
              Descriptor::Sampled(m.slots[0].face_vertices, m.point_sampler, read_only),
              Descriptor::Sampled(m.slots[0].barycentric, m.point_sampler, read_only),
              Descriptor::Sampled(m.gathered, m.point_sampler, general),
              Descriptor::Sampled(m.coords, m.point_sampler, general),
              Descriptor::Sampled(m.valid, m.point_sampler, general),
              Descriptor::Sampled(m.slots[1].gradient, m.linear_sampler, general),
              Descriptor::Sampled(m.score, m.point_sampler, general), Descriptor::Of(m.positions, kBuffer),
              Descriptor::Of(m.gradients, kBuffer), Descriptor::Of(m.score_sums, kBuffer),
              Descriptor::Of(m.weight_sums, kBuffer),
              Descriptor::Of(m.scatter_ubo, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)});
  // The order has to match the shader's push block. The first value is the fixed-point scale that
  // ComputeGradients divides out again.
  const float push[4] = {static_cast<float>(m.options.grad_scale),
                         static_cast<float>(m.options.score_scale),
                         static_cast<float>(m.options.scal_max),
                         static_cast<float>(m.options.min_grazing_cos)};
  m.Begin();
  m.Dispatch(kScatter, reference, push, sizeof(push));
  m.batch.Submit();
}

// Call before the first scatter of a round; otherwise the sums carry on from the previous one, or
// from undefined memory after UploadMesh.
void MeshRefinementVulkan::ZeroAccumulators() {
  Impl& m = *impl_;
  THROW_CHECK_GT(m.num_vertices, 0u) << "No mesh uploaded for mesh refinement";
  m.Begin();
  for (const gpu::Buffer* b : {&m.gradients, &m.score_sums, &m.weight_sums}) {
    m.batch.Fill(*b, b->bytes(), 0);
  }
  m.batch.Submit();
}

// Returns 6 V integers in three runs: four per vertex from gradients, then the score sums, then
// the weight sums. With V = 100 the scores start at 400 and the weights at 500.
std::vector<int32_t> MeshRefinementVulkan::DownloadAccumulators() {
  Impl& m = *impl_;
  const size_t V = m.num_vertices;
  std::vector<int32_t> values(6 * V);
  m.DownloadBuffer(m.gradients, values.data(), 16 * V);
  m.DownloadBuffer(m.score_sums, values.data() + 4 * V, 4 * V);
  m.DownloadBuffer(m.weight_sums, values.data() + 5 * V, 4 * V);
  return values;
}

// Runs a full round over all view pairs and converts the sums to floats. neighbors must have an
// entry for each view, holding indices into views. UploadMesh and PrepareScale must have been
// called, the latter with an extent that covers every view used.
VertexGradients MeshRefinementVulkan::ComputeGradients(
    const std::vector<RefineView>& views, const std::vector<std::vector<int>>& neighbors) {
  ZeroAccumulators();
  for (size_t i = 0; i < views.size(); ++i) {
    if (neighbors[i].empty()) continue;
    // Slot 0 is filled once per reference and reused for all its neighbours, because the inner
    // loop renders and uploads to slot 1 only.
    RasterizeView(views[i], 0);
    PrepareImage(views[i], 0);
    for (const int j : neighbors[i]) {
      RasterizeView(views[j], 1);
      PrepareImage(views[j], 1);
      ReprojectSource(views[i], views[j]);
      ComputeZncc(views[i]);
      GatherGradient(views[i]);
      ScatterGradient(views[i], views[j]);
    }
  }
  const std::vector<int32_t> sums = DownloadAccumulators();
  const size_t V = impl_->num_vertices;
  const float inv_grad_scale = 1.0f / static_cast<float>(impl_->options.grad_scale);
  VertexGradients out;
  out.gradient.resize(V);
  out.weight.resize(V);
  out.score.resize(V);
  for (size_t v = 0; v < V; ++v) {
    // Undoes the fixed-point scale: with a grad_scale of 1000, a sum of 2500 becomes 2.5.
    out.gradient[v] = Eigen::Vector3f(static_cast<float>(sums[4 * v]),
                                      static_cast<float>(sums[4 * v + 1]),
                                      static_cast<float>(sums[4 * v + 2])) *
                      inv_grad_scale;
    out.weight[v] = static_cast<float>(sums[4 * v + 3]) * inv_grad_scale;
    const auto score_sum = static_cast<float>(sums[4 * V + v]);
    const auto weight_sum = static_cast<float>(sums[5 * V + v]);
    // Score is a weighted mean, for example 600 / 800 = 0.75. A vertex that received no weight
    // gets 0 instead of a division by zero. This weight is separate from the one stored in
    // out.weight.
    out.score[v] = weight_sum > 0.0f ? score_sum / weight_sum : 0.0f;
  }
  return out;
}

// Fills a slot's raster images from CPU data in place of RasterizeView. Per pixel it expects four
// vertex values, two barycentrics and one depth, in row-major order.
void MeshRefinementVulkan::UploadRaster(int slot_index, int width, int height,
                                        const std::vector<uint32_t>& face_vertices,
                                        const std::vector<float>& barycentrics,
                                        const std::vector<float>& depth) {
  Impl& m = *impl_;
  const size_t count = static_cast<size_t>(width) * height;
  THROW_CHECK_EQ(face_vertices.size(), 4 * count);
  THROW_CHECK_EQ(barycentrics.size(), 2 * count);
  THROW_CHECK_EQ(depth.size(), count);
  // A view that carries just the size, built so that RequireScale can check it.
  RefineView extent;
  extent.width = width;
  extent.height = height;
  m.RequireScale(extent);
  const Slot& slot = m.slots[slot_index];
  // The factor 4 is the byte size of one element, which is the same for uint32_t and float.
  m.UploadImage(slot.face_vertices, face_vertices.data(), 4 * face_vertices.size(), width, height);
  m.UploadImage(slot.barycentric, barycentrics.data(), 4 * barycentrics.size(), width, height);
  m.UploadImage(slot.depth, depth.data(), 4 * depth.size(), width, height);
}

// Reads back the top-left width x height part of a work image. Two-channel images come out
// interleaved, so pixel i is at 2 i and 2 i + 1, and a 4 x 3 read of coords returns 24 floats.
std::vector<float> MeshRefinementVulkan::DownloadWorkImage(WorkImage which, int width,
                                                           int height) {
  Impl& m = *impl_;
  RefineView extent;
  extent.width = width;
  extent.height = height;
  m.RequireScale(extent);
  // Indexed by the numeric value of WorkImage, so the order here has to follow that enumeration.
  const gpu::Image* images[] = {&m.slots[0].intensity, &m.slots[0].gradient,
                               &m.slots[1].intensity, &m.slots[1].gradient,
                               &m.warped,             &m.coords,
                               &m.valid,              &m.score,
                               &m.derivative,         &m.gathered};
  const gpu::Image& image = *images[static_cast<int>(which)];
  const VkFormat format = image.desc().format;
  const int channels = format == VK_FORMAT_R32G32_SFLOAT ? 2 : 1;
  const size_t count = static_cast<size_t>(width) * height * channels;
  const gpu::Buffer staging = m.HostBuffer(4 * count, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  m.Begin();
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
  m.batch.CopyFromImage(image, VK_IMAGE_LAYOUT_GENERAL, staging, region);
  m.batch.Submit();
  std::vector<float> values(count);
  std::memcpy(values.data(), staging.mapped(), 4 * count);
  if (format == VK_FORMAT_R32_UINT) {
    // The memcpy left raw integer bits in the float storage. Reinterpreting them and then
    // converting turns a stored 1 into 1.0f instead of a tiny denormal.
    for (float& v : values) v = static_cast<float>(std::bit_cast<uint32_t>(v));
  }
  return values;
}

}  // namespace sfmkit::mvs
