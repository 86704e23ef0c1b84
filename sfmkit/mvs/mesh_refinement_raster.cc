/*
 * Draws the mesh from one view into the framebuffer of one of two slots, leaving per pixel the
 * data that later compute work reads. The constructor builds the render pass, pipeline layout and
 * pipeline once; BindMesh then points the descriptor set at the mesh buffers, MakeFramebuffer ties
 * a slot to its images, and Record writes the draw into a command batch. BindMesh and
 * MakeFramebuffer for the slot must therefore come before Record. Framebuffers change with the
 * images they cover, while the pipeline stays, because viewport and scissor are set at recording
 * time.
 */
#include "sfmkit/mvs/mesh_refinement_raster.h"

#include "sfmkit/gpu/buffer.h"
#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/command_batch.h"
#include "sfmkit/gpu/context.h"
#include "sfmkit/gpu/image.h"
#include "sfmkit/gpu/shader_module.h"
#include "sfmkit/mvs/gpu_shaders.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {
namespace {

// Clear value of the first index channel, which marks a pixel that no face covers. A real vertex
// index would have to be 4294967295 to be mistaken for it.
constexpr uint32_t kNoFace = 0xFFFFFFFFu;

}  // namespace

// The prefix test comes before the lookup, so a name without it fails even if the embedded table
// holds such a shader.
gpu::Shader RefineShader(const std::string& name) {
  if (name.starts_with("shaders/refine_")) {
    if (const auto shader = FindGpuShader(name)) return *shader;
  }
  THROW_ERROR() << "Missing embedded refine shader: " << name;
  return {};
}

// Vulkan fills the extension struct through the pNext chain. It starts zeroed, so a driver that
// does not know it leaves the flag false and the check throws. This only queries support; the
// feature still has to be enabled when the logical device is created.
void RequireFragmentBarycentrics(VkPhysicalDevice physical) {
  VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR bary_query{};
  bary_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_BARYCENTRIC_FEATURES_KHR;
  VkPhysicalDeviceFeatures2 features2{};
  features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features2.pNext = &bary_query;
  vkGetPhysicalDeviceFeatures2(physical, &features2);
  THROW_CHECK(bary_query.fragmentShaderBarycentric)
      << "Selected GPU does not support VK_KHR_fragment_shader_barycentric, which mesh "
         "refinement requires.";
}

RefineRasterPass::RefineRasterPass(const gpu::Context& context) : device_(context.device()) {
  // Binding 0 holds the positions and binding 1 the faces, the order in which BindMesh writes
  // them.
  set_layout_ = gpu::DescriptorLayout(
      context, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
      VK_SHADER_STAGE_VERTEX_BIT);
  set_ = gpu::DescriptorSet(context, set_layout_);
  try {
    std::array<VkAttachmentDescription, 3> attachments{};
    // The order here is the attachment numbering used by the references below, by the views in
    // MakeFramebuffer and by the clear values in Record; change all of them together. Two
    // barycentric channels are enough because the three weights sum to 1: with 0.2 and 0.5 stored,
    // the third is 0.3.
    const VkFormat formats[3] = {VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32_SFLOAT,
                                 VK_FORMAT_D32_SFLOAT};
    for (int i = 0; i < 3; ++i) {
      attachments[i].format = formats[i];
      attachments[i].samples = VK_SAMPLE_COUNT_1_BIT;
      attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      attachments[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
      attachments[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
      // The previous contents may be discarded, as every attachment is cleared on load. The pass
      // itself moves the images to the shader-read layout at its end, so no separate layout
      // barrier is needed before they are sampled.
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
    // Makes the colour and depth writes finish and become visible before compute shaders recorded
    // later read them. Late fragment tests are included because depth may be written there;
    // without that stage a reader could see stale depth.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = 0;
    dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
    dependency.srcStageMask =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependency.srcAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    dependency.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    VkRenderPassCreateInfo pass_info{};
    pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    pass_info.attachmentCount = 3;
    pass_info.pAttachments = attachments.data();
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    pass_info.dependencyCount = 1;
    pass_info.pDependencies = &dependency;
    gpu::VkCheck(vkCreateRenderPass(device_, &pass_info, nullptr, render_pass_.ptr()),
                 "vkCreateRenderPass");

    const VkDescriptorSetLayout set_layout = set_layout_.handle();
    // 64 bytes are the 16 floats of the view's matrix, within the 128 bytes that Vulkan guarantees
    // for push constants.
    const VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT, 0, 64};
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    gpu::VkCheck(vkCreatePipelineLayout(device_, &layout_info, nullptr, layout_.ptr()),
                 "vkCreatePipelineLayout");

    // The modules are needed only until the pipeline exists, so they are locals of this block.
    const gpu::ShaderModule vert(context, RefineShader("shaders/refine_rasterize.vert.spv"));
    const gpu::ShaderModule frag(context, RefineShader("shaders/refine_rasterize.frag.spv"));
    std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
    for (auto& s : stages) {
      s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      s.pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vert.handle();
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = frag.handle();
    // Left empty on purpose: the vertex shader fetches its data from the two storage buffers, so
    // there are no vertex bindings or attributes.
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are given; the rectangles themselves are dynamic state and come from Record.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Faces seen from behind are drawn too, so they still hide what lies behind them instead of
    // leaving holes.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth_state{};
    depth_state.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth_state.depthTestEnable = VK_TRUE;
    depth_state.depthWriteEnable = VK_TRUE;
    // With depth cleared to 1, the nearest face wins. At equal depth the face drawn first stays,
    // since LESS rejects ties.
    depth_state.depthCompareOp = VK_COMPARE_OP_LESS;
    std::array<VkPipelineColorBlendAttachmentState, 2> blend_attachments{};
    for (auto& b : blend_attachments) {
      // Vertex indices must arrive unchanged, and integer formats cannot be blended at all.
      b.blendEnable = VK_FALSE;
      b.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                         VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    }
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 2;
    blend.pAttachments = blend_attachments.data();
    // Lets one pipeline serve views and scales of different sizes.
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_state;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout_;
    info.renderPass = render_pass_;
    info.subpass = 0;
    gpu::VkCheck(vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr,
                                           pipeline_.ptr()),
                 "vkCreateGraphicsPipelines");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so what was created so
    // far is destroyed here.
    Release();
    throw;
  }
}

RefineRasterPass::~RefineRasterPass() { Release(); }

// Shared by the destructor and the constructor's error path. Objects that were never created are
// null and skipped. Vulkan requires that the GPU has finished with all of them.
void RefineRasterPass::Release() {
  ReleaseFramebuffers();
  if (VkPipeline pipeline = pipeline_.release()) vkDestroyPipeline(device_, pipeline, nullptr);
  if (VkPipelineLayout layout = layout_.release()) {
    vkDestroyPipelineLayout(device_, layout, nullptr);
  }
  if (VkRenderPass pass = render_pass_.release()) vkDestroyRenderPass(device_, pass, nullptr);
}

// The set must not be rewritten while submitted commands still use it. New contents in the same
// buffers need no new call, because the set refers to the buffers.
void RefineRasterPass::BindMesh(const gpu::Buffer& positions, const gpu::Buffer& faces) {
  set_.Write({gpu::Descriptor::Of(positions), gpu::Descriptor::Of(faces)});
}

// Valid slots are 0 and 1; others throw std::out_of_range. A slot in use must first be emptied by
// ReleaseFramebuffers, since the new handle replaces the stored one.
void RefineRasterPass::MakeFramebuffer(int slot, const gpu::Image& face_vertices,
                                       const gpu::Image& barycentric, const gpu::Image& depth,
                                       uint32_t width, uint32_t height) {
  const VkImageView attachments[3] = {face_vertices.view(), barycentric.view(), depth.view()};
  VkFramebufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = render_pass_;
  info.attachmentCount = 3;
  info.pAttachments = attachments;
  info.width = width;
  info.height = height;
  info.layers = 1;
  gpu::VkCheck(vkCreateFramebuffer(device_, &info, nullptr, &framebuffers_.at(slot)),
               "vkCreateFramebuffer");
  // Kept for Record, which clears the full extent even when a view fills less of it.
  extents_.at(slot) = {width, height};
}

void RefineRasterPass::ReleaseFramebuffers() {
  for (VkFramebuffer& framebuffer : framebuffers_) {
    if (framebuffer != VK_NULL_HANDLE) vkDestroyFramebuffer(device_, framebuffer, nullptr);
    // Nulling the handle makes a second call, such as the one from Release, do nothing.
    framebuffer = VK_NULL_HANDLE;
  }
}

void RefineRasterPass::Record(gpu::CommandBatch& batch, int slot, const float* mvp, int width,
                              int height, uint32_t num_faces) const {
  THROW_CHECK(batch.recording());
  const VkCommandBuffer cmd = batch.handle();
  std::array<VkClearValue, 3> clears{};
  // Only the first channel carries the marker; the other index channels and both barycentric
  // weights are cleared to 0. Readers must test the first channel to find empty pixels.
  clears[0].color.uint32[0] = kNoFace;
  clears[2].depthStencil = {1.0f, 0};
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = render_pass_;
  begin.framebuffer = framebuffers_.at(slot);
  // The clear covers the whole slot while viewport and scissor cover only the view. For a 640 x
  // 480 view in an 800 x 600 slot, pixels beyond the view read as empty rather than keeping an
  // earlier draw. The view must not be larger than the slot.
  begin.renderArea = {{0, 0}, extents_.at(slot)};
  begin.clearValueCount = 3;
  begin.pClearValues = clears.data();
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  // The positive height puts clip y = -1 at pixel row 0, which fits matrices whose rows run
  // downward.
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height),
                            0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  // The 64 bytes are copied while recording, so `mvp` must point to 16 floats but need not outlive
  // this call.
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, 64, mvp);
  const VkDescriptorSet set = set_.handle();
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0, nullptr);
  // Without an index buffer the shader sees vertex numbers 0 to 3 * num_faces - 1, three in a row
  // per face; two faces give 6 vertices, with 3 to 5 forming the second.
  vkCmdDraw(cmd, 3 * num_faces, 1, 0, 0);
  vkCmdEndRenderPass(cmd);
}

}  // namespace sfmkit::mvs
