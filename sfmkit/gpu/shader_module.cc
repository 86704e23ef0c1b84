/*
 * Wraps SPIR-V words in a Vulkan shader module that Reset or the destructor destroys once.
 */
#include "sfmkit/gpu/shader_module.h"

#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/context.h"

namespace sfmkit::gpu {

ShaderModule::ShaderModule(const Context& context, const Shader& shader)
    : device_(context.device()) {
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan wants bytes while the span counts 32-bit words: 100 words give 400.
  info.codeSize = shader.code.size() * sizeof(uint32_t);
  info.pCode = shader.code.data();
  VkCheck(vkCreateShaderModule(device_, &info, nullptr, module_.ptr()),
          ("vkCreateShaderModule of " + shader.name).c_str());
}

ShaderModule::~ShaderModule() { Reset(); }

void ShaderModule::Reset() {
  // release() nulls the member first, so a second Reset does nothing.
  if (VkShaderModule module = module_.release()) vkDestroyShaderModule(device_, module, nullptr);
}

}  // namespace sfmkit::gpu
