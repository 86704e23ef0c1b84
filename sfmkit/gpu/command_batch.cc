/*
 * Records dispatches, barriers, copies and fills into one reusable command buffer and runs them to
 * completion. The steps share recording_: Begin sets it once vkBeginCommandBuffer succeeds, Submit
 * clears it, and each recording call checks it before touching the command buffer. No barrier is
 * added implicitly, so callers place Barrier between commands that depend on each other's writes.
 * Submit blocks, so the command buffer is idle when the next Begin resets it.
 */
#include "sfmkit/gpu/command_batch.h"

#include <algorithm>

#include "sfmkit/gpu/buffer.h"
#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/compute_pipeline.h"
#include "sfmkit/gpu/context.h"
#include "sfmkit/gpu/descriptor_set.h"
#include "sfmkit/gpu/image.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::gpu {

CommandBatch::CommandBatch(const Context& context)
    : device_(context.device()), queue_(context.queue()) {
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Without this flag Vulkan forbids resetting a single command buffer, which Begin relies on.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = context.queue_family();
  VkCheck(vkCreateCommandPool(device_, &pool_info, nullptr, pool_.ptr()), "vkCreateCommandPool");
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  const VkResult result = vkAllocateCommandBuffers(device_, &alloc, &command_buffer_);
  if (result != VK_SUCCESS) {
    // A constructor that throws never runs its destructor, so the pool is destroyed here before
    // VkCheck throws.
    vkDestroyCommandPool(device_, pool_.release(), nullptr);
    VkCheck(result, "vkAllocateCommandBuffers");
  }
}

CommandBatch::~CommandBatch() {
  if (VkCommandPool pool = pool_.release()) {
    if (recording_) vkEndCommandBuffer(command_buffer_);
    vkDestroyCommandPool(device_, pool, nullptr);
  }
}

void CommandBatch::Begin() {
  // Cleared first, so a failed reset or begin leaves the batch refusing commands until a later
  // Begin succeeds.
  recording_ = false;
  VkCheck(vkResetCommandBuffer(command_buffer_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VkCheck(vkBeginCommandBuffer(command_buffer_, &begin), "vkBeginCommandBuffer");
  recording_ = true;
}

void CommandBatch::Submit() {
  RequireRecording();
  // Cleared before the calls that may throw, so after a failure the batch must go through Begin
  // again.
  recording_ = false;
  VkCheck(vkEndCommandBuffer(command_buffer_), "vkEndCommandBuffer");
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer_;
  VkCheck(vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
  // The submit passes no fence, so completion is known by draining the queue, which also waits for
  // other work on it.
  VkCheck(vkQueueWaitIdle(queue_), "vkQueueWaitIdle");
}

void CommandBatch::RequireRecording() const {
  THROW_CHECK(recording_) << "the command batch is not recording";
}

void CommandBatch::Dispatch(const ComputePipeline& pipeline, const DescriptorSet& set,
                            std::span<const std::byte> push, uint32_t x, uint32_t y, uint32_t z) {
  RequireRecording();
  // Checked before anything is recorded, so a rejected dispatch adds no commands: 12 bytes against
  // a block of 8 throws.
  THROW_CHECK_LE(push.size(), pipeline.push_bytes());
  vkCmdBindPipeline(command_buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.handle());
  const VkDescriptorSet handle = set.handle();
  vkCmdBindDescriptorSets(command_buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout(), 0, 1,
                          &handle, 0, nullptr);
  // Vulkan does not allow a push of size 0.
  if (!push.empty()) {
    vkCmdPushConstants(command_buffer_, pipeline.layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       static_cast<uint32_t>(push.size()), push.data());
  }
  vkCmdDispatch(command_buffer_, x, y, z);
}

void CommandBatch::Barrier(const BarrierScope& scope, const Image* image, VkImageLayout from,
                           VkImageLayout to) {
  RequireRecording();
  // Without an image, `from` and `to` are ignored and one global memory barrier does the ordering.
  if (image == nullptr) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = scope.src_access;
    barrier.dstAccessMask = scope.dst_access;
    vkCmdPipelineBarrier(command_buffer_, scope.src_stages, scope.dst_stages, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    return;
  }
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = scope.src_access;
  barrier.dstAccessMask = scope.dst_access;
  // An old layout of VK_IMAGE_LAYOUT_UNDEFINED lets the driver discard the image's contents.
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image->handle();
  barrier.subresourceRange = image->range();
  vkCmdPipelineBarrier(command_buffer_, scope.src_stages, scope.dst_stages, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
}

void CommandBatch::Copy(const Buffer& from, const Buffer& to, uint64_t bytes, uint64_t from_offset,
                        uint64_t to_offset) {
  RequireRecording();
  const VkBufferCopy region{from_offset, to_offset, bytes};
  vkCmdCopyBuffer(command_buffer_, from.handle(), to.handle(), 1, &region);
}

void CommandBatch::Fill(const Buffer& buffer, uint64_t bytes, uint32_t word) {
  RequireRecording();
  // Vulkan rejects a fill of size 0, so 0 bytes become 4 and write one word; 8 stays 8 and writes
  // two. Sizes must be multiples of 4.
  vkCmdFillBuffer(command_buffer_, buffer.handle(), 0, std::max<uint64_t>(bytes, 4), word);
}

void CommandBatch::CopyToImage(const Buffer& from, const Image& to,
                               const std::vector<VkBufferImageCopy>& regions) {
  RequireRecording();
  // The image must already be in this layout when the copy runs, so a Barrier to it comes first.
  vkCmdCopyBufferToImage(command_buffer_, from.handle(), to.handle(),
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         static_cast<uint32_t>(regions.size()), regions.data());
}

void CommandBatch::CopyFromImage(const Image& from, VkImageLayout layout, const Buffer& to,
                                 const VkBufferImageCopy& region) {
  RequireRecording();
  vkCmdCopyImageToBuffer(command_buffer_, from.handle(), layout, to.handle(), 1, &region);
}

}  // namespace sfmkit::gpu
