/*
 * Checks that shaders built into the test can be found by name and give the right results on a
 * Vulkan device. RunShader takes one shader through the whole path: instance, device, mapped
 * buffer, pipeline, dispatch and teardown. The caller's vector is both input and output, so it
 * must be refilled between runs. Each call creates and destroys its own instance and device. The
 * volk loading steps must keep their order, since the Vulkan functions of each level can be called
 * only once their pointers are loaded.
 */
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include <volk.h>

#include "embed_shaders_test_shaders.h"

namespace {

// A failed ASSERT returns from the function it stands in, so this fits only functions returning
// void. The text of the failing call is added to the message.
#define VK_OK(expr) ASSERT_EQ((expr), VK_SUCCESS) << #expr

TEST(EmbedShaders, FindsShadersByName) {
  auto names = embed_test::ShaderNames();
  // The count is asserted first because the next lines index the list.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "double_values");
  EXPECT_EQ(names[1], "triple_values");
  auto spirv = embed_test::FindShader("double_values");
  ASSERT_TRUE(spirv.has_value());
  // The SPIR-V header takes five words, so a module with any instruction is longer.
  ASSERT_GT(spirv->size(), 5u);
  EXPECT_EQ((*spirv)[0], 0x07230203u);  // SPIR-V magic number
  EXPECT_FALSE(embed_test::FindShader("missing").has_value());
}

// Runs one embedded shader over `values` on the first Vulkan device.
void RunShader(const char* name, std::vector<uint32_t>* values) {
  // With volk the Vulkan functions are pointers, and even vkCreateInstance is unusable until this
  // call has found the loader.
  VK_OK(volkInitialize());
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  VkInstance instance;
  VK_OK(vkCreateInstance(&ici, nullptr, &instance));
  // Fills in the functions that need an instance, among them the device queries that follow.
  volkLoadInstance(instance);

  uint32_t count = 0;
  // The first call asks only for the number, the second fills an array of that size.
  VK_OK(vkEnumeratePhysicalDevices(instance, &count, nullptr));
  ASSERT_GT(count, 0u) << "no Vulkan device";
  std::vector<VkPhysicalDevice> devices(count);
  VK_OK(vkEnumeratePhysicalDevices(instance, &count, devices.data()));
  VkPhysicalDevice physical = devices[0];

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
  // UINT32_MAX stands for "not found" here and in the search for a memory type. The first family
  // with compute is taken, even if it also does graphics.
  uint32_t family = UINT32_MAX;
  for (uint32_t i = 0; i < family_count; ++i) {
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      family = i;
      break;
    }
  }
  ASSERT_NE(family, UINT32_MAX);

  float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  // No extensions or optional features are enabled, so an embedded shader that needs one would not
  // be valid on this device.
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  VkDevice device;
  VK_OK(vkCreateDevice(physical, &dci, nullptr, &device));
  // Points the global functions at this device, so only one device can be in use through them at a
  // time.
  volkLoadDevice(device);
  VkQueue queue;
  vkGetDeviceQueue(device, family, 0, &queue);

  // The size is in bytes: 1000 values take 4000. Vulkan does not allow a buffer of size zero, so
  // the vector must not be empty.
  const VkDeviceSize size = values->size() * sizeof(uint32_t);
  VkBufferCreateInfo bci{};
  bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bci.size = size;
  bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VkBuffer buffer;
  VK_OK(vkCreateBuffer(device, &bci, nullptr, &buffer));
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, buffer, &req);
  VkPhysicalDeviceMemoryProperties mem_props;
  vkGetPhysicalDeviceMemoryProperties(physical, &mem_props);
  uint32_t mem_type = UINT32_MAX;
  // Visible memory can be mapped, and coherent memory needs no explicit flush or invalidate around
  // the two copies.
  const VkMemoryPropertyFlags wanted =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  for (uint32_t i = 0; i < mem_props.memoryTypeCount; ++i) {
    // Bit i tells whether the buffer may live in memory type i: bits 0110 allow types 1 and 2.
    // Comparing with the whole mask demands both properties, not just one of them.
    if ((req.memoryTypeBits & (1u << i)) &&
        (mem_props.memoryTypes[i].propertyFlags & wanted) == wanted) {
      mem_type = i;
      break;
    }
  }
  ASSERT_NE(mem_type, UINT32_MAX);
  VkMemoryAllocateInfo mai{};
  mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The required size can exceed the buffer's own size, so it is the one to allocate.
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = mem_type;
  VkDeviceMemory memory;
  VK_OK(vkAllocateMemory(device, &mai, nullptr, &memory));
  VK_OK(vkBindBufferMemory(device, buffer, memory, 0));
  void* mapped = nullptr;
  // The mapping stays open through the run, and the results are read through the same pointer
  // after the dispatch.
  VK_OK(vkMapMemory(device, memory, 0, size, 0, &mapped));
  std::memcpy(mapped, values->data(), size);

  auto spirv = embed_test::FindShader(name);
  ASSERT_TRUE(spirv.has_value());
  VkShaderModuleCreateInfo smci{};
  smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // This size is in bytes although the code is an array of 32-bit words.
  smci.codeSize = spirv->size_bytes();
  smci.pCode = spirv->data();
  VkShaderModule module;
  VK_OK(vkCreateShaderModule(device, &smci, nullptr, &module));

  // The binding number, the push constant range and the entry point name below must agree with
  // what the shader declares.
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  VkDescriptorSetLayoutCreateInfo dslci{};
  dslci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  dslci.bindingCount = 1;
  dslci.pBindings = &binding;
  VkDescriptorSetLayout set_layout;
  VK_OK(vkCreateDescriptorSetLayout(device, &dslci, nullptr, &set_layout));
  VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(uint32_t)};
  VkPipelineLayoutCreateInfo plci{};
  plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &set_layout;
  plci.pushConstantRangeCount = 1;
  plci.pPushConstantRanges = &push;
  VkPipelineLayout pipeline_layout;
  VK_OK(vkCreatePipelineLayout(device, &plci, nullptr, &pipeline_layout));
  VkComputePipelineCreateInfo cpci{};
  cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpci.stage.module = module;
  cpci.stage.pName = "main";
  cpci.layout = pipeline_layout;
  VkPipeline pipeline;
  VK_OK(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline));

  // The pool has room for exactly the one set with one storage buffer that is allocated next.
  VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
  VkDescriptorPoolCreateInfo dpci{};
  dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  dpci.maxSets = 1;
  dpci.poolSizeCount = 1;
  dpci.pPoolSizes = &pool_size;
  VkDescriptorPool pool;
  VK_OK(vkCreateDescriptorPool(device, &dpci, nullptr, &pool));
  VkDescriptorSetAllocateInfo dsai{};
  dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  dsai.descriptorPool = pool;
  dsai.descriptorSetCount = 1;
  dsai.pSetLayouts = &set_layout;
  VkDescriptorSet set;
  VK_OK(vkAllocateDescriptorSets(device, &dsai, &set));
  VkDescriptorBufferInfo dbi{buffer, 0, size};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &dbi;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

  VkCommandPoolCreateInfo cpoolci{};
  cpoolci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  cpoolci.queueFamilyIndex = family;
  VkCommandPool cmd_pool;
  VK_OK(vkCreateCommandPool(device, &cpoolci, nullptr, &cmd_pool));
  VkCommandBufferAllocateInfo cbai{};
  cbai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cbai.commandPool = cmd_pool;
  cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cbai.commandBufferCount = 1;
  VkCommandBuffer cmd;
  VK_OK(vkAllocateCommandBuffers(device, &cbai, &cmd));
  VkCommandBufferBeginInfo cbbi{};
  cbbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  cbbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VK_OK(vkBeginCommandBuffer(cmd, &cbbi));
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0,
                          nullptr);
  const uint32_t n = static_cast<uint32_t>(values->size());
  // The element count goes along because the dispatch covers whole groups and can reach past the
  // last value.
  vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(n), &n);
  // Rounds up to whole groups of 64: 1000 values give 1063 / 64 = 16 groups, which cover 1024
  // places. Plain division would give 15 and leave the last 40 values out.
  vkCmdDispatch(cmd, (n + 63) / 64, 1, 1);
  VK_OK(vkEndCommandBuffer(cmd));
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  VK_OK(vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE));
  // No fence is used, so this wait is what ensures the shader has finished before the results are
  // copied and the objects destroyed.
  VK_OK(vkQueueWaitIdle(queue));
  std::memcpy(values->data(), mapped, size);

  // Objects go before the device and the device before the instance. The command buffer and the
  // descriptor set are freed with their pools.
  vkDestroyCommandPool(device, cmd_pool, nullptr);
  vkDestroyDescriptorPool(device, pool, nullptr);
  vkDestroyPipeline(device, pipeline, nullptr);
  vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  vkDestroyShaderModule(device, module, nullptr);
  vkUnmapMemory(device, memory);
  vkDestroyBuffer(device, buffer, nullptr);
  vkFreeMemory(device, memory, nullptr);
  vkDestroyDevice(device, nullptr);
  vkDestroyInstance(instance, nullptr);
}

// 1000 is not a multiple of 64, so the last group is only partly filled and the rounding in the
// dispatch is tested too.
TEST(EmbedShaders, ShaderAndVariantRunOnTheDevice) {
  std::vector<uint32_t> values(1000);
  std::iota(values.begin(), values.end(), 0u);
  RunShader("double_values", &values);
  for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], 2 * i);
  // The first run overwrote the values, so they are set again.
  std::iota(values.begin(), values.end(), 0u);
  RunShader("triple_values", &values);
  for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], 3 * i);
}

}  // namespace
