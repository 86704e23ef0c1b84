// Helpers shared by the GpuSift tests: the process-wide Vulkan instance, a
// small configuration that fits the CPU device and an error recorder.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/gpuenv.h"
#include "gpu_sift/synthetic_images.h"

namespace gpusift_test {

// Loads Vulkan once; later calls find the instance.
inline void EnsureVulkan() {
  if (gpuenv_getInstance() != VK_NULL_HANDLE) return;
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  ASSERT_EQ(gpusift_loadVulkan(), GPUSIFT_SUCCESS);
}

// Error kinds received by the callback of the instances made by the tests.
inline std::vector<gpusift_Result>& Errors() {
  static std::vector<gpusift_Result> errors;
  return errors;
}
inline void RecordError(gpusift_Result kind) { Errors().push_back(kind); }

inline gpusift_Config SmallConfig(uint32_t max_pixels = 128 * 128, uint32_t capacity = 4096) {
  gpusift_Config c = gpusift_getDefaultConfig();
  c.input_image_max_size = max_pixels;
  c.max_nb_sift_per_buffer = capacity;
  c.on_error_callback = RecordError;
  return c;
}

// An instance for one test, destroyed with it.
class ScopedInstance {
 public:
  explicit ScopedInstance(const gpusift_Config& config) {
    EnsureVulkan();
    Errors().clear();
    result_ = gpusift_createInstance(&instance_, &config);
  }
  ~ScopedInstance() {
    if (instance_ != nullptr) gpusift_destroyInstance(&instance_);
  }
  gpusift_Result result() const { return result_; }
  gpusift_Instance get() const { return instance_; }

 private:
  gpusift_Instance instance_ = nullptr;
  gpusift_Result result_ = GPUSIFT_VULKAN_ERROR;
};

}  // namespace gpusift_test
