/*
 * Runs two-nearest-neighbour matching between two SIFT buffers as Vulkan compute work and copies
 * the result to a staging buffer. Creation picks a shader form from the device type, then builds
 * descriptor sets, pipelines, command buffers and sync objects to suit it. Each submit call stores
 * its buffer pair, mode and push constants in the shared SiftMatcher, rewrites the descriptor
 * sets, records the commands afresh and queues them. With a second async transfer queue, buffer
 * ownership moves to the general queue and back around the matching. The fence signals the end of
 * a submission and must be signalled before the next submit or destroy.
 */
#include "gpu_sift/sift_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char* kTag = "SiftMatcher";

// Returns false so that a caller can log and leave in one return expression.
bool Fail(const char* message) {
  GpuSiftLog(1, kTag, "%s", message);
  return false;
}

// The short circuit means the message is logged only when the result is not VK_SUCCESS.
bool Check(VkResult r, const char* message) { return r == VK_SUCCESS || Fail(message); }

// Rounds up to groups of 64: 0 gives 0, 64 gives 1 and 65 gives 2.
uint32_t Blocks(uint32_t n) { return (n + 63) / 64; }

// The SIFT buffers as texels of four descriptor words, for the eight-query
// form's reads.
constexpr VkFormat kTexelFormat = VK_FORMAT_R32G32B32A32_UINT;
constexpr VkDeviceSize kTexelBytes = 16;
// The texel bindings sit above the largest storage set, which uses 0 to 3, so both sets share the
// same numbers. The three-buffer set simply leaves binding 3 out.
constexpr uint32_t kTexelBindingA = 4;
constexpr uint32_t kTexelBindingB = 5;

// A set of `storage` storage buffers (bindings 0 up), with the texel views of
// A and B at bindings 4 and 5 when `texels`.
bool CreateSet(VkDevice dev, uint32_t storage, bool texels, VkDescriptorSetLayout* layout,
               VkDescriptorPool* pool, VkDescriptorSet* set, const char* name) {
  // Six slots hold the largest case, four storage buffers plus two texel views.
  VkDescriptorSetLayoutBinding b[6];
  uint32_t count = 0;
  for (; count < storage; ++count)
    b[count] = {count, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  if (texels)
    for (uint32_t binding : {kTexelBindingA, kTexelBindingB})
      b[count++] = {binding, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1,
                    VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = count;
  info.pBindings = b;
  // A handle is put back to null when its creation fails, because SiftMatcher_destroy decides by
  // null checks what to release.
  if (vkCreateDescriptorSetLayout(dev, &info, nullptr, layout) != VK_SUCCESS) {
    *layout = VK_NULL_HANDLE;
    GpuSiftLog(1, kTag, "Failed to create %s descriptor set layout", name);
    return false;
  }
  // The pool holds exactly one set, so these counts equal what that set uses. The texel entry is
  // counted in only when texels is true.
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage},
                                         {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 2}};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = texels ? 2 : 1;
  pool_info.pPoolSizes = sizes;
  if (vkCreateDescriptorPool(dev, &pool_info, nullptr, pool) != VK_SUCCESS) {
    *pool = VK_NULL_HANDLE;
    GpuSiftLog(1, kTag, "Failed to create %s descriptor pool", name);
    return false;
  }
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = *pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = layout;
  if (vkAllocateDescriptorSets(dev, &alloc, set) != VK_SUCCESS) {
    GpuSiftLog(1, kTag, "Failed to allocate %s descriptor set", name);
    return false;
  }
  return true;
}

// Whether every SIFT buffer can be read whole as texels of four words.
bool TexelReadsSupported(const gpuenv_Device* device, const SiftMemory* memory) {
  // Two conditions must hold: the format is usable for uniform texel buffers, and the buffer's
  // texel count is within the device limit. At 16 bytes a texel, a limit of 65536 elements covers
  // buffers up to 1 MiB.
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(device->physical_device, kTexelFormat, &properties);
  return (properties.bufferFeatures & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT) != 0 &&
         memory->sift_buffer_size / kTexelBytes <= device->properties.limits.maxTexelBufferElements;
}

// Clearing the list after the loop makes a second call harmless, which matters because both a
// failed CreateTexelViews and SiftMatcher_destroy come here.
void DestroyTexelViews(VkDevice dev, SiftMatcher* mt) {
  for (VkBufferView view : mt->texel_views)
    if (view != VK_NULL_HANDLE) vkDestroyBufferView(dev, view, nullptr);
  mt->texel_views.clear();
}

// A texel view of every SIFT buffer; false, with none kept, when one fails.
bool CreateTexelViews(VkDevice dev, SiftMatcher* mt) {
  const SiftMemory* m = mt->memory;
  for (VkBuffer buffer : m->sift_buffers) {
    VkBufferViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    info.buffer = buffer;
    info.format = kTexelFormat;
    info.offset = 0;
    // A view's range must be a multiple of the texel size, so it is rounded down: 100 bytes would
    // give 6 texels, or 96 bytes.
    info.range = m->sift_buffer_size / kTexelBytes * kTexelBytes;
    VkBufferView view = VK_NULL_HANDLE;
    if (vkCreateBufferView(dev, &info, nullptr, &view) != VK_SUCCESS) {
      // Also destroys the views made in earlier passes of this loop, so the caller can fall back
      // to another form with an empty list.
      DestroyTexelViews(dev, mt);
      return false;
    }
    // Views are pushed in buffer order, so index i here matches sift_buffers[i]. WriteSets relies
    // on that when it indexes by buffer_a and buffer_b.
    mt->texel_views.push_back(view);
  }
  return true;
}

bool CreatePipeline(VkDevice dev, const char* path, VkDescriptorSetLayout layout,
                    uint32_t push_size, SiftMatchPipeline* out, const char* name) {
  VkShaderModule module = VK_NULL_HANDLE;
  if (!LoadEmbeddedShaderModule(dev, path, &module)) {
    GpuSiftLog(1, kTag, "Failed to create %s shader module", name);
    return false;
  }
  const bool ok = CreateComputePipeline(dev, module, layout, push_size, &out->layout, &out->pipeline);
  // The module is needed only while the pipeline is being created, so it is released whether or
  // not that worked.
  vkDestroyShaderModule(dev, module, nullptr);
  if (!ok) GpuSiftLog(1, kTag, "Failed to create %s pipeline", name);
  return ok;
}

// Handles are tested one by one because setup may have stopped before this pipeline was made. The
// struct is reset afterwards so that no stale handle remains.
void DestroyPipeline(VkDevice dev, SiftMatchPipeline* p) {
  if (p->pipeline != VK_NULL_HANDLE) vkDestroyPipeline(dev, p->pipeline, nullptr);
  if (p->layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(dev, p->layout, nullptr);
  *p = SiftMatchPipeline{};
}

// Points both descriptor sets at the current buffer pair. It must run while no submitted command
// buffer still uses the sets, and before recording, since updating a bound set invalidates the
// commands that bound it.
void WriteSets(SiftMatcher* mt) {
  const SiftMemory* m = mt->memory;
  const VkDescriptorBufferInfo infos[4] = {
      {m->sift_buffers[mt->buffer_a], 0, VK_WHOLE_SIZE},
      {m->sift_buffers[mt->buffer_b], 0, VK_WHOLE_SIZE},
      {m->match_result, 0, VK_WHOLE_SIZE},
      {m->split_k_partial, 0, VK_WHOLE_SIZE},
  };
  // Eleven is the largest total: three storage writes for the matching set, four for the split
  // set, and two texel writes for each of the two sets.
  VkWriteDescriptorSet writes[11]{};
  uint32_t count = 0;
  for (uint32_t i = 0; i < 7; ++i) {
    const bool split = i >= 3;
    // Steps 0 to 2 fill the matching set and 3 to 6 the split set, both from the same infos array.
    // Step 5, for example, is binding 2 of the split set, the match result.
    const uint32_t binding = split ? i - 3 : i;
    VkWriteDescriptorSet& w = writes[count++];
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = split ? mt->split_set : mt->matching_set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &infos[binding];
  }
  // Only this form's set layouts declare the texel bindings, and only this form has views to
  // write.
  if (mt->form == SiftMatchForm::kEightQueriesTexels) {
    for (VkDescriptorSet set : {mt->matching_set, mt->split_set})
      for (uint32_t binding : {kTexelBindingA, kTexelBindingB}) {
        VkWriteDescriptorSet& w = writes[count++];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
        w.pTexelBufferView =
            &mt->texel_views[binding == kTexelBindingA ? mt->buffer_a : mt->buffer_b];
      }
  }
  vkUpdateDescriptorSets(mt->device->device, count, writes, 0, nullptr);
}

// Lists the buffers that change queue family. The release and acquire halves of a transfer must
// name the same buffers, so every ownership barrier takes its list from here. The partial split
// results stay out because only the matching commands here use them.
std::vector<gpuenv_BufferRange> OwnedBuffers(const SiftMatcher* mt) {
  const SiftMemory* m = mt->memory;
  std::vector<gpuenv_BufferRange> ranges{{m->sift_buffers[mt->buffer_a], 0, VK_WHOLE_SIZE}};
  // When a buffer is matched against itself it is listed once, so its ownership is not transferred
  // twice in one barrier.
  if (mt->buffer_b != mt->buffer_a) ranges.push_back({m->sift_buffers[mt->buffer_b], 0, VK_WHOLE_SIZE});
  ranges.push_back({m->match_result, 0, VK_WHOLE_SIZE});
  return ranges;
}

// Resetting a single command buffer is allowed because its pool is created with the reset flag.
// The buffer must not be pending on a queue.
bool Begin(VkCommandBuffer cmd) {
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  return vkResetCommandBuffer(cmd, 0) == VK_SUCCESS && vkBeginCommandBuffer(cmd, &begin) == VK_SUCCESS;
}

// Records either a single matching pass or a split pass followed by a reduction, then the copy to
// host-readable memory. Counts and push constants are fixed into the commands at this point, so a
// change to them needs a new recording.
void RecordMatching(SiftMatcher* mt, VkCommandBuffer cmd) {
  const SiftMemory* m = mt->memory;
  const gpuenv_Device* dev = mt->device;
  const VkPhysicalDeviceLimits& limits = dev->properties.limits;
  // The query count is read from the shared memory object during recording, so it must be set
  // before a submit call.
  const uint32_t n_a = m->match_count;
  const uint32_t n_b = m->layouts[mt->buffer_b].packed_count;
  // The factor is 1/64, so this is the number of 64-query workgroups: 65 queries give 1.016,
  // rounded up to 2.
  const uint32_t g = static_cast<uint32_t>(std::ceil(static_cast<float>(n_a) * 0.015625f));
  const bool async = mt->transfer_queue != VK_NULL_HANDLE;
  constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  const auto& mk = mt->markers;
  gpuenv_Barriers barriers;
  mt->nb_splits = SiftMatcher_chooseSplits(mt->mode, n_a, n_b, mt->split_target);
  const uint32_t K = mt->nb_splits;

  // The acquire half of the transfer that release_cmd starts. The family pair must be the same in
  // both halves.
  if (async) {
    gpuenv_beginMarker(mk, cmd, "BufferOwnershipTransfer");
    gpuenv_ownershipBarrier(cmd, OwnedBuffers(mt), dev->async_transfer_family, dev->general_family,
                            kCompute, kCompute);
    gpuenv_endMarker(mk, cmd);
  }
  gpuenv_beginMarker(mk, cmd, "Matching");
  barriers.Buffer(m->sift_buffers[mt->buffer_a], 0, VK_WHOLE_SIZE, 0, VK_ACCESS_SHADER_READ_BIT)
      .Buffer(m->sift_buffers[mt->buffer_b], 0, VK_WHOLE_SIZE, 0, VK_ACCESS_SHADER_READ_BIT)
      .Buffer(m->match_result, 0, VK_WHOLE_SIZE, 0, VK_ACCESS_SHADER_WRITE_BIT)
      .Record(cmd, kCompute, kCompute);
  // One split means nothing to combine, so the pass needs neither the partial buffer nor the
  // reduction. Guided and sphere modes always take this branch, as SiftMatcher_chooseSplits
  // returns 1 for them.
  if (K < 2) {
    const SiftMatchPipeline& p = mt->mode == SiftMatchMode::kGuided ? mt->guided
                                 : mt->mode == SiftMatchMode::kSphere ? mt->sphere
                                                                       : mt->plain;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &mt->matching_set,
                            0, nullptr);
    // The plain pipeline is created with a push size of 0, so nothing is pushed for it.
    if (mt->mode == SiftMatchMode::kGuided)
      vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(SiftGuidedPush),
                         &mt->guided_push);
    else if (mt->mode == SiftMatchMode::kSphere)
      vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(SiftSpherePush),
                         &mt->sphere_push);
    gpuenv_dispatch(cmd, limits, g, 1, 1);
  } else {
    barriers.Buffer(m->split_k_partial, 0, VK_WHOLE_SIZE, 0, VK_ACCESS_SHADER_WRITE_BIT)
        .Record(cmd, kCompute, kCompute);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, mt->split_k.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, mt->split_k.layout, 0, 1,
                            &mt->split_set, 0, nullptr);
    // Each of the K splits gets its own row of g workgroups. With 128 queries and K = 4 that is 2
    // by 4, or 8 workgroups.
    gpuenv_dispatch(cmd, limits, g, K, 1);
    // The reduction reads what the split pass wrote, so without this barrier it could start on
    // unfinished partial results.
    barriers.Buffer(m->split_k_partial, 0, VK_WHOLE_SIZE, VK_ACCESS_SHADER_WRITE_BIT,
                    VK_ACCESS_SHADER_READ_BIT)
        .Record(cmd, kCompute, kCompute);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, mt->reduce.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, mt->reduce.layout, 0, 1,
                            &mt->split_set, 0, nullptr);
    // The four bytes match the push size given to the reduce pipeline in SiftMatcher_create.
    vkCmdPushConstants(cmd, mt->reduce.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &K);
    gpuenv_dispatch(cmd, limits, g, 1, 1);
  }
  barriers.Buffer(m->match_result, 0, VK_WHOLE_SIZE, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT)
      .Record(cmd, kCompute, VK_PIPELINE_STAGE_TRANSFER_BIT);
  // Vulkan does not allow a zero-sized copy region. With no queries the copy is skipped and the
  // staging buffer keeps its earlier content.
  if (n_a > 0) {
    const VkBufferCopy copy{0, 0, static_cast<VkDeviceSize>(n_a) * kSiftMatchBytes};
    vkCmdCopyBuffer(cmd, m->match_result, m->match_staging, 1, &copy);
    // Makes the copied matches visible to host reads once the fence has signalled.
    barriers.Buffer(m->match_staging, 0, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_ACCESS_HOST_READ_BIT)
        .Record(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT);
  }
  gpuenv_endMarker(mk, cmd);
  // The release half that hands the buffers back; acquire_cmd holds the matching acquire half with
  // the same family pair.
  if (async) {
    gpuenv_beginMarker(mk, cmd, "BufferOwnershipTransfer");
    gpuenv_ownershipBarrier(cmd, OwnedBuffers(mt), dev->general_family, dev->async_transfer_family,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    gpuenv_endMarker(mk, cmd);
  }
}

// Records one ownership barrier on its own, for a command buffer that runs on the transfer queue.
// Whether it acts as release or acquire depends on whether that queue's family is src or dst.
bool RecordOwnership(SiftMatcher* mt, VkCommandBuffer cmd, uint32_t src, uint32_t dst,
                     const char* begin_error, const char* end_error) {
  if (!Begin(cmd)) return Fail(begin_error);
  gpuenv_beginMarker(mt->markers, cmd, "BufferOwnershipTransfer");
  gpuenv_ownershipBarrier(cmd, OwnedBuffers(mt), src, dst, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                          VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  gpuenv_endMarker(mt->markers, cmd);
  return vkEndCommandBuffer(cmd) == VK_SUCCESS || Fail(end_error);
}

// Re-records every command buffer a submission needs. The transfer pair comes first and mirrors
// itself: release goes from transfer to general, acquire from general to transfer.
bool Record(SiftMatcher* mt) {
  if (mt->transfer_queue != VK_NULL_HANDLE) {
    const uint32_t general = mt->device->general_family;
    const uint32_t transfer = mt->device->async_transfer_family;
    if (!RecordOwnership(mt, mt->release_cmd, transfer, general,
                         "Failed to begin the release-buffer-ownership command buffer recording",
                         "Failed to record release-buffer-ownership command buffer") ||
        !RecordOwnership(mt, mt->acquire_cmd, general, transfer,
                         "Failed to begin the acquire-buffer-ownership command buffer recording",
                         "Failed to record acquire-buffer-ownership command buffer"))
      return false;
  }
  if (!Begin(mt->matching_cmd)) return Fail("Failed to begin the command buffer recording");
  RecordMatching(mt, mt->matching_cmd);
  return vkEndCommandBuffer(mt->matching_cmd) == VK_SUCCESS || Fail("Failed to record command buffer");
}

// Queues the recorded work, as one submission or as a chain of three joined by two semaphores. The
// fence goes on the last submission only, so its signal covers the whole chain.
bool SubmitWork(SiftMatcher* mt, const char* submit_error) {
  VkDevice dev = mt->device->device;
  // The fence must not belong to unfinished work at this point. Once reset, it signals again only
  // if the final submission goes through.
  if (!Check(vkResetFences(dev, 1, &mt->fence), submit_error)) return false;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  if (mt->transfer_queue == VK_NULL_HANDLE) {
    submit.pCommandBuffers = &mt->matching_cmd;
    return Check(vkQueueSubmit(mt->general_queue, 1, &submit, mt->fence), submit_error);
  }
  const char* kTransferError = "Failed to submit ownership-release command buffer on async transfer queue";
  submit.pCommandBuffers = &mt->release_cmd;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &mt->ownership;
  if (!Check(vkQueueSubmit(mt->transfer_queue, 1, &submit, VK_NULL_HANDLE), kTransferError))
    return false;
  const VkPipelineStageFlags compute_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  // The submit struct is reused, so the signal count of 1 set for the release step still applies
  // here, now with the end_of_matching semaphore.
  submit.pCommandBuffers = &mt->matching_cmd;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &mt->ownership;
  submit.pWaitDstStageMask = &compute_stage;
  submit.pSignalSemaphores = &mt->end_of_matching;
  if (!Check(vkQueueSubmit(mt->general_queue, 1, &submit, VK_NULL_HANDLE), submit_error))
    return false;
  const VkPipelineStageFlags transfer_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  // The wait count carries over from the matching step. Nothing waits on a semaphore after this
  // one, so the signal fields are cleared.
  submit.pCommandBuffers = &mt->acquire_cmd;
  submit.pWaitSemaphores = &mt->end_of_matching;
  submit.pWaitDstStageMask = &transfer_stage;
  submit.signalSemaphoreCount = 0;
  submit.pSignalSemaphores = nullptr;
  return Check(vkQueueSubmit(mt->transfer_queue, 1, &submit, mt->fence), kTransferError);
}

// The shared path of the three public submit calls. The pair and mode are stored first because
// WriteSets and Record read them from the matcher, and the sets are written before the commands
// that bind them.
bool Submit(SiftMatcher* mt, uint32_t a, uint32_t b, SiftMatchMode mode,
            const char* submit_error) {
  mt->buffer_a = a;
  mt->buffer_b = b;
  mt->mode = mode;
  WriteSets(mt);
  // A command buffer whose recording failed is not submitted.
  if (!Record(mt)) return false;
  if (SubmitWork(mt, submit_error)) return true;
  // SubmitWork may have reset the fence with no submission left to signal it, and a later wait
  // would then hang. After a failed recording this is not needed, as the fence has not been
  // touched.
  gpuenv_replaceWithSignalledFence(mt->device->device, &mt->fence);
  return false;
}

}  // namespace

uint32_t SiftMatcher_chooseSplits(SiftMatchMode mode, uint32_t n_a, uint32_t n_b,
                                  uint32_t target) {
  // Only plain matching has a split pipeline. Refusing n_a = 0 also keeps g from being zero in the
  // divisions below; 8192 queries make 128 workgroups.
  if (mode != SiftMatchMode::kPlain || n_a < 1 || n_a > 8192) return 1;
  target = std::min(target, kSiftGpuSplitTarget);
  const uint32_t g = Blocks(n_a);
  // The GPU target divides down; a smaller one rounds up so that every core
  // gets a workgroup.
  uint32_t k = target == kSiftGpuSplitTarget ? target / g : (target + g - 1) / g;
  // Dividing down yields 0 when g exceeds the target, and the lower bound lifts that to one split.
  k = std::clamp(k, 1u, 16u);
  const uint32_t blocks_b = Blocks(n_b);
  // There are never more splits than 64-wide blocks of B: 100 features make 2 blocks, so k is at
  // most 2. An empty B leaves k alone, as a k of 0 would dispatch nothing.
  if (blocks_b != 0 && blocks_b < k) k = blocks_b;
  return k;
}

uint32_t SiftMatcher_splitTarget(SiftMatchForm form, uint32_t cores) {
  if (form == SiftMatchForm::kOneQuery) return kSiftGpuSplitTarget;
  // A core count of 0, which the standard library may report when it cannot tell, becomes 1. A
  // count at or above the GPU target gives that same value, so SiftMatcher_chooseSplits then
  // divides down.
  return std::clamp(cores, 1u, kSiftGpuSplitTarget);
}

// The eight-query forms are used only on CPU-type Vulkan devices, and an environment variable can
// force the one-query form there too. Texel reads are on by default where supported; only the
// exact value "0" turns them off.
SiftMatchForm SiftMatcher_chooseForm(VkPhysicalDeviceType type, bool texels) {
  const auto is = [](const char* name, const char* value) {
    const char* set = std::getenv(name);
    // An unset variable matches no value, and the comparison is exact.
    return set != nullptr && std::strcmp(set, value) == 0;
  };
  if (is("CORVANE_GPU_MATCH_ONE_QUERY", "1") || type != VK_PHYSICAL_DEVICE_TYPE_CPU)
    return SiftMatchForm::kOneQuery;
  return texels && !is("CORVANE_GPU_MATCH_TEXELS", "0") ? SiftMatchForm::kEightQueriesTexels
                                                        : SiftMatchForm::kEightQueries;
}

bool SiftMatcher_create(gpuenv_Device* device, SiftMemory* memory, SiftMatcher** slot) {
  // The slot is filled before anything can fail, so after a false return the caller still holds
  // the partly built matcher and must pass it to SiftMatcher_destroy.
  SiftMatcher* mt = new SiftMatcher();
  *slot = mt;
  mt->device = device;
  mt->memory = memory;
  mt->general_queue = device->general_queues[0];
  // The matcher uses the queue at index 1, so a device with only one async transfer queue runs
  // everything on the general queue. A null transfer_queue marks that case throughout.
  if (device->async_transfer_available && device->async_transfer_queues.size() > 1)
    mt->transfer_queue = device->async_transfer_queues[1];
  mt->buffer_a = 0;
  // With a single SIFT buffer the initial pair is that buffer against itself, which keeps the
  // index in range.
  mt->buffer_b = memory->nb_buffers > 1 ? 1 : 0;
  mt->markers = gpuenv_loadDebugMarkers(device->device);
  const bool async = mt->transfer_queue != VK_NULL_HANDLE;
  VkDevice dev = device->device;
  // A null message means that the failing helper has already logged its own reason.
  auto fail = [](const char* message) {
    if (message != nullptr) GpuSiftLog(1, kTag, "%s", message);
    GpuSiftLog(1, kTag, "Failed to setup the SiftMatcher instance");
    return false;
  };
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = device->general_family;
  if (vkCreateCommandPool(dev, &pool, nullptr, &mt->general_pool) != VK_SUCCESS) {
    mt->general_pool = VK_NULL_HANDLE;
    return fail("Failed to create the general-purpose command pool");
  }
  if (async) {
    pool.queueFamilyIndex = device->async_transfer_family;
    if (vkCreateCommandPool(dev, &pool, nullptr, &mt->transfer_pool) != VK_SUCCESS) {
      mt->transfer_pool = VK_NULL_HANDLE;
      return fail("Failed to create the asynchronous transfer command pool");
    }
  }
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  alloc.commandPool = mt->general_pool;
  if (vkAllocateCommandBuffers(dev, &alloc, &mt->matching_cmd) != VK_SUCCESS)
    return fail("Failed to allocate the matching command buffe");
  if (async) {
    alloc.commandPool = mt->transfer_pool;
    if (vkAllocateCommandBuffers(dev, &alloc, &mt->release_cmd) != VK_SUCCESS)
      return fail("Failed to allocate the release-buffer-ownership command buffer on the async transfer pool");
    if (vkAllocateCommandBuffers(dev, &alloc, &mt->acquire_cmd) != VK_SUCCESS)
      return fail("Failed to allocate the acquire-buffer-ownership command buffer on the async transfer pool");
  }
  // The form is settled before the sets and pipelines are made, since it decides their layouts,
  // shader files and split target.
  mt->form = SiftMatcher_chooseForm(device->properties.deviceType,
                                    TexelReadsSupported(device, memory));
  // Without its views the texel form falls back to storage-buffer reads.
  if (mt->form == SiftMatchForm::kEightQueriesTexels && !CreateTexelViews(dev, mt))
    mt->form = SiftMatchForm::kEightQueries;
  // Read after the possible fallback, so that layouts and shader names agree with the form really
  // in use.
  const bool texels = mt->form == SiftMatchForm::kEightQueriesTexels;
  mt->split_target = SiftMatcher_splitTarget(mt->form, std::thread::hardware_concurrency());
  // The matching set holds A, B and the result; the split set adds the partial results as a fourth
  // buffer.
  if (!CreateSet(dev, 3, texels, &mt->matching_set_layout, &mt->matching_pool, &mt->matching_set,
                 "Matching") ||
      !CreateSet(dev, 4, texels, &mt->split_set_layout, &mt->split_pool, &mt->split_set,
                 "split-K"))
    return fail(nullptr);
  const char* suffix = mt->form == SiftMatchForm::kOneQuery ? ".one_query.comp.spv"
                       : texels                             ? ".texels.comp.spv"
                                                            : ".comp.spv";
  // For the texel form, "Get2NearestNeighbors" becomes
  // "shaders/Get2NearestNeighbors.texels.comp.spv". The reduction shader has no such variants and
  // is named directly below.
  auto path = [&](const char* name) { return "shaders/" + std::string(name) + suffix; };
  if (!CreatePipeline(dev, path("Get2NearestNeighbors").c_str(), mt->matching_set_layout, 0,
                      &mt->plain, "Matching") ||
      !CreatePipeline(dev, path("Get2NearestNeighborsGuided").c_str(), mt->matching_set_layout,
                      sizeof(SiftGuidedPush), &mt->guided, "Guided Matching") ||
      !CreatePipeline(dev, path("Get2NearestNeighborsGuidedSphere").c_str(),
                      mt->matching_set_layout, sizeof(SiftSpherePush), &mt->sphere,
                      "Sphere Guided Matching") ||
      !CreatePipeline(dev, path("Get2NearestNeighborsSplitK").c_str(), mt->split_set_layout, 0,
                      &mt->split_k, "split-K Matching") ||
      !CreatePipeline(dev, "shaders/Reduce2NN.comp.spv", mt->split_set_layout, 4, &mt->reduce,
                      "2NN reduction"))
    return fail(nullptr);
  VkSemaphoreCreateInfo sem{};
  sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  if (!Check(vkCreateSemaphore(dev, &sem, nullptr, &mt->end_of_matching),
             "Failed to create end-of-matching Vulkan semaphore"))
    return fail(nullptr);
  if (async && !Check(vkCreateSemaphore(dev, &sem, nullptr, &mt->ownership),
                      "Failed to create Vulkan semaphores for async transfer queue buffer "
                      "ownership transfers"))
    return fail(nullptr);
  VkFenceCreateInfo fence{};
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Starts signalled, so a wait made before the first submission returns at once.
  fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (!Check(vkCreateFence(dev, &fence, nullptr, &mt->fence), "Failed to create a Vulkan fence"))
    return fail(nullptr);
  // A first recording with the initial pair brings out recording errors during setup. Each submit
  // call records again, so these commands are not the ones it runs.
  WriteSets(mt);
  if (!Record(mt)) return fail(nullptr);
  return true;
}

// Returns once the work is queued, not when it is done; the matches can be read after the fence
// signals.
bool SiftMatcher_submitMatching(SiftMatcher* mt, uint32_t a, uint32_t b) {
  return Submit(mt, a, b, SiftMatchMode::kPlain, "Failed to submit matching command buffer");
}

bool SiftMatcher_submitGuidedMatching(SiftMatcher* mt, uint32_t a, uint32_t b,
                                      const float* epipolar_matrix, const float* homography,
                                      int32_t mode, float squared_threshold) {
  // Both nine-float matrices are copied into the matcher, so the caller's arrays need not outlive
  // the call. This must come before Submit, whose recording reads the push constants.
  std::memcpy(mt->guided_push.epipolar_matrix, epipolar_matrix, sizeof(float) * 9);
  std::memcpy(mt->guided_push.homography, homography, sizeof(float) * 9);
  mt->guided_push.mode = mode;
  // The threshold is expected already squared and is passed on unchanged.
  mt->guided_push.threshold = squared_threshold;
  return Submit(mt, a, b, SiftMatchMode::kGuided, "Failed to submit guided matching command buffer");
}

bool SiftMatcher_submitSphereGuidedMatching(SiftMatcher* mt, uint32_t a, uint32_t b,
                                            const float* essential, float cx_a, float cy_a,
                                            float width_a, float cx_b, float cy_b, float width_b,
                                            float epipolar_sine, float max_abs_sin_latitude) {
  // As in the guided call, the push constants must be complete before Submit records them.
  std::memcpy(mt->sphere_push.essential, essential, sizeof(float) * 9);
  mt->sphere_push.cx_a = cx_a;
  mt->sphere_push.cy_a = cy_a;
  mt->sphere_push.width_a = width_a;
  mt->sphere_push.cx_b = cx_b;
  mt->sphere_push.cy_b = cy_b;
  mt->sphere_push.width_b = width_b;
  mt->sphere_push.epipolar_sine = epipolar_sine;
  mt->sphere_push.max_abs_sin_latitude = max_abs_sin_latitude;
  return Submit(mt, a, b, SiftMatchMode::kSphere,
                "Failed to submit sphere guided matching command buffer");
}

// Accepts a matcher whose setup stopped at any step, since each handle is tested before it is
// released. It does not wait for the GPU, so submitted work must have finished first.
void SiftMatcher_destroy(SiftMatcher** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  SiftMatcher* mt = *slot;
  VkDevice dev = mt->device->device;
  if (mt->end_of_matching != VK_NULL_HANDLE) vkDestroySemaphore(dev, mt->end_of_matching, nullptr);
  if (mt->ownership != VK_NULL_HANDLE) vkDestroySemaphore(dev, mt->ownership, nullptr);
  if (mt->fence != VK_NULL_HANDLE) vkDestroyFence(dev, mt->fence, nullptr);
  // Destroying a command pool frees the command buffers allocated from it, and the descriptor
  // pools below do the same for their sets, so neither is freed one by one.
  if (mt->general_pool != VK_NULL_HANDLE) vkDestroyCommandPool(dev, mt->general_pool, nullptr);
  if (mt->transfer_pool != VK_NULL_HANDLE) vkDestroyCommandPool(dev, mt->transfer_pool, nullptr);
  for (SiftMatchPipeline* p : {&mt->plain, &mt->guided, &mt->sphere, &mt->split_k, &mt->reduce})
    DestroyPipeline(dev, p);
  if (mt->matching_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(dev, mt->matching_pool, nullptr);
  if (mt->matching_set_layout != VK_NULL_HANDLE)
    vkDestroyDescriptorSetLayout(dev, mt->matching_set_layout, nullptr);
  DestroyTexelViews(dev, mt);
  if (mt->split_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(dev, mt->split_pool, nullptr);
  if (mt->split_set_layout != VK_NULL_HANDLE)
    vkDestroyDescriptorSetLayout(dev, mt->split_set_layout, nullptr);
  delete mt;
  *slot = nullptr;
}
