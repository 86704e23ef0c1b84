#include "sfmkit/mvs/patch_match_vulkan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <Eigen/Dense>

#include <glog/logging.h>

#include "gpu_sift/gpuenv.h"
#include "sfmkit/mvs/delaunay.h"
#include "sfmkit/mvs/scale_aware_sampling.h"
#include "sfmkit/mvs/vulkan_util.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"
#include "sfmkit_mvs_patch_match_shaders_shaders.h"

namespace sfmkit::mvs {
namespace {

constexpr float kDegToRad = 0.0174532925199432f;

void VkCheck(VkResult result, const char* call) {
  if (result != VK_SUCCESS) {
    THROW_ERROR() << call << " failed: " << VkResultToString(result);
  }
}

// The lookup names of the embedded shaders and their embedded names.
struct ShaderName {
  const char* lookup;
  const char* embedded;
};
constexpr ShaderName kShaderNames[] = {
    {"shaders/mvs_init_prng.comp.spv", "mvs_init_prng"},
    {"shaders/mvs_bilateral_filter.comp.spv", "mvs_bilateral_filter"},
    {"shaders/mvs_init_normals.comp.spv", "mvs_init_normals"},
    {"shaders/mvs_compute_cost.comp.spv", "mvs_compute_cost"},
    {"shaders/mvs_sweep_parallel.comp.spv", "mvs_sweep_parallel"},
    {"shaders/mvs_filter.comp.spv", "mvs_filter"},
    {"shaders/mvs_subpixel.comp.spv", "mvs_subpixel"},
    {"shaders/mvs_upsample_reseed.comp.spv", "mvs_upsample_reseed"},
    {"shaders/mvs_sweep_detail.comp.spv", "mvs_sweep_detail"},
};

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
static_assert(sizeof(PrngPush) == 12);
static_assert(sizeof(StatisticsPush) == 24);
static_assert(sizeof(NormalPush) == 32);
static_assert(sizeof(CostPush) == 52);
static_assert(sizeof(ReseedPush) == 52);
static_assert(sizeof(SweepPush) == 108);
static_assert(sizeof(SubpixelPush) == 88);
static_assert(sizeof(FilterPush) == 68);

uint32_t Groups(uint64_t size) { return static_cast<uint32_t>((size + 15) / 16); }

}  // namespace

std::array<float, kPatchMatchCameraFloats> MakePatchMatchCameraRecord(const Image& ref,
                                                                      const Image& src) {
  std::array<float, kPatchMatchCameraFloats> record{};
  const float* K = src.GetK();
  record[0] = K[0];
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

void PackSourcePyramid(const std::vector<const uint8_t*>& images,
                       const std::vector<std::pair<uint32_t, uint32_t>>& sizes,
                       uint32_t padded_width, uint32_t padded_height, uint32_t levels,
                       const std::vector<uint64_t>& offsets, uint8_t* out) {
  std::memset(out, 0, offsets.back());
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  for (const auto& [w, h] : sizes) {
    max_width = std::max(max_width, w);
    max_height = std::max(max_height, h);
  }
  const size_t scratch_size = static_cast<size_t>((max_height + 1) / 2) * ((max_width + 1) / 2);
  std::vector<uint8_t> scratch[2] = {std::vector<uint8_t>(scratch_size),
                                     std::vector<uint8_t>(scratch_size)};
  for (size_t s = 0; s < images.size(); ++s) {
    const uint8_t* current = images[s];
    int32_t w = static_cast<int32_t>(sizes[s].first);
    int32_t h = static_cast<int32_t>(sizes[s].second);
    for (uint32_t j = 0; j < levels; ++j) {
      if (j > 0) {
        uint8_t* next = scratch[j % 2].data();
        HalveGreyImage(current, w, h, next);
        current = next;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
      }
      const uint32_t lw = std::max(padded_width >> j, 1u);
      const uint32_t lh = std::max(padded_height >> j, 1u);
      uint8_t* layer = out + offsets[j] + static_cast<uint64_t>(s) * lw * lh;
      for (int32_t r = 0; r < h && static_cast<uint32_t>(r) < lh; ++r) {
        std::memcpy(layer + static_cast<size_t>(r) * lw, current + static_cast<size_t>(r) * w,
                    std::min<size_t>(w, lw));
      }
    }
  }
}

int SourceArrayLevels(int num_source_levels, uint32_t max_w, uint32_t max_h) {
  int levels = std::max(num_source_levels, 1);
  const uint32_t shorter = std::min(max_w, max_h);
  while (levels > 1 && (shorter >> (levels - 1)) < 16) --levels;
  return levels;
}

PatchMatchVulkan::PatchMatchVulkan(const PatchMatchOptions& options) : options_(options) {
  problem_ = PatchMatchProblem();
  try {
    CreateDevice();
    for (const ShaderName& name : kShaderNames) {
      if (std::string(name.embedded) == "mvs_sweep_detail" && !options_.use_detail_restore) {
        continue;
      }
      modules_.emplace_back(name.lookup, LoadShaderModule(name.lookup));
    }
    CreateDescriptorSets();
    CreatePipelines();
  } catch (...) {
    Destroy();
    throw;
  }
}

PatchMatchVulkan::~PatchMatchVulkan() { Destroy(); }

bool PatchMatchVulkan::SamePipelineConfig(const PatchMatchOptions& a, const PatchMatchOptions& b) {
  return a.gpu_index == b.gpu_index && a.window_radius == b.window_radius &&
         a.window_step == b.window_step && a.geom_consistency == b.geom_consistency &&
         a.use_detail_restore == b.use_detail_restore;
}

void PatchMatchVulkan::Bind(const PatchMatchOptions& options) {
  THROW_CHECK(SamePipelineConfig(options_, options))
      << "PatchMatchVulkan reused with options that change pipeline specialization or the "
         "target GPU. The caller must construct a new context instead of rebinding this one.";
  options_ = options;
}

const VkPhysicalDeviceProperties& PatchMatchVulkan::DeviceProperties() const {
  THROW_CHECK(device_record_ != nullptr);
  return device_record_->properties;
}

void PatchMatchVulkan::CreateDevice() {
  THROW_CHECK(LoadVulkanApi()) << "Failed to create Vulkan instance for MVS";
  const int index = std::stoi(options_.gpu_index);
  gpuenv_Context_Config config;
  config.extension_count = 0;
  config.extension_names = nullptr;
  config.general_queue_count = 1;
  config.async_compute_queue_count = 0;
  config.async_transfer_queue_count = 0;
  config.target_device_idx = index;
  if (!gpuenv_createDevice(&device_record_, config)) {
    device_record_ = nullptr;
    THROW_ERROR() << "Failed to create Vulkan device for MVS (gpu_index " << index << ")";
  }
  device_ = device_record_->device;
  queue_ = device_record_->general_queues.front();
  max_buffer_bytes_ = device_record_->properties.limits.maxStorageBufferRange;

  CreateCommandPoolAndBuffer(device_, device_record_->general_family, &command_pool_,
                             &command_buffer_);
}

std::span<const uint32_t> PatchMatchShaderCode(const std::string& name) {
  for (const ShaderName& candidate : kShaderNames) {
    if (name != candidate.lookup) continue;
    if (const auto code = patch_match_shaders::FindShader(candidate.embedded)) return *code;
  }
  THROW_ERROR() << "Failed to find embedded MVS shader: " << name;
  return {};
}

VkShaderModule PatchMatchVulkan::LoadShaderModule(const std::string& name) {
  return CreateShaderModule(device_, PatchMatchShaderCode(name), name);
}

void PatchMatchVulkan::CreateDescriptorSets() {
  // (images, buffers) per set.
  const std::pair<int, int> layouts[kNumSets] = {{0, 1}, {1, 3}, {0, 3}, {2, 7}, {3, 14}};
  for (int set = 0; set < kNumSets; ++set) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    const int num = layouts[set].first + layouts[set].second;
    for (int b = 0; b < num; ++b) {
      VkDescriptorSetLayoutBinding binding{};
      binding.binding = static_cast<uint32_t>(b);
      binding.descriptorType = b < layouts[set].first ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                                      : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      binding.descriptorCount = 1;
      binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
      bindings.push_back(binding);
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    VkCheck(vkCreateDescriptorSetLayout(device_, &info, nullptr, &set_layouts_[set]),
            "vkCreateDescriptorSetLayout");
  }
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 100},
                                         {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 10}};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 20;
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = sizes;
  VkCheck(vkCreateDescriptorPool(device_, &pool_info, nullptr, &descriptor_pool_),
          "vkCreateDescriptorPool");
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = descriptor_pool_;
  alloc.descriptorSetCount = kNumSets;
  alloc.pSetLayouts = set_layouts_;
  VkCheck(vkAllocateDescriptorSets(device_, &alloc, sets_), "vkAllocateDescriptorSets");
}

void PatchMatchVulkan::CreatePipelines() {
  const auto module = [this](const char* lookup) {
    for (const auto& [name, handle] : modules_) {
      if (name == lookup) return handle;
    }
    return VkShaderModule(VK_NULL_HANDLE);
  };
  const int32_t radius = options_.window_radius;
  const int32_t step = options_.window_step;
  const int32_t geometric = options_.geom_consistency ? 1 : 0;
  CreatePipeline(kPipeInitPrng, module("shaders/mvs_init_prng.comp.spv"), kSetRandom, 12, {});
  CreatePipeline(kPipeStatistics, module("shaders/mvs_bilateral_filter.comp.spv"), kSetStatistics,
                 24, {});
  CreatePipeline(kPipeInitNormals, module("shaders/mvs_init_normals.comp.spv"), kSetNormal, 32, {});
  CreatePipeline(kPipeCost, module("shaders/mvs_compute_cost.comp.spv"), kSetCost, 128,
                 {radius, step});
  CreatePipeline(kPipeSweepFirst, module("shaders/mvs_sweep_parallel.comp.spv"), kSetSweep, 128,
                 {radius, step, geometric, 1});
  CreatePipeline(kPipeSweepSecond, module("shaders/mvs_sweep_parallel.comp.spv"), kSetSweep, 128,
                 {radius, step, geometric, 0});
  if (options_.use_detail_restore) {
    CreatePipeline(kPipeDetailFirst, module("shaders/mvs_sweep_detail.comp.spv"), kSetSweep, 128,
                   {radius, step, geometric, 1});
    CreatePipeline(kPipeDetailSecond, module("shaders/mvs_sweep_detail.comp.spv"), kSetSweep, 128,
                   {radius, step, geometric, 0});
  }
  CreatePipeline(kPipeFilter, module("shaders/mvs_filter.comp.spv"), kSetSweep, 128, {geometric});
  CreatePipeline(kPipeSubpixel, module("shaders/mvs_subpixel.comp.spv"), kSetSweep, 128,
                 {radius, step, geometric});
  CreatePipeline(kPipeReseed, module("shaders/mvs_upsample_reseed.comp.spv"), kSetSweep, 128,
                 {radius, step});
}

void PatchMatchVulkan::CreatePipeline(PipelineId id, VkShaderModule module, SetId set,
                                      uint32_t push_const_size,
                                      const std::vector<int32_t>& specialisation) {
  THROW_CHECK_LE(push_const_size, kMaxPushConstantBytes);
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_const_size};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layouts_[set];
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &range;
  VkCheck(vkCreatePipelineLayout(device_, &layout_info, nullptr, &pipeline_layouts_[id]),
          "vkCreatePipelineLayout");
  std::vector<VkSpecializationMapEntry> entries;
  for (size_t i = 0; i < specialisation.size(); ++i) {
    entries.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(4 * i), 4});
  }
  VkSpecializationInfo spec_info{};
  spec_info.mapEntryCount = static_cast<uint32_t>(entries.size());
  spec_info.pMapEntries = entries.data();
  spec_info.dataSize = specialisation.size() * sizeof(int32_t);
  spec_info.pData = specialisation.data();
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = specialisation.empty() ? nullptr : &spec_info;
  info.layout = pipeline_layouts_[id];
  VkCheck(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipelines_[id]),
          "vkCreateComputePipelines");
}

bool PatchMatchVulkan::HasPipeline(const std::string& name) const {
  for (int i = 0; i < kNumPipelines; ++i) {
    if (name == kPipelineNames[i]) return pipelines_[i] != VK_NULL_HANDLE;
  }
  return false;
}

VkDeviceMemory PatchMatchVulkan::AllocateBufferMemory(VkBuffer buffer,
                                                      VkMemoryPropertyFlags required, bool track,
                                                      VkMemoryPropertyFlags preferred) {
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(device_, buffer, &requirements);
  VkPhysicalDeviceMemoryProperties properties;
  vkGetPhysicalDeviceMemoryProperties(device_record_->physical_device, &properties);
  const int preferred_type =
      gpuenv_findMemoryType(properties, requirements.memoryTypeBits, required | preferred);
  VkMemoryAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  info.allocationSize = requirements.size;
  info.memoryTypeIndex =
      preferred_type >= 0 ? static_cast<uint32_t>(preferred_type)
                          : FindMemoryType(device_record_->physical_device,
                                           requirements.memoryTypeBits, required);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkCheck(vkAllocateMemory(device_, &info, nullptr, &memory), "vkAllocateMemory");
  const VkResult bound = vkBindBufferMemory(device_, buffer, memory, 0);
  if (bound != VK_SUCCESS) {
    vkFreeMemory(device_, memory, nullptr);
    VkCheck(bound, "vkBindBufferMemory");
  }
  if (track) owned_memory_.push_back(memory);
  return memory;
}

void PatchMatchVulkan::CheckBufferSize(BufferId id, uint64_t bytes) const {
  if (bytes > max_buffer_bytes_) {
    THROW_ERROR() << "The patch-match " << kBufferNames[id] << " buffer needs " << bytes
                  << " bytes, more than the device's storage-buffer limit of " << max_buffer_bytes_
                  << " bytes; lower PatchMatchStereo.max_image_size or use fewer source images";
  }
}

VkBuffer PatchMatchVulkan::CreateLevelBuffer(BufferId id, uint64_t bytes,
                                             VkBufferUsageFlags usage) {
  CheckBufferSize(id, bytes);
  if (buffers_[id] != VK_NULL_HANDLE) {
    vkDestroyBuffer(device_, buffers_[id], nullptr);
    buffers_[id] = VK_NULL_HANDLE;
  }
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = std::max<uint64_t>(bytes, 4);
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkCheck(vkCreateBuffer(device_, &info, nullptr, &buffers_[id]), "vkCreateBuffer");
  AllocateBufferMemory(buffers_[id], VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, true, 0);
  return buffers_[id];
}

void PatchMatchVulkan::EnsureStagingBuffer(size_t bytes) {
  if (staging_buffer_ != VK_NULL_HANDLE && staging_size_ >= bytes) return;
  if (staging_buffer_ != VK_NULL_HANDLE) {
    vkUnmapMemory(device_, staging_memory_);
    vkDestroyBuffer(device_, staging_buffer_, nullptr);
    vkFreeMemory(device_, staging_memory_, nullptr);
    staging_buffer_ = VK_NULL_HANDLE;
    staging_memory_ = VK_NULL_HANDLE;
    staging_mapped_ = nullptr;
    staging_size_ = 0;
  }
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = std::max<size_t>(bytes, 4);
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkCheck(vkCreateBuffer(device_, &info, nullptr, &staging_buffer_), "vkCreateBuffer");
  staging_memory_ = AllocateBufferMemory(
      staging_buffer_, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
      false, VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
  VkCheck(vkMapMemory(device_, staging_memory_, 0, VK_WHOLE_SIZE, 0, &staging_mapped_),
          "vkMapMemory");
  staging_size_ = bytes;
}

void PatchMatchVulkan::BeginCommands() {
  if (in_batch_) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(
        command_buffer_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    return;
  }
  VkCheck(vkResetCommandBuffer(command_buffer_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VkCheck(vkBeginCommandBuffer(command_buffer_, &begin), "vkBeginCommandBuffer");
}

void PatchMatchVulkan::EndCommands() {
  if (in_batch_) return;
  VkCheck(vkEndCommandBuffer(command_buffer_), "vkEndCommandBuffer");
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer_;
  VkCheck(vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
  VkCheck(vkQueueWaitIdle(queue_), "vkQueueWaitIdle");
}

void PatchMatchVulkan::BeginBatch() {
  THROW_CHECK(!in_batch_);
  BeginCommands();
  in_batch_ = true;
}

void PatchMatchVulkan::EndBatch() {
  THROW_CHECK(in_batch_);
  in_batch_ = false;
  EndCommands();
}

void PatchMatchVulkan::UploadBuffer(VkBuffer dst, const void* data, size_t bytes) {
  THROW_CHECK(!in_batch_);
  EnsureStagingBuffer(bytes);
  std::memcpy(staging_mapped_, data, bytes);
  BeginCommands();
  const VkBufferCopy region{0, 0, bytes};
  vkCmdCopyBuffer(command_buffer_, staging_buffer_, dst, 1, &region);
  EndCommands();
}

void PatchMatchVulkan::UploadBufferAndCopy(VkBuffer dst, VkBuffer second, const void* data,
                                           size_t bytes) {
  THROW_CHECK(!in_batch_);
  EnsureStagingBuffer(bytes);
  std::memcpy(staging_mapped_, data, bytes);
  BeginCommands();
  const VkBufferCopy region{0, 0, bytes};
  vkCmdCopyBuffer(command_buffer_, staging_buffer_, dst, 1, &region);
  VkBufferMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = dst;
  barrier.offset = 0;
  barrier.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 1, &barrier, 0, nullptr);
  vkCmdCopyBuffer(command_buffer_, dst, second, 1, &region);
  EndCommands();
}

void PatchMatchVulkan::DownloadBuffer(VkBuffer src, void* data, size_t bytes) {
  THROW_CHECK(!in_batch_);
  EnsureStagingBuffer(bytes);
  BeginCommands();
  const VkBufferCopy region{0, 0, bytes};
  vkCmdCopyBuffer(command_buffer_, src, staging_buffer_, 1, &region);
  EndCommands();
  std::memcpy(data, staging_mapped_, bytes);
}

VkImage PatchMatchVulkan::CreateImage(uint32_t width, uint32_t height, uint32_t layers,
                                      VkFormat format, uint32_t mip_levels) {
  THROW_CHECK(mip_levels >= 1u);
  THROW_CHECK(width % (1u << (mip_levels - 1)) == 0u);
  THROW_CHECK(height % (1u << (mip_levels - 1)) == 0u);
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = mip_levels;
  info.arrayLayers = layers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image = VK_NULL_HANDLE;
  VkCheck(vkCreateImage(device_, &info, nullptr, &image), "vkCreateImage");
  VkMemoryRequirements requirements;
  vkGetImageMemoryRequirements(device_, image, &requirements);
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = requirements.size;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  try {
    alloc.memoryTypeIndex = FindMemoryType(device_record_->physical_device,
                                           requirements.memoryTypeBits,
                                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkCheck(vkAllocateMemory(device_, &alloc, nullptr, &memory), "vkAllocateMemory");
    owned_memory_.push_back(memory);
    VkCheck(vkBindImageMemory(device_, image, memory, 0), "vkBindImageMemory");
  } catch (...) {
    vkDestroyImage(device_, image, nullptr);
    throw;
  }
  return image;
}

template <typename Fill>
void PatchMatchVulkan::UploadImage(VkImage image, uint32_t width, uint32_t height, uint32_t layers,
                                   VkFormat format, Fill&& fill, uint32_t mip_levels) {
  THROW_CHECK(!in_batch_);
  const std::vector<uint64_t> offsets =
      ImageLevelOffsets(width, height, layers, format == VK_FORMAT_R8_UNORM ? 1 : 4, mip_levels);
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = std::max<uint64_t>(offsets.back(), 4);
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer staging = VK_NULL_HANDLE;
  VkCheck(vkCreateBuffer(device_, &info, nullptr, &staging), "vkCreateBuffer");
  VkDeviceMemory memory = VK_NULL_HANDLE;
  try {
    memory = AllocateBufferMemory(
        staging, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, false,
        0);
    void* mapped = nullptr;
    VkCheck(vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
    fill(static_cast<uint8_t*>(mapped), offsets);
    vkUnmapMemory(device_, memory);

    BeginCommands();
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = 0;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mip_levels, 0, layers};
    vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    std::vector<VkBufferImageCopy> regions;
    for (uint32_t i = 0; i < mip_levels; ++i) {
      VkBufferImageCopy region{};
      region.bufferOffset = offsets[i];
      region.bufferRowLength = std::max(width >> i, 1u);
      region.bufferImageHeight = std::max(height >> i, 1u);
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, layers};
      region.imageExtent = {std::max(width >> i, 1u), std::max(height >> i, 1u), 1};
      regions.push_back(region);
    }
    vkCmdCopyBufferToImage(command_buffer_, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           static_cast<uint32_t>(regions.size()), regions.data());
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &barrier);
    EndCommands();
  } catch (...) {
    vkDestroyBuffer(device_, staging, nullptr);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(device_, memory, nullptr);
    throw;
  }
  vkDestroyBuffer(device_, staging, nullptr);
  vkFreeMemory(device_, memory, nullptr);
}

void PatchMatchVulkan::MakeViewAndSampler(LevelImage* image, VkFormat format, bool array,
                                          uint32_t levels, bool linear) {
  VkImageViewCreateInfo view{};
  view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view.image = image->image;
  view.viewType = array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  view.format = format;
  view.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                     VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, VK_REMAINING_ARRAY_LAYERS};
  VkCheck(vkCreateImageView(device_, &view, nullptr, &image->view), "vkCreateImageView");
  VkSamplerCreateInfo sampler{};
  sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler.magFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sampler.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  sampler.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  sampler.unnormalizedCoordinates = VK_FALSE;
  sampler.minLod = 0;
  sampler.maxLod = 0;
  if (linear && levels > 1) {
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.maxLod = static_cast<float>(levels - 1);
  }
  VkCheck(vkCreateSampler(device_, &sampler, nullptr, &image->sampler), "vkCreateSampler");
}

void PatchMatchVulkan::DestroyLevelImage(LevelImage* image) {
  if (image->sampler != VK_NULL_HANDLE) vkDestroySampler(device_, image->sampler, nullptr);
  if (image->view != VK_NULL_HANDLE) vkDestroyImageView(device_, image->view, nullptr);
  if (image->image != VK_NULL_HANDLE) vkDestroyImage(device_, image->image, nullptr);
  *image = LevelImage();
}

void PatchMatchVulkan::UploadReferenceImage() {
  const Image& ref = problem_.images->at(problem_.ref_image_idx);
  ref_width_ = ref.GetWidth();
  ref_height_ = ref.GetHeight();
  const std::vector<uint8_t>& ref_data = ref.GetBitmap().RowMajorData();
  THROW_CHECK(ref_data.size() == static_cast<size_t>(ref_width_) * ref_height_);
  DestroyLevelImage(&ref_image_);
  ref_image_.image = CreateImage(static_cast<uint32_t>(ref_width_),
                                 static_cast<uint32_t>(ref_height_), 1, VK_FORMAT_R8_UNORM, 1);
  MakeViewAndSampler(&ref_image_, VK_FORMAT_R8_UNORM, false, 1, false);
  UploadImage(
      ref_image_.image, static_cast<uint32_t>(ref_width_), static_cast<uint32_t>(ref_height_), 1,
      VK_FORMAT_R8_UNORM,
      [&](uint8_t* mapped, const std::vector<uint64_t>&) {
        std::memcpy(mapped, ref_data.data(), ref_data.size());
      },
      1);
  const uint64_t n = PixelCount();
  const VkBufferUsageFlags usage =
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  CreateLevelBuffer(kRefIntensity, 4 * n, usage);
  CreateLevelBuffer(kRefMean, 4 * n, usage);
  CreateLevelBuffer(kRefMeanSq, 4 * n, usage);
}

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
  const uint32_t padded_width = PadToLevelMultiple(max_width, static_cast<int32_t>(levels));
  const uint32_t padded_height = PadToLevelMultiple(max_height, static_cast<int32_t>(levels));
  const uint32_t layers = static_cast<uint32_t>(std::max<size_t>(srcs.size(), 1));
  src_array_width_ = padded_width;
  src_array_height_ = padded_height;
  src_array_levels_ = levels;

  DestroyLevelImage(&src_array_);
  src_array_.image = CreateImage(padded_width, padded_height, layers, VK_FORMAT_R8_UNORM, levels);
  MakeViewAndSampler(&src_array_, VK_FORMAT_R8_UNORM, true, levels, true);
  UploadImage(
      src_array_.image, padded_width, padded_height, layers, VK_FORMAT_R8_UNORM,
      [&](uint8_t* mapped, const std::vector<uint64_t>& offsets) {
        std::vector<const uint8_t*> bitmaps;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (const int idx : srcs) {
          const Image& img = problem_.images->at(idx);
          bitmaps.push_back(img.GetBitmap().RowMajorData().data());
          sizes.emplace_back(static_cast<uint32_t>(img.GetWidth()),
                             static_cast<uint32_t>(img.GetHeight()));
        }
        PackSourcePyramid(bitmaps, sizes, padded_width, padded_height, levels, offsets, mapped);
      },
      levels);

  DestroyLevelImage(&src_depth_array_);
  if (options_.geom_consistency) {
    src_depth_array_.image = CreateImage(max_width, max_height, layers, VK_FORMAT_R32_SFLOAT, 1);
    MakeViewAndSampler(&src_depth_array_, VK_FORMAT_R32_SFLOAT, true, 1, false);
    UploadImage(
        src_depth_array_.image, max_width, max_height, layers, VK_FORMAT_R32_SFLOAT,
        [&](uint8_t* mapped, const std::vector<uint64_t>&) {
          float* out = reinterpret_cast<float*>(mapped);
          std::fill(out, out + static_cast<size_t>(max_width) * max_height * layers, 0.0f);
          for (size_t s = 0; s < srcs.size(); ++s) {
            const DepthMap& dm = problem_.depth_maps->at(srcs[s]);
            float* layer = out + s * max_width * max_height;
            for (size_t r = 0; r < dm.GetHeight(); ++r) {
              std::memcpy(layer + r * max_width, dm.GetData().data() + r * dm.GetWidth(),
                          dm.GetWidth() * sizeof(float));
            }
          }
        },
        1);
  } else {
    // A placeholder that no pass samples, made readable so that it may be
    // bound.
    src_depth_array_.image = CreateImage(1, 1, layers, VK_FORMAT_R32_SFLOAT, 1);
    MakeViewAndSampler(&src_depth_array_, VK_FORMAT_R32_SFLOAT, true, 1, false);
    UploadImage(
        src_depth_array_.image, 1, 1, layers, VK_FORMAT_R32_SFLOAT,
        [&](uint8_t* mapped, const std::vector<uint64_t>& offsets) {
          std::memset(mapped, 0, offsets.back());
        },
        1);
  }
}

void PatchMatchVulkan::UploadCameras() {
  const Image& ref = problem_.images->at(problem_.ref_image_idx);
  const float* K = ref.GetK();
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
  records.resize(static_cast<size_t>(kPatchMatchCameraFloats) * num_src_images_, 0.0f);
  if (!records.empty()) UploadBuffer(buffers_[kCameras], records.data(), records.size() * 4);
}

uint32_t PatchMatchVulkan::NumCostSources() const {
  return static_cast<uint32_t>(std::min<uint64_t>(num_src_images_, 32));
}

void PatchMatchVulkan::FillBuffer(VkBuffer buffer, uint64_t bytes, float value) {
  uint32_t word;
  std::memcpy(&word, &value, 4);
  FillBufferWord(buffer, bytes, word);
}

void PatchMatchVulkan::FillBufferWord(VkBuffer buffer, uint64_t bytes, uint32_t word) {
  vkCmdFillBuffer(command_buffer_, buffer, 0, std::max<uint64_t>(bytes, 4), word);
}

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
    FillBuffer(buffers_[kDepth], 4 * n, 0.0f);
    FillBuffer(buffers_[kNormal], 12 * n, 0.0f);
    FillBuffer(buffers_[kPriorDepth], 4 * n, 0.0f);
    FillBuffer(buffers_[kPriorNormal], 12 * n, 0.0f);
    FillBuffer(buffers_[kBestCost], 4 * n, 2.0f);
    FillBuffer(buffers_[kMeanPhotometricCost], 4 * n, 2.0f);
    FillBufferWord(buffers_[kConsistentCount], 4 * n, 0u);
  } catch (...) {
    in_batch_ = false;
    vkEndCommandBuffer(command_buffer_);
    throw;
  }
  EndBatch();
  if (options_.geom_consistency) {
    const DepthMap& dm = problem_.depth_maps->at(problem_.ref_image_idx);
    THROW_CHECK_EQ(dm.GetData().size(), n);
    UploadBuffer(buffers_[kDepth], dm.GetData().data(), 4 * n);
  }
}

void PatchMatchVulkan::SetCoarseCost(std::vector<float>& coarse_cost) {
  coarse_cost_ = std::move(coarse_cost);
  coarse_cost.clear();
}

void PatchMatchVulkan::WriteSet(SetId set, const std::vector<VkBuffer>& buffers,
                                const std::vector<const LevelImage*>& images) {
  std::vector<VkDescriptorImageInfo> image_infos(images.size());
  std::vector<VkDescriptorBufferInfo> buffer_infos(buffers.size());
  std::vector<VkWriteDescriptorSet> writes;
  for (size_t i = 0; i < images.size(); ++i) {
    image_infos[i] = {images[i]->sampler, images[i]->view,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = sets_[set];
    write.dstBinding = static_cast<uint32_t>(i);
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image_infos[i];
    writes.push_back(write);
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    THROW_CHECK(buffers[i] != VK_NULL_HANDLE) << "a level buffer is missing";
    buffer_infos[i] = {buffers[i], 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = sets_[set];
    write.dstBinding = static_cast<uint32_t>(images.size() + i);
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_infos[i];
    writes.push_back(write);
  }
  vkUpdateDescriptorSets(device_, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

void PatchMatchVulkan::Dispatch(PipelineId id, const void* push, uint32_t push_size,
                                uint32_t groups_x, uint32_t groups_y) {
  SetId set = kSetSweep;
  if (id == kPipeInitPrng) set = kSetRandom;
  if (id == kPipeStatistics) set = kSetStatistics;
  if (id == kPipeInitNormals) set = kSetNormal;
  if (id == kPipeCost) set = kSetCost;
  BeginCommands();
  vkCmdBindPipeline(command_buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[id]);
  vkCmdBindDescriptorSets(command_buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layouts_[id], 0,
                          1, &sets_[set], 0, nullptr);
  vkCmdPushConstants(command_buffer_, pipeline_layouts_[id], VK_SHADER_STAGE_COMPUTE_BIT, 0,
                     push_size, push);
  vkCmdDispatch(command_buffer_, groups_x, groups_y, 1);
  EndCommands();
}

void PatchMatchVulkan::RecordReferenceStatistics() {
  WriteSet(kSetStatistics, {buffers_[kRefIntensity], buffers_[kRefMean], buffers_[kRefMeanSq]},
           {&ref_image_});
  const StatisticsPush push{static_cast<uint32_t>(ref_width_),
                            static_cast<uint32_t>(ref_height_),
                            options_.window_radius,
                            options_.window_step,
                            static_cast<float>(options_.sigma_spatial),
                            static_cast<float>(options_.sigma_color)};
  Dispatch(kPipeStatistics, &push, sizeof(push), Groups(ref_width_), Groups(ref_height_));
}

void PatchMatchVulkan::RecordComputeCost() {
  WriteSet(kSetCost,
           {buffers_[kDepth], buffers_[kNormal], buffers_[kRefMean], buffers_[kRefMeanSq],
            buffers_[kSourceCosts], buffers_[kCameras], buffers_[kPriorDepth]},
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

void PatchMatchVulkan::WriteSweepDescriptors() {
  WriteSet(kSetSweep,
           {buffers_[kDepth], buffers_[kNormal], buffers_[kSourceCosts], buffers_[kSelectedMask],
            buffers_[kConsistencyMask], buffers_[kRandomStates], buffers_[kRefMean],
            buffers_[kRefMeanSq], buffers_[kCameras], buffers_[kPriorDepth], buffers_[kBestCost],
            buffers_[kConsistentCount], buffers_[kPriorNormal], buffers_[kMeanPhotometricCost]},
           {&ref_image_, &src_array_, &src_depth_array_});
}

void PatchMatchVulkan::Run() {
  const uint64_t pixel_count = PixelCount();
  const uint32_t w = static_cast<uint32_t>(ref_width_);
  const uint32_t h = static_cast<uint32_t>(ref_height_);
  BeginBatch();
  WriteSet(kSetRandom, {buffers_[kRandomStates]}, {});
  const PrngPush prng{w, h,
                      static_cast<uint32_t>(level_seed_) * 668265261u +
                          static_cast<uint32_t>(problem_.ref_image_idx)};
  Dispatch(kPipeInitPrng, &prng, sizeof(prng), Groups(w), Groups(h));
  RecordReferenceStatistics();
  EndBatch();

  THROW_CHECK(!prior_from_seed_ || !init_depth_.empty());
  THROW_CHECK(!prior_from_seed_ || prior_init_depth_.empty());
  if (init_depth_.empty()) {
    if (options_.geom_consistency) {
      const NormalMap& nm = problem_.normal_maps->at(problem_.ref_image_idx);
      THROW_CHECK_EQ(nm.GetData().size(), 3 * pixel_count);
      UploadBuffer(buffers_[kNormal], nm.GetData().data(), 12 * pixel_count);
    } else {
      if (options_.delaunay_init) DelaunayInit();
      WriteSet(kSetNormal, {buffers_[kRandomStates], buffers_[kNormal], buffers_[kDepth]}, {});
      NormalPush push{
          w, h, {}, static_cast<float>(options_.depth_min), static_cast<float>(options_.depth_max)};
      std::memcpy(push.inv_k, ref_inv_K_, sizeof(push.inv_k));
      Dispatch(kPipeInitNormals, &push, sizeof(push), Groups(w), Groups(h));
    }
  } else {
    THROW_CHECK(init_depth_.size() == pixel_count);
    THROW_CHECK(init_normal_.size() == pixel_count * 3);
    if (prior_from_seed_) {
      UploadBufferAndCopy(buffers_[kDepth], buffers_[kPriorDepth], init_depth_.data(),
                          4 * pixel_count);
      UploadBufferAndCopy(buffers_[kNormal], buffers_[kPriorNormal], init_normal_.data(),
                          12 * pixel_count);
    } else {
      UploadBuffer(buffers_[kDepth], init_depth_.data(), 4 * pixel_count);
      UploadBuffer(buffers_[kNormal], init_normal_.data(), 12 * pixel_count);
    }
  }
  if (!prior_init_depth_.empty()) {
    THROW_CHECK(prior_init_depth_.size() == pixel_count);
    THROW_CHECK(prior_init_normal_.size() == pixel_count * 3);
    UploadBuffer(buffers_[kPriorDepth], prior_init_depth_.data(), 4 * pixel_count);
    UploadBuffer(buffers_[kPriorNormal], prior_init_normal_.data(), 12 * pixel_count);
  }
  const bool reseed = !init_depth_.empty() && options_.use_upsample_reseed && !coarse_cost_.empty();
  if (reseed) {
    THROW_CHECK(coarse_cost_.size() == pixel_count);
    UploadBuffer(buffers_[kBestCost], coarse_cost_.data(), 4 * pixel_count);
    // The reseed pass reads its neighbours' depths from a copy that it does
    // not write: the cost buffer, which the cost pass after it rewrites.
    UploadBuffer(buffers_[kSourceCosts], init_depth_.data(), 4 * pixel_count);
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
  std::vector<float>().swap(coarse_cost_);
}

void PatchMatchVulkan::RunSweeps() {
  const uint64_t n = PixelCount();
  const uint32_t w = static_cast<uint32_t>(ref_width_);
  const uint32_t h = static_cast<uint32_t>(ref_height_);
  WriteSweepDescriptors();
  BeginBatch();
  FillBufferWord(buffers_[kSelectedMask], 4 * n, 0u);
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
  const PipelineId first = options_.use_detail_restore ? kPipeDetailFirst : kPipeSweepFirst;
  const PipelineId second = options_.use_detail_restore ? kPipeDetailSecond : kPipeSweepSecond;
  const uint32_t half_groups = Groups((w + 1) / 2);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    sweep.perturbation = 1.0f / static_cast<float>(1u << std::min(iteration, 31));
    sweep.iteration = iteration;
    Dispatch(first, &sweep, sizeof(sweep), half_groups, Groups(h));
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
    FillBufferWord(buffers_[kConsistencyMask], 4 * n, 0u);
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
  DownloadBuffer(buffers_[kDepth], map.GetData().data(), 4 * PixelCount());
  return map;
}

NormalMap PatchMatchVulkan::GetNormalMap() {
  NormalMap map(ref_width_, ref_height_);
  DownloadBuffer(buffers_[kNormal], map.GetData().data(), 12 * PixelCount());
  return map;
}

std::vector<float> PatchMatchVulkan::GetCostMap() {
  std::vector<float> costs(PixelCount());
  DownloadBuffer(buffers_[kBestCost], costs.data(), 4 * costs.size());
  return costs;
}

std::vector<int> PatchMatchVulkan::GetConsistencyGraph() {
  std::vector<uint32_t> masks(PixelCount());
  DownloadBuffer(buffers_[kConsistencyMask], masks.data(), 4 * masks.size());
  const uint32_t k = NumCostSources();
  std::vector<int> records;
  for (uint64_t y = 0; y < ref_height_; ++y) {
    for (uint64_t x = 0; x < ref_width_; ++x) {
      const uint32_t mask = masks[y * ref_width_ + x];
      std::vector<int> images;
      for (uint32_t s = 0; s < k; ++s) {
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
    if (!(z > 0)) continue;
    const float xc = R[0] * point.x + R[1] * point.y + R[2] * point.z + T[0];
    const float yc = R[3] * point.x + R[4] * point.y + R[5] * point.z + T[1];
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
    if (options_.delaunay_max_depth_ratio > 0) {
      const float dmin = std::min({d1, d2, d3});
      const float dmax = std::max({d1, d2, d3});
      if (dmin <= 0 || dmax > max_ratio * dmin) continue;
    }
    const auto [u1, v1] = uv[tri[0]];
    const auto [u2, v2] = uv[tri[1]];
    const auto [u3, v3] = uv[tri[2]];
    if (2 * options_.delaunay_min_triangle_area >
        std::abs((v3 - v1) * (u2 - u1) - (u3 - u1) * (v2 - v1))) {
      continue;
    }
    const int x0 = std::max(static_cast<int>(std::floor(std::min({u1, u2, u3}))), 0);
    const int x1 = std::min(static_cast<int>(std::ceil(std::max({u1, u2, u3}))), width - 1);
    const int y0 = std::max(static_cast<int>(std::floor(std::min({v1, v2, v3}))), 0);
    const int y1 = std::min(static_cast<int>(std::ceil(std::max({v1, v2, v3}))), height - 1);
    if (x0 > x1 || y0 > y1) continue;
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
    double normal[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                        a[0] * b[1] - a[1] * b[0]};
    const double sq = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
    if (sq > 0) {
      const double len = std::sqrt(sq);
      for (double& c : normal) c /= len;
    }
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
        if (w1 < -1e-6 || w2 < -1e-6 || w3 < -1e-6) continue;
        const double d = w1 * d1 + w2 * d2 + w3 * d3;
        if (!(d > 0)) continue;
        const size_t i = static_cast<size_t>(y) * width + x;
        depths[i] = static_cast<float>(d);
        for (int c = 0; c < 3; ++c) normals[3 * i + c] = static_cast<float>(normal[c]);
      }
    }
  }
  UploadBufferAndCopy(buffers_[kDepth], buffers_[kPriorDepth], depths.data(), 4 * n);
  UploadBufferAndCopy(buffers_[kNormal], buffers_[kPriorNormal], normals.data(), 12 * n);
}

void PatchMatchVulkan::ReleaseLevel() {
  if (device_ == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device_);
  for (VkBuffer& buffer : buffers_) {
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device_, buffer, nullptr);
    buffer = VK_NULL_HANDLE;
  }
  if (staging_buffer_ != VK_NULL_HANDLE) {
    vkUnmapMemory(device_, staging_memory_);
    vkDestroyBuffer(device_, staging_buffer_, nullptr);
    vkFreeMemory(device_, staging_memory_, nullptr);
  }
  staging_buffer_ = VK_NULL_HANDLE;
  staging_memory_ = VK_NULL_HANDLE;
  staging_mapped_ = nullptr;
  staging_size_ = 0;
  DestroyLevelImage(&ref_image_);
  DestroyLevelImage(&src_array_);
  DestroyLevelImage(&src_depth_array_);
  for (VkDeviceMemory memory : owned_memory_) vkFreeMemory(device_, memory, nullptr);
  owned_memory_.clear();
}

void PatchMatchVulkan::Destroy() {
  if (device_record_ == nullptr) return;
  if (device_ != VK_NULL_HANDLE) {
    ReleaseLevel();
    for (int i = 0; i < kNumPipelines; ++i) {
      if (pipelines_[i] != VK_NULL_HANDLE) vkDestroyPipeline(device_, pipelines_[i], nullptr);
      if (pipeline_layouts_[i] != VK_NULL_HANDLE) {
        vkDestroyPipelineLayout(device_, pipeline_layouts_[i], nullptr);
      }
      pipelines_[i] = VK_NULL_HANDLE;
      pipeline_layouts_[i] = VK_NULL_HANDLE;
    }
    for (auto& [name, module] : modules_) vkDestroyShaderModule(device_, module, nullptr);
    modules_.clear();
    if (descriptor_pool_ != VK_NULL_HANDLE) {
      vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
    }
    descriptor_pool_ = VK_NULL_HANDLE;
    for (VkDescriptorSet& set : sets_) set = VK_NULL_HANDLE;
    for (VkDescriptorSetLayout& layout : set_layouts_) {
      if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device_, layout, nullptr);
      layout = VK_NULL_HANDLE;
    }
    if (command_pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, command_pool_, nullptr);
    command_pool_ = VK_NULL_HANDLE;
    command_buffer_ = VK_NULL_HANDLE;
  }
  gpuenv_destroyDevice(&device_record_);
  device_record_ = nullptr;
  device_ = VK_NULL_HANDLE;
  queue_ = VK_NULL_HANDLE;
}

}  // namespace sfmkit::mvs
