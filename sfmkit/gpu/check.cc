/*
 * Turns every result other than VK_SUCCESS, even positive codes such as VK_INCOMPLETE, into an
 * exception.
 */
#include "sfmkit/gpu/check.h"

#include "gpu_sift/gpuenv.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::gpu {

void VkCheck(VkResult result, const char* call) {
  if (result != VK_SUCCESS) {
    THROW_ERROR() << call << " failed: " << VkResultToString(result);
  }
}

}  // namespace sfmkit::gpu
