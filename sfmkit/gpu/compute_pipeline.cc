/*
 * Builds a compute pipeline in one go: a temporary shader module, then the pipeline layout, then
 * the pipeline that combines them. The push size is kept because CommandBatch::Dispatch checks its
 * data against it. Reset tears both handles down and serves the destructor as well as a failed
 * construction.
 */
#include "sfmkit/gpu/compute_pipeline.h"

#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/context.h"
#include "sfmkit/gpu/descriptor_layout.h"
#include "sfmkit/gpu/shader_module.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::gpu {

ComputePipeline::ComputePipeline(const Context& context, const Shader& shader,
                                 const DescriptorLayout& layout, uint32_t push_bytes,
                                 const std::vector<uint32_t>& constants)
    : device_(context.device()), push_bytes_(push_bytes), shader_name_(shader.name) {
  THROW_CHECK_LE(push_bytes, kMaxPushConstantBytes);
  // Needed only while the pipeline is created; Vulkan allows the module to be destroyed
  // afterwards, so it stays local.
  const ShaderModule module(context, shader);
  const VkDescriptorSetLayout set_layout = layout.handle();
  const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  // A push-constant range of size 0 is invalid, so a pipeline without push constants declares no
  // range.
  layout_info.pushConstantRangeCount = push_bytes > 0 ? 1 : 0;
  layout_info.pPushConstantRanges = push_bytes > 0 ? &range : nullptr;
  VkCheck(vkCreatePipelineLayout(device_, &layout_info, nullptr, layout_.ptr()),
          "vkCreatePipelineLayout");
  std::vector<VkSpecializationMapEntry> entries;
  for (size_t i = 0; i < constants.size(); ++i) {
    // Each entry is constant id, byte offset, size: constants {7, 9} give {0, 0, 4} and {1, 4, 4}
    // over 8 bytes of data.
    entries.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(4 * i), 4});
  }
  VkSpecializationInfo specialisation{};
  specialisation.mapEntryCount = static_cast<uint32_t>(entries.size());
  specialisation.pMapEntries = entries.data();
  specialisation.dataSize = constants.size() * sizeof(uint32_t);
  specialisation.pData = constants.data();
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module.handle();
  info.stage.pName = "main";
  // With no constants given, the shader keeps its own default values.
  info.stage.pSpecializationInfo = constants.empty() ? nullptr : &specialisation;
  info.layout = layout_;
  try {
    VkCheck(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, pipeline_.ptr()),
            "vkCreateComputePipelines");
  } catch (...) {
    // The destructor does not run when the constructor throws, so the pipeline layout made above
    // is freed here.
    Reset();
    throw;
  }
}

ComputePipeline::~ComputePipeline() { Reset(); }

void ComputePipeline::Reset() {
  if (VkPipeline pipeline = pipeline_.release()) vkDestroyPipeline(device_, pipeline, nullptr);
  if (VkPipelineLayout layout = layout_.release()) {
    vkDestroyPipelineLayout(device_, layout, nullptr);
  }
}

}  // namespace sfmkit::gpu
