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

#include "gpu_sift/gpuenv.h"
#include "sfmkit/mvs/vulkan_util.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"
#include "sfmkit_mvs_refine_shaders_shaders.h"

namespace sfmkit::mvs {
namespace {

constexpr uint32_t kGroupSize = 16;
constexpr uint32_t kNoFace = 0xFFFFFFFFu;

void CheckVk(VkResult result, const char* call) {
  THROW_CHECK_EQ(result, VK_SUCCESS) << call << " failed for mesh refinement";
}

struct GpuBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
};

struct GpuImage {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};

struct Slot {
  GpuImage face_vertices;
  GpuImage barycentric;
  GpuImage depth;
  GpuImage color;
  GpuImage intensity;
  GpuImage gradient;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
};

// One descriptor of a set write.
struct Descriptor {
  VkDescriptorType type;
  VkDescriptorImageInfo image{};
  VkDescriptorBufferInfo buffer{};
};

Descriptor Sampled(const GpuImage& image, VkSampler sampler, VkImageLayout layout) {
  Descriptor d{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
  d.image = {sampler, image.view, layout};
  return d;
}

Descriptor Storage(const GpuImage& image) {
  Descriptor d{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  d.image = {VK_NULL_HANDLE, image.view, VK_IMAGE_LAYOUT_GENERAL};
  return d;
}

Descriptor BufferDescriptor(const GpuBuffer& buffer, VkDescriptorType type) {
  Descriptor d{type};
  d.buffer = {buffer.buffer, 0, VK_WHOLE_SIZE};
  return d;
}

// Pipelines in the order of their descriptor sets.
enum PipelineId { kPrep = 0, kReproject, kZncc, kGather, kScatter, kRasterize, kNumPipelines };

struct ShaderName {
  const char* full;
  const char* embedded;
};
constexpr ShaderName kShaderNames[] = {
    {"shaders/refine_prep_image.comp.spv", "refine_prep_image"},
    {"shaders/refine_rasterize.vert.spv", "refine_rasterize_vert"},
    {"shaders/refine_rasterize.frag.spv", "refine_rasterize_frag"},
    {"shaders/refine_reproject.comp.spv", "refine_reproject"},
    {"shaders/refine_zncc.comp.spv", "refine_zncc"},
    {"shaders/refine_tdpg.comp.spv", "refine_tdpg"},
    {"shaders/refine_scatter.comp.spv", "refine_scatter"},
};

// Reprojection and scatter uniform blocks (std140).
struct ReprojectBlock {
  float ref_inv_mvp[16];
  float src_mvp[16];
  float src_inv_mvp[16];
  float src_center[4];
  float ref_size[2];
  float src_size[2];
  float tolerance;
  float unused[3];
};
static_assert(sizeof(ReprojectBlock) == 240);

struct ScatterBlock {
  float ref_inv_mvp[16];
  float src_r_columns[12];
  float src_t[4];
  float ref_center[4];
  float src_focal[2];
  float ref_size[2];
};
static_assert(sizeof(ScatterBlock) == 160);

struct WindowPush {
  int32_t width;
  int32_t height;
  int32_t radius;
  float parameter;
};

}  // namespace

int ParseRefineGpuIndex(const std::string& gpu_index) {
  const char* begin = gpu_index.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value > INT32_MAX || value < 0) return -1;
  return static_cast<int>(value);
}

std::vector<uint32_t> FindRefineShader(const std::string& name) {
  for (const ShaderName& s : kShaderNames) {
    if (name != s.full) continue;
    const auto words = refine_shaders::FindShader(s.embedded);
    if (words) return std::vector<uint32_t>(words->begin(), words->end());
  }
  THROW_ERROR() << "Missing embedded refine shader: " << name;
  return {};
}

struct MeshRefinementVulkan::Impl {
  MeshRefinementOptions options;
  bool compute_only = false;

  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkSampler point_sampler_ = VK_NULL_HANDLE;
  VkSampler linear_sampler_ = VK_NULL_HANDLE;
  std::vector<VkShaderModule> modules_;
  std::array<VkDescriptorSetLayout, kNumPipelines> set_layouts_{};
  std::array<VkPipelineLayout, kNumPipelines> layouts_{};
  std::array<VkPipeline, kNumPipelines> pipelines_{};
  std::array<VkDescriptorSet, kNumPipelines> sets_{};
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  GpuBuffer reproject_ubo_;
  GpuBuffer scatter_ubo_;

  GpuBuffer positions_;
  GpuBuffer faces_;
  GpuBuffer gradients_;
  GpuBuffer score_sums_;
  GpuBuffer weight_sums_;
  uint32_t num_vertices_ = 0;
  uint32_t num_faces_ = 0;

  std::array<Slot, 2> slots_;
  GpuImage warped_, coords_, valid_, score_, derivative_, gathered_;
  uint32_t scale_width_ = 0;
  uint32_t scale_height_ = 0;

  void SetUpDevice(int device_index);
  void CreateObjects();
  void Destroy();

  VkDeviceMemory AllocateMemory(const VkMemoryRequirements& requirements,
                                VkMemoryPropertyFlags properties) const;
  GpuBuffer CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                         VkMemoryPropertyFlags properties) const;
  void DestroyBuffer(GpuBuffer* buffer) const;
  GpuImage CreateImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                       VkImageAspectFlags aspect) const;
  void DestroyImage(GpuImage* image) const;
  VkShaderModule LoadRefineShader(const std::string& name) const;
  VkDescriptorSetLayout CreateSetLayout(const std::vector<VkDescriptorType>& types,
                                        VkShaderStageFlags stages) const;
  void CreateComputePipeline(PipelineId id, VkShaderModule module, uint32_t push_size);
  void CreateRasterizationPipeline(VkShaderModule vert, VkShaderModule frag);
  void CreateRenderPass();

  // A host-visible buffer for one transfer, destroyed when it goes.
  struct Staging {
    Staging(const Impl& impl, VkDeviceSize size, VkBufferUsageFlags usage)
        : impl(impl),
          buffer(impl.CreateBuffer(size, usage,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {}
    ~Staging() { impl.DestroyBuffer(&buffer); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const Impl& impl;
    GpuBuffer buffer;
  };

  void Begin();
  void SubmitAndWait();
  void ReadHostVisible(const GpuBuffer& buffer, void* data, size_t size) const;
  void UploadBuffer(const GpuBuffer& destination, const void* data, VkDeviceSize size);
  void DownloadBuffer(const GpuBuffer& source, void* data, VkDeviceSize size);
  void WriteHostVisible(const GpuBuffer& buffer, const void* data, size_t size) const;
  void WriteSet(PipelineId id, const std::vector<Descriptor>& descriptors) const;
  void Transition(const GpuImage& image, VkImageLayout from, VkImageLayout to) const;
  void Dispatch(PipelineId id, const RefineView& view, const void* push, uint32_t push_size);
  void UploadImage(const GpuImage& image, const void* data, VkDeviceSize size, uint32_t width,
                   uint32_t height);
  void ReleaseScale();
  void RequireScale(const RefineView& view) const;
};

void MeshRefinementVulkan::Impl::SetUpDevice(int device_index) {
  THROW_CHECK(LoadVulkanApi()) << "Failed to create Vulkan instance for mesh refinement";
  instance_ = gpuenv_getInstance();
  THROW_CHECK(instance_ != nullptr);
  uint32_t n = 0;
  CheckVk(vkEnumeratePhysicalDevices(instance_, &n, nullptr), "vkEnumeratePhysicalDevices");
  THROW_CHECK_GT(n, 0u) << "No Vulkan physical devices found";
  std::vector<VkPhysicalDevice> devices(n);
  CheckVk(vkEnumeratePhysicalDevices(instance_, &n, devices.data()), "vkEnumeratePhysicalDevices");

  int index = device_index;
  if (!compute_only) {
    index = ParseRefineGpuIndex(options.gpu_index);
    if (index < 0) index = SelectDiscreteGpus(false, "Mesh refinement").front();
  }
  physical_ = index >= 0 && static_cast<uint32_t>(index) < n ? devices[index] : devices[0];

  VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR bary_query{};
  bary_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_BARYCENTRIC_FEATURES_KHR;
  if (!compute_only) {
    VkPhysicalDeviceFeatures2 features2{};
    features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features2.pNext = &bary_query;
    vkGetPhysicalDeviceFeatures2(physical_, &features2);
    THROW_CHECK(bary_query.fragmentShaderBarycentric)
        << "Selected GPU does not support VK_KHR_fragment_shader_barycentric, which mesh "
           "refinement requires.";
  }

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, families.data());
  bool found = false;
  for (uint32_t i = 0; i < family_count && !found; ++i) {
    const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    if ((families[i].queueFlags & wanted) == wanted) {
      family_ = i;
      found = true;
    }
  }
  THROW_CHECK(found) << "No graphics+compute queue family available";

  uint32_t ext_count = 0;
  CheckVk(vkEnumerateDeviceExtensionProperties(physical_, nullptr, &ext_count, nullptr),
          "vkEnumerateDeviceExtensionProperties");
  std::vector<VkExtensionProperties> offered(ext_count);
  CheckVk(vkEnumerateDeviceExtensionProperties(physical_, nullptr, &ext_count, offered.data()),
          "vkEnumerateDeviceExtensionProperties");
  std::vector<const char*> extensions;
  if (!compute_only) extensions.push_back(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
  for (const VkExtensionProperties& e : offered) {
    if (std::strcmp(e.extensionName, "VK_KHR_portability_subset") == 0) {
      extensions.push_back("VK_KHR_portability_subset");
    }
  }

  VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR bary_enable{};
  bary_enable.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_BARYCENTRIC_FEATURES_KHR;
  bary_enable.fragmentShaderBarycentric = VK_TRUE;
  VkPhysicalDeviceFeatures2 enabled{};
  enabled.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  enabled.features.shaderStorageImageExtendedFormats = VK_TRUE;
  if (!compute_only) enabled.pNext = &bary_enable;

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = family_;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &enabled;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  const VkResult res = vkCreateDevice(physical_, &info, nullptr, &device_);
  THROW_CHECK_EQ(res, VK_SUCCESS) << "vkCreateDevice failed for mesh refinement";
  vkGetDeviceQueue(device_, family_, 0, &queue_);
}

VkDeviceMemory MeshRefinementVulkan::Impl::AllocateMemory(const VkMemoryRequirements& requirements,
                                                         VkMemoryPropertyFlags properties) const {
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = requirements.size;
  alloc.memoryTypeIndex = FindMemoryType(physical_, requirements.memoryTypeBits, properties);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  CheckVk(vkAllocateMemory(device_, &alloc, nullptr, &memory), "vkAllocateMemory");
  return memory;
}

GpuBuffer MeshRefinementVulkan::Impl::CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                   VkMemoryPropertyFlags properties) const {
  THROW_CHECK_GT(size, 0u);
  GpuBuffer buffer;
  buffer.size = size;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  CheckVk(vkCreateBuffer(device_, &info, nullptr, &buffer.buffer), "vkCreateBuffer");
  try {
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device_, buffer.buffer, &requirements);
    buffer.memory = AllocateMemory(requirements, properties);
    CheckVk(vkBindBufferMemory(device_, buffer.buffer, buffer.memory, 0), "vkBindBufferMemory");
  } catch (...) {
    DestroyBuffer(&buffer);
    throw;
  }
  return buffer;
}

void MeshRefinementVulkan::Impl::DestroyBuffer(GpuBuffer* buffer) const {
  if (buffer->buffer != VK_NULL_HANDLE) vkDestroyBuffer(device_, buffer->buffer, nullptr);
  if (buffer->memory != VK_NULL_HANDLE) vkFreeMemory(device_, buffer->memory, nullptr);
  *buffer = GpuBuffer();
}

GpuImage MeshRefinementVulkan::Impl::CreateImage(uint32_t width, uint32_t height, VkFormat format,
                                                 VkImageUsageFlags usage,
                                                 VkImageAspectFlags aspect) const {
  GpuImage image;
  image.format = format;
  image.aspect = aspect;
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  CheckVk(vkCreateImage(device_, &info, nullptr, &image.image), "vkCreateImage");
  try {
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device_, image.image, &requirements);
    image.memory = AllocateMemory(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    CheckVk(vkBindImageMemory(device_, image.image, image.memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    CheckVk(vkCreateImageView(device_, &view, nullptr, &image.view), "vkCreateImageView");
  } catch (...) {
    DestroyImage(&image);
    throw;
  }
  return image;
}

void MeshRefinementVulkan::Impl::DestroyImage(GpuImage* image) const {
  if (image->view != VK_NULL_HANDLE) vkDestroyImageView(device_, image->view, nullptr);
  if (image->image != VK_NULL_HANDLE) vkDestroyImage(device_, image->image, nullptr);
  if (image->memory != VK_NULL_HANDLE) vkFreeMemory(device_, image->memory, nullptr);
  *image = GpuImage();
}

VkShaderModule MeshRefinementVulkan::Impl::LoadRefineShader(const std::string& name) const {
  return CreateShaderModule(device_, FindRefineShader(name), name);
}

VkDescriptorSetLayout MeshRefinementVulkan::Impl::CreateSetLayout(
    const std::vector<VkDescriptorType>& types, VkShaderStageFlags stages) const {
  std::vector<VkDescriptorSetLayoutBinding> bindings(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    bindings[i].binding = static_cast<uint32_t>(i);
    bindings[i].descriptorType = types[i];
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = stages;
  }
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  CheckVk(vkCreateDescriptorSetLayout(device_, &info, nullptr, &layout),
          "vkCreateDescriptorSetLayout");
  return layout;
}

void MeshRefinementVulkan::Impl::CreateComputePipeline(PipelineId id, VkShaderModule module,
                                                       uint32_t push_size) {
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layouts_[id];
  layout_info.pushConstantRangeCount = push_size > 0 ? 1 : 0;
  layout_info.pPushConstantRanges = push_size > 0 ? &range : nullptr;
  CheckVk(vkCreatePipelineLayout(device_, &layout_info, nullptr, &layouts_[id]),
          "vkCreatePipelineLayout");
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = layouts_[id];
  CheckVk(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipelines_[id]),
          "vkCreateComputePipelines");
}

void MeshRefinementVulkan::Impl::CreateRenderPass() {
  std::array<VkAttachmentDescription, 3> attachments{};
  const VkFormat formats[3] = {VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32_SFLOAT,
                               VK_FORMAT_D32_SFLOAT};
  for (int i = 0; i < 3; ++i) {
    attachments[i].format = formats[i];
    attachments[i].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[i].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[i].finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
  const VkAttachmentReference colors[2] = {{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                           {1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
  const VkAttachmentReference depth{2, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 2;
  subpass.pColorAttachments = colors;
  subpass.pDepthStencilAttachment = &depth;
  VkSubpassDependency dependency{};
  dependency.srcSubpass = 0;
  dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
  dependency.srcStageMask =
      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  dependency.srcAccessMask =
      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  dependency.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 3;
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &dependency;
  CheckVk(vkCreateRenderPass(device_, &info, nullptr, &render_pass_), "vkCreateRenderPass");
}

void MeshRefinementVulkan::Impl::CreateRasterizationPipeline(VkShaderModule vert,
                                                             VkShaderModule frag) {
  VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT, 0, 64};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layouts_[kRasterize];
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &range;
  CheckVk(vkCreatePipelineLayout(device_, &layout_info, nullptr, &layouts_[kRasterize]),
          "vkCreatePipelineLayout");

  std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
  for (auto& s : stages) {
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    s.pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vert;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = frag;
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDepthStencilStateCreateInfo depth{};
  depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  depth.depthTestEnable = VK_TRUE;
  depth.depthWriteEnable = VK_TRUE;
  depth.depthCompareOp = VK_COMPARE_OP_LESS;
  std::array<VkPipelineColorBlendAttachmentState, 2> blend_attachments{};
  for (auto& b : blend_attachments) {
    b.blendEnable = VK_FALSE;
    b.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                       VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = 2;
  blend.pAttachments = blend_attachments.data();
  const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;

  VkGraphicsPipelineCreateInfo gpi{};
  gpi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  gpi.stageCount = 2;
  gpi.pStages = stages.data();
  gpi.pVertexInputState = &vertex_input;
  gpi.pInputAssemblyState = &assembly;
  gpi.pViewportState = &viewport;
  gpi.pRasterizationState = &raster;
  gpi.pMultisampleState = &multisample;
  gpi.pDepthStencilState = &depth;
  gpi.pColorBlendState = &blend;
  gpi.pDynamicState = &dynamic;
  gpi.layout = layouts_[kRasterize];
  gpi.renderPass = render_pass_;
  gpi.subpass = 0;
  VkPipeline& rast_pipeline_ = pipelines_[kRasterize];
  THROW_CHECK(vkCreateGraphicsPipelines(device_, nullptr, 1, &gpi, nullptr, &rast_pipeline_) ==
              VK_SUCCESS)
      << "Failed to create rasterization pipeline";
}

void MeshRefinementVulkan::Impl::CreateObjects() {
  CreateCommandPoolAndBuffer(device_, family_, &pool_, &cmd_);

  for (const VkFilter filter : {VK_FILTER_NEAREST, VK_FILTER_LINEAR}) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = filter;
    info.minFilter = filter;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.minLod = 0.0f;
    info.maxLod = 0.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    VkSampler& sampler = filter == VK_FILTER_NEAREST ? point_sampler_ : linear_sampler_;
    CheckVk(vkCreateSampler(device_, &info, nullptr, &sampler), "vkCreateSampler");
  }

  for (size_t i = 0; i < std::size(kShaderNames); ++i) {
    const bool raster_stage = i == 1 || i == 2;
    modules_.push_back(compute_only && raster_stage ? VK_NULL_HANDLE
                                                    : LoadRefineShader(kShaderNames[i].full));
  }

  const VkDescriptorType kSampler = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  const VkDescriptorType kImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  const VkDescriptorType kBuffer = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  const VkDescriptorType kUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  const VkShaderStageFlags kCompute = VK_SHADER_STAGE_COMPUTE_BIT;
  set_layouts_[kPrep] = CreateSetLayout({kSampler, kImage, kImage}, kCompute);
  set_layouts_[kReproject] = CreateSetLayout(
      {kSampler, kSampler, kSampler, kSampler, kImage, kImage, kImage, kUniform}, kCompute);
  set_layouts_[kZncc] = CreateSetLayout({kSampler, kSampler, kSampler, kImage, kImage}, kCompute);
  set_layouts_[kGather] = CreateSetLayout({kSampler, kSampler, kImage}, kCompute);
  set_layouts_[kScatter] = CreateSetLayout({kSampler, kSampler, kSampler, kSampler, kSampler,
                                            kSampler, kSampler, kSampler, kBuffer, kBuffer,
                                            kBuffer, kBuffer, kUniform},
                                           kCompute);
  if (!compute_only) {
    set_layouts_[kRasterize] = CreateSetLayout({kBuffer, kBuffer}, VK_SHADER_STAGE_VERTEX_BIT);
  }

  const VkDescriptorPoolSize sizes[4] = {
      {kSampler, 32}, {kImage, 16}, {kBuffer, 16}, {kUniform, 8}};
  VkDescriptorPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool.maxSets = 8;
  pool.poolSizeCount = 4;
  pool.pPoolSizes = sizes;
  CheckVk(vkCreateDescriptorPool(device_, &pool, nullptr, &descriptor_pool_),
          "vkCreateDescriptorPool");
  const int num_sets = compute_only ? kRasterize : kNumPipelines;
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = descriptor_pool_;
  alloc.descriptorSetCount = static_cast<uint32_t>(num_sets);
  alloc.pSetLayouts = set_layouts_.data();
  CheckVk(vkAllocateDescriptorSets(device_, &alloc, sets_.data()), "vkAllocateDescriptorSets");

  if (!compute_only) CreateRenderPass();
  CreateComputePipeline(kPrep, modules_[0], sizeof(int32_t) * 2);
  CreateComputePipeline(kReproject, modules_[3], 0);
  CreateComputePipeline(kZncc, modules_[4], sizeof(WindowPush));
  CreateComputePipeline(kGather, modules_[5], sizeof(WindowPush));
  CreateComputePipeline(kScatter, modules_[6], 4 * sizeof(float));
  if (!compute_only) CreateRasterizationPipeline(modules_[1], modules_[2]);

  const VkMemoryPropertyFlags host =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  reproject_ubo_ = CreateBuffer(sizeof(ReprojectBlock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, host);
  scatter_ubo_ = CreateBuffer(sizeof(ScatterBlock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, host);
}

void MeshRefinementVulkan::Impl::Destroy() {
  if (device_ == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device_);
  ReleaseScale();
  for (GpuBuffer* b : {&positions_, &faces_, &gradients_, &score_sums_, &weight_sums_,
                       &reproject_ubo_, &scatter_ubo_}) {
    DestroyBuffer(b);
  }
  for (int i = 0; i < kNumPipelines; ++i) {
    if (pipelines_[i] != VK_NULL_HANDLE) vkDestroyPipeline(device_, pipelines_[i], nullptr);
    if (layouts_[i] != VK_NULL_HANDLE) vkDestroyPipelineLayout(device_, layouts_[i], nullptr);
    if (set_layouts_[i] != VK_NULL_HANDLE) {
      vkDestroyDescriptorSetLayout(device_, set_layouts_[i], nullptr);
    }
  }
  if (render_pass_ != VK_NULL_HANDLE) vkDestroyRenderPass(device_, render_pass_, nullptr);
  if (descriptor_pool_ != VK_NULL_HANDLE) {
    vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
  }
  for (VkShaderModule m : modules_) {
    if (m != VK_NULL_HANDLE) vkDestroyShaderModule(device_, m, nullptr);
  }
  if (point_sampler_ != VK_NULL_HANDLE) vkDestroySampler(device_, point_sampler_, nullptr);
  if (linear_sampler_ != VK_NULL_HANDLE) vkDestroySampler(device_, linear_sampler_, nullptr);
  if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, pool_, nullptr);
  vkDestroyDevice(device_, nullptr);
  device_ = VK_NULL_HANDLE;
}

void MeshRefinementVulkan::Impl::Begin() {
  CheckVk(vkResetCommandBuffer(cmd_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  CheckVk(vkBeginCommandBuffer(cmd_, &begin), "vkBeginCommandBuffer");
  // Every earlier submission's writes become visible to this one.
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

void MeshRefinementVulkan::Impl::SubmitAndWait() {
  CheckVk(vkEndCommandBuffer(cmd_), "vkEndCommandBuffer");
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd_;
  CheckVk(vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
  CheckVk(vkQueueWaitIdle(queue_), "vkQueueWaitIdle");
}

void MeshRefinementVulkan::Impl::UploadBuffer(const GpuBuffer& destination, const void* data,
                                              VkDeviceSize size) {
  const Staging staging(*this, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  WriteHostVisible(staging.buffer, data, size);
  Begin();
  const VkBufferCopy region{0, 0, size};
  vkCmdCopyBuffer(cmd_, staging.buffer.buffer, destination.buffer, 1, &region);
  SubmitAndWait();
}

void MeshRefinementVulkan::Impl::DownloadBuffer(const GpuBuffer& source, void* data,
                                                VkDeviceSize size) {
  const Staging staging(*this, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  Begin();
  const VkBufferCopy region{0, 0, size};
  vkCmdCopyBuffer(cmd_, source.buffer, staging.buffer.buffer, 1, &region);
  SubmitAndWait();
  ReadHostVisible(staging.buffer, data, size);
}

void MeshRefinementVulkan::Impl::ReadHostVisible(const GpuBuffer& buffer, void* data,
                                                 size_t size) const {
  void* mapped = nullptr;
  CheckVk(vkMapMemory(device_, buffer.memory, 0, size, 0, &mapped), "vkMapMemory");
  std::memcpy(data, mapped, size);
  vkUnmapMemory(device_, buffer.memory);
}

void MeshRefinementVulkan::Impl::WriteHostVisible(const GpuBuffer& buffer, const void* data,
                                              size_t size) const {
  void* mapped = nullptr;
  CheckVk(vkMapMemory(device_, buffer.memory, 0, size, 0, &mapped), "vkMapMemory");
  std::memcpy(mapped, data, size);
  vkUnmapMemory(device_, buffer.memory);
}

void MeshRefinementVulkan::Impl::WriteSet(PipelineId id,
                                          const std::vector<Descriptor>& descriptors) const {
  std::vector<VkWriteDescriptorSet> writes(descriptors.size());
  for (size_t i = 0; i < descriptors.size(); ++i) {
    VkWriteDescriptorSet& w = writes[i];
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = sets_[id];
    w.dstBinding = static_cast<uint32_t>(i);
    w.descriptorCount = 1;
    w.descriptorType = descriptors[i].type;
    const bool is_buffer = descriptors[i].type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ||
                           descriptors[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    if (is_buffer) {
      w.pBufferInfo = &descriptors[i].buffer;
    } else {
      w.pImageInfo = &descriptors[i].image;
    }
  }
  vkUpdateDescriptorSets(device_, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                         nullptr);
}

void MeshRefinementVulkan::Impl::Transition(const GpuImage& image, VkImageLayout from,
                                            VkImageLayout to) const {
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = from == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image.image;
  barrier.subresourceRange = {image.aspect, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void MeshRefinementVulkan::Impl::Dispatch(PipelineId id, const RefineView& view,
                                          const void* push, uint32_t push_size) {
  vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[id]);
  vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, layouts_[id], 0, 1, &sets_[id], 0,
                          nullptr);
  if (push_size > 0) {
    vkCmdPushConstants(cmd_, layouts_[id], VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size, push);
  }
  vkCmdDispatch(cmd_, (static_cast<uint32_t>(view.width) + kGroupSize - 1) / kGroupSize,
                (static_cast<uint32_t>(view.height) + kGroupSize - 1) / kGroupSize, 1);
}

void MeshRefinementVulkan::Impl::UploadImage(const GpuImage& image, const void* data,
                                             VkDeviceSize size, uint32_t width, uint32_t height) {
  const Staging staging(*this, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  WriteHostVisible(staging.buffer, data, size);
  Begin();
  Transition(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region{};
  region.imageSubresource = {image.aspect, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cmd_, staging.buffer.buffer, image.image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  Transition(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  SubmitAndWait();
}

void MeshRefinementVulkan::Impl::ReleaseScale() {
  for (Slot& slot : slots_) {
    if (slot.framebuffer != VK_NULL_HANDLE) {
      vkDestroyFramebuffer(device_, slot.framebuffer, nullptr);
    }
    slot.framebuffer = VK_NULL_HANDLE;
    for (GpuImage* image : {&slot.face_vertices, &slot.barycentric, &slot.depth, &slot.color,
                            &slot.intensity, &slot.gradient}) {
      DestroyImage(image);
    }
  }
  for (GpuImage* image : {&warped_, &coords_, &valid_, &score_, &derivative_, &gathered_}) {
    DestroyImage(image);
  }
  scale_width_ = scale_height_ = 0;
}

void MeshRefinementVulkan::Impl::RequireScale(const RefineView& view) const {
  THROW_CHECK_GT(scale_width_, 0u) << "No scale prepared for mesh refinement";
  THROW_CHECK_LE(static_cast<uint32_t>(view.width), scale_width_);
  THROW_CHECK_LE(static_cast<uint32_t>(view.height), scale_height_);
}

MeshRefinementVulkan::MeshRefinementVulkan(const MeshRefinementOptions& options)
    : MeshRefinementVulkan(options, -1, false) {}

MeshRefinementVulkan::MeshRefinementVulkan(const MeshRefinementOptions& options,
                                           int device_index, bool compute_only)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->compute_only = compute_only;
  try {
    impl_->SetUpDevice(device_index);
    impl_->CreateObjects();
  } catch (...) {
    impl_->Destroy();
    throw;
  }
}

std::unique_ptr<MeshRefinementVulkan> MeshRefinementVulkan::CreateComputeOnly(
    const MeshRefinementOptions& options, int device_index) {
  return std::unique_ptr<MeshRefinementVulkan>(
      new MeshRefinementVulkan(options, device_index, true));
}

MeshRefinementVulkan::~MeshRefinementVulkan() { impl_->Destroy(); }

void MeshRefinementVulkan::UploadMesh(const std::vector<Eigen::Vector3f>& positions,
                                      const std::vector<uint32_t>& faces) {
  Impl& m = *impl_;
  for (GpuBuffer* b : {&m.positions_, &m.faces_, &m.gradients_, &m.score_sums_, &m.weight_sums_}) {
    m.DestroyBuffer(b);
  }
  const auto V = static_cast<VkDeviceSize>(positions.size());
  const auto F = static_cast<VkDeviceSize>(faces.size() / 3);
  const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const VkBufferUsageFlags accumulator = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  m.positions_ = m.CreateBuffer(
      12 * V, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, local);
  m.faces_ = m.CreateBuffer(
      12 * F, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, local);
  m.gradients_ = m.CreateBuffer(16 * V, accumulator, local);
  m.score_sums_ = m.CreateBuffer(4 * V, accumulator, local);
  m.weight_sums_ = m.CreateBuffer(4 * V, accumulator, local);
  m.num_vertices_ = static_cast<uint32_t>(V);
  m.num_faces_ = static_cast<uint32_t>(F);
  m.UploadBuffer(m.positions_, positions.data(), 12 * V);
  m.UploadBuffer(m.faces_, faces.data(), 12 * F);
  if (!m.compute_only) {
    m.WriteSet(kRasterize, {BufferDescriptor(m.positions_, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER),
                            BufferDescriptor(m.faces_, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)});
  }
}

void MeshRefinementVulkan::UploadPositions(const std::vector<Eigen::Vector3f>& positions) {
  THROW_CHECK_EQ(positions.size(), impl_->num_vertices_);
  impl_->UploadBuffer(impl_->positions_, positions.data(), 12 * positions.size());
}

void MeshRefinementVulkan::PrepareScale(const std::vector<RefineView>& views) {
  Impl& m = *impl_;
  CheckVk(vkDeviceWaitIdle(m.device_), "vkDeviceWaitIdle");
  m.ReleaseScale();
  uint32_t width = 0;
  uint32_t height = 0;
  for (const RefineView& v : views) {
    width = std::max(width, static_cast<uint32_t>(v.width));
    height = std::max(height, static_cast<uint32_t>(v.height));
  }
  THROW_CHECK_GT(width, 0u);
  THROW_CHECK_GT(height, 0u);
  const VkImageUsageFlags attachment_use =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const VkImageUsageFlags work_use = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const VkImageAspectFlags color = VK_IMAGE_ASPECT_COLOR_BIT;
  try {
    for (Slot& slot : m.slots_) {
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
      if (!m.compute_only) {
        const VkImageView attachments[3] = {slot.face_vertices.view, slot.barycentric.view,
                                            slot.depth.view};
        VkFramebufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        info.renderPass = m.render_pass_;
        info.attachmentCount = 3;
        info.pAttachments = attachments;
        info.width = width;
        info.height = height;
        info.layers = 1;
        CheckVk(vkCreateFramebuffer(m.device_, &info, nullptr, &slot.framebuffer),
                "vkCreateFramebuffer");
      }
    }
    m.warped_ = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
    m.coords_ = m.CreateImage(width, height, VK_FORMAT_R32G32_SFLOAT, work_use, color);
    m.valid_ = m.CreateImage(width, height, VK_FORMAT_R32_UINT, work_use, color);
    m.score_ = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
    m.derivative_ = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
    m.gathered_ = m.CreateImage(width, height, VK_FORMAT_R32_SFLOAT, work_use, color);
    m.scale_width_ = width;
    m.scale_height_ = height;

    m.Begin();
    for (const GpuImage* image :
         {&m.slots_[0].intensity, &m.slots_[0].gradient, &m.slots_[1].intensity,
          &m.slots_[1].gradient, &m.warped_, &m.coords_, &m.valid_, &m.score_, &m.derivative_,
          &m.gathered_}) {
      m.Transition(*image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    }
    m.SubmitAndWait();
  } catch (...) {
    m.ReleaseScale();
    throw;
  }
}

void MeshRefinementVulkan::ReleaseScale() {
  CheckVk(vkDeviceWaitIdle(impl_->device_), "vkDeviceWaitIdle");
  impl_->ReleaseScale();
}

void MeshRefinementVulkan::RasterizeView(const RefineView& view, int slot_index) {
  Impl& m = *impl_;
  THROW_CHECK(!m.compute_only) << "Rasterisation is not set up";
  m.RequireScale(view);
  const Slot& slot = m.slots_[slot_index];
  m.Begin();
  std::array<VkClearValue, 3> clears{};
  clears[0].color.uint32[0] = kNoFace;
  clears[2].depthStencil = {1.0f, 0};
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = m.render_pass_;
  begin.framebuffer = slot.framebuffer;
  begin.renderArea = {{0, 0}, {m.scale_width_, m.scale_height_}};
  begin.clearValueCount = 3;
  begin.pClearValues = clears.data();
  vkCmdBeginRenderPass(m.cmd_, &begin, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(m.cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, m.pipelines_[kRasterize]);
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(view.width),
                            static_cast<float>(view.height), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0},
                         {static_cast<uint32_t>(view.width), static_cast<uint32_t>(view.height)}};
  vkCmdSetViewport(m.cmd_, 0, 1, &viewport);
  vkCmdSetScissor(m.cmd_, 0, 1, &scissor);
  vkCmdPushConstants(m.cmd_, m.layouts_[kRasterize], VK_SHADER_STAGE_VERTEX_BIT, 0, 64,
                     view.mvp.data());
  vkCmdBindDescriptorSets(m.cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, m.layouts_[kRasterize], 0, 1,
                          &m.sets_[kRasterize], 0, nullptr);
  vkCmdDraw(m.cmd_, 3 * m.num_faces_, 1, 0, 0);
  vkCmdEndRenderPass(m.cmd_);
  m.SubmitAndWait();
}

void MeshRefinementVulkan::PrepareImage(const RefineView& view, int slot_index) {
  Impl& m = *impl_;
  m.RequireScale(view);
  THROW_CHECK_NOTNULL(view.image);
  const Bitmap& bitmap = view.image->GetBitmap();
  THROW_CHECK_EQ(bitmap.Width(), view.width);
  THROW_CHECK_EQ(bitmap.Height(), view.height);
  const int channels = bitmap.Channels();
  const std::vector<uint8_t>& pixels = bitmap.RowMajorData();
  const size_t count = static_cast<size_t>(view.width) * view.height;
  std::vector<uint8_t> rgba(4 * count);
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = pixels[channels * i + (channels == 1 ? 0 : c)];
    rgba[4 * i + 3] = 255;
  }
  const Slot& slot = m.slots_[slot_index];
  m.UploadImage(slot.color, rgba.data(), rgba.size(), view.width, view.height);

  m.WriteSet(kPrep, {Sampled(slot.color, m.point_sampler_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
                     Storage(slot.intensity), Storage(slot.gradient)});
  const int32_t push[2] = {view.width, view.height};
  m.Begin();
  m.Dispatch(kPrep, view, push, sizeof(push));
  m.SubmitAndWait();
}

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
  block.tolerance = source.fx > 0.0f ? 4.0f / source.fx : 0.001f;
  m.WriteHostVisible(m.reproject_ubo_, &block, sizeof(block));
  const VkImageLayout read_only = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  m.WriteSet(kReproject,
             {Sampled(m.slots_[0].depth, m.point_sampler_, read_only),
              Sampled(m.slots_[0].face_vertices, m.point_sampler_, read_only),
              Sampled(m.slots_[1].depth, m.point_sampler_, read_only),
              Sampled(m.slots_[1].intensity, m.linear_sampler_, VK_IMAGE_LAYOUT_GENERAL),
              Storage(m.warped_), Storage(m.coords_), Storage(m.valid_),
              BufferDescriptor(m.reproject_ubo_, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)});
  m.Begin();
  m.Dispatch(kReproject, reference, nullptr, 0);
  m.SubmitAndWait();
}

void MeshRefinementVulkan::ComputeZncc(const RefineView& reference) {
  Impl& m = *impl_;
  m.RequireScale(reference);
  const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  m.WriteSet(kZncc, {Sampled(m.slots_[0].intensity, m.point_sampler_, general),
                     Sampled(m.warped_, m.point_sampler_, general),
                     Sampled(m.valid_, m.point_sampler_, general), Storage(m.score_),
                     Storage(m.derivative_)});
  const WindowPush push{reference.width, reference.height, m.options.patch_radius,
                        static_cast<float>(m.options.noise_variance)};
  m.Begin();
  m.Dispatch(kZncc, reference, &push, sizeof(push));
  m.SubmitAndWait();
}

void MeshRefinementVulkan::GatherGradient(const RefineView& reference) {
  Impl& m = *impl_;
  m.RequireScale(reference);
  const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  m.WriteSet(kGather, {Sampled(m.derivative_, m.point_sampler_, general),
                       Sampled(m.valid_, m.point_sampler_, general), Storage(m.gathered_)});
  const WindowPush push{reference.width, reference.height, m.options.patch_radius,
                        static_cast<float>(m.options.gather_sigma)};
  m.Begin();
  m.Dispatch(kGather, reference, &push, sizeof(push));
  m.SubmitAndWait();
}

void MeshRefinementVulkan::ScatterGradient(const RefineView& reference,
                                           const RefineView& source) {
  Impl& m = *impl_;
  m.RequireScale(reference);
  THROW_CHECK_GT(m.num_vertices_, 0u) << "No mesh uploaded for mesh refinement";
  ScatterBlock block{};
  std::copy(reference.inv_mvp.begin(), reference.inv_mvp.end(), block.ref_inv_mvp);
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) block.src_r_columns[4 * c + r] = source.R[3 * r + c];
  }
  std::copy(source.T.begin(), source.T.end(), block.src_t);
  std::copy(reference.center.begin(), reference.center.end(), block.ref_center);
  block.src_focal[0] = source.fx;
  block.src_focal[1] = source.fy;
  block.ref_size[0] = static_cast<float>(reference.width);
  block.ref_size[1] = static_cast<float>(reference.height);
  m.WriteHostVisible(m.scatter_ubo_, &block, sizeof(block));
  const VkImageLayout read_only = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
  const VkDescriptorType kBuffer = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  m.WriteSet(kScatter,
             {Sampled(m.slots_[0].depth, m.point_sampler_, read_only),
              Sampled(m.slots_[0].face_vertices, m.point_sampler_, read_only),
              Sampled(m.slots_[0].barycentric, m.point_sampler_, read_only),
              Sampled(m.gathered_, m.point_sampler_, general),
              Sampled(m.coords_, m.point_sampler_, general),
              Sampled(m.valid_, m.point_sampler_, general),
              Sampled(m.slots_[1].gradient, m.linear_sampler_, general),
              Sampled(m.score_, m.point_sampler_, general), BufferDescriptor(m.positions_, kBuffer),
              BufferDescriptor(m.gradients_, kBuffer), BufferDescriptor(m.score_sums_, kBuffer),
              BufferDescriptor(m.weight_sums_, kBuffer),
              BufferDescriptor(m.scatter_ubo_, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)});
  const float push[4] = {static_cast<float>(m.options.grad_scale),
                         static_cast<float>(m.options.score_scale),
                         static_cast<float>(m.options.scal_max),
                         static_cast<float>(m.options.min_grazing_cos)};
  m.Begin();
  m.Dispatch(kScatter, reference, push, sizeof(push));
  m.SubmitAndWait();
}

void MeshRefinementVulkan::ZeroAccumulators() {
  Impl& m = *impl_;
  THROW_CHECK_GT(m.num_vertices_, 0u) << "No mesh uploaded for mesh refinement";
  m.Begin();
  for (const GpuBuffer* b : {&m.gradients_, &m.score_sums_, &m.weight_sums_}) {
    vkCmdFillBuffer(m.cmd_, b->buffer, 0, VK_WHOLE_SIZE, 0);
  }
  m.SubmitAndWait();
}

std::vector<int32_t> MeshRefinementVulkan::DownloadAccumulators() {
  Impl& m = *impl_;
  const size_t V = m.num_vertices_;
  std::vector<int32_t> values(6 * V);
  m.DownloadBuffer(m.gradients_, values.data(), 16 * V);
  m.DownloadBuffer(m.score_sums_, values.data() + 4 * V, 4 * V);
  m.DownloadBuffer(m.weight_sums_, values.data() + 5 * V, 4 * V);
  return values;
}

VertexGradients MeshRefinementVulkan::ComputeGradients(
    const std::vector<RefineView>& views, const std::vector<std::vector<int>>& neighbors) {
  ZeroAccumulators();
  for (size_t i = 0; i < views.size(); ++i) {
    if (neighbors[i].empty()) continue;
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
  const size_t V = impl_->num_vertices_;
  const float inv_grad_scale = 1.0f / static_cast<float>(impl_->options.grad_scale);
  VertexGradients out;
  out.gradient.resize(V);
  out.weight.resize(V);
  out.score.resize(V);
  for (size_t v = 0; v < V; ++v) {
    out.gradient[v] = Eigen::Vector3f(static_cast<float>(sums[4 * v]),
                                      static_cast<float>(sums[4 * v + 1]),
                                      static_cast<float>(sums[4 * v + 2])) *
                      inv_grad_scale;
    out.weight[v] = static_cast<float>(sums[4 * v + 3]) * inv_grad_scale;
    const auto score_sum = static_cast<float>(sums[4 * V + v]);
    const auto weight_sum = static_cast<float>(sums[5 * V + v]);
    out.score[v] = weight_sum > 0.0f ? score_sum / weight_sum : 0.0f;
  }
  return out;
}

void MeshRefinementVulkan::UploadRaster(int slot_index, int width, int height,
                                        const std::vector<uint32_t>& face_vertices,
                                        const std::vector<float>& barycentrics,
                                        const std::vector<float>& depth) {
  Impl& m = *impl_;
  const size_t count = static_cast<size_t>(width) * height;
  THROW_CHECK_EQ(face_vertices.size(), 4 * count);
  THROW_CHECK_EQ(barycentrics.size(), 2 * count);
  THROW_CHECK_EQ(depth.size(), count);
  RefineView extent;
  extent.width = width;
  extent.height = height;
  m.RequireScale(extent);
  const Slot& slot = m.slots_[slot_index];
  m.UploadImage(slot.face_vertices, face_vertices.data(), 4 * face_vertices.size(), width, height);
  m.UploadImage(slot.barycentric, barycentrics.data(), 4 * barycentrics.size(), width, height);
  m.UploadImage(slot.depth, depth.data(), 4 * depth.size(), width, height);
}

std::vector<float> MeshRefinementVulkan::DownloadWorkImage(WorkImage which, int width,
                                                           int height) {
  Impl& m = *impl_;
  RefineView extent;
  extent.width = width;
  extent.height = height;
  m.RequireScale(extent);
  const GpuImage* images[] = {&m.slots_[0].intensity, &m.slots_[0].gradient,
                              &m.slots_[1].intensity, &m.slots_[1].gradient,
                              &m.warped_,             &m.coords_,
                              &m.valid_,              &m.score_,
                              &m.derivative_,         &m.gathered_};
  const GpuImage& image = *images[static_cast<int>(which)];
  const int channels = image.format == VK_FORMAT_R32G32_SFLOAT ? 2 : 1;
  const size_t count = static_cast<size_t>(width) * height * channels;
  const Impl::Staging staging(m, 4 * count, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  m.Begin();
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
  vkCmdCopyImageToBuffer(m.cmd_, image.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer.buffer, 1,
                         &region);
  m.SubmitAndWait();
  std::vector<float> values(count);
  m.ReadHostVisible(staging.buffer, values.data(), 4 * count);
  if (image.format == VK_FORMAT_R32_UINT) {
    for (float& v : values) v = static_cast<float>(std::bit_cast<uint32_t>(v));
  }
  return values;
}

}  // namespace sfmkit::mvs
