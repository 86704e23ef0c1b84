// SIFT detection on the GPU: Gaussian scale space, difference of Gaussians,
// extrema with sub-pixel refinement, orientations and descriptors, written
// into one feature buffer of the SIFT memory, all in one pre-recorded command
// buffer that is replayed until the target buffer or the pyramid changes.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/gpuenv.h"
#include "gpu_sift/sift_memory.h"

constexpr uint32_t kSiftMaxKernelSize = 20;
constexpr uint32_t kSiftMaxScalesPerOctave = 8;
constexpr uint32_t kSiftMaxSourceOctaves = 8;

// The separable Gaussian kernels: row i produces octave-image layer i.
struct SiftKernels {
  std::vector<uint32_t> sizes;                 // S + 3
  std::vector<std::vector<float>> rows;        // S + 3 rows of 20 entries
  std::vector<float> sigmas;
};
SiftKernels SiftDetector_computeKernels(const gpusift_Config& config);

// First source octave and count of the descriptor pass of octave `octave`.
struct SiftSourceWindow {
  int first = 0;
  int count = 1;
};
SiftSourceWindow SiftDetector_sourceWindow(uint32_t nb_scales, bool pooling, float lo, float hi,
                                           uint32_t nb_pooled, int octave, int nb_octaves);

// The two shader forms of the descriptor pass; both give the same descriptors.
// kSharedBins adds every weight to the workgroup's histogram atomically;
// kPrivateBins, for CPU devices, which run workgroup-memory atomics lane by
// lane, sums into bins of each invocation and adds them up per subgroup.
enum class SiftDescriptorForm : uint32_t { kSharedBins = 0, kPrivateBins = 1 };
// kPrivateBins on a CPU device whose compute subgroups add (`subgroup_sums`:
// basic and arithmetic operations in the compute stage), unless
// CORVANE_GPU_DESCRIPTOR_SHARED_BINS=1 asks for the other form.
SiftDescriptorForm SiftDetector_chooseDescriptorForm(VkPhysicalDeviceType type,
                                                     bool subgroup_sums);

struct SiftPass {
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::vector<VkDescriptorSet> sets;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

struct SiftDetector {
  gpuenv_Device* device = nullptr;
  SiftMemory* memory = nullptr;
  uint32_t buffer = 0;
  bool limit_warned = false;
  VkQueue general_queue = VK_NULL_HANDLE;
  VkQueue transfer_queue = VK_NULL_HANDLE;
  VkCommandPool general_pool = VK_NULL_HANDLE;
  VkCommandPool transfer_pool = VK_NULL_HANDLE;
  VkCommandBuffer detection_cmd = VK_NULL_HANDLE;
  VkCommandBuffer release_cmd = VK_NULL_HANDLE;
  VkCommandBuffer acquire_cmd = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkSemaphore end_of_detection = VK_NULL_HANDLE;
  VkSemaphore ownership = VK_NULL_HANDLE;
  gpuenv_DebugMarkers markers;
  SiftKernels kernels;
  // Blur sets: horizontal [o], vertical [M + o], downsample [2M + o].
  SiftPass blur;
  VkPipelineLayout downsample_layout = VK_NULL_HANDLE;
  VkPipeline downsample_pipeline = VK_NULL_HANDLE;
  SiftPass dog;
  SiftPass extraction;
  SiftPass orientation;
  SiftPass descriptors;
  SiftDescriptorForm descriptor_form = SiftDescriptorForm::kSharedBins;
  gpusift_Config config{};
  // GPU timestamps after each stage, only after SiftDetector_enableStageTiming.
  VkQueryPool timing = VK_NULL_HANDLE;
};

bool SiftDetector_create(gpuenv_Device* device, SiftMemory* memory, const gpusift_Config& config,
                         SiftDetector** slot);
bool SiftDetector_submit(SiftDetector* detector, uint32_t buffer, bool force);
void SiftDetector_destroy(SiftDetector** slot);

// Stage timing for profiling runs: once enabled, the detection command buffer
// also writes a GPU timestamp after each stage. Enable only while the detector
// is idle (its fence signalled); the next detection records again.
bool SiftDetector_enableStageTiming(SiftDetector* detector);
struct SiftStageTime {
  const char* stage;
  double milliseconds;
};
// The times of the last finished detection, empty when timing is off or the
// device has no timestamps.
std::vector<SiftStageTime> SiftDetector_stageTimes(const SiftDetector* detector);
